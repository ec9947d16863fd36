/*
 * Builds the monitoring answers: chart series, overview, storage report, slow-query lists, health
 * checks, bottleneck lists and reports. Figures come from three sources: statements to an InfluxDB
 * server, the sampler's reading of this machine, and a locked in-memory list of slow queries. The
 * collecting functions reach these through one MonitoringContext, whose deadline is shared by the
 * statements of a command, so a slow early statement shortens the later ones. Gathering is kept
 * apart from judging: the rule and report helpers work on readings already taken. A figure that
 * could not be read is carried as NaN, null or an empty optional and is usually named in an
 * "unavailable" list, so that it is not mistaken for zero.
 */
#include "services/monitoring/performance_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "database/client.hpp"
#include "database/connection.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "services/connections/connection_service.hpp"
#include "services/monitoring/system_monitor.hpp"
#include "utils/logger.hpp"
#include "utils/statement_secrets.hpp"
#include "utils/time.hpp"
#include "utils/uuid.hpp"

QLOG_TARGET(quorvanta::log_modules::kPerformance);

namespace quorvanta::services::monitoring {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using namespace std::chrono_literals;
// Wide enough for the difference of any two timestamps in nanoseconds.
__extension__ typedef __int128 wide_int;

// A NaN on one side gives way to the other side, so max_of(NaN, 0) is 0; only two NaNs give NaN.
// std::max alone would make the result depend on the order of the arguments.
double max_of(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
}
// The same NaN rule as max_of. The report uses it to cap the latency part of its score: a mean of
// 300 ms gives 100 / (300 / 100 + 1) = 25.
double min_of(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
}
// The free share of a used percentage; an unknown figure stays unknown.
double free_share(double used) {
  // NaN has to be tested first, because max_of(NaN, 0) is 0 and an unknown figure would then count
  // as a machine with nothing free. A reading above 100, such as 130, gives 0 instead of -30.
  return std::isnan(used) ? used : max_of(100 - used, 0);
}
// The mean of the known parts by their weights: an unknown part gives up its weight, and with
// no part known the mean is unknown.
double weighted_mean(std::initializer_list<std::pair<double, double>> parts) {
  // For example, the figures 50, NaN and 80 with the weights 0.3, 0.25 and 0.15 give (15 + 12) /
  // 0.45 = 60. The weights need not add up to 1.
  double weighted = 0, weights = 0;
  for (const auto& [figure, weight] : parts) {
    // One NaN added to the sum would make the whole mean NaN, so the part is skipped together with
    // its weight.
    if (std::isnan(figure)) continue;
    weighted += figure * weight;
    weights += weight;
  }
  return weights > 0 ? weighted / weights : std::numeric_limits<double>::quiet_NaN();
}
// Limited to 0..100; an unknown figure stays unknown.
double gauge(double x) {
  return std::isnan(x) ? x : std::clamp(x, 0.0, 100.0);
}

std::string stamp(time::Timestamp t) {
  return time::format_rfc3339(t);
}

// Turns a poisoned lock into the MonitoringError that callers here already handle. The lock's own
// text goes to the log, the caller gets a fixed text. It does not return, so code after a catch
// block that calls it can rely on the list having been read.
[[noreturn]] void store_failure(const utils::LockPoisoned& e) {
  QLOG_ERROR("获取查询指标存储锁失败: {}", e.what());
  throw MonitoringError("存储访问失败");
}

// Callers take an exception, not an empty handle, as the sign that the connection has no client.
database::DatabaseClientHandle find_client(const MonitoringContext& c, const std::string& id) {
  return c.connections->manager()->get_connection_client(id);
}

// Only reduces find_client's exception to false and sends no statement itself, so true does not
// say that the server still answers; perform_health_check runs a statement to find that out.
bool has_client(const MonitoringContext& c, const std::string& id) {
  try {
    find_client(c, id);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Rows of a table whose named column holds a number, with the time text of the row.
struct TimedValue {
  std::string time;
  // The figures of the first and second column asked for. Each is empty when its cell is absent or
  // not a number, so a caller must test both before dividing one by the other.
  std::optional<double> a, b;
};

// Keeps the order of the table and returns one entry per row, even when a figure of the row is
// empty. Only an unknown first column makes the whole result empty.
std::vector<TimedValue> timed_values(const InternalTable& t, std::string_view first,
                                     std::string_view second = {}) {
  std::vector<TimedValue> out;
  // Without a column called "time" the first column is taken for it; the test for a string below
  // guards against that guess being wrong.
  const std::size_t time_at = t.column("time").value_or(0);
  const auto a = t.column(first);
  // An empty name means that no second column was asked for, and b then stays empty in each entry.
  const auto b = second.empty() ? std::nullopt : t.column(second);
  if (!a) return out;
  for (const auto& row : t.rows) {
    TimedValue v;
    // A row without a time text is stamped with the present moment, so an entry always has a time
    // to be drawn at.
    v.time = time_at < row.size() && row[time_at].is_string()
                 ? std::string(row[time_at].get_string())
                 : stamp(time::now());
    if (*a < row.size()) v.a = number_of(row[*a]);
    if (b && *b < row.size()) v.b = number_of(row[*b]);
    out.push_back(std::move(v));
  }
  return out;
}

// Fills in a new id and the present time on each call. The same condition found twice therefore
// gives two entries with different ids, and an id cannot be used to recognise a bottleneck across
// detections.
PerformanceBottleneck bottleneck(std::string type, std::string severity, std::string title,
                                 std::string description, std::string impact,
                                 std::vector<std::string> recommendations) {
  PerformanceBottleneck b;
  b.id = utils::new_uuid_v4();
  b.type = std::move(type);
  b.severity = std::move(severity);
  b.title = std::move(title);
  b.description = std::move(description);
  b.impact = std::move(impact);
  b.detected_at = time::now();
  b.recommendations = std::move(recommendations);
  return b;
}

value recommendation(std::string_view category, std::string_view priority, std::string_view title,
                     std::string description, std::string_view impact,
                     std::string_view implementation) {
  return object{{"category", category}, {"description", description},
                {"impact", impact},     {"implementation", implementation},
                {"priority", priority}, {"title", title}};
}

value period_value(const TimeRange& p) {
  return object{{"end", stamp(p.end)}, {"start", stamp(p.start)}};
}

}  // namespace

// A range whose end equals its start is accepted, so callers must cope with a period of zero
// width. A reversed range throws, which is why the later arithmetic can count on a width of at
// least 0.
TimeRange period_or_last_hour(const std::optional<TimeRange>& range) {
  if (range) {
    if (range->end < range->start) throw MonitoringError("无效的时间范围: 结束时间早于开始时间");
    return *range;
  }
  // The clock is read once, so the two ends are exactly one hour apart.
  const auto now = time::now();
  return {now - 1h, now};
}

// Point i of n equal steps: i = 0 is the start and i = n the end. With n = 12 over one hour, i =
// 11 lies 55 minutes after the start, so a series running to n - 1 stops one step short of the
// end. n must not be 0.
time::Timestamp period_point(const TimeRange& p, std::int64_t i, std::int64_t n) {
  // The width of a period may exceed the 64-bit range of nanoseconds; each point lies within it.
  const wide_int start = p.start.time_since_epoch().count();
  // The cast comes before the subtraction, so the subtraction itself is done in 128 bits; casting
  // the result would be too late for a very wide period.
  const wide_int width = static_cast<wide_int>(p.end.time_since_epoch().count()) - start;
  // Multiplying before dividing keeps the rounding below one nanosecond. With width / n first, the
  // remainder would be lost once for each step.
  const wide_int at = start + width * i / n;
  // The value fits in 64 bits again as long as i is within 0..n and the period is not reversed,
  // because it then lies between two timestamps that fit.
  return time::Timestamp(std::chrono::nanoseconds(static_cast<std::int64_t>(at)));
}

std::chrono::milliseconds command_time_limit(const ConnectionService& connections,
                                             const std::optional<std::string>& id,
                                             const MonitoringServerSettings& server, int factor) {
  // Used as it stands when no id is given, when the connection has no saved configuration, or when
  // its query timeout is 0.
  std::chrono::milliseconds limit = server.statement_timeout;
  if (id) {
    // The saved timeout is in seconds and is held to one day before the factor is applied: 30 with
    // a factor of 3 gives 90 s, while 100000 is first cut to 86400. The cut also keeps the
    // conversion to milliseconds far from overflowing.
    if (auto saved = connections.get_connection_config(*id); saved && saved->query_timeout > 0)
      limit = std::chrono::seconds(std::min<std::uint64_t>(saved->query_timeout, 86400));
  }
  return limit * factor;
}

// ---- time series (charts of one connection) ------------------------------------------------

ServerSeries read_server_series(const models::ConnectionConfig& server,
                                std::chrono::milliseconds limit, const CommandDeadline& deadline) {
  // The server keeps no CPU figure, and its heap has no machine memory to be a share of: the
  // two percentage series stay empty.
  ServerSeries s;
  // One statement feeds both series, so a failed request, an unreadable answer or a passed
  // deadline leaves both empty. The error stops here and the caller sees only an empty result.
  try {
    // Durations per request in each bucket, from the growth of the cumulative counters.
    const auto t = parse_internal_query_response(query_internal_database(
        server,
        R"(SELECT non_negative_derivative(max("queryReqDurationNs"), 5m) AS query_ns, non_negative_derivative(max("queryReq"), 5m) AS query_count, non_negative_derivative(max("writeReqDurationNs"), 5m) AS write_ns, non_negative_derivative(max("writeReq"), 5m) AS write_count FROM "_internal"."monitor"."httpd" WHERE time > now() - 1h GROUP BY time(5m) fill(none))",
        deadline.statement_limit(limit)));
    // Both columns are growth over the same five minutes, so the time unit cancels out and the
    // quotient is nanoseconds per request. A growth of 30000000 ns over 10 requests gives a point
    // of 3 ms.
    const auto add = [&](std::string_view ns, std::string_view count,
                         std::vector<MetricPoint>& out) {
      // A bucket in which no request was counted has no mean duration. It is left out, as dividing
      // by its 0 would put infinity or NaN into the chart.
      for (const auto& v : timed_values(t, ns, count))
        if (v.a && v.b && *v.b > 0) out.push_back({v.time, *v.a / *v.b / 1000000.0});
      // InfluxQL returns rows in ascending time unless told otherwise. Reversing them puts the
      // newest first, which the cut below needs in order to drop the oldest points.
      std::reverse(out.begin(), out.end());
      // An hour that does not begin on a bucket edge touches 13 five-minute buckets, for example
      // 10:00 to 11:00 when the hour began at 10:02.
      if (out.size() > 12) out.resize(12);
    };
    add("query_ns", "query_count", s.query_execution_time);
    add("write_ns", "write_count", s.write_latency);
  } catch (const MonitoringError& e) {
    QLOG_WARN("查询 {} 失败: {}", 2, e.what());
  }
  return s;
}

namespace {

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Here only the missing client is turned into an exception. A failed reading of the remote system
// or an empty series is logged, and the figures concerned are named in r.unavailable.
PerformanceMetricsResult collect_metrics_result(const MonitoringContext& c, const std::string& id) {
  QLOG_DEBUG("获取真实InfluxDB指标: {}", id);
  try {
    // The handle is not kept; the call only makes an unknown connection fail before any figure is
    // fetched.
    find_client(c, id);
  } catch (const std::exception& e) {
    throw MonitoringError(fmt::format("获取连接失败: {}", e.what()));
  }
  PerformanceMetricsResult r;
  // Stays empty when the reading fails, which further down sends the network figures to the
  // unavailable list.
  std::optional<RemoteSystemMetrics> remote;
  try {
    remote =
        collect_remote_system_metrics(*c.connections, id, c.server.statement_timeout, c.deadline);
    QLOG_DEBUG("成功获取远程系统指标用于基础监控");
  } catch (const MonitoringError& e) {
    QLOG_WARN("获取远程系统指标失败: {}", e.what());
  }

  ServerSeries series;
  // The connection's own server is handed over as the last choice. When no server is found the
  // series keeps its empty default and takes the same path as a failed statement.
  if (auto server = resolve_monitoring_connection(c.server, connection_server(*c.connections, id),
                                                  c.deadline))
    series = read_server_series(*server, c.server.statement_timeout, c.deadline);
  if (series.empty())
    QLOG_WARN("获取真实时间序列数据失败: {}", "未获取到任何真实数据");
  else
    QLOG_INFO("成功获取真实的时间序列数据");
  // Moving empties the series, so the test for an empty series has to come before these lines.
  r.query_execution_time = std::move(series.query_execution_time);
  r.write_latency = std::move(series.write_latency);
  r.memory_usage = std::move(series.memory_usage);
  r.cpu_usage = std::move(series.cpu_usage);
  const std::pair<const char*, const std::vector<MetricPoint>*> charts[] = {
      {"queryExecutionTime", &r.query_execution_time},
      {"writeLatency", &r.write_latency},
      {"memoryUsage", &r.memory_usage},
      {"cpuUsage", &r.cpu_usage}};
  for (const auto& [name, points] : charts)
    if (points->empty()) r.unavailable.emplace_back(name);

  // The server counts no disk traffic and no packets; its HTTP byte counters are measured.
  r.unavailable.insert(r.unavailable.end(), {"diskIo.readBytes", "diskIo.writeBytes",
                                             "diskIo.readOps", "diskIo.writeOps"});
  // The one name "network.bytes_in" answers for both directions: when it is listed as unavailable,
  // neither byte counter is copied and both are reported missing.
  if (remote && !listed(remote->unavailable, "network.bytes_in")) {
    r.network_io.bytes_in = remote->system.network.bytes_in;
    r.network_io.bytes_out = remote->system.network.bytes_out;
  } else {
    r.unavailable.insert(r.unavailable.end(), {"networkIo.bytesIn", "networkIo.bytesOut"});
  }
  r.unavailable.insert(r.unavailable.end(), {"networkIo.packetsIn", "networkIo.packetsOut"});
  r.storage_analysis =
      build_storage_analysis(*c.connections, c.server.statement_timeout, c.deadline, id);
  return r;
}

// ---- system charts -------------------------------------------------------------------------

value system_performance_metrics(const SystemResourceMetrics& snap,
                                 const std::vector<SystemMetricsSnapshot>& history,
                                 const std::string& mode, time::Timestamp now) {
  QLOG_DEBUG("系统性能图表: 模式 {}, {} 个历史数据点", mode, history.size());
  // The system monitor's snapshots of the last hour, then this reading; the local machine counts
  // neither disk operations nor a database's connections and queries here.
  const value unknown = nullptr;
  // Each call of add appends one entry to each of the six arrays, so the same index has the same
  // timestamp in all of them. A chart without figures still gets its time axis.
  array cpus, memory, disk, network, connections, queries;
  // Free memory and the packet counts arrive as JSON values, not numbers, because a stored
  // snapshot does not supply them and passes null instead.
  const auto add = [&](const std::string& t, double cpu, double mem, const value& available,
                       std::uint64_t in, std::uint64_t out, const value& packets_in,
                       const value& packets_out) {
    cpus.push_back(object{{"timestamp", t}, {"usage", cpu}});
    memory.push_back(object{{"available", available}, {"timestamp", t}, {"usage", mem}});
    disk.push_back(object{{"readIops", unknown},
                          {"readThroughput", unknown},
                          {"timestamp", t},
                          {"writeIops", unknown},
                          {"writeThroughput", unknown}});
    network.push_back(object{{"bytesIn", in},
                             {"bytesOut", out},
                             {"packetsIn", packets_in},
                             {"packetsOut", packets_out},
                             {"timestamp", t}});
    connections.push_back(
        object{{"active", unknown}, {"idle", unknown}, {"timestamp", t}, {"total", unknown}});
    queries.push_back(object{{"completed", unknown},
                             {"executing", unknown},
                             {"failed", unknown},
                             {"queued", unknown},
                             {"timestamp", t}});
  };
  // The window includes its start and excludes now. A snapshot taken exactly at now would
  // otherwise stand beside the present reading under the same timestamp. The order of the history
  // is kept as given, nothing is sorted here.
  for (const auto& h : history)
    if (h.timestamp >= now - 1h && h.timestamp < now)
      add(stamp(h.timestamp), h.cpu_usage, h.memory_usage, unknown, h.network_in, h.network_out,
          unknown, unknown);
  // The present reading is appended last and without a condition, so even an empty history gives
  // one point per chart.
  add(stamp(now), snap.cpu.usage, snap.memory.percentage, value(snap.memory.available),
      snap.network.bytes_in, snap.network.bytes_out, value(snap.network.packets_in),
      value(snap.network.packets_out));
  array unavailable{"disk", "connections", "queries"};
  // More than one point means that at least one came from the history, whose free memory and
  // packet counts are null. With the present reading alone these three are known and are not
  // listed.
  if (cpus.size() > 1) {
    unavailable.push_back("memory.available");
    unavailable.push_back("network.packetsIn");
    unavailable.push_back("network.packetsOut");
  }
  return object{{"connections", connections}, {"cpu", cpus},        {"disk", disk},
                {"memory", memory},           {"network", network}, {"queries", queries},
                {"unavailable", unavailable}};
}

// ---- performance overview ------------------------------------------------------------------

namespace {

// Sums of the named columns over the rows of one answer, with the largest of the first.
struct Sums {
  // Counts the rows in which at least one wanted column held a number. It lets a caller tell
  // "nothing was answered" from "the sum is 0", which total alone cannot show.
  std::size_t rows = 0;
  std::vector<double> total;
  // Starts at 0, so it suits figures that are not negative, like the growth rates summed here.
  double peak_first = 0;
};

// The totals stand in the order of names. A column missing from the table keeps a total of 0 and
// raises no error.
Sums sum_columns(const InternalTable& t, const std::vector<std::string_view>& names) {
  Sums s;
  s.total.assign(names.size(), 0.0);
  std::vector<std::optional<std::size_t>> at;
  // The positions are looked up once, ahead of the rows, so the column names are not searched
  // again for each row.
  for (auto n : names) at.push_back(t.column(n));
  for (const auto& row : t.rows) {
    bool any = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!at[i] || *at[i] >= row.size()) continue;
      if (auto v = number_of(row[*at[i]])) {
        s.total[i] += *v;
        any = true;
        // The peak is kept for the first name alone, so the column whose peak is wanted must be
        // passed first.
        if (i == 0) s.peak_first = std::max(s.peak_first, *v);
      }
    }
    if (any) ++s.rows;
  }
  return s;
}

}  // namespace

// Runs two statements, each in its own try block, so the error rate can still be read when the
// request figures fail and the other way round. Without a server no statement is sent and the
// figures stay unknown.
QueryPerformanceMetrics query_performance(const std::optional<models::ConnectionConfig>& server,
                                          const std::string& time_range,
                                          std::chrono::milliseconds limit,
                                          const CommandDeadline& deadline) {
  QLOG_DEBUG("尝试从InfluxDB _internal数据库获取监控指标，时间范围: {}", time_range);
  QueryPerformanceMetrics m;
  // Keeps the text that was asked for, even when the statement below falls back to one hour.
  m.time_range = time_range;
  const auto literal = duration_literal_seconds(time_range);
  // The caller's text goes into the statement only when duration_literal_seconds could read it and
  // it is at least one second long. Anything else is replaced by "1h", and seconds takes the
  // matching 3600, so the two must change together.
  const std::string range = literal && *literal >= 1 ? time_range : "1h";
  const double seconds = literal && *literal >= 1 ? *literal : 3600;
  // Aims at no more than about 360 buckets, with a width of at least 10 s: one hour gives 3600 /
  // 360 = 10 s, one day 240 s and seven days 1680 s. InfluxDB stores its own statistics every 10 s
  // by default, so narrower buckets would often be empty.
  const auto bucket = static_cast<std::uint64_t>(std::max(10.0, std::ceil(seconds / 360)));

  if (server) {
    // The unit of the derivative equals the width of the bucket, so each row is the plain growth
    // of the counter in that bucket. That is why adding the rows gives the number of requests in
    // the range. With a different unit the sums would be scaled wrongly.
    const std::string statement = fmt::format(
        R"(SELECT non_negative_derivative(max("queryReq"), {0}s) AS query_count, non_negative_derivative(max("queryReqDurationNs"), {0}s) AS duration_ns FROM "_internal"."monitor"."httpd" WHERE time > now() - {1} GROUP BY time({0}s) fill(none))",
        bucket, range);
    QLOG_DEBUG("执行内部监控查询: {}", statement);
    try {
      const Sums s = sum_columns(parse_internal_query_response(query_internal_database(
                                     *server, statement, deadline.statement_limit(limit))),
                                 {"query_count", "duration_ns"});
      QLOG_DEBUG("内部监控查询 {} 执行成功", 1);
      // An answer without numbers leaves the figures empty. Without this test the totals of 0
      // would be reported as a measured absence of queries.
      if (s.rows > 0) {
        m.total_queries = saturating_u64(s.total[0]);
        m.queries_per_second = s.total[0] / seconds;
        // The peak row is a count per bucket, so it is divided by the width: 250 requests in a 10
        // s bucket are 25 per second.
        m.peak_qps = s.peak_first / static_cast<double>(bucket);
        // Total nanoseconds over total requests, then turned into milliseconds: 500000000 ns over
        // 100 requests give 5 ms. With no request the mean stays unknown.
        if (s.total[0] > 0) m.average_execution_time = s.total[1] / s.total[0] / 1000000.0;
      }
    } catch (const MonitoringError& e) {
      QLOG_WARN("内部监控查询失败: {}, 使用默认值", e.what());
    }
  }
  std::optional<double> rate;
  if (server) {
    // This statement always looks at the last five minutes, whatever range was asked for.
    try {
      const Sums s = sum_columns(
          parse_internal_query_response(query_internal_database(
              *server,
              R"(SELECT non_negative_derivative(max("clientError"), 10s) AS client_errors, non_negative_derivative(max("serverError"), 10s) AS server_errors, non_negative_derivative(max("queryReq"), 10s) AS query_count, non_negative_derivative(max("writeReq"), 10s) AS write_count FROM "_internal"."monitor"."httpd" WHERE time > now() - 5m GROUP BY time(10s) fill(none))",
              deadline.statement_limit(limit))),
          {"client_errors", "server_errors", "query_count", "write_count"});
      // Queries and writes together make up the requests that the errors are compared with.
      const double total = s.total[2] + s.total[3];
      // Less than one whole request is treated as no traffic, which also keeps the division away
      // from 0; the rate then stays unknown.
      if (total >= 1) {
        // The error counters are not tied to the two request counts, so the quotient can exceed 1
        // and is cut: 12 errors over 10 requests give 1.0.
        rate = std::min((s.total[0] + s.total[1]) / total, 1.0);
        QLOG_INFO("获取到真实错误率: {:.3}%", *rate * 100);
      }
    } catch (const MonitoringError& e) {
      QLOG_DEBUG("错误率查询 {} 失败: {}", 1, e.what());
    }
  }
  if (!rate) QLOG_DEBUG("无法获取真实错误率: {}", "无法获取请求统计数据");
  // Unlike the optional figures, the error rate marks "unknown" with NaN, so it has to be tested
  // with isnan, as unavailable_query_figures does.
  m.error_rate = rate.value_or(std::numeric_limits<double>::quiet_NaN());
  if (m.average_execution_time) m.slow_query_count = *m.average_execution_time > 1000 ? 1 : 0;
  QLOG_INFO("InfluxDB内部监控指标获取成功: {} 查询, {:.2}ms 平均执行时间",
            m.total_queries.value_or(0), m.average_execution_time.value_or(0));
  return m;
}

// The prefix, with its dot, turns each name into a path within the answer, for example
// "query_performance.peak_qps". An empty prefix gives the bare names.
std::vector<std::string> unavailable_query_figures(const QueryPerformanceMetrics& m,
                                                   const std::string& prefix) {
  std::vector<std::string> out;
  const auto add = [&](bool missing, const char* name) {
    if (missing) out.push_back(prefix + name);
  };
  add(!m.total_queries, "total_queries");
  add(!m.average_execution_time, "average_execution_time");
  add(!m.slow_query_count, "slow_query_count");
  add(std::isnan(m.error_rate), "error_rate");
  add(!m.queries_per_second, "queries_per_second");
  add(!m.peak_qps, "peak_qps");
  return out;
}

namespace {

// Seconds since the connection was last connected, read before a check records a new time.
std::optional<std::uint64_t> connected_for(const std::optional<models::ConnectionStatus>& status) {
  if (!status || !status->last_connected) return std::nullopt;
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(time::now() - *status->last_connected);
  // The clock can be set back, which puts last_connected in the future. The negative age then
  // becomes 0; cast to the unsigned type it would be an enormous uptime.
  return age.count() > 0 ? static_cast<std::uint64_t>(age.count()) : 0;
}

// What a health check cannot say about the server: its process's memory and CPU.
void server_load_unknown(ConnectionHealthMetrics& h) {
  // Must run after uptime has its final value, because it lists "uptime" as unavailable according
  // to what it finds there.
  h.memory_usage = std::numeric_limits<double>::quiet_NaN();
  h.cpu_usage = std::numeric_limits<double>::quiet_NaN();
  if (!h.uptime) h.unavailable.push_back("uptime");
  h.unavailable.insert(h.unavailable.end(), {"memory_usage", "cpu_usage"});
}

}  // namespace

// With an id it checks that one connection, without one every connection the manager reports. A
// failed check, an unreachable monitoring server or an unreadable slow-query list is recorded in
// the result, so the remaining parts are still filled.
PerformanceMetrics collect_performance_metrics(const MonitoringContext& c,
                                               const std::optional<std::string>& connection_id,
                                               const std::optional<std::string>& time_range) {
  QLOG_DEBUG("获取性能指标");
  const std::string range = time_range.value_or("1h");
  PerformanceMetrics m;
  std::optional<models::ConnectionConfig> own;
  // Without an id there is no own server to fall back on, and the resolver is left with its probes
  // and the environment.
  if (connection_id) own = connection_server(*c.connections, *connection_id);
  const auto server = resolve_monitoring_connection(c.server, own, c.deadline);
  m.query_performance = query_performance(server, range, c.server.statement_timeout, c.deadline);
  m.unavailable = unavailable_query_figures(m.query_performance, "query_performance.");

  const auto& manager = c.connections->manager();
  // Times one "SHOW DATABASES" and appends the outcome to connection_health. An error is turned
  // into the status "unhealthy", so one bad connection does not end the loop over the others.
  const auto check = [&](const std::string& id) {
    ConnectionHealthMetrics h;
    h.connection_id = id;
    h.uptime = connected_for(manager->lookup_connection_status(id));
    // Started before the client is looked up, so the response time includes the lookup. For a
    // failed check it is the time until the failure.
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    try {
      manager->get_connection_client(id)->execute_client_query(
          "SHOW DATABASES", std::nullopt, c.deadline.statement_end(c.server.statement_timeout));
      ok = true;
    } catch (const std::exception& e) {
      QLOG_DEBUG("连接 {} 检查失败: {}", id, e.what());
    }
    h.response_time = time::elapsed_ms(start);
    h.status = ok ? "healthy" : "unhealthy";
    h.error_count = ok ? 0 : 1;
    // A connection that did not answer has no uptime to show. This has to stand before
    // server_load_unknown, which then lists the figure as missing.
    if (!ok) h.uptime.reset();
    h.last_check = time::now();
    server_load_unknown(h);
    m.connection_health.push_back(std::move(h));
  };
  if (connection_id) {
    // Without a client no statement is sent, so there is no response time either, and it is added
    // to the unavailable names.
    if (has_client(c, *connection_id)) {
      check(*connection_id);
    } else {
      ConnectionHealthMetrics h;
      h.connection_id = *connection_id;
      h.status = "disconnected";
      h.error_count = 1;
      h.last_check = time::now();
      server_load_unknown(h);
      h.unavailable.insert(h.unavailable.begin(), "response_time");
      m.connection_health.push_back(std::move(h));
    }
  } else {
    // The checks run one after another against the same deadline. Once it has passed,
    // statement_end throws inside check, and the remaining connections are reported unhealthy
    // without a statement being sent.
    for (const auto& [id, status] : manager->collect_connection_statuses()) check(id);
  }

  m.system_resources = c.sampler->sample();
  // The slow queries the interface recorded within the range, slowest first; a range wider than
  // a century (beyond what a timestamp holds before now) is taken as a century.
  const auto literal = duration_literal_seconds(range);
  const auto since = time::now() - std::chrono::seconds(static_cast<std::int64_t>(std::min(
                                       literal && *literal >= 1 ? *literal : 3600.0, 3.1e9)));
  try {
    // Asks for the full capacity because the filter by connection and time comes afterwards. With
    // a smaller limit, slow queries of other connections could push out the ones wanted here.
    for (auto& q : slow_query_analysis(*c.metrics, QueryMetricList::kCapacity))
      if ((!connection_id || q.connection_id == *connection_id) && q.timestamp >= since)
        m.slow_queries.push_back(std::move(q));
  } catch (const MonitoringError& e) {
    QLOG_WARN("读取慢查询失败: {}", e.what());
    m.unavailable.push_back("slow_queries");
  }
  m.storage_analysis =
      build_storage_analysis(*c.connections, c.server.statement_timeout, c.deadline);
  return m;
}

// ---- storage analysis ----------------------------------------------------------------------

namespace {

// The figures of one connection's server; what it cannot give stays null.
DatabaseStorageInfo storage_of(const database::DatabaseClient& client, const std::string& id,
                               std::chrono::milliseconds limit, const CommandDeadline& deadline) {
  // Counts and sizes are read in separate try blocks, so losing one does not lose the other.
  // Errors do not leave this function; the missing figures are named at the end.
  DatabaseStorageInfo d;
  d.name = fmt::format("database_{}", id);
  d.compression_ratio = std::numeric_limits<double>::quiet_NaN();
  // The end time is worked out anew for each statement. A passed deadline throws here and is
  // caught by the block that made the call.
  const auto run = [&](const std::string& statement, const std::optional<std::string>& db) {
    return client.execute_client_query(statement, db, deadline.statement_end(limit));
  };
  const auto sum = [](const std::vector<double>& figures) {
    std::uint64_t total = 0;
    for (const double f : figures) total += saturating_u64(f);
    return total;
  };
  // For any other kind of client no statement is sent, and the figures below are all reported as
  // unavailable.
  if (speaks_influxql_v1(client)) {
    try {
      // Summed in local variables and stored only after the last database has answered. A failure
      // halfway leaves both counts unknown, not a partial sum that looks complete.
      std::uint64_t measurements = 0, series = 0;
      for (const auto& db : first_column_texts(run("SHOW DATABASES", std::nullopt))) {
        // The names come from the server and may hold spaces or quotes, so each is quoted before
        // it is placed in a statement.
        const auto quoted = database::influxdb::quote_identifier(db);
        // The answer has one row per measurement, so counting the rows counts the measurements.
        measurements += result_row_count(run("SHOW MEASUREMENTS ON " + quoted, std::nullopt));
        series += sum(column_numbers(run("SHOW SERIES CARDINALITY ON " + quoted, std::nullopt),
                                     "cardinality estimation"));
      }
      d.measurement_count = measurements;
      d.series_count = series;
    } catch (const std::exception& e) {
      QLOG_WARN("读取连接 {} 的测量和序列数量失败: {}", id, e.what());
    }
    try {
      // The bytes each shard holds on disk, as the server last stored them.
      const auto bytes = column_numbers(
          run(R"(SELECT last("diskBytes") AS bytes FROM "_internal"."monitor"."shard" WHERE time > now() - 10m GROUP BY "id")",
              "_internal"),
          "bytes");
      // Grouping by "id" gives each shard its own series with its latest size, and the sum is the
      // size of the server: shards of 3000000 and 1000000 bytes give 4000000. With no recent shard
      // record the size stays unknown, not 0.
      if (!bytes.empty()) d.size = sum(bytes);
    } catch (const std::exception& e) {
      QLOG_DEBUG("读取连接 {} 的分片大小失败: {}", id, e.what());
    }
  }
  const auto add = [&](bool missing, const char* name) {
    if (missing) d.unavailable.emplace_back(name);
  };
  add(!d.size, "size");
  add(!d.measurement_count, "measurementCount");
  add(!d.series_count, "seriesCount");
  // The four names added with true are not read by any statement here, so they are missing for
  // every client.
  add(true, "pointCount");
  add(true, "oldestPoint");
  add(true, "newestPoint");
  add(true, "compressionRatio");
  return d;
}

}  // namespace

// One entry per connection that has a client; if `only` is set, other connections are skipped
// before anything is sent. The total adds the known sizes, so a connection of unknown size does
// not make it unknown.
StorageAnalysisReport build_storage_analysis(const ConnectionService& connections,
                                             std::chrono::milliseconds limit,
                                             const CommandDeadline& deadline,
                                             const std::optional<std::string>& only) {
  StorageAnalysisReport r;
  r.compression_ratio = std::numeric_limits<double>::quiet_NaN();
  r.retention_policy_effectiveness = std::numeric_limits<double>::quiet_NaN();
  const auto& manager = connections.manager();
  for (const auto& [id, status] : manager->collect_connection_statuses()) {
    if (only && id != *only) continue;
    database::DatabaseClientHandle client;
    // A connection without a client is left out of the report altogether, not listed as an entry
    // without figures.
    try {
      client = manager->get_connection_client(id);
    } catch (const std::exception&) {
      continue;
    }
    r.databases.push_back(storage_of(*client, id, limit, deadline));
    // The total comes into being with the first known size and stays empty when there is none, so
    // 0 is reported only when it was measured.
    if (const auto& size = r.databases.back().size) r.total_size = r.total_size.value_or(0) + *size;
  }
  if (!r.total_size) r.unavailable.emplace_back("totalSize");
  r.unavailable.insert(r.unavailable.end(), {"compressionRatio", "retentionPolicyEffectiveness"});
  for (const auto& d : r.databases) {
    // The limit is 1 GiB and must be exceeded. The estimated saving is half the size: a database
    // of 2 GiB is shown as 2048MB with a saving of 1073741824 bytes.
    if (d.size && *d.size > 1073741824)
      r.recommendations.push_back(
          {"retention",
           fmt::format("数据库 {} 大小较大 ({}MB)，建议设置保留策略", d.name, *d.size / 1048576),
           *d.size / 2, "high", fmt::format("为数据库 {} 设置保留策略", d.name)});
  }
  // The limit for the total is 10 GiB, and the saving is estimated as a third: 12 GiB give 4 GiB.
  if (r.total_size && *r.total_size > 10737418240)
    r.recommendations.push_back({"archival", "数据库总大小较大，建议考虑数据归档策略",
                                 *r.total_size / 3, "medium", "实施数据归档策略"});
  return r;
}

// ---- query metric store --------------------------------------------------------------------

void record_query_performance(QueryMetricStore& store, const std::string& query,
                              const std::string& database, const std::string& connection_id,
                              std::uint64_t execution_time, std::uint64_t rows_returned) {
  QLOG_DEBUG("记录查询性能: {}ms", execution_time);
  // Queries of 5000 ms or less are not stored. The readers of the store therefore find nothing
  // faster, even when slow_query_log is asked for a lower minimum.
  if (execution_time <= 5000) return;
  QueryMetric m;
  m.id = utils::new_uuid_v4();
  // Passwords are masked before the text enters the store, because the stored text is later handed
  // out as it is by the slow-query lists.
  m.query = utils::may_hold_password(query) ? utils::mask_passwords(query) : query;
  m.database = database;
  m.execution_time = execution_time;
  m.timestamp = time::now();
  m.rows_returned = rows_returned;
  m.connection_id = connection_id;
  m.optimization = query_optimization_suggestions(query);
  try {
    // The metric is fully built by now, so the lock is held only while the list itself changes.
    auto list = store.lock();
    // At capacity the oldest entry makes room, so the list stays bounded and in the order of
    // recording.
    if (list->entries.size() >= QueryMetricList::kCapacity) list->entries.pop_front();
    list->entries.push_back(std::move(m));
  } catch (const utils::LockPoisoned& e) {
    store_failure(e);
  }
}

std::vector<QueryMetric> slow_query_analysis(QueryMetricStore& store, std::uint64_t limit) {
  QLOG_DEBUG("获取慢查询分析");
  std::vector<QueryMetric> out;
  // The entries are copied while the lock is held; it is released at the end of this block, and
  // the sorting does not hold up threads that record queries.
  try {
    auto list = store.lock();
    out.assign(list->entries.begin(), list->entries.end());
  } catch (const utils::LockPoisoned& e) {
    store_failure(e);
  }
  // The sort is stable, so queries of equal duration stay in the order in which they were
  // recorded.
  std::stable_sort(out.begin(), out.end(), [](const QueryMetric& a, const QueryMetric& b) {
    return a.execution_time > b.execution_time;
  });
  if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

value slow_query_log(QueryMetricStore& store, const std::string& connection_id,
                     const std::optional<value>& options) {
  QLOG_DEBUG("获取慢查询日志: {}", connection_id);
  // Defaults, each replaced only by an option of the right type.
  std::uint64_t limit = 50, min_duration = 1000;
  std::string order_by = "duration";
  if (options && options->is_object()) {
    const auto& o = options->get_object();
    // Accepts only whole numbers from 0 up. Boost.JSON keeps signed and unsigned integers as
    // different kinds, so both are tested. A value of -1, 50.0 or "50" is ignored and the default
    // stays.
    const auto whole = [](const value* v) -> std::optional<std::uint64_t> {
      if (!v) return std::nullopt;
      if (v->is_uint64()) return v->get_uint64();
      if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
      return std::nullopt;
    };
    if (auto v = whole(o.if_contains("limit"))) limit = *v;
    if (auto v = whole(o.if_contains("minDuration"))) min_duration = *v;
    if (const auto* v = o.if_contains("orderBy"); v && v->is_string()) order_by = v->get_string();
  }
  // Matching entries are copied under the lock and sorted after it is released, as in
  // slow_query_analysis.
  std::vector<QueryMetric> selected;
  try {
    auto list = store.lock();
    for (const auto& m : list->entries)
      if (m.connection_id == connection_id && m.execution_time >= min_duration)
        selected.push_back(m);
  } catch (const utils::LockPoisoned& e) {
    store_failure(e);
  }
  // Newest first for "timestamp". Any other text, a misspelt one included, sorts by duration with
  // the slowest first.
  if (order_by == "timestamp")
    std::stable_sort(
        selected.begin(), selected.end(),
        [](const QueryMetric& a, const QueryMetric& b) { return a.timestamp > b.timestamp; });
  else
    std::stable_sort(selected.begin(), selected.end(),
                     [](const QueryMetric& a, const QueryMetric& b) {
                       return a.execution_time > b.execution_time;
                     });
  array queries;
  // The limit cuts only what is listed; "total" below still counts all matches. With a limit of 0
  // the list is empty and the total is unchanged.
  for (std::size_t i = 0; i < selected.size() && i < limit; ++i) {
    const auto& m = selected[i];
    // Each entry stands for a single recorded run, so mean, longest and shortest time are the same
    // figure and the frequency is 1. Equal query texts are not merged.
    queries.push_back(object{{"avgDuration", m.execution_time},
                             {"database", m.database},
                             {"duration", m.execution_time},
                             {"frequency", 1},
                             {"lastExecuted", stamp(m.timestamp)},
                             {"maxDuration", m.execution_time},
                             {"minDuration", m.execution_time},
                             {"query", m.query},
                             {"rowsReturned", m.rows_returned},
                             {"user", "unknown"}});
  }
  return object{{"queries", queries}, {"total", selected.size()}};
}

// ---- health and lock waits -----------------------------------------------------------------

ConnectionHealthMetrics perform_health_check(const MonitoringContext& c, const std::string& id) {
  QLOG_DEBUG("执行健康检查: {}", id);
  // The clock starts before the client is looked up, so the response time covers the lookup as
  // well as the statement.
  const auto start = std::chrono::steady_clock::now();
  database::DatabaseClientHandle client;
  // A missing client throws here, while a client whose statement fails gives a result with the
  // status "critical". Callers have to handle both outcomes.
  try {
    client = find_client(c, id);
  } catch (const std::exception& e) {
    QLOG_ERROR("获取连接失败: {}", e.what());
    throw MonitoringError(fmt::format("连接失败: {}", e.what()));
  }
  const auto uptime = connected_for(c.connections->manager()->lookup_connection_status(id));
  bool ok = true;
  try {
    client->execute_client_query("SHOW DATABASES", std::nullopt,
                                 c.deadline.statement_end(c.server.statement_timeout));
  } catch (const std::exception& e) {
    QLOG_ERROR("健康检查查询失败: {}", e.what());
    ok = false;
  }
  ConnectionHealthMetrics h;
  h.connection_id = id;
  h.status = ok ? "healthy" : "critical";
  h.response_time = time::elapsed_ms(start);
  h.last_check = time::now();
  h.error_count = ok ? 0 : 1;
  // The uptime is passed on only when the server has just answered; otherwise server_load_unknown
  // lists it as unavailable.
  if (ok) h.uptime = uptime;
  server_load_unknown(h);
  return h;
}

// The entries are inferred, not read from a server: either the connection has no client, or this
// machine's sampled load is high. The list may be empty, while there is always at least one piece
// of advice.
value analyze_lock_waits(const MonitoringContext& c, const std::string& id) {
  QLOG_DEBUG("分析锁等待: {}", id);
  array locks, advice;
  const auto entry = [](std::string_view type, std::string_view table, std::string_view blocking,
                        time::Timestamp at) {
    return object{{"blockingQuery", blocking}, {"duration", nullptr}, {"table", table},
                  {"timestamp", stamp(at)},    {"type", type},        {"waitingQueries", array{}}};
  };
  if (!has_client(c, id)) {
    locks.push_back(entry("connection_lock", "connection", "Connection unavailable", time::now()));
    advice.push_back("检查数据库连接状态");
  } else {
    const auto at = time::now();
    const auto snap = c.sampler->sample();
    // An unknown figure is NaN and fails both comparisons, so it does not raise an entry. The
    // limits must be exceeded: exactly 80 or 85 is still accepted.
    if (snap.cpu.usage > 80 || snap.memory.percentage > 85) {
      locks.push_back(
          entry("resource_contention", "system_resources", "High resource usage detected", at));
      advice.push_back("检查是否有资源密集型查询同时运行");
      advice.push_back("考虑优化查询或错峰执行");
    }
    advice.push_back("InfluxDB为时序数据库，建议优化查询时间范围");
  }
  // The servers keep no lock waits to read: their durations are unknown.
  const std::size_t total = locks.size();
  // The number of entries was taken beforehand because the array is moved into the answer here.
  return object{
      {"locks", std::move(locks)},
      {"summary", object{{"avgWaitTime", nullptr},
                         {"maxWaitTime", nullptr},
                         {"mostBlockedTable", total ? "system_resources" : ""},
                         {"recommendations", std::move(advice)},
                         {"totalLocks", total}}},
      {"unavailable", array{"locks.duration", "summary.avgWaitTime", "summary.maxWaitTime"}}};
}

// ---- bottlenecks ---------------------------------------------------------------------------

std::string format_byte_size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  // Divides by 1024 until the figure is below it: 1536 becomes "1.50 KB". The last unit stops the
  // division, so 1024 TB is written as "1024.00 TB".
  double v = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) v /= 1024, ++unit;
  return fmt::format("{:.2f} {}", v, kUnits[unit]);
}

