// The per-data-source performance cards, the monitoring configuration and a data source's
// collected history.

#include "commands/families.hpp"
#include "services/connections/connection_service.hpp"
#include "services/monitoring/datasource_performance.hpp"
#include "services/monitoring/internal_database.hpp"
#include "services/query/performance_stats.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"

// Gathers performance figures for data sources named by keys, where parse_datasource_key splits a
// key into a connection id and a database. The collecting commands look up the saved connection,
// test whether it is live and pass both to collect_datasource_metrics together with a
// per-statement limit and one deadline for the whole command. The list command skips keys it
// cannot use, while the single-source commands answer them with an error. History is read from the
// collected PerformanceStats alone.
QLOG_TARGET("Quorvanta::commands::multi_source_performance");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
namespace mon = services::monitoring;

// Looks the settings up in a way that may find nothing, and then falls back to the timeout of
// default-constructed settings, so the commands work without registered settings.
std::chrono::milliseconds statement_limit(CommandContext& c) {
  if (auto s = c.services().get<mon::MonitoringServerSettings>()) return s->statement_timeout;
  return mon::MonitoringServerSettings{}.statement_timeout;
}

// A live client whose last connect or test succeeded; a failed connect leaves its client
// registered with an error status.
bool connected(const services::ConnectionService& connections, const std::string& id) {
  const auto& manager = connections.manager();
  if (!manager->has_connection_client(id)) return false;
  // The status may be absent even when a client is registered; that counts as not connected.
  const auto status = manager->lookup_connection_status(id);
  return status && status->status == models::ConnectionState::Connected;
}

// The command's one deadline: the longest query time limit of the connections it reads.
std::chrono::steady_clock::time_point command_deadline(
    const services::ConnectionService& connections, const std::vector<std::string>& ids,
    std::chrono::milliseconds fallback) {
  // Zero stands for no limit found yet.
  std::chrono::milliseconds limit{0};
  // Unknown connections and timeouts of 0 are passed over. Each timeout is capped at 86400
  // seconds, one day, before it becomes milliseconds, so a huge saved value cannot overflow. Saved
  // timeouts of 30 and 120 give a limit of 120000 ms.
  for (const auto& id : ids)
    if (auto saved = connections.get_connection_config(id); saved && saved->query_timeout > 0)
      limit = std::max<std::chrono::milliseconds>(
          limit, std::chrono::seconds(std::min<std::uint64_t>(saved->query_timeout, 86400)));
  return std::chrono::steady_clock::now() + (limit.count() > 0 ? limit : fallback);
}

std::string get_opened_datasources_performance(CommandContext& c) {
  const auto keys = c.arg<std::vector<std::string>>("openedDatasources");
  auto connections = c.service<services::ConnectionService>();
  auto stats = c.service<services::PerformanceStats>();
  QLOG_INFO("📊 获取打开数据源的性能监控 - 数据源数量: {}", keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) QLOG_DEBUG("  [{}] 数据源键: {}", i + 1, keys[i]);
  // A first pass over the keys collects the ids, because the deadline must be known before any
  // source is read. Repeated ids do no harm, as only the largest timeout counts.
  std::vector<std::string> ids;
  for (const auto& key : keys)
    if (auto parts = mon::parse_datasource_key(key)) ids.push_back(parts->first);
  // Fixed once ahead of the loop: time spent on the first sources is no longer there for the later
  // ones.
  const auto deadline = command_deadline(*connections, ids, statement_limit(c));
  std::vector<mon::DataSourcePerformanceMetrics> out;
  for (const auto& key : keys) {
    const auto parts = mon::parse_datasource_key(key);
    if (!parts) {
      QLOG_WARN("⚠️ 跳过无效的数据源键（格式错误）: {}", key);
      continue;
    }
    // These names refer into `parts`, which therefore has to stay alive for the rest of the
    // iteration.
    const auto& [id, database] = *parts;
    // Such a key names an organization node rather than a database, so there is nothing to
    // measure. It is skipped quietly, at debug level, unlike a malformed key.
    if (database.starts_with("org:")) {
      QLOG_DEBUG("⏭️ 跳过 organization 节点: {}", key);
      continue;
    }
    QLOG_DEBUG("🔍 处理数据源: connectionId={}, database={}", id, database);
    const auto saved = connections->get_connection_config(id);
    if (!saved) {
      QLOG_WARN("⚠️ 连接配置不存在: {}", id);
      continue;
    }
    // Skipped keys leave no placeholder, so the answer can be shorter than the request and must
    // not be matched to it by position.
    out.push_back(mon::collect_datasource_metrics(*connections, *stats, id, database, *saved,
                                                  connected(*connections, id), statement_limit(c),
                                                  deadline));
  }
  QLOG_INFO("✅ 成功获取 {} 个打开数据源的性能指标", out.size());
  return json::write(out);
}

