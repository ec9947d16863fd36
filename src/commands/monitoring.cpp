// The performance commands: system monitor, server metrics and time series, system charts,
// storage analysis, slow queries, health and lock-wait checks, bottlenecks, reports and pool
// statistics.

#include "base/runtime.hpp"
#include "commands/families.hpp"
#include "services/connections/connection_service.hpp"
#include "services/monitoring/performance_analysis.hpp"
#include "services/monitoring/system_monitor.hpp"
#include "services/query/query_advice.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"

// Decodes the arguments of each performance command, calls the monitoring services and writes
// their result as JSON. Data comes from three places: the database server behind a connection, a
// sample of the local machine, and the store that record_query_performance fills and the
// slow-query commands read. Commands that query a server go through monitoring(), which bundles
// the services with a deadline. The start and stop commands switch a shared SystemMonitor, whose
// history get_system_performance_metrics includes in its answer. Many handlers run inside
// or_command_error, which turns a MonitoringError into the command's own error.
QLOG_TARGET(quorvanta::log_modules::kPerformance);

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
namespace mon = services::monitoring;

// The services of the performance commands, with the command's one deadline from now: the
// connection's query time limit, `factor` times for a report.
mon::MonitoringContext monitoring(CommandContext& c, const std::optional<std::string>& id,
                                  int factor = 1) {
  // The clock starts when the context is built, so a handler builds it once and passes it on; a
  // second context would grant fresh time.
  mon::MonitoringContext m;
  m.connections = c.service<services::ConnectionService>();
  m.sampler = c.service<mon::LocalSampler>();
  m.metrics = c.service<mon::QueryMetricStore>();
  m.server = *c.service<mon::MonitoringServerSettings>();
  // Has to come after the connections and server settings are filled in, since the time limit is
  // worked out from both.
  m.deadline =
      mon::CommandDeadline::after(mon::command_time_limit(*m.connections, id, m.server, factor));
  return m;
}

// Log text for an optional argument: a value abc gives Some("abc") and a missing one gives None.
// Quotes inside the value are not escaped, so the result is for reading, not parsing.
std::string debug_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// Runs fn and hands back its result by value. Only MonitoringError is translated; any other
// exception passes through unchanged. Work that may raise a MonitoringError therefore has to
// happen inside fn, not before the call.
template <typename Fn>
auto or_command_error(Fn&& fn) {
  try {
    return fn();
  } catch (const mon::MonitoringError& e) {
    throw CommandError(e.what());
  }
}

std::string start_system_monitoring(CommandContext& c) {
  auto monitor = c.service<mon::SystemMonitor>();
  auto runtime = c.service<base::Runtime>();
  // The runtime is handed to the monitor, while stop_system_monitoring needs no runtime.
  monitor->start(*runtime);
  return "null";
}

std::string stop_system_monitoring(CommandContext& c) {
  c.service<mon::SystemMonitor>()->stop();
  return "null";
}

std::string get_system_monitoring_status(CommandContext& c) {
  // The words true and false are already valid JSON, so no writer is needed.
  return c.service<mon::SystemMonitor>()->running() ? "true" : "false";
}

std::string check_performance_monitoring_health(CommandContext& c) {
  QLOG_DEBUG("执行性能监控健康检查");
  const auto snapshot = c.service<mon::LocalSampler>()->sample();
  // Integer division by 1024 * 1024 drops the fraction: 8589934592 bytes give 8192.
  const std::uint64_t used_mb = snapshot.memory.used / 1048576;
  json::Writer w;
  w.begin_object();
  w.key("memory_usage_mb");
  w.uint64(used_mb);
  // At risk when the machine's memory in use passes the memory alert threshold (85 %).
  w.key("overflow_risk");
  // The comparison is strict: exactly 85.0 still answers false, 85.1 answers true.
  w.boolean(snapshot.memory.percentage > 85.0);
  w.key("system_monitoring");
  w.boolean(true);
  w.key("timestamp");
  w.string(time::format_rfc3339(time::now(), time::Offset::PlusZero));
  w.end_object();
  QLOG_INFO("性能监控健康检查完成");
  // The finished text is moved out of the writer, which must not be used afterwards.
  return std::move(w).str();
}