// Judges one reading and fetches nothing. Each rule adds at most one entry, and since the
// comparisons are strict and NaN fails them, an unknown figure raises nothing.
std::vector<PerformanceBottleneck> remote_bottleneck_rules(const RemoteSystemMetrics& m) {
  std::vector<PerformanceBottleneck> out;
  const auto& s = m.system;
  const std::string& host = m.hostname;
  // From above 80 to 95 the severity is "high", beyond that "critical". The memory and disk rules
  // work alike with their own limits.
  if (s.cpu.usage > 80)
    out.push_back(
        bottleneck("cpu", s.cpu.usage > 95 ? "critical" : "high", "远程服务器CPU使用率过高",
                   fmt::format("远程InfluxDB服务器 {} CPU使用率达到 {:.1f}%", host, s.cpu.usage),
                   fmt::format("{:.1f}%", s.cpu.usage),
                   {"检查InfluxDB查询负载", "优化查询性能", "考虑扩展服务器资源",
                    "检查是否有资源密集型操作"}));
  if (s.memory.percentage > 85)
    out.push_back(bottleneck(
        "memory", s.memory.percentage > 95 ? "critical" : "high", "远程服务器内存使用率过高",
        fmt::format("远程InfluxDB服务器 {} 内存使用率达到 {:.1f}%", host, s.memory.percentage),
        fmt::format("{:.1f}%", s.memory.percentage),
        {"检查InfluxDB内存配置", "优化数据写入批次大小", "检查是否有内存泄漏",
         "考虑增加服务器内存"}));
  if (s.disk.percentage > 90)
    out.push_back(
        bottleneck("disk", s.disk.percentage > 98 ? "critical" : "high", "远程服务器磁盘空间不足",
                   fmt::format("远程InfluxDB服务器 {} 磁盘使用率达到 {:.1f}% (已用 {}, 总计 {})",
                               host, s.disk.percentage, format_byte_size(s.disk.used),
                               format_byte_size(s.disk.total)),
                   fmt::format("{:.1f}%", s.disk.percentage),
                   {"清理过期数据", "配置数据保留策略", "启用数据压缩", "考虑增加磁盘空间",
                    "监控数据写入速率"}));
  // An unknown rate is taken as 0, which lies below both limits and therefore raises no entry.
  const double qps = m.queries_per_second.value_or(0), wps = m.writes_per_second.value_or(0);
  if (qps > 100)
    out.push_back(bottleneck("query", qps > 500 ? "critical" : "medium", "查询负载过高",
                             fmt::format("InfluxDB查询速率达到 {:.1f} QPS", qps),
                             fmt::format("{:.1f} QPS", qps),
                             {"优化查询语句", "添加适当索引", "考虑查询缓存", "分析慢查询"}));
  if (wps > 10000)
    out.push_back(bottleneck(
        "write", wps > 50000 ? "high" : "medium", "写入负载过高",
        fmt::format("InfluxDB写入速率达到 {:.1f} 点/秒", wps), fmt::format("{:.1f} 点/秒", wps),
        {"优化写入批次大小", "检查写入协议配置", "监控磁盘I/O性能", "考虑负载均衡"}));
  // 1200 shards are reported as "medium", 6000 as "high", and exactly 1000 not at all.
  if (m.shard_count > 1000)
    out.push_back(bottleneck("storage", m.shard_count > 5000 ? "high" : "medium", "分片数量过多",
                             fmt::format("InfluxDB分片数量达到 {} 个", m.shard_count),
                             fmt::format("{} 分片", m.shard_count),
                             {"优化保留策略", "合并小分片", "调整分片持续时间", "清理过期分片"}));
  return out;
}

