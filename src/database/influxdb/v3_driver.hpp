#pragma once
// The InfluxDB 3.x driver: SQL over Arrow Flight SQL at the connection's own address, line
// protocol over "/api/v2/write", metadata through SQL statements with quoted identifiers.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/influxdb/driver.hpp"
#include "models/connection.hpp"

namespace quorvanta::database::influxdb {

// A connected Flight SQL client as the driver uses it; one is shared by every statement of a
// driver, from any number of threads.
class FlightStatementClient {
 public:
  virtual ~FlightStatementClient() = default;
  // Runs one statement: GetFlightInfo (naming the database when one is given), then DoGet per
  // endpoint. Throws DriverError with the text of the step that failed.
  virtual DriverQueryResult run(const std::string& statement,
                                const std::optional<std::string>& database) = 0;
};

// Connects a client to the connection's host and port with its time limits. Throws DriverError.
using FlightConnector =
    std::function<std::shared_ptr<FlightStatementClient>(const models::ConnectionConfig&)>;

// The connector over the Flight SQL client of this build.
FlightConnector default_flight_connector();

// A SQL identifier: the name in double quotes, each double quote in it doubled, so that no
// name can end the identifier and change the statement.
std::string sql_identifier(std::string_view name);

// The metadata statements of the driver.
std::string v3_list_tables_statement(std::string_view database);
std::string v3_describe_statement(std::string_view database, std::string_view table);
std::string v3_create_database_statement(std::string_view name);
std::string v3_drop_database_statement(std::string_view name);

class InfluxDBV3Driver final : public InfluxDBDriver {
 public:
  // No traffic: the Flight SQL client connects at the first statement.
  InfluxDBV3Driver(models::ConnectionConfig config, FlightConnector connector);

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
                                            const std::optional<std::string>& database);
  DriverQueryResult sql(std::string statement, std::optional<std::string> database);

  models::ConnectionConfig config_;
  std::string base_url_;
  std::string token_;
  FlightConnector connector_;
  std::mutex slot_mutex_;  // held while the slot is read, filled (connect included) or emptied
  std::shared_ptr<FlightStatementClient> slot_;
};

// Throws DriverError "缺少 InfluxDB 3.x 配置" without a v2Config.
std::shared_ptr<InfluxDBV3Driver> make_v3_driver(
    models::ConnectionConfig config, FlightConnector connector = default_flight_connector());

}  // namespace quorvanta::database::influxdb
