#pragma once
// The InfluxDB 3.x driver: SQL over Arrow Flight SQL at the connection's own address (or over
// "/api/v3/query_sql" where that address does not answer HTTP/2), line protocol over
// "/api/v2/write", databases through "/api/v3/configure/database", tables and columns from
// information_schema.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/influxdb/driver.hpp"
#include "models/connection.hpp"
#include "models/field_type.hpp"
#include "utils/http_client.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::database::influxdb {

// A connected statement client as the driver uses it (Flight SQL, or SQL over HTTP); one is
// shared by every statement of a driver, from any number of threads.
class FlightStatementClient {
 public:
  virtual ~FlightStatementClient() = default;
  // Runs one statement in the database when one is given: over Flight SQL GetFlightInfo, then
  // DoGet per endpoint. Throws DriverError with the text of the step that failed.
  virtual DriverQueryResult run(const std::string& statement,
                                const std::optional<std::string>& database) = 0;
  // The same with the rows in the form asked for; a client that cannot write them gives values.
  virtual DriverQueryResult run_in_form(const std::string& statement,
                                        const std::optional<std::string>& database,
                                        models::RowForm) {
    return run(statement, database);
  }
  // The same with the rows handed to `lines` as their batches arrive, the answer then being
  // DriverQueryResult::streamed; a client that cannot gives its whole answer (not streamed).
  virtual DriverQueryResult run_into(const std::string& statement,
                                     const std::optional<std::string>& database,
                                     models::AnswerLines&) {
    return run_in_form(statement, database, models::RowForm::Written);
  }
};

// Connects a client to the connection's host and port with its time limits. Throws DriverError.
using FlightConnector =
    std::function<std::shared_ptr<FlightStatementClient>(const models::ConnectionConfig&)>;

// The connector over the Flight SQL client of this build.
FlightConnector default_flight_connector();
// The connector of a server whose port does not answer HTTP/2: each statement is a POST of
// {"db", "q", "format": "json"} to "/api/v3/query_sql" with the connection's token, over the
// connection's HTTP client; its rows of JSON objects become the table. Connects nothing.
FlightConnector http_sql_connector();

// A SQL identifier: the name in double quotes, each double quote in it doubled, so that no
// name can end the identifier and change the statement.
std::string sql_identifier(std::string_view name);
// A SQL string literal: the text in single quotes, each single quote in it doubled.
std::string sql_string_literal(std::string_view text);

// The tables of the database a statement runs in, and the name, type and position of each
// column of one table, from information_schema (the server's SQL has no SHOW TABLES FROM).
std::string v3_list_tables_statement();
std::string v3_describe_statement(std::string_view table);

// How a column of a 3.x table, by its information_schema data_type, appears in a
// description: a dictionary of text is a tag, a timestamp the time, the rest fields.
enum class V3ColumnRole { Tag, Time, Field };
V3ColumnRole v3_column_role(std::string_view data_type);
// The field type of a data_type: Float64 and Float32 are Float, the integer types Integer,
// Boolean Boolean, Utf8 (and its large and view forms) String; nothing for others.
std::optional<models::FieldType> v3_field_type(std::string_view data_type);

class InfluxDBV3Driver final : public InfluxDBDriver {
 public:
  // No traffic: the statement client connects at the first statement. `flight` tells the
  // capabilities whether the statements go over Flight SQL.
  InfluxDBV3Driver(models::ConnectionConfig config, FlightConnector connector, bool flight = true);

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

 private:
  // The driver's one Flight SQL client, connected by the first statement that needs it.
  std::shared_ptr<FlightStatementClient> get_flight_client();
  // Every statement the driver sends goes through here.
  DriverQueryResult execute_flightsql_query(const std::string& statement,
                                            const std::optional<std::string>& database,
                                            models::RowForm rows = models::RowForm::Values,
                                            models::AnswerLines* lines = nullptr);
  DriverQueryResult sql(std::string statement, std::optional<std::string> database);
  // One request of the HTTP API with the token, over the connection's HTTP client; transport
  // failures throw DriverError "{what}: ..." over the HTTP error.
  utils::HttpResponse send_api(utils::HttpRequest request, std::string_view what) const;

  models::ConnectionConfig config_;
  DriverCapabilities capabilities_;
  std::string base_url_;
  std::string token_;
  FlightConnector connector_;
  // Held while the slot is read, filled (connect included) or emptied.
  utils::Mutex slot_mutex_;
  std::shared_ptr<FlightStatementClient> slot_ QV_GUARDED_BY(slot_mutex_);
};

// Throws DriverError "缺少 InfluxDB 3.x 配置" without a v2Config.
std::shared_ptr<InfluxDBV3Driver> make_v3_driver(
    models::ConnectionConfig config, FlightConnector connector = default_flight_connector(),
    bool flight = true);

}  // namespace quorvanta::database::influxdb