// Uses the same limits for processor, memory and disk as the remote rules, so a change to one set
// should be weighed for the other. Query, write and shard figures do not exist in a local reading.
std::vector<PerformanceBottleneck> local_bottleneck_rules(const SystemResourceMetrics& s) {
  std::vector<PerformanceBottleneck> out;
  if (s.cpu.usage > 80)
    out.push_back(bottleneck("cpu", s.cpu.usage > 95 ? "critical" : "high", "CPU使用率过高",
                             fmt::format("CPU使用率达到 {:.1f}%", s.cpu.usage),
                             fmt::format("{:.1f}%", s.cpu.usage),
                             {"检查是否有CPU密集型查询", "考虑优化查询逻辑", "监控系统负载"}));
  if (s.memory.percentage > 85)
    out.push_back(bottleneck("memory", s.memory.percentage > 95 ? "critical" : "high",
                             "内存使用率过高",
                             fmt::format("内存使用率达到 {:.1f}%", s.memory.percentage),
                             fmt::format("{:.1f}%", s.memory.percentage),
                             {"检查内存泄漏", "优化数据缓存策略", "考虑增加物理内存"}));
  if (s.disk.percentage > 90)
    out.push_back(bottleneck("disk", s.disk.percentage > 98 ? "critical" : "high", "磁盘空间不足",
                             fmt::format("磁盘使用率达到 {:.1f}%", s.disk.percentage),
                             fmt::format("{:.1f}%", s.disk.percentage),
                             {"清理旧数据", "设置数据保留策略", "考虑数据压缩"}));
  return out;
}