std::string get_performance_metrics_result(CommandContext& c) {
  const auto id = c.opt<std::string>("connectionId");
  c.opt<std::string>("monitoringMode");
  c.opt<std::string>("timeRange");
  QLOG_INFO("📊 获取远程性能监控指标 - 连接ID: {}", debug_text(id));
  // The id is read as optional so that leaving it out gives this message. It is checked before
  // monitoring() runs, so no context is built without an id.
  if (!id) throw CommandError("需要连接ID");
  // Handled here instead of through or_command_error because the failure is also logged and its
  // text gets a prefix.
  try {
    auto result = mon::collect_metrics_result(monitoring(c, id), *id);
    QLOG_INFO("✅ 成功获取远程InfluxDB指标");
    return json::write(result);
  } catch (const mon::MonitoringError& e) {
    QLOG_WARN("⚠️ 获取远程InfluxDB指标失败: {}", e.what());
    throw CommandError(fmt::format("远程监控失败: {}", e.what()));
  }
}

std::string get_system_performance_metrics(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  c.opt<mon::TimeRange>("timeRange");
  const auto mode = c.opt<std::string>("monitoringMode");
  QLOG_DEBUG("获取系统性能指标: {}, 模式: {}", id, debug_text(mode));
  // The figures come from the machine this program runs on, whatever connection is named; the id
  // goes only into the log line.
  const auto snapshot = c.service<mon::LocalSampler>()->sample();
  // A missing mode is passed on as "remote", while the log line above still shows it as None.
  return json::write_value(mon::system_performance_metrics(
      snapshot, c.service<mon::SystemMonitor>()->history(), mode.value_or("remote"), time::now()));
}

std::string get_performance_metrics(CommandContext& c) {
  const auto id = c.opt<std::string>("connectionId");
  const auto range = c.opt<std::string>("timeRange");
  // A missing connection id is allowed here, unlike in get_performance_metrics_result: both the
  // time limit and the collector receive the optional as it is.
  return json::write(mon::collect_performance_metrics(monitoring(c, id), id, range));
}

std::string get_storage_analysis_report(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  QLOG_DEBUG("获取存储分析报告");
  // Kept in a local because the analysis takes the connections, the statement timeout and the
  // deadline separately. The first bounds nothing in time; the other two do, one per statement and
  // one for the whole command.
  const auto context = monitoring(c, id);
  return json::write(mon::build_storage_analysis(
      *context.connections, context.server.statement_timeout, context.deadline));
}

std::string record_query_performance(CommandContext& c) {
  const auto query = c.arg<std::string>("query");
  const auto database = c.arg<std::string>("database");
  const auto id = c.arg<std::string>("connectionId");
  const auto time = c.arg<std::uint64_t>("executionTime");
  const auto rows = c.arg<std::uint64_t>("rowsReturned");
  c.arg<bool>("success");
  auto store = c.service<mon::QueryMetricStore>();
  // The lambda returns 0 just to have a result; the value is discarded and the command answers
  // null.
  or_command_error([&] {
    mon::record_query_performance(*store, query, database, id, time, rows);
    return 0;
  });
  return "null";
}

std::string get_slow_query_analysis(CommandContext& c) {
  // The default of 50 replaces a missing limit only; an explicit 0 is passed on as 0.
  const auto limit = c.opt<std::uint64_t>("limit").value_or(50);
  auto store = c.service<mon::QueryMetricStore>();
  return json::write(or_command_error([&] { return mon::slow_query_analysis(*store, limit); }));
}

std::string get_slow_query_log(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  // Kept as raw JSON, so reading the options and rejecting bad ones is left to slow_query_log,
  // inside the error wrapper below.
  const auto options = c.opt<boost::json::value>("options");
  auto store = c.service<mon::QueryMetricStore>();
  return json::write_value(
      or_command_error([&] { return mon::slow_query_log(*store, id, options); }));
}

