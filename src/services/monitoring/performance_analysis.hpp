#pragma once
// The performance commands' work: server time series and reports from the monitoring server,
// storage analysis, the slow-query store, health and lock-wait checks, bottleneck detection, the
// two performance reports and pool statistics. Figures nothing measured are null and listed as
// unavailable; every statement of a command ends by the command's one deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "services/monitoring/internal_database.hpp"
#include "services/monitoring/performance_records.hpp"
#include "services/monitoring/remote_metrics.hpp"
#include "services/monitoring/system_sampler.hpp"
#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {
class ConnectionService;
}

namespace quorvanta::services::monitoring {

// A period given by the interface as {start, end} or [start, end].
struct TimeRange {
  time::Timestamp start{};
  time::Timestamp end{};
};
// The range, or the hour before now. Throws MonitoringError "无效的时间范围: 结束时间早于开始时间"
// when the range ends before it starts.
TimeRange period_or_last_hour(const std::optional<TimeRange>& range);
// The i-th of n equal steps from the start of a period, exact for periods of any width.
time::Timestamp period_point(const TimeRange& period, std::int64_t i, std::int64_t n);

// What the performance commands share.
struct MonitoringContext {
  std::shared_ptr<ConnectionService> connections;
  std::shared_ptr<LocalSampler> sampler;
  std::shared_ptr<QueryMetricStore> metrics;
  MonitoringServerSettings server;
  CommandDeadline deadline;  // the command's one time limit
};

// A command's time limit: the connection's query time limit when it names a saved connection
// (the monitoring server's statement limit otherwise), times `factor`.
std::chrono::milliseconds command_time_limit(const ConnectionService& connections,
                                             const std::optional<std::string>& connection_id,
                                             const MonitoringServerSettings& server,
                                             int factor = 1);

// Time series of the selected connection's charts. Throws MonitoringError "获取连接失败: {}"
// when the connection has no live client.
PerformanceMetricsResult collect_metrics_result(const MonitoringContext& context,
                                                const std::string& connection_id);
// The series of the monitoring server's answers (newest first); empty series where the server
// reports nothing: it keeps no CPU figure, and no memory total its heap could be a share of.
struct ServerSeries {
  std::vector<MetricPoint> query_execution_time, write_latency, memory_usage, cpu_usage;
  bool empty() const {
    return query_execution_time.empty() && write_latency.empty() && memory_usage.empty() &&
           cpu_usage.empty();
  }
};
ServerSeries read_server_series(const models::ConnectionConfig& server,
                                std::chrono::milliseconds limit,
                                const CommandDeadline& deadline = {});

struct SystemMetricsSnapshot;
// The six charts of the system page: the system monitor's snapshots of the last hour (oldest
// first) and this reading last; what the machine does not count is null and listed.
boost::json::value system_performance_metrics(const SystemResourceMetrics& snapshot,
                                              const std::vector<SystemMetricsSnapshot>& history,
                                              const std::string& mode, time::Timestamp now);

// The performance overview; never fails.
PerformanceMetrics collect_performance_metrics(const MonitoringContext& context,
                                               const std::optional<std::string>& connection_id,
                                               const std::optional<std::string>& time_range);
// The query figures from the monitoring server; null where it cannot be asked or counts nothing.
QueryPerformanceMetrics query_performance(const std::optional<models::ConnectionConfig>& server,
                                          const std::string& time_range,
                                          std::chrono::milliseconds limit,
                                          const CommandDeadline& deadline = {});
// The names of the null figures of the query figures, prefixed with `prefix`.
std::vector<std::string> unavailable_query_figures(const QueryPerformanceMetrics& m,
                                                   const std::string& prefix);

// One entry per connected client (only `only` when given): measurements and series of its
// InfluxDB 1.x databases and their bytes on disk from the server's "_internal" shard statistics;
// what cannot be read is null and listed.
StorageAnalysisReport build_storage_analysis(const ConnectionService& connections,
                                             std::chrono::milliseconds limit,
                                             const CommandDeadline& deadline = {},
                                             const std::optional<std::string>& only = {});

// The query metric store. Each throws MonitoringError "存储访问失败" when the store's lock is
// poisoned.
void record_query_performance(QueryMetricStore& store, const std::string& query,
                              const std::string& database, const std::string& connection_id,
                              std::uint64_t execution_time, std::uint64_t rows_returned);
std::vector<QueryMetric> slow_query_analysis(QueryMetricStore& store, std::uint64_t limit);
boost::json::value slow_query_log(QueryMetricStore& store, const std::string& connection_id,
                                  const std::optional<boost::json::value>& options);

// Throws MonitoringError "连接失败: {}" when the connection has no live client.
ConnectionHealthMetrics perform_health_check(const MonitoringContext& context,
                                             const std::string& connection_id);
boost::json::value analyze_lock_waits(const MonitoringContext& context,
                                      const std::string& connection_id);

std::vector<PerformanceBottleneck> detect_remote_bottlenecks(const MonitoringContext& context,
                                                             const std::string& connection_id);
// The bottlenecks of figures already read (nothing: the error that kept them).
std::vector<PerformanceBottleneck> remote_bottlenecks_of(
    const MonitoringContext& context, const std::string& connection_id,
    const std::optional<RemoteSystemMetrics>& metrics, const std::string& error);
std::vector<PerformanceBottleneck> detect_local_bottlenecks(const MonitoringContext& context,
                                                            const std::string& connection_id);
// The rules of remote detection over the server's figures.
std::vector<PerformanceBottleneck> remote_bottleneck_rules(const RemoteSystemMetrics& metrics);
std::vector<PerformanceBottleneck> local_bottleneck_rules(const SystemResourceMetrics& snapshot);
// "512.00 B", "1.50 KB", ... up to TB.
std::string format_byte_size(std::uint64_t bytes);

// Throws MonitoringError "存储访问失败" when the store's lock is poisoned.
boost::json::value generate_performance_report(const MonitoringContext& context,
                                               const std::string& connection_id,
                                               const std::optional<TimeRange>& range);
boost::json::value local_performance_report(const SystemResourceMetrics& snapshot,
                                            const TimeRange& period);
boost::json::value connection_pool_stats(const MonitoringContext& context,
                                         const std::string& connection_id,
                                         const std::optional<TimeRange>& range);

}  // namespace quorvanta::services::monitoring

QV_JSON_RECORD(quorvanta::services::monitoring::TimeRange);