// Takes a finished reading, so that the report can use one reading for its figures and its
// bottlenecks. `error` is used only when there is no reading.
std::vector<PerformanceBottleneck> remote_bottlenecks_of(
    const MonitoringContext& c, const std::string& id,
    const std::optional<RemoteSystemMetrics>& metrics, const std::string& error) {
  std::vector<PerformanceBottleneck> out;
  if (metrics) {
    out = remote_bottleneck_rules(*metrics);
  } else {
    out.push_back(bottleneck(
        "connection", "high", "无法获取远程服务器指标",
        fmt::format("无法从远程InfluxDB服务器获取系统指标: {}", error), "监控受限",
        {"检查InfluxDB连接状态", "验证_internal数据库是否启用", "检查用户权限", "确认监控配置"}));
  }
  // Looked at separately from the reading, so a lost connection can give two entries: the missing
  // metrics and the missing client.
  if (has_client(c, id)) {
    QLOG_INFO("远程InfluxDB连接正常");
  } else {
    out.push_back(bottleneck(
        "connection", "critical", "远程数据库连接异常", "无法连接到远程InfluxDB服务器", "100%",
        {"检查远程InfluxDB服务状态", "验证网络连通性", "检查防火墙设置", "确认连接配置"}));
  }
  return out;
}

