#pragma once
// The InfluxDB 1.x driver: InfluxQL over "/query", line protocol over "/write", and the
// InfluxQL text rules (quoted identifiers, duration literals, query values) it shares with the
// plain 1.x client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/influxdb/driver.hpp"
#include "database/influxdb/http_api.hpp"
#include "models/connection.hpp"
#include "models/query_result.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::database::influxdb {

class V1AnswerReader;

// The name between double quotes, with a backslash before every " and \ inside it and each
// line feed written as \n.
std::string quote_identifier(std::string_view name);

// True for INF (any case) and for InfluxQL duration literals: one or more groups of digits
// followed by one of ns u µ ms s m h d w, such as 30d, 1h30m or 0s.
bool is_influxql_duration(std::string_view text);

// The body as UTF-8 text, each byte that is not part of a valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view body);

// The CREATE RETENTION POLICY statement. Throws DriverError when the duration or the shard
// duration is not INF or a duration literal, or when the replication is 0; without a
// replication count, REPLICATION 1 is written.
std::string build_create_retention_policy(std::string_view database,
                                          const RetentionPolicySpec& spec);

// Rows of SHOW RETENTION POLICIES: name, duration, shard group duration (texts), replica count
// (non-negative whole number), default flag. Rows that do not fit are skipped.
std::vector<DriverRetentionPolicy> map_retention_policy_rows(const std::vector<models::Row>& rows);

// The driver's own HTTP client: the connection's time limit and certificate setting, no proxy.
utils::HttpClient build_v1_driver_http_client(const models::ConnectionConfig& config);

// Immutable after construction; any number of operations may run at once.
class InfluxDBV1Driver final : public InfluxDBDriver {
 public:
  InfluxDBV1Driver(models::ConnectionConfig config, utils::HttpClient client);

  void write(const std::string& line_protocol, const DriverWriteRequest& request) override;
  DriverQueryResult query(const DriverQuery& query) override;
  DriverHealth health() override;
  const DriverCapabilities& capabilities() const override;
  std::uint64_t test_connection() override;
  void close() override;
  std::vector<std::string> list_databases(
      std::optional<utils::Deadline> deadline = std::nullopt) override;
  std::vector<std::string> list_measurements(const std::string& database) override;
  MeasurementSchema describe_measurement(const std::string& database,
                                         const std::string& measurement) override;
  void create_database(const std::string& name) override;
  void drop_database(const std::string& name) override;
  std::vector<DriverRetentionPolicy> list_retention_policies(const std::string& database) override;
  void create_retention_policy(const std::string& database,
                               const RetentionPolicySpec& spec) override;
  void drop_retention_policy(const std::string& database, const std::string& name) override;

  const std::string& base_url() const { return base_url_; }
  std::string build_query_url(std::string_view statement,
                              const std::optional<std::string>& database) const;
  // A GET on that URL, with Basic authentication when user name and password are both set.
  utils::HttpRequest build_request(std::string url) const;

 private:
  // query() of a statement whose series go to query.lines: the answer is asked for in chunks.
  DriverQueryResult stream(const DriverQuery& query, std::string url,
                           std::chrono::steady_clock::time_point start);
  // The URL of a statement as query() sends it.
  std::string statement_url(std::string_view statement,
                            const std::optional<std::string>& database) const;
  // Sends a GET of that URL and reads its answer through `reader`: its statements, or a
  // DriverError as query() fails.
  std::vector<models::QueryResultItem> read_answer(std::string url,
                                                   std::optional<utils::Deadline> deadline,
                                                   V1AnswerReader& reader);
  DriverQueryResult run(std::string statement, std::optional<std::string> database,
                        std::optional<utils::Deadline> deadline = std::nullopt);
  std::vector<std::string> first_texts(std::string statement, std::optional<std::string> database,
                                       std::optional<utils::Deadline> deadline = std::nullopt);

  models::ConnectionConfig config_;
  std::string base_url_;
  utils::HttpClient client_;
};

// A driver with its own HTTP client (build_v1_driver_http_client); throws utils::HttpError
// when that client cannot be built.
std::shared_ptr<InfluxDBV1Driver> make_v1_driver(models::ConnectionConfig config);

}  // namespace quorvanta::database::influxdb
