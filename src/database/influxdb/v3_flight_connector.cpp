// The Flight SQL client behind the 3.x driver's statements.

#include <memory>
#include <utility>

#include "database/influxdb/flight_sql.hpp"
#include "database/influxdb/v3_driver.hpp"

namespace quorvanta::database::influxdb {
namespace {

class FlightSqlStatementClient final : public FlightStatementClient {
 public:
  explicit FlightSqlStatementClient(FlightSqlClient client) : client_(std::move(client)) {}

  DriverQueryResult run(const std::string& statement,
                        const std::optional<std::string>& database) override {
    FlightSqlCall call;
    call.database = database;
    models::QueryResult answer;
    try {
      answer = client_.execute(statement, call);
    } catch (const FlightSqlError& e) {
      throw DriverError(e.what());
    }
    DriverQueryResult result;
    if (answer.columns) result.columns = std::move(*answer.columns);
    if (answer.data) result.rows = std::move(*answer.data);
    result.row_count = result.rows.size();
    return result;
  }

 private:
  FlightSqlClient client_;
};

}  // namespace

FlightConnector default_flight_connector() {
  return [](const models::ConnectionConfig& config) -> std::shared_ptr<FlightStatementClient> {
    try {
      return std::make_shared<FlightSqlStatementClient>(
          FlightSqlClient::connect(flight_sql_options(config)));
    } catch (const FlightSqlError& e) {
      throw DriverError(e.what());
    }
  };
}

}  // namespace quorvanta::database::influxdb