// A failed reading is itself a finding: its text goes into a "connection" entry, and the caller
// gets a list and no MonitoringError for it.
std::vector<PerformanceBottleneck> detect_remote_bottlenecks(const MonitoringContext& c,
                                                             const std::string& id) {
  QLOG_DEBUG("检测远程InfluxDB服务器性能瓶颈: {}", id);
  try {
    return remote_bottlenecks_of(
        c, id,
        collect_remote_system_metrics(*c.connections, id, c.server.statement_timeout, c.deadline),
        {});
  } catch (const MonitoringError& e) {
    QLOG_WARN("获取远程系统指标失败: {}", e.what());
    return remote_bottlenecks_of(c, id, std::nullopt, e.what());
  }
}

std::vector<PerformanceBottleneck> detect_local_bottlenecks(const MonitoringContext& c,
                                                            const std::string& id) {
  QLOG_DEBUG("检测本地系统性能瓶颈: {}", id);
  // The machine's load is judged whether or not the connection exists; a missing client only adds
  // one more entry.
  auto out = local_bottleneck_rules(c.sampler->sample());
  if (!has_client(c, id))
    out.push_back(bottleneck("connection", "critical", "数据库连接异常", "无法连接到指定的数据库",
                             "100%", {"检查数据库服务状态", "验证连接配置", "检查网络连通性"}));
  return out;
}

