#pragma once
// The monitoring server (an InfluxDB 1.x server whose "_internal" database holds its own
// statistics): how it is found, how statements are sent to it with a time limit, and how its
// JSON answers are read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "models/connection.hpp"
#include "models/query_result.hpp"

namespace quorvanta::database {
class DatabaseClient;
}

namespace quorvanta::services::monitoring {

// A failed statement or answer; what() is the text the logs and fall-backs carry.
class MonitoringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one time limit of a command: each statement it sends gets what is left of it, at most the
// statement's own limit; once it has passed no statement is sent.
class CommandDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  CommandDeadline() = default;  // none: only the statements' own limits
  explicit CommandDeadline(Clock::time_point at) : at_(at) {}
  static CommandDeadline after(std::chrono::milliseconds span) {
    return CommandDeadline(Clock::now() + span);
  }

  bool passed() const { return at_ && Clock::now() >= *at_; }
  // The limit of the next statement, at least 1 ms; throws MonitoringError "已超过命令时限"
  // when the deadline has passed.
  std::chrono::milliseconds statement_limit(std::chrono::milliseconds own) const;
  // The end of the next statement sent by a live client.
  Clock::time_point statement_end(std::chrono::milliseconds own) const {
    return Clock::now() + statement_limit(own);
  }

 private:
  std::optional<Clock::time_point> at_;
};

// Where the monitoring server is looked for and how long its statements may take.
struct MonitoringServerSettings {
  // Probed in this order, first without credentials, then with the probe credentials when a
  // probe user name is set.
  std::vector<std::pair<std::string, std::uint16_t>> probe_servers = {{"localhost", 8086},
                                                                      {"127.0.0.1", 8086}};
  std::optional<std::string> probe_username;
  std::optional<std::string> probe_password;
  // The server named by INFLUXDB_HOST, INFLUXDB_PORT, INFLUXDB_USERNAME, INFLUXDB_PASSWORD.
  std::optional<std::string> env_host;
  std::optional<std::string> env_port;
  std::optional<std::string> env_username;
  std::optional<std::string> env_password;
  std::chrono::milliseconds probe_timeout{2000};
  std::chrono::milliseconds statement_timeout{10000};

  // The environment variables above, and QUORVANTA_MONITOR_PROBE_USERNAME and
  // QUORVANTA_MONITOR_PROBE_PASSWORD for the probe credentials.
  static MonitoringServerSettings from_environment();
};

// INFLUXDB_PORT: an optional "+" and decimal digits up to 65535; 8086 for anything else.
std::uint16_t parse_monitoring_port(std::string_view text);
// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

// The server the "_internal" statements go to: the first probe candidate that answers
// "SHOW DATABASES", else the server of the environment (its credentials dropped when they would
// travel in clear text to a host that is not loopback), else `own_server` (the selected
// connection's), else nothing. Never throws.
std::optional<models::ConnectionConfig> resolve_monitoring_connection(
    const MonitoringServerSettings& settings,
    const std::optional<models::ConnectionConfig>& own_server = std::nullopt,
    const CommandDeadline& deadline = {});

// One statement to "/query" with db=_internal, ended after `limit`; the body text. Throws
// MonitoringError "请求失败: {}", "InfluxDB查询失败，状态码: {}" or "读取响应失败: {}".
std::string query_internal_database(const models::ConnectionConfig& server,
                                    std::string_view statement, std::chrono::milliseconds limit);

// The columns of the last series that names them and the rows of every series of every
// statement result. Throws MonitoringError "解析响应失败: {}" or "InfluxDB查询错误: {}".
struct InternalTable {
  std::vector<std::string> columns;
  std::vector<models::Row> rows;

  // The position of a column; nothing when there is none of that name.
  std::optional<std::size_t> column(std::string_view name) const;
};
InternalTable parse_internal_query_response(std::string_view body);

// The figure of one named column of the first series called `series` in an answer that holds
// several series (SHOW DIAGNOSTICS, SHOW STATS); tags are not looked at.
std::optional<boost::json::value> series_value(const boost::json::value& answer,
                                               std::string_view series, std::string_view column);

// 1, 6, 24, 168 or 720 for "1h", "6h", "24h", "7d", "30d"; 1 for any other text.
double time_range_hours(std::string_view text);
// Seconds of an InfluxQL duration literal of one number and one unit ("90m", "7d"); nothing for
// other texts.
std::optional<double> duration_literal_seconds(std::string_view text);
// Seconds of a Go duration text ("3.08s", "1h2m3.5s"); nothing when it is not one.
std::optional<double> go_duration_seconds(std::string_view text);
// A JSON number as a double; nothing for any other value.
std::optional<double> number_of(const boost::json::value& v);

// Whether a live client speaks InfluxQL to an InfluxDB 1.x server: its own kind, or the unified
// client over the 1.x driver.
bool speaks_influxql_v1(const database::DatabaseClient& client);
// The numbers of one column over every series of a result (its flat rows when it has none).
std::vector<double> column_numbers(const models::QueryResult& result, std::string_view column);
// The first-column texts of every row of a result (the names SHOW DATABASES lists).
std::vector<std::string> first_column_texts(const models::QueryResult& result);
// The number of rows over every series of a result (its flat rows when it has none).
std::uint64_t result_row_count(const models::QueryResult& result);

}  // namespace quorvanta::services::monitoring