std::string get_query_optimization_suggestions(CommandContext& c) {
  const auto query = c.arg<std::string>("query");
  QLOG_DEBUG("获取查询优化建议");
  const auto advice = services::query_optimization_suggestions(query);
  // No advice at all is an error for the caller, not a null answer.
  if (!advice) throw CommandError("无法分析查询");
  return json::write(*advice);
}

std::string perform_health_check(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  // monitoring() is called inside the lambda on purpose: a MonitoringError raised while building
  // the context is then translated as well.
  return json::write(
      or_command_error([&] { return mon::perform_health_check(monitoring(c, id), id); }));
}

std::string analyze_lock_waits(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  c.opt<mon::TimeRange>("timeRange");
  return json::write_value(mon::analyze_lock_waits(monitoring(c, id), id));
}

std::string detect_performance_bottlenecks(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  c.opt<mon::TimeRange>("timeRange");
  return json::write(mon::detect_remote_bottlenecks(monitoring(c, id), id));
}

std::string detect_performance_bottlenecks_with_mode(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto mode = c.opt<std::string>("monitoringMode");
  c.opt<mon::TimeRange>("timeRange");
  QLOG_DEBUG("检测性能瓶颈: {} (模式: {})", id, debug_text(mode));
  const auto context = monitoring(c, id);
  // Only the exact text "local" picks the local check. A missing mode or any other text falls
  // through to the remote one, the same call detect_performance_bottlenecks makes.
  if (mode && *mode == "local") return json::write(mon::detect_local_bottlenecks(context, id));
  return json::write(mon::detect_remote_bottlenecks(context, id));
}

std::string generate_performance_report(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto range = c.opt<mon::TimeRange>("timeRange");
  // The factor 2 doubles the time limit for the report, so a limit of 30 seconds becomes a
  // deadline 60 seconds away.
  return json::write_value(or_command_error(
      [&] { return mon::generate_performance_report(monitoring(c, id, 2), id, range); }));
}

std::string generate_local_performance_report(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto range = c.opt<mon::TimeRange>("timeRange");
  const auto mode = c.opt<std::string>("monitoringMode");
  QLOG_DEBUG("生成本地性能报告: {}, 模式: {}", id, debug_text(mode));
  // Settled before the sample is taken, so a range that is rejected costs no sampling.
  const auto period = or_command_error([&] { return mon::period_or_last_hour(range); });
  // This report needs no MonitoringContext and so no deadline: it is built from one local sample
  // and the period, and the id is just logged.
  const auto snapshot = c.service<mon::LocalSampler>()->sample();
  return json::write_value(mon::local_performance_report(snapshot, period));
}

std::string get_connection_pool_stats_perf(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto range = c.opt<mon::TimeRange>("timeRange");
  return json::write_value(
      or_command_error([&] { return mon::connection_pool_stats(monitoring(c, id), id, range); }));
}

}  // namespace

// The strings are the names callers send, so renaming one changes the interface even if the
// function keeps its name.
std::vector<app::CommandRow> monitoring_commands() {
  return {
      {"start_system_monitoring", start_system_monitoring},
      {"stop_system_monitoring", stop_system_monitoring},
      {"get_system_monitoring_status", get_system_monitoring_status},
      {"check_performance_monitoring_health", check_performance_monitoring_health},
      {"get_performance_metrics_result", get_performance_metrics_result},
      {"get_system_performance_metrics", get_system_performance_metrics},
      {"get_performance_metrics", get_performance_metrics},
      {"get_storage_analysis_report", get_storage_analysis_report},
      {"record_query_performance", record_query_performance},
      {"get_slow_query_analysis", get_slow_query_analysis},
      {"get_slow_query_log", get_slow_query_log},
      {"get_query_optimization_suggestions", get_query_optimization_suggestions},
      {"perform_health_check", perform_health_check},
      {"analyze_lock_waits", analyze_lock_waits},
      {"detect_performance_bottlenecks", detect_performance_bottlenecks},
      {"detect_performance_bottlenecks_with_mode", detect_performance_bottlenecks_with_mode},
      {"generate_performance_report", generate_performance_report},
      {"generate_local_performance_report", generate_local_performance_report},
      {"get_connection_pool_stats_perf", get_connection_pool_stats_perf},
  };
}

}  // namespace quorvanta::commands