// ---- reports -------------------------------------------------------------------------------

value generate_performance_report(const MonitoringContext& c, const std::string& id,
                                  const std::optional<TimeRange>& range) {
  QLOG_DEBUG("生成远程性能报告: {}", id);
  // A reversed range throws here, before any statement is sent.
  const TimeRange period = period_or_last_hour(range);
  constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  SystemResourceMetrics s;
  std::optional<RemoteSystemMetrics> remote;
  std::string remote_error;
  // Remains true for the local fallback, whose network counters come from the sampler; only a
  // remote reading can withdraw it.
  bool network_known = true;
  try {
    remote =
        collect_remote_system_metrics(*c.connections, id, c.server.statement_timeout, c.deadline);
    s = remote->system;
    network_known = !listed(remote->unavailable, "network.bytes_in");
    QLOG_DEBUG("成功获取远程系统指标");
  } catch (const MonitoringError& e) {
    QLOG_WARN("获取远程系统指标失败: {}, 使用本地指标作为回退", e.what());
    remote_error = e.what();
    // When the server cannot be read, this machine's figures stand in for it in the gauges, the
    // score and the advice. The bottleneck rules do not see them; they receive remote_error.
    s = c.sampler->sample();
  }
  // The recorded slow queries of the connection within the period, in ten equal buckets.
  constexpr int kBuckets = 10;
  std::uint64_t total = 0, slow = 0;
  double sum = 0;
  std::uint64_t bucket_count[kBuckets] = {};
  double bucket_sum[kBuckets] = {};
  // Held in 128 bits, so that the differences and the product with the number of buckets below
  // cannot overflow.
  const wide_int start_ns = period.start.time_since_epoch().count();
  const wide_int width = static_cast<wide_int>(period.end.time_since_epoch().count()) - start_ns;
  try {
    auto list = c.metrics->lock();
    for (const auto& m : list->entries) {
      // Both ends belong to the period, so an entry recorded exactly at the end counts and has to
      // be given a bucket below.
      if (m.connection_id != id || m.timestamp < period.start || m.timestamp > period.end) continue;
      ++total;
      sum += static_cast<double>(m.execution_time);
      if (m.execution_time > 5000) ++slow;
      const wide_int offset = m.timestamp.time_since_epoch().count() - start_ns;
      // In a one-hour period an entry 25 minutes in falls into bucket 25 * 10 / 60 = 4. One
      // exactly at the end would give 10 and is held to 9, the last index. A period of zero width
      // has nothing to divide by and puts its entries in the last bucket.
      const int k =
          width > 0 ? static_cast<int>(std::min<wide_int>(offset * kBuckets / width, kBuckets - 1))
                    : kBuckets - 1;
      ++bucket_count[k];
      bucket_sum[k] += static_cast<double>(m.execution_time);
    }
  } catch (const utils::LockPoisoned& e) {
    store_failure(e);
  }
  // Without a recorded query there is no query figure: unknown, not 0 ms, and left out of the
  // score.
  const double average = total ? sum / static_cast<double>(total) : kUnknown;
  // Passes the remote reading and not s, so the local fallback figures are not presented as
  // bottlenecks of the remote server.
  const auto bottlenecks = remote_bottlenecks_of(c, id, remote, remote_error);

  // The score weighs the figures that are known; the weights of unknown ones are left out.
  const double score = weighted_mean({{free_share(s.cpu.usage), 0.3},
                                      {free_share(s.memory.percentage), 0.25},
                                      {free_share(s.disk.percentage), 0.15},
                                      {std::isnan(average) ? kUnknown
                                       : average <= 0      ? 100
                                                           : min_of(100 / (average / 100 + 1), 100),
                                       0.3}});
  // The store keeps the slow queries the interface reports, never whether a query failed: there
  // is no failure to count, and a share of slow queries is no error rate.
  const double error_rate = kUnknown;
  // The product of nanoseconds stays in 128 bits until it has been reduced to seconds.
  const auto span_seconds =
      (static_cast<wide_int>(period.end.time_since_epoch().count()) - start_ns) / 1000000000;
  const wide_int hours = span_seconds / 3600;
  const double throughput = total == 0 ? kUnknown
                            : hours >= 1
                                ? static_cast<double>(total) / (static_cast<double>(hours) * 3600)
                                : 0;

  // Comparisons with NaN are false, so an unknown figure, including the average without recorded
  // queries, adds no advice.
  array advice;
  if (s.cpu.usage > 80)
    advice.push_back(recommendation("system", "high", "CPU使用率过高",
                                    fmt::format("CPU使用率达到{:.1f}%", s.cpu.usage),
                                    "可能影响查询性能", "优化查询或升级硬件"));
  if (s.memory.percentage > 85)
    advice.push_back(recommendation("system", "high", "内存使用率过高",
                                    fmt::format("内存使用率达到{:.1f}%", s.memory.percentage),
                                    "可能导致系统卡顿", "优化内存使用或增加内存"));
  if (slow > 0)
    advice.push_back(recommendation("query", "medium", "检测到慢查询",
                                    fmt::format("发现{}个慢查询", slow), "影响查询性能",
                                    "优化查询条件和时间范围"));
  if (average > 1000)
    advice.push_back(recommendation("query", "medium", "查询响应时间较长",
                                    fmt::format("平均查询时间{:.1f}ms", average), "用户体验受影响",
                                    "优化查询语句，添加适当的时间范围过滤"));
  if (s.disk.percentage > 90)
    advice.push_back(recommendation("storage", "high", "磁盘空间不足",
                                    fmt::format("磁盘使用率达到{:.1f}%", s.disk.percentage),
                                    "可能影响数据写入", "清理旧数据或扩展存储空间"));

  // Bytes in and out are added as doubles, which cannot wrap round as unsigned integers could, and
  // set against 1048576000 bytes as 100: together 524288000 bytes give 50. The result may exceed
  // 100 here and is limited when it is written out.
  const double network =
      network_known
          ? (static_cast<double>(s.network.bytes_in) + static_cast<double>(s.network.bytes_out)) /
                1048576000 * 100
          : kUnknown;
  // One unknown part makes the load NaN, unlike the score, which goes on with the parts that are
  // known.
  const double load = (s.cpu.usage + s.memory.percentage) * 0.5;
  // Buckets without recorded queries have no figure; the load is known only for now.
  array query_trend, load_trend, error_trend;
  for (int i = 0; i < kBuckets; ++i) {
    // Each point carries the time at which its bucket begins, so the last one lies a tenth of the
    // period before the end.
    const std::string t = stamp(period_point(period, i, kBuckets));
    const auto n = static_cast<double>(bucket_count[i]);
    // The count is tested before the quotient is formed; an empty bucket becomes unknown, not 0
    // ms.
    query_trend.push_back(
        object{{"timestamp", t}, {"value", bucket_count[i] ? bucket_sum[i] / n : kUnknown}});
    load_trend.push_back(object{{"timestamp", t}, {"value", i == kBuckets - 1 ? load : kUnknown}});
    error_trend.push_back(object{{"timestamp", t}, {"value", error_rate}});
  }
  array unavailable;
  const std::pair<const char*, double> gauges[] = {{"metrics.cpu", s.cpu.usage},
                                                   {"metrics.database", score},
                                                   {"metrics.disk", s.disk.percentage},
                                                   {"metrics.memory", s.memory.percentage},
                                                   {"metrics.network", network}};
  for (const auto& [name, figure] : gauges)
    if (std::isnan(figure)) unavailable.push_back(name);
  // The score is NaN only when none of its parts is known, as one known part is enough for
  // weighted_mean.
  if (std::isnan(score)) unavailable.push_back("summary.overallScore");
  // Without a recorded query these four have nothing to rest on, so they are named together. The
  // two counts are then written as null, because an integer has no NaN.
  if (total == 0)
    for (const char* name : {"summary.avgQueryTime", "summary.slowQueriesCount",
                             "summary.throughput", "summary.totalQueries"})
      unavailable.push_back(name);
  unavailable.push_back("summary.errorRate");
  unavailable.push_back("trends.errorRate");
  if (std::isnan(load)) unavailable.push_back("trends.systemLoad");
  array listed_bottlenecks;
  for (const auto& b : bottlenecks) listed_bottlenecks.push_back(json::to_value(b));
  // The figures under "metrics" are limited to 0..100 for display, while the rules and the advice
  // above worked with the unlimited ones.
  return object{{"bottlenecks", std::move(listed_bottlenecks)},
                {"metrics", object{{"cpu", gauge(s.cpu.usage)},
                                   {"database", gauge(score)},
                                   {"disk", gauge(s.disk.percentage)},
                                   {"memory", gauge(s.memory.percentage)},
                                   {"network", gauge(network)}}},
                {"recommendations", std::move(advice)},
                {"summary", object{{"avgQueryTime", average},
                                   {"errorRate", error_rate},
                                   {"overallScore", score},
                                   {"period", period_value(period)},
                                   {"slowQueriesCount", total ? value(slow) : value(nullptr)},
                                   {"throughput", throughput},
                                   {"totalQueries", total ? value(total) : value(nullptr)},
                                   // Not the server's own count: only what this program ran.
                                   {"totalQueriesCounts",
                                    "本程序为此连接记录的查询（不是服务器执行的全部查询）"}}},
                {"trends", object{{"errorRate", std::move(error_trend)},
                                  {"queryPerformance", std::move(query_trend)},
                                  {"systemLoad", std::move(load_trend)}}},
                {"unavailable", std::move(unavailable)}};
}

