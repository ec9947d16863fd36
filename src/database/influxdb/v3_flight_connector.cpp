// The Flight SQL client behind the 3.x driver's statements.

#include <memory>
#include <utility>

#include "database/influxdb/flight_sql.hpp"
#include "database/influxdb/v3_driver.hpp"

namespace quorvanta::database::influxdb {
namespace {

// Adapts the Flight SQL client to the driver's interface: database and row form go in through the
// call, the answer is repacked as a DriverQueryResult, and a FlightSqlError becomes a DriverError
// with the same text. client_ is used without a lock by the threads that share this object, so
// execute has to bear concurrent calls.
class FlightSqlStatementClient final : public FlightStatementClient {
 public:
  explicit FlightSqlStatementClient(FlightSqlClient client) : client_(std::move(client)) {}

  DriverQueryResult run(const std::string& statement,
                        const std::optional<std::string>& database) override {
    return run_in_form(statement, database, models::RowForm::Values);
  }

  DriverQueryResult run_in_form(const std::string& statement,
                                const std::optional<std::string>& database,
                                models::RowForm rows) override {
    FlightSqlCall call;
    call.database = database;
    call.rows = rows;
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
    // Written rows are taken from the first series of the first result, and data_from_series is
    // relied on as the sign that both exist. The count then comes from them, replacing the one
    // taken from result.rows.
    if (answer.data_from_series) {
      result.written = answer.results.front().series->front().written;
      result.row_count = result.written->rows;
    }
    return result;
  }

  DriverQueryResult run_into(const std::string& statement,
                             const std::optional<std::string>& database,
                             models::AnswerLines& lines) override {
    FlightSqlCall call;
    call.database = database;
    call.rows = models::RowForm::Written;
    // The call holds a pointer to the caller's object, which must stay alive until execute
    // returns.
    call.lines = &lines;
    models::QueryResult answer;
    try {
      answer = client_.execute(statement, call);
    } catch (const FlightSqlError& e) {
      throw DriverError(e.what());
    }
    DriverQueryResult result;
    result.statements.emplace_back();
    result.row_count = answer.row_count.value_or(0);
    // Makes query keep this row_count; without the flag it would be recounted from the empty rows
    // as 0.
    result.streamed = true;
    return result;
  }

 private:
  FlightSqlClient client_;
};

}  // namespace

// Making the connector opens nothing; the connect happens when get_flight_client calls it, on the
// thread of the statement that found the slot empty.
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
