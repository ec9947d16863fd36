/*
 * Finds an InfluxDB server to monitor, queries its _internal database over HTTP and reads values
 * out of the answers. resolve_monitoring_connection picks the server, using
 * query_internal_database itself as the probe; the returned text then goes through
 * parse_internal_query_response to become a table. Other helpers read the driver's QueryResult,
 * where one row walker serves three small extractors, and convert ports, time ranges and
 * durations. Failures of the query path surface as MonitoringError, while the converters answer
 * odd input with a default or an empty optional. CommandDeadline keeps the separate statements
 * within one shared time limit.
 */
#include "services/monitoring/internal_database.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "database/client.hpp"
#include "database/influxdb/client.hpp"
#include "database/influxdb/driver.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "utils/http_client.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

QLOG_TARGET(quorvanta::log_modules::kPerformance);

namespace quorvanta::services::monitoring {
namespace {

// Keeps unset apart from set but empty; the callers deal with empty values themselves.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Describes a plain-HTTP 1.x server on the _internal database. The one timeout argument fills both
// timeout and connection_timeout, and the two timestamps are equal because the second is copied
// from the first.
models::ConnectionConfig monitoring_config(std::string id, std::string name,
                                           std::string description, std::string host,
                                           std::uint16_t port, std::optional<std::string> username,
                                           std::optional<std::string> password,
                                           std::uint64_t timeout, std::uint64_t query_timeout) {
  models::ConnectionConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.description = std::move(description);
  c.db_type = models::DbType::InfluxDB;
  c.version = "1.x";
  c.host = std::move(host);
  c.port = port;
  c.username = std::move(username);
  c.password = std::move(password);
  c.database = "_internal";
  c.ssl = false;
  c.timeout = timeout;
  c.connection_timeout = timeout;
  c.query_timeout = query_timeout;
  c.default_query_language = "InfluxQL";
  c.created_at = time::now();
  c.updated_at = c.created_at;
  return c;
}

// At most the first 200 bytes, cut back to a whole UTF-8 character.
std::string_view log_prefix(std::string_view body) {
  if (body.size() <= 200) return body;
  // Reading body[200] is in range since longer bodies alone get here. If a three-byte character
  // starts at byte 199, byte 200 is a continuation byte, so the cut moves back to 199 and the
  // character is dropped whole.
  std::size_t end = 200;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end);
}

}  // namespace

// Gives the smaller of the statement's own limit and the time left: with 5000 ms of its own and
// 1200 ms left it returns 1200, with 9000 ms left 5000. Without a deadline the own limit passes
// unchanged.
std::chrono::milliseconds CommandDeadline::statement_limit(std::chrono::milliseconds own) const {
  if (!at_) return own;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at_ - Clock::now());
  // The remainder is cut to whole milliseconds, so less than one millisecond left already counts
  // as expired.
  if (left <= std::chrono::milliseconds::zero()) throw MonitoringError("已超过命令时限");
  // The inner max keeps the upper bound at 1 ms or more; std::clamp requires that the lower bound
  // does not exceed the upper.
  return std::clamp(left, std::chrono::milliseconds(1),
                    std::max(own, std::chrono::milliseconds(1)));
}

MonitoringServerSettings MonitoringServerSettings::from_environment() {
  MonitoringServerSettings s;
  s.env_host = env("INFLUXDB_HOST");
  s.env_port = env("INFLUXDB_PORT");
  s.env_username = env("INFLUXDB_USERNAME");
  s.env_password = env("INFLUXDB_PASSWORD");
  s.probe_username = env("QUORVANTA_MONITOR_PROBE_USERNAME");
  s.probe_password = env("QUORVANTA_MONITOR_PROBE_PASSWORD");
  // An empty name counts as no login, which spares resolve_monitoring_connection a second round of
  // probes.
  if (s.probe_username && s.probe_username->empty()) s.probe_username.reset();
  return s;
}