// Works only on the reading and period handed in. The period is written into the summary and does
// not select any figures.
value local_performance_report(const SystemResourceMetrics& s, const TimeRange& period) {
  // Already limited to 0..100, so the network part of the score lies within 0..100 as well.
  const double n =
      gauge((static_cast<double>(s.network.bytes_in) + static_cast<double>(s.network.bytes_out)) /
            1048576000 * 100);
  // As in the server's report, a figure the machine does not give is left out of the score.
  const double score = weighted_mean({{free_share(s.cpu.usage), 0.4},
                                      {free_share(s.memory.percentage), 0.3},
                                      {free_share(s.disk.percentage), 0.2},
                                      {max_of(100 - n, 0), 0.1}});
  array advice;
  if (s.cpu.usage > 80)
    advice.push_back(
        recommendation("system", "high", "CPU使用率过高",
                       fmt::format("CPU使用率达到{:.1f}%，可能影响系统性能", s.cpu.usage),
                       "系统响应变慢", "关闭不必要的程序或升级CPU"));
  if (s.memory.percentage > 85)
    advice.push_back(
        recommendation("system", "high", "内存使用率过高",
                       fmt::format("内存使用率达到{:.1f}%，可能导致系统卡顿", s.memory.percentage),
                       "应用程序可能变慢或崩溃", "关闭不必要的程序或增加内存"));
  if (s.disk.percentage > 90)
    advice.push_back(
        recommendation("storage", "high", "磁盘空间不足",
                       fmt::format("磁盘使用率达到{:.1f}%，空间即将耗尽", s.disk.percentage),
                       "无法保存新文件或数据", "清理不必要的文件或扩展存储空间"));
  if (n > 80)
    advice.push_back(recommendation("network", "medium", "网络使用率较高",
                                    fmt::format("网络使用率达到{:.1f}%", n), "网络传输可能变慢",
                                    "检查网络连接或限制带宽使用"));
  // With cpu 20, memory 40, disk 50 and network 10 the score is 32 + 18 + 10 + 9 = 69 and this
  // entry is not added. It can stand beside a warning, since one high figure does not always pull
  // the score below 80.
  if (score > 80)
    advice.push_back(recommendation("system", "low", "系统运行良好",
                                    "当前系统资源使用合理，性能表现良好", "系统稳定运行",
                                    "保持当前配置，定期监控系统状态"));
  // The machine's own figures; no database's queries are measured here.
  constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  // One reading gives no course over time, so the trends are empty arrays. The database figures
  // are listed as unavailable whatever the reading holds.
  return object{
      {"metrics", object{{"cpu", gauge(s.cpu.usage)},
                         {"database", kUnknown},
                         {"disk", gauge(s.disk.percentage)},
                         {"memory", gauge(s.memory.percentage)},
                         {"network", n}}},
      {"recommendations", std::move(advice)},
      {"summary", object{{"avgQueryTime", kUnknown},
                         {"errorRate", kUnknown},
                         {"overallScore", score},
                         {"period", period_value(period)},
                         {"systemLoad", (s.cpu.usage + s.memory.percentage) * 0.5},
                         {"throughput", kUnknown},
                         {"totalQueries", nullptr}}},
      {"trends",
       object{{"performance", array{}}, {"resourceUsage", array{}}, {"systemLoad", array{}}}},
      {"unavailable", array{"metrics.database", "summary.avgQueryTime", "summary.errorRate",
                            "summary.throughput", "summary.totalQueries"}}};
}

