/*
 * Asks a remote InfluxDB server about itself and folds the answers into one RemoteSystemMetrics.
 * collect_remote_system_metrics first resolves the configuration through connection_server, then
 * sends its statements one after another through a single lambda. The two SHOW answers that
 * describe the server pass as JSON through read_server_facts and then resources_from_statistics,
 * while the later statements are parsed into tables. Steps fail separately: a statement that ends
 * in a MonitoringError leaves its figures at their defaults and the next one is still sent. System
 * fields without a figure are listed by name in the result's unavailable list.
 */
#include "services/monitoring/remote_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "database/client.hpp"
#include "database/connection.hpp"
#include "services/connections/connection_service.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kPerformance);

namespace quorvanta::services::monitoring {
namespace {

// A value of another JSON type counts as absent, so the caller's default stays in place.
std::optional<std::string> text_of(const std::optional<boost::json::value>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<double> number_in(const std::optional<boost::json::value>& v) {
  if (!v) return std::nullopt;
  return number_of(*v);
}

// Gives at most 200 bytes, as a view into body. The loop steps back while the byte at the cut is a
// UTF-8 continuation byte (10xxxxxx), so no character is split: with a three-byte character at 199
// to 201 the cut moves from 200 to 199 and drops it whole.
std::string_view log_prefix(std::string_view body) {
  if (body.size() <= 200) return body;
  std::size_t end = 200;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end);
}

// The mean of the numbers in one column of a table; nothing when it holds none.
std::optional<double> column_mean(const InternalTable& table, std::string_view name) {
  const auto at = table.column(name);
  if (!at) return std::nullopt;
  double sum = 0;
  std::size_t n = 0;
  for (const auto& row : table.rows) {
    if (*at >= row.size()) continue;
    // A cell without a number enters neither the sum nor the count: 4, nothing and 8 give 12 / 2 =
    // 6, not 4.
    if (auto v = number_of(row[*at])) sum += *v, ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

// Looks at the first row only, which suits a query whose aggregates come back as a single row.
std::optional<double> first_number(const InternalTable& table, std::string_view name) {
  const auto at = table.column(name);
  if (!at || table.rows.empty() || *at >= table.rows.front().size()) return std::nullopt;
  return number_of(table.rows.front()[*at]);
}

}  // namespace

std::uint64_t saturating_u64(double v) {
  // Written as a negation so that NaN, for which every comparison is false, also ends here.
  if (!(v > 0.0)) return 0;
  // This is 2^64. The largest u64 has no exact double, and casting a double of 2^64 or more would
  // be undefined, so the bound is tested before the cast.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

ServerFacts read_server_facts(const std::optional<boost::json::value>& diagnostics,
                              const std::optional<boost::json::value>& stats) {
  ServerFacts f;
  if (diagnostics) {
    f.hostname = text_of(series_value(*diagnostics, "network", "hostname"));
    f.os = text_of(series_value(*diagnostics, "runtime", "GOOS"));
    f.arch = text_of(series_value(*diagnostics, "runtime", "GOARCH"));
    f.version = text_of(series_value(*diagnostics, "build", "Version"));
    // The uptime comes as duration text and has to be converted, while GOMAXPROCS below is read as
    // a number.
    if (auto up = text_of(series_value(*diagnostics, "system", "uptime")))
      f.uptime_seconds = go_duration_seconds(*up);
    f.gomaxprocs = number_in(series_value(*diagnostics, "runtime", "GOMAXPROCS"));
  }
  if (stats) f.heap_alloc = number_in(series_value(*stats, "runtime", "HeapAlloc"));
  return f;
}

SystemResourceMetrics resources_from_statistics(const ServerFacts& facts,
                                                std::vector<std::string>& unavailable) {
  constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  SystemResourceMetrics m;
  // The server reports neither its CPU time, its machine's memory nor its disks.
  m.cpu.usage = kUnknown;
  m.cpu.load_average = {kUnknown, kUnknown, kUnknown};
  unavailable.insert(unavailable.end(), {"cpu.usage", "cpu.load_average"});
  // Capped at 2^32 - 1 before narrowing, because a larger count would otherwise wrap: 2^32 would
  // become 0 cores.
  if (facts.gomaxprocs)
    m.cpu.cores = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(saturating_u64(*facts.gomaxprocs), 4294967295u));
  else
    unavailable.push_back("cpu.cores");
  // saturating_u64 would turn a negative or NaN figure into 0 and infinity into the maximum, which
  // would pass for real readings. They are sorted out here and reported as unavailable instead.
  if (facts.heap_alloc && *facts.heap_alloc >= 0 && std::isfinite(*facts.heap_alloc))
    m.memory.used = saturating_u64(*facts.heap_alloc);
  else
    unavailable.push_back("memory.used");
  m.memory.percentage = kUnknown;
  unavailable.insert(unavailable.end(),
                     {"memory.total", "memory.available", "memory.percentage", "disk.total",
                      "disk.used", "disk.available", "disk.percentage"});
  m.disk.percentage = kUnknown;
  QLOG_DEBUG("解析运行时统计: cores={}, memory_used={}", m.cpu.cores, m.memory.used);
  return m;
}

std::optional<models::ConnectionConfig> connection_server(const ConnectionService& connections,
                                                          const std::string& connection_id) {
  // The saved configuration decides whether the id exists. The live client is asked only
  // afterwards, and an exception on that way, or a client without a configuration, falls back to
  // the saved one.
  auto saved = connections.get_connection_config(connection_id);
  if (!saved) return std::nullopt;
  try {
    const auto client = connections.manager()->get_connection_client(connection_id);
    if (auto live = client->get_config()) return live;
  } catch (const std::exception&) {
  }
  return saved;
}

RemoteSystemMetrics collect_remote_system_metrics(const ConnectionService& connections,
                                                  const std::string& connection_id,
                                                  std::chrono::milliseconds limit,
                                                  const CommandDeadline& deadline) {
  QLOG_INFO("获取远程InfluxDB服务器系统指标: {}", connection_id);
  const auto server = connection_server(connections, connection_id);
  if (!server) throw MonitoringError(fmt::format("连接不存在: {}", connection_id));
  // The limit is worked out at each call rather than once up front, so every statement gets the
  // one that holds when it is sent.
  const auto send = [&](std::string_view statement) {
    return query_internal_database(*server, statement, deadline.statement_limit(limit));
  };

  RemoteSystemMetrics r;
  std::optional<boost::json::value> diagnostics, stats;
  try {
    diagnostics = json::parse_value(send("SHOW DIAGNOSTICS"));
  } catch (const std::exception& e) {
    QLOG_WARN("无法获取远程服务器信息，使用默认值: {}", e.what());
  }
  // Declared outside the try because the log line further down needs it. It can be filled while
  // stats is empty, when the answer arrived but did not parse, so later code tests stats and not
  // the body.
  std::string stats_body;
  try {
    stats_body = send("SHOW STATS");
    stats = json::parse_value(stats_body);
  } catch (const std::exception& e) {
    QLOG_WARN("SHOW STATS查询失败: {}", e.what());
  }
  const ServerFacts facts = read_server_facts(diagnostics, stats);
  // Only facts that are present overwrite, so the defaults of RemoteSystemMetrics remain for the
  // rest.
  if (facts.hostname) r.hostname = *facts.hostname;
  if (facts.os) r.os = *facts.os;
  if (facts.arch) r.arch = *facts.arch;
  if (facts.version) r.version = *facts.version;
  if (facts.uptime_seconds) r.uptime = saturating_u64(*facts.uptime_seconds);

  if (stats)
    QLOG_INFO("成功获取SHOW STATS结果: {}", log_prefix(stats_body));
  else
    QLOG_WARN("所有统计查询都失败，服务器资源指标不可用");
  r.system = resources_from_statistics(facts, r.unavailable);

  // The HTTP service's cumulative byte counters; the server counts no packets.
  bool network = false;
  try {
    const InternalTable t = parse_internal_query_response(send(
        R"(SELECT last("writeReqBytes") AS bytes_in, last("queryRespBytes") AS bytes_out FROM "_internal"."monitor"."httpd" WHERE time > now() - 5m)"));
    const auto bi = first_number(t, "bytes_in"), bo = first_number(t, "bytes_out");
    // Both counters are needed. With just one of them, both fields keep their initial 0 and both
    // are named as unavailable.
    if (bi && bo) {
      r.system.network.bytes_in = saturating_u64(*bi);
      r.system.network.bytes_out = saturating_u64(*bo);
      network = true;
      QLOG_INFO("成功获取真实网络指标");
    }
  } catch (const MonitoringError& e) {
    QLOG_DEBUG("网络指标查询 {} 失败: {}", 1, e.what());
  }
  if (!network)
    r.unavailable.insert(r.unavailable.end(), {"network.bytes_in", "network.bytes_out"});
  r.unavailable.insert(r.unavailable.end(), {"network.packets_in", "network.packets_out"});

  // Runs a statement and hands its table to use. Since use is reached only after the answer has
  // parsed, a failed statement leaves its fields untouched.
  const auto statement = [&](std::string_view text, auto&& use) {
    try {
      use(parse_internal_query_response(send(text)));
    } catch (const MonitoringError& e) {
      QLOG_WARN("InfluxDB统计查询{}失败: {}", text, e.what());
    }
  };
  statement("SHOW DATABASES", [&](const InternalTable& t) { r.database_count = t.rows.size(); });
  // The counters are cumulative, so the rate is the change between the maxima of neighbouring 10 s
  // windows, per second: 100 then 150 gives 5. Negative steps, as after a server restart, are
  // dropped by the query, and column_mean averages what remains of the five minutes.
  statement(
      R"(SELECT non_negative_derivative(max("queryReq"), 1s) AS queries_per_sec, non_negative_derivative(max("writeReq"), 1s) AS writes_per_sec FROM "_internal"."monitor"."httpd" WHERE time > now() - 5m GROUP BY time(10s) fill(none))",
      [&](const InternalTable& t) {
        r.queries_per_second = column_mean(t, "queries_per_sec");
        r.writes_per_second = column_mean(t, "writes_per_sec");
      });
  statement("SHOW SHARDS", [&](const InternalTable& t) { r.shard_count = t.rows.size(); });
  return r;
}

}  // namespace quorvanta::services::monitoring
