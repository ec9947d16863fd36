#pragma once
// The Flight SQL client of an InfluxDB 3.x server: a statement goes out with GetFlightInfo, every
// endpoint's ticket comes back through DoGet, and the Arrow record batches of the streams become
// one table. The gRPC machinery stays inside flight_sql.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "models/answer_lines.hpp"
#include "models/connection.hpp"
#include "models/query_result.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::database::influxdb {

// A Flight SQL failure; its text is the one the interface shows ("执行 SQL 查询失败: ...").
class FlightSqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where and how a client talks to the server.
struct FlightSqlOptions {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;  // TLS verified against the system trust store, HTTP/2 by ALPN
  // Sent as "authorization: Bearer <token>" on every call when not empty.
  std::string token;
  // Sent as "database: <name>" on GetFlightInfo when not empty.
  std::string database;
  // Every call must begin its answer within this limit, and a DoGet stream must not fall silent
  // for longer; 0 fails every call at once.
  std::chrono::milliseconds call_timeout{0};
  // The connect (TCP, TLS, HTTP/2); 0 takes call_timeout.
  std::chrono::milliseconds connect_timeout{0};
};

// The options of a saved connection: its host, port and ssl flag, the API token of its 2.x/3.x
// settings, its database (else the settings' bucket), `timeout` per call and
// `connectionTimeout` for the connect.
FlightSqlOptions flight_sql_options(const models::ConnectionConfig& config);

// What one statement may add to the client's options.
struct FlightSqlCall {
  std::optional<std::string> database;  // replaces the options' database when set
  // Nothing of the statement runs past it: every call is cancelled then.
  std::optional<utils::Deadline> deadline;
  models::RowForm rows = models::RowForm::Values;
  // With written rows: every record batch's rows go there as the batch arrives, in the one
  // series "query_result" of statement 0, started by the first schema; the answer then holds
  // only rowCount.
  models::AnswerLines* lines = nullptr;
};

// A light handle over one connected gRPC channel; copies share the channel and its HTTP/2
// connection, which carries concurrent statements as separate streams.
class FlightSqlClient {
 public:
  // Connects at once. Throws FlightSqlError "连接 FlightSQL 服务失败: transport error" when
  // TCP, TLS or HTTP/2 cannot be set up within the connect limit.
  static FlightSqlClient connect(const FlightSqlOptions& options,
                                 std::optional<utils::Deadline> deadline = std::nullopt);

  // Runs one statement, sent unchanged. The answer holds `columns` (the names of the first
  // schema received), `data` (every row of every endpoint in order) and `rowCount`; `results`
  // and `executionTime` stay empty; with written rows (FlightSqlCall::rows) `data` is empty and
  // the rows are those of the one series "query_result" (models::build_written_result). Throws
  // FlightSqlError:
  //   "执行 SQL 查询失败: {}"  GetFlightInfo failed (status, transport, deadline)
  //   "获取数据流失败: {}"     DoGet failed before its stream (an endpoint without a ticket is
  //                            skipped)
  //   "收集数据批次失败: {}"   the stream failed or carried undecodable Arrow data
  models::QueryResult execute(std::string_view statement, const FlightSqlCall& call = {}) const;

  const FlightSqlOptions& options() const;

  struct Channel;

 private:
  explicit FlightSqlClient(std::shared_ptr<const Channel> channel);
  std::shared_ptr<const Channel> channel_;
};

// The serialized GetFlightInfo request of a statement: a FlightDescriptor of type CMD holding a
// google.protobuf.Any of an arrow.flight.protocol.sql.CommandStatementQuery.
std::string statement_descriptor_bytes(std::string_view statement);

}  // namespace quorvanta::database::influxdb