value connection_pool_stats(const MonitoringContext& c, const std::string& id,
                            const std::optional<TimeRange>& range) {
  QLOG_DEBUG("获取连接池统计: {}", id);
  const TimeRange period = period_or_last_hour(range);
  // Starts out as failed and is turned round only after the statement has succeeded, so any
  // exception on the way leaves the right outcome without work in the catch block.
  std::uint64_t ok = 0, failed = 1, probe_ms = 0;
  try {
    // A missing client ends the probe before the clock starts. The second lookup is timed together
    // with the statement.
    find_client(c, id);
    const auto start = std::chrono::steady_clock::now();
    const auto client = find_client(c, id);
    client->execute_client_query("SHOW DATABASES", std::nullopt,
                                 c.deadline.statement_end(c.server.statement_timeout));
    // Set only after an answer. A failed probe keeps 0 ms, so the advice about slow answers below
    // cannot appear for it.
    probe_ms = time::elapsed_ms(start);
    ok = 1;
    failed = 0;
  } catch (const std::exception&) {
  }
  // One probe is measured, now: it is the last point; the earlier points of the period and the
  // pool's idle connections and waiting requests are not kept anywhere.
  array stats;
  const value unknown = nullptr;
  for (int i = 0; i < 12; ++i) {
    // Index 11 is the last of the 12 points and the only one to carry the probe. For a one-hour
    // period its timestamp is 55 minutes after the start, by the steps of period_point.
    const bool probe = i == 11;
    stats.push_back(object{{"activeConnections", probe ? value(ok) : unknown},
                           {"avgConnectionTime", probe ? value(probe_ms) : unknown},
                           {"connectionErrors", probe ? value(failed) : unknown},
                           {"idleConnections", unknown},
                           {"maxConnectionTime", probe ? value(probe_ms) : unknown},
                           {"timestamp", stamp(period_point(period, i, 12))},
                           {"totalConnections", probe ? value(ok) : unknown},
                           {"waitingRequests", unknown}});
  }
  array advice;
  if (failed > 0) advice.push_back("检查连接配置和网络状态");
  if (probe_ms > 1000) advice.push_back("优化查询性能或检查网络延迟");
  // With a single probe the utilisation is all or nothing, so its mean and its maximum are the
  // same figure.
  const double utilisation = ok ? 100.0 : 0.0;
  return object{{"recommendations", std::move(advice)},
                {"stats", std::move(stats)},
                {"summary", object{{"avgUtilization", utilisation},
                                   {"avgWaitTime", probe_ms},
                                   {"errorRate", static_cast<double>(failed) * 100.0},
                                   {"maxUtilization", utilisation},
                                   {"maxWaitTime", probe_ms}}},
                {"unavailable", array{"stats.idleConnections", "stats.waitingRequests"}}};
}

}  // namespace quorvanta::services::monitoring

namespace {
using quorvanta::json::field;
using quorvanta::services::monitoring::TimeRange;
// The keys "start" and "end" are also written by hand in period_value, so renaming one here means
// renaming it there too.
constexpr auto kTimeRangeFields =
    std::make_tuple(field("start", &TimeRange::start), field("end", &TimeRange::end));
}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::monitoring::TimeRange, "TimeRange", kTimeRangeFields)