// Falls back to 8086 for anything that is not a whole number up to 65535: "+8087" gives 8087,
// while "80a", "-1" and "70000" give 8086. "0" is accepted as it stands.
std::uint16_t parse_monitoring_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 8086;
  unsigned value = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer check rejects trailing characters, and the range check must come before the
  // cast, which would turn 70000 into 4464.
  if (ec != std::errc() || p != text.data() + text.size() || value > 65535) return 8086;
  return static_cast<std::uint16_t>(value);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // inet_pton needs a terminated string, which a view does not guarantee.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Tries the local probe servers first, then the server from the environment, then the caller's
// own. Only the probe servers are contacted here; the other two are returned untested, so an
// unreachable one shows up at the first query.
std::optional<models::ConnectionConfig> resolve_monitoring_connection(
    const MonitoringServerSettings& settings,
    const std::optional<models::ConnectionConfig>& own_server, const CommandDeadline& deadline) {
  // The single empty pair is the attempt without a login. As logins are the outer loop, each
  // server is tried without one before any is tried with the probe login.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> logins = {{}};
  if (settings.probe_username)
    logins.emplace_back(settings.probe_username, settings.probe_password.value_or(""));
  for (const auto& [user, password] : logins) {
    for (const auto& [host, port] : settings.probe_servers) {
      auto candidate =
          monitoring_config("local_influxdb", "Local InfluxDB", "Local InfluxDB instance", host,
                            port, user, password, 5, 10);
      // statement_limit is inside the try on purpose: once the deadline has passed it throws for
      // each remaining candidate, the probes end without network traffic and the search moves on
      // to the configured servers.
      try {
        query_internal_database(candidate, "SHOW DATABASES",
                                deadline.statement_limit(settings.probe_timeout));
        QLOG_INFO("成功连接到本地InfluxDB: {}:{}", host, port);
        return candidate;
      } catch (const MonitoringError& e) {
        QLOG_DEBUG("无法连接到 {}:{} - {}", host, port, e.what());
      }
    }
  }
  if (settings.env_host && !settings.env_host->empty()) {
    const std::uint16_t port = parse_monitoring_port(settings.env_port.value_or("8086"));
    std::optional<std::string> user = settings.env_username;
    std::optional<std::string> password = settings.env_password;
    if ((user || password) && !is_loopback_host(*settings.env_host)) {
      QLOG_WARN(
          "⚠️ 监控服务器 {} 不是本机地址，凭据不会通过明文 HTTP 发送",
          *settings.env_host);
      user.reset();
      password.reset();
    }
    return monitoring_config("internal_monitoring", "Internal Monitoring",
                             "Internal monitoring connection", *settings.env_host, port,
                             std::move(user), std::move(password), 30, 60);
  }
  if (own_server && own_server->db_type == models::DbType::InfluxDB) return own_server;
  QLOG_DEBUG("未找到可用的监控服务器");
  return std::nullopt;
}

// Returns the raw body of a 2xx answer. InfluxDB can report a failed statement inside such an
// answer, so the text still has to pass through parse_internal_query_response to see that error.
std::string query_internal_database(const models::ConnectionConfig& server,
                                    std::string_view statement, std::chrono::milliseconds limit) {
  std::optional<std::pair<std::string, std::string>> credentials;
  // A name without a password, or the reverse, sends no credentials. The probe login therefore
  // fills in an empty password when none is set.
  if (server.username && server.password) credentials.emplace(*server.username, *server.password);
  const utils::HttpClient http = utils::build_plain_http_client(limit, limit);
  const database::InfluxQueryClient client(http, database::influxdb::influx_base_url(server),
                                           "_internal", credentials);
  utils::HttpRequest request = client.build_request(statement);
  request.method = "GET";
  request.deadline = std::chrono::steady_clock::now() + limit;
  request.log_origin_only = true;
  utils::HttpResponse response;
  try {
    response = http.send(request);
  } catch (const utils::HttpError& e) {
    // Transport failures are rethrown as MonitoringError, the type the probe loop catches to go on
    // to the next server.
    throw MonitoringError(fmt::format("请求失败: {}", e.what()));
  }
  if (response.status < 200 || response.status > 299)
    throw MonitoringError(
        fmt::format("InfluxDB查询失败，状态码: {}", utils::http_status_text(response.status)));
  return response.text();
}