std::string get_datasource_performance_details(CommandContext& c) {
  const auto key = c.arg<std::string>("datasourceKey");
  auto connections = c.service<services::ConnectionService>();
  auto stats = c.service<services::PerformanceStats>();
  QLOG_INFO("📊 获取数据源性能详情: {}", key);
  const auto parts = mon::parse_datasource_key(key);
  // With a single key there is nothing else to return, so a bad key or an unknown connection fails
  // the command instead of being skipped.
  if (!parts) throw CommandError("无效的数据源键格式");
  const auto& [id, database] = *parts;
  const auto saved = connections->get_connection_config(id);
  if (!saved) throw CommandError(fmt::format("连接配置不存在: {}", id));
  // The deadline comes from this one connection's timeout, or from the statement limit if it has
  // none saved.
  auto m = mon::collect_datasource_metrics(
      *connections, *stats, id, database, *saved, connected(*connections, id), statement_limit(c),
      command_deadline(*connections, {id}, statement_limit(c)));
  QLOG_INFO("✅ 成功获取数据源 {} 的详细性能指标", key);
  return json::write(m);
}

std::string get_performance_monitoring_config(CommandContext&) {
  QLOG_INFO("⚙️ 获取性能监控配置");
  // Ready-made JSON sent as it stands; no writer checks it, so an edit has to keep it valid by
  // hand.
  return R"({"alertThresholds":{"cpuUsage":80.0,"diskUsage":90.0,"memoryUsage":85.0,"queryLatency":5000.0},"autoRefresh":true,"enabledMetrics":["cpu","memory","disk","queries","errors"],"refreshInterval":30,"timeRange":"1h"})";
}

std::string update_performance_monitoring_config(CommandContext& c) {
  const auto config = c.arg<boost::json::value>("config");
  QLOG_INFO("⚙️ 更新性能监控配置");
  QLOG_INFO("配置已更新: {}", json::write_value(config));
  return "null";
}

std::string get_datasource_performance_history(CommandContext& c) {
  const auto key = c.arg<std::string>("datasourceKey");
  const auto range = c.opt<std::string>("timeRange");
  auto stats = c.service<services::PerformanceStats>();
  QLOG_INFO("📊 获取数据源历史性能数据: {}, 时间范围: {}", key,
            range ? fmt::format("Some(\"{}\")", *range) : std::string("None"));
  const auto parts = mon::parse_datasource_key(key);
  if (!parts) throw CommandError("无效的数据源键格式");
  // No connection is looked up, so history can be answered for a source that is closed or whose
  // saved connection is gone. A missing range is passed to history_span as it is.
  return json::write(
      mon::datasource_history(*stats, parts->first, parts->second, mon::history_span(range)));
}

}  // namespace

std::vector<app::CommandRow> multi_source_performance_commands() {
  return {
      {"get_opened_datasources_performance", get_opened_datasources_performance},
      {"get_datasource_performance_details", get_datasource_performance_details},
      {"get_performance_monitoring_config", get_performance_monitoring_config},
      {"update_performance_monitoring_config", update_performance_monitoring_config},
      {"get_datasource_performance_history", get_datasource_performance_history},
  };
}

}  // namespace quorvanta::commands
