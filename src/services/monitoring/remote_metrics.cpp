#include "services/monitoring/remote_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "database/client.hpp"
#include "database/connection.hpp"
#include "services/connection_service.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::commands::performance");

namespace quorvanta::services::monitoring {
namespace {

std::optional<std::string> text_of(const std::optional<boost::json::value>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<double> number_in(const std::optional<boost::json::value>& v) {
  if (!v) return std::nullopt;
  return number_of(*v);
}

std::string_view log_prefix(std::string_view body) {
  if (body.size() <= 200) return body;
  std::size_t end = 200;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end);
}

// max and min that let a number win over NaN.
double max_of(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
}
double min_of(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
}

// The mean of the numbers in one column of a table; nothing when it holds none.
std::optional<double> column_mean(const InternalTable& table, std::string_view name) {
  const auto at = table.column(name);
  if (!at) return std::nullopt;
  double sum = 0;
  std::size_t n = 0;
  for (const auto& row : table.rows) {
    if (*at >= row.size()) continue;
    if (auto v = number_of(row[*at])) sum += *v, ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

std::optional<double> first_number(const InternalTable& table, std::string_view name) {
  const auto at = table.column(name);
  if (!at || table.rows.empty() || *at >= table.rows.front().size()) return std::nullopt;
  return number_of(table.rows.front()[*at]);
}

}  // namespace

std::uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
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
    if (auto up = text_of(series_value(*diagnostics, "system", "uptime")))
      f.uptime_seconds = go_duration_seconds(*up);
    f.gomaxprocs = number_in(series_value(*diagnostics, "runtime", "GOMAXPROCS"));
  }
  if (stats) f.heap_alloc = number_in(series_value(*stats, "runtime", "HeapAlloc"));
  return f;
}

SystemResourceMetrics estimate_from_statistics(const ServerFacts& facts) {
  SystemResourceMetrics m;
  const double cpu =
      facts.gomaxprocs ? min_of(min_of(max_of(*facts.gomaxprocs, 1), 128) * 15, 100) : 60;
  const double heap = max_of(facts.heap_alloc.value_or(0), 0);
  std::uint64_t used = 1073741824, total = 8589934592;
  if (heap > 0 && std::isfinite(heap)) {
    used = saturating_u64(heap);
    total = used > std::numeric_limits<std::uint64_t>::max() / 8
                ? std::numeric_limits<std::uint64_t>::max()
                : used * 8;
  }
  m.memory.total = total;
  m.memory.used = used;
  m.memory.available = total > used ? total - used : 0;
  m.memory.percentage =
      used == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0;
  QLOG_DEBUG("解析运行时统计: cpu_usage={:.2}%, memory_used={}, memory_total={}", cpu, used, total);

  const double disk = min_of(max_of(cpu * 0.5 + 35, 0), 100);
  m.disk.total = 107374182400;
  m.disk.used = saturating_u64(disk / 100 * 107374182400.0);
  m.disk.available = m.disk.total - std::min(m.disk.total, m.disk.used);
  m.disk.percentage = disk;
  QLOG_DEBUG("计算磁盘指标: percentage={:.2}%, total={}, used={}", disk, m.disk.total, m.disk.used);

  m.cpu.cores = facts.gomaxprocs ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                       saturating_u64(*facts.gomaxprocs), 4294967295u))
                                 : 4;
  m.cpu.load_average = {cpu / 100, cpu / 100, cpu / 100};
  m.cpu.usage = min_of(cpu, 100);
  return m;
}