// The index applies to the cells of each row in the table. Of duplicate names the first wins.
std::optional<std::size_t> InternalTable::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

// Pools the rows of all series under one list of columns, so it suits statements whose series
// share their columns. Valid JSON without a results array gives an empty table; text that is not
// JSON throws.
InternalTable parse_internal_query_response(std::string_view body) {
  QLOG_DEBUG("解析InfluxDB内部监控响应: {}", log_prefix(body));
  boost::json::value answer;
  try {
    answer = json::parse_value(body);
  } catch (const std::exception& e) {
    QLOG_ERROR("解析InfluxDB响应失败: {}", e.what());
    throw MonitoringError(fmt::format("解析响应失败: {}", e.what()));
  }
  InternalTable table;
  const auto* top = answer.if_object();
  const auto* results = top ? top->if_contains("results") : nullptr;
  if (!results || !results->is_array()) return table;
  for (const auto& element : results->get_array()) {
    const auto* result = element.if_object();
    if (!result) continue;
    if (const auto* series = result->if_contains("series"); series && series->is_array()) {
      for (const auto& s : series->get_array()) {
        const auto* object = s.if_object();
        if (!object) continue;
        if (const auto* columns = object->if_contains("columns"); columns && columns->is_array()) {
          // Replaces the list instead of extending it: two series with columns time and v must
          // leave two names, or the positions would no longer match the cells.
          table.columns.clear();
          for (const auto& c : columns->get_array())
            if (c.is_string()) table.columns.emplace_back(c.get_string());
        }
        if (const auto* values = object->if_contains("values"); values && values->is_array())
          for (const auto& row : values->get_array())
            if (row.is_array()) table.rows.push_back(row.get_array());
      }
    }
    // One failed statement discards the rows gathered so far, since the exception leaves before
    // the table is returned.
    if (const auto* error = result->if_contains("error")) {
      throw MonitoringError(fmt::format("InfluxDB查询错误: {}",
                                        error->is_string() ? std::string_view(error->get_string())
                                                           : std::string_view("Unknown error")));
    }
  }
  return table;
}

// Returns a copy of the first cell found under the column in a series of that name. With columns
// ["time","v"] and row [0,7], "v" is position 1 and gives 7. A null cell comes back as a JSON
// null, unlike the empty optional for nothing found.
std::optional<boost::json::value> series_value(const boost::json::value& answer,
                                               std::string_view series, std::string_view column) {
  const auto* top = answer.if_object();
  const auto* results = top ? top->if_contains("results") : nullptr;
  if (!results || !results->is_array()) return std::nullopt;
  for (const auto& element : results->get_array()) {
    const auto* result = element.if_object();
    const auto* list = result ? result->if_contains("series") : nullptr;
    if (!list || !list->is_array()) continue;
    for (const auto& s : list->get_array()) {
      const auto* object = s.if_object();
      if (!object) continue;
      const auto* name = object->if_contains("name");
      if (!name || !name->is_string() || name->get_string() != series) continue;
      const auto* columns = object->if_contains("columns");
      const auto* values = object->if_contains("values");
      if (!columns || !columns->is_array() || !values || !values->is_array()) continue;
      const auto& cols = columns->get_array();
      for (std::size_t i = 0; i < cols.size(); ++i) {
        if (!cols[i].is_string() || cols[i].get_string() != column) continue;
        // Rows too short to reach the column are passed over; if none fits, the search goes on
        // with later series.
        for (const auto& row : values->get_array())
          if (row.is_array() && i < row.get_array().size()) return row.get_array()[i];
      }
    }
  }
  return std::nullopt;
}

// Unknown text counts as one hour; 7d is 7 * 24 = 168.
double time_range_hours(std::string_view text) {
  if (text == "1h") return 1;
  if (text == "6h") return 6;
  if (text == "24h") return 24;
  if (text == "7d") return 168;
  if (text == "30d") return 720;
  return 1;
}

