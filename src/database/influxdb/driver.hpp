#pragma once
// The interface of the InfluxDB 1.x, 2.x and 3.x drivers and its records. Everything above it
// is written once for all three generations.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/answer_lines.hpp"
#include "models/field_type.hpp"
#include "models/query_result.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::database::influxdb {

// A driver failure: one message text, no kind.
class DriverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class QueryLanguage { InfluxQL, Flux, SQL };

struct DriverQuery {
  std::optional<std::uint64_t> timeout;  // seconds; carried, the deadline is what bounds a query
  std::string query;
  std::optional<std::string> database;
  QueryLanguage language = QueryLanguage::InfluxQL;
  // The query's request is aborted by then and its connection closed.
  std::optional<utils::Deadline> deadline;
  // How an InfluxQL answer's rows are handed over; the other languages give values.
  models::RowForm rows = models::RowForm::Values;
  // When set, a driver that reads its answer in parts hands every series there as it is read
  // and answers DriverQueryResult::streamed; any other ignores it.
  models::AnswerLines* lines = nullptr;
};

struct DriverQueryResult {
  // A Flux table; empty for an InfluxQL answer, which fills `statements`.
  std::vector<std::string> columns;
  std::vector<models::Row> rows;  // a row may be shorter or longer than the column list
  // The table's rows when they came written (DriverQuery::rows); `rows` is then empty.
  std::shared_ptr<const models::WrittenRows> written;
  // An InfluxQL answer: every statement result with every series.
  std::vector<models::QueryResultItem> statements;
  std::uint64_t row_count = 0;  // the rows of the table or of all series
  // The series went to DriverQuery::lines: `statements` holds each statement's error only.
  bool streamed = false;
  std::optional<std::uint64_t> execution_time;  // milliseconds

  // What metadata statements read: the rows of the first series of the first statement of an
  // InfluxQL answer, or the table's rows.
  const std::vector<models::Row>& first_rows() const;
};

struct DriverCapabilities {
  std::string version;
  bool supports_flux = false;
  bool supports_sql = false;
  bool supports_influxql = false;
  bool supports_flight_sql = false;
  bool further_flag_1 = false;
  bool further_flag_2 = false;
  std::uint8_t generation = 1;
};

struct DriverWriteRequest {
  std::string database;
  std::optional<std::string> precision;         // carried, read by no driver
  std::optional<std::string> retention_policy;  // 1.x only
  // The write's request is aborted by then and its connection closed.
  std::optional<utils::Deadline> deadline;
};

struct FieldSchema {
  std::string name;
  std::optional<models::FieldType> field_type;
};

struct TagSchema {
  std::string name;
  std::vector<std::string> values;
};

struct MeasurementSchema {
  std::string name;
  std::vector<FieldSchema> fields;
  std::vector<TagSchema> tags;
};

struct DriverRetentionPolicy {
  std::string name;
  std::string duration;
  std::string shard_group_duration;
  std::uint32_t replica_n = 0;
  bool is_default = false;
};

struct RetentionPolicySpec {
  std::string name;
  std::string duration;
  std::optional<std::string> shard_duration;
  std::optional<std::uint32_t> replication;
  bool is_default = false;
};

enum class HealthStatus { Healthy, Warning, Unhealthy };

struct DriverHealth {
  HealthStatus status = HealthStatus::Unhealthy;
  std::optional<std::string> version;
  std::string message;
};

// The fourteen operations, in the interface's order. Each blocking operation throws
// DriverError; drivers must allow concurrent calls.
class InfluxDBDriver {
 public:
  virtual ~InfluxDBDriver() = default;
  virtual void write(const std::string& line_protocol, const DriverWriteRequest& request) = 0;
  virtual DriverQueryResult query(const DriverQuery& query) = 0;
  virtual DriverHealth health() = 0;
  virtual const DriverCapabilities& capabilities() const = 0;
  virtual std::uint64_t test_connection() = 0;  // latency in milliseconds
  virtual void close() = 0;
  // Every override takes the same default: no deadline beyond the client's own limits.
  virtual std::vector<std::string> list_databases(
      std::optional<utils::Deadline> deadline = std::nullopt) = 0;
  virtual std::vector<std::string> list_measurements(const std::string& database) = 0;
  virtual MeasurementSchema describe_measurement(const std::string& database,
                                                 const std::string& measurement) = 0;
  virtual void create_database(const std::string& name) = 0;
  virtual void drop_database(const std::string& name) = 0;
  virtual std::vector<DriverRetentionPolicy> list_retention_policies(
      const std::string& database) = 0;
  virtual void create_retention_policy(const std::string& database,
                                       const RetentionPolicySpec& spec) = 0;
  virtual void drop_retention_policy(const std::string& database, const std::string& name) = 0;
};

// The constant capability records of the three generations.
const DriverCapabilities& v1_capabilities();
const DriverCapabilities& v2_capabilities();
const DriverCapabilities& v3_capabilities();

}  // namespace quorvanta::database::influxdb