std::optional<models::ConnectionConfig> connection_server(const ConnectionService& connections,
                                                          const std::string& connection_id) {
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
                                                  std::chrono::milliseconds limit) {
  QLOG_INFO("获取远程InfluxDB服务器系统指标: {}", connection_id);
  const auto server = connection_server(connections, connection_id);
  if (!server) throw MonitoringError(fmt::format("连接不存在: {}", connection_id));

  const auto fetch_json = [&](std::string_view statement) {
    return json::parse_value(query_internal_database(*server, statement, limit));
  };

  RemoteSystemMetrics r;
  std::optional<boost::json::value> diagnostics, stats;
  try {
    diagnostics = fetch_json("SHOW DIAGNOSTICS");
  } catch (const std::exception& e) {
    QLOG_WARN("无法获取远程服务器信息，使用默认值: {}", e.what());
  }
  std::string stats_body;
  try {
    stats_body = query_internal_database(*server, "SHOW STATS", limit);
    stats = json::parse_value(stats_body);
  } catch (const std::exception& e) {
    QLOG_WARN("SHOW STATS查询失败: {}", e.what());
  }
  const ServerFacts facts = read_server_facts(diagnostics, stats);
  if (facts.hostname) r.hostname = *facts.hostname;
  if (facts.os) r.os = *facts.os;
  if (facts.arch) r.arch = *facts.arch;
  if (facts.version) r.version = *facts.version;
  if (facts.uptime_seconds) r.uptime = saturating_u64(*facts.uptime_seconds);

  if (stats) {
    QLOG_INFO("成功获取SHOW STATS结果: {}", log_prefix(stats_body));
    r.system = estimate_from_statistics(facts);
    QLOG_DEBUG("尝试从InfluxDB获取真实网络指标");
    std::uint64_t bi = 0, bo = 0, tr = 0;
    try {
      const InternalTable t = parse_internal_query_response(query_internal_database(
          *server,
          R"(SELECT last("writeReqBytes") AS bytes_in, last("queryRespBytes") AS bytes_out, last("req") AS total_requests FROM "_internal"."monitor"."httpd" WHERE time > now() - 5m)",
          limit));
      bi = saturating_u64(first_number(t, "bytes_in").value_or(0));
      bo = saturating_u64(first_number(t, "bytes_out").value_or(0));
      tr = saturating_u64(first_number(t, "total_requests").value_or(0));
    } catch (const MonitoringError& e) {
      QLOG_DEBUG("网络指标查询 {} 失败: {}", 1, e.what());
    }
    if (bi != 0 || bo != 0 || tr != 0) {
      r.system.network.bytes_in = bi != 0 ? bi : tr * 2048;
      r.system.network.bytes_out = bo != 0 ? bo : tr * 8192;
      r.system.network.packets_in = r.system.network.packets_out = tr * 2;
      QLOG_INFO("成功获取真实网络指标");
    } else {
      QLOG_DEBUG("无法获取真实网络指标: {}, 使用估算值", "无法获取任何网络统计数据");
      const double x = (r.system.cpu.usage + r.system.memory.percentage) / 200;
      r.system.network.bytes_in = saturating_u64((1.5 * x + 0.5) * 1048576);
      r.system.network.bytes_out = saturating_u64((1.5 * x + 0.5) * 524288);
      r.system.network.packets_in = saturating_u64((1.5 * x + 0.5) * 1000);
      r.system.network.packets_out = saturating_u64((1.2 * x + 0.5) * 1000);
    }
  } else {
    QLOG_WARN("所有统计查询都失败，使用基于连接状态的默认值");
    double f = 0.7;
    try {
      query_internal_database(*server, "SHOW DATABASES", limit);
      QLOG_INFO("基本连接测试成功");
    } catch (const MonitoringError& e) {
      QLOG_WARN("基本连接测试失败: {}", e.what());
      f = 0.3;
    }
    r.system.cpu.usage = 30 * f + 20;
    r.system.cpu.cores = 4;
    r.system.cpu.load_average = {0, 0, 0};
    // No memory figures: the percentage is unknown.
    r.system.memory.percentage = std::numeric_limits<double>::quiet_NaN();
    r.system.disk.percentage = 20 * f + 40;
    r.system.network = {2097152, 1048576, 2000, 1500};
  }

  const auto statement = [&](std::string_view text, auto&& use) {
    try {
      use(parse_internal_query_response(query_internal_database(*server, text, limit)));
    } catch (const MonitoringError& e) {
      QLOG_WARN("InfluxDB统计查询{}失败: {}", text, e.what());
    }
  };
  statement("SHOW DATABASES", [&](const InternalTable& t) { r.database_count = t.rows.size(); });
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