// Accepts one whole number with one unit: "10m" is 600. "1h30m" is refused because its unit reads
// as "h30m", and so is a bare "5". Compound forms belong to go_duration_seconds.
std::optional<double> duration_literal_seconds(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Twelve digits at most keep the number exactly representable as a double.
  if (digits == 0 || digits > 12) return std::nullopt;
  const std::string_view unit = text.substr(digits);
  double n = 0;
  std::from_chars(text.data(), text.data() + digits, n);
  if (unit == "ns") return n / 1e9;
  if (unit == "u" || unit == "µ") return n / 1e6;
  if (unit == "ms") return n / 1e3;
  if (unit == "s") return n;
  if (unit == "m") return n * 60;
  if (unit == "h") return n * 3600;
  if (unit == "d") return n * 86400;
  if (unit == "w") return n * 604800;
  return std::nullopt;
}

// Adds up number and unit pairs: "1h30m0s" is 3600 + 1800 + 0 = 5400, and "1.5s" is 1.5. Signs are
// refused, and so is a number without a unit, except a plain "0".
std::optional<double> go_duration_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text == "0" || text == "0s") return 0.0;
  double total = 0;
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    double v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + n, v);
    // The scan above takes any run of digits and dots; "1.2.3s" fails here because the conversion
    // stops at the second dot.
    if (ec != std::errc() || p != text.data() + n) return std::nullopt;
    text.remove_prefix(n);
    // The unit runs up to the next digit or dot, so the two-byte µ needs no special care.
    std::size_t u = 0;
    while (u < text.size() && !((text[u] >= '0' && text[u] <= '9') || text[u] == '.')) ++u;
    const std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    if (unit == "h")
      total += v * 3600;
    else if (unit == "m")
      total += v * 60;
    else if (unit == "s")
      total += v;
    else if (unit == "ms")
      total += v / 1e3;
    else if (unit == "us" || unit == "µs")
      total += v / 1e6;
    else if (unit == "ns")
      total += v / 1e9;
    else
      return std::nullopt;
  }
  return total;
}

// Boost.JSON stores numbers in three kinds and all are accepted. Numeric text, booleans and null
// give nothing.
std::optional<double> number_of(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

bool speaks_influxql_v1(const database::DatabaseClient& client) {
  return client.speaks_influxql_v1();
}

namespace {

// Calls fn(columns, row) for every row of every series, or of the flat rows without series.
template <typename Fn>
void for_each_result_row(const models::QueryResult& r, Fn&& fn) {
  // Set by the mere presence of a series, even one without rows. A result that carries both forms
  // is then read once, not twice.
  bool any_series = false;
  for (const auto& item : r.results) {
    if (!item.series) continue;
    for (const auto& s : *item.series) {
      any_series = true;
      for (const auto& row : s.values) fn(s.columns, row);
    }
  }
  if (any_series || !r.data) return;
  // Rows without column names are still visited: column_numbers finds nothing in them, but the
  // first-column and counting helpers work as usual.
  static const std::vector<std::string> kNone;
  for (const auto& row : *r.data) fn(r.columns ? *r.columns : kNone, row);
}

}  // namespace

// Nulls and texts are skipped, so the output can be shorter than the number of rows and its
// positions do not correspond to row numbers.
std::vector<double> column_numbers(const models::QueryResult& r, std::string_view column) {
  std::vector<double> out;
  for_each_result_row(r, [&](const std::vector<std::string>& columns, const models::Row& row) {
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i)
      if (columns[i] == column)
        if (auto n = number_of(row[i])) out.push_back(*n);
  });
  return out;
}

// Suits listings such as SHOW DATABASES, where the name is the first cell; rows starting with
// anything but text are left out.
std::vector<std::string> first_column_texts(const models::QueryResult& r) {
  std::vector<std::string> out;
  for_each_result_row(r, [&](const std::vector<std::string>&, const models::Row& row) {
    if (!row.empty() && row[0].is_string()) out.emplace_back(row[0].get_string());
  });
  return out;
}

// Counts rows across all series and does not read their cells, so the answer to a count() query
// counts as one row whatever number it holds.
std::uint64_t result_row_count(const models::QueryResult& r) {
  std::uint64_t n = 0;
  for_each_result_row(r, [&](const std::vector<std::string>&, const models::Row&) { ++n; });
  return n;
}

}  // namespace quorvanta::services::monitoring
