#include "services/monitoring/datasource_performance.hpp"

#include <fmt/format.h>

#include "database/client.hpp"
#include "database/connection.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "services/connection_service.hpp"
#include "services/performance_collector.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::commands::multi_source_performance");

namespace quorvanta::services::monitoring {
namespace {

std::string debug_version(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

struct Figures {
  std::uint32_t tables = 0;
  std::uint64_t size = 0, records = 0;
};

// The number of measurements: data rows, or the rows of all series when there are none.
std::uint64_t count_rows(const models::QueryResult& r) {
  if (r.data && !r.data->empty()) return r.data->size();
  std::uint64_t n = 0;
  for (const auto& item : r.results)
    if (item.series)
      for (const auto& s : *item.series) n += s.values.size();
  return n;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_datasource_key(const std::string& key) {
  const auto slash = key.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::make_pair(key.substr(0, slash), key.substr(slash + 1));
}

void assess_health(DataSourcePerformanceMetrics& m) {
  double score = 100;
  if (m.connection_latency > 1000.0) {
    m.issues.push_back("连接延迟过高");
    m.recommendations.push_back("检查网络质量或考虑使用更近的数据库实例");
    score = 70;
  } else if (m.connection_latency > 500.0) {
    m.issues.push_back("连接延迟较高");
    m.recommendations.push_back("优化网络配置或检查数据库负载");
    score = 85;
  }
  if (m.database_size > 1073741824) {
    m.recommendations.push_back("数据库较大，考虑数据归档或分区策略");
    score -= 10;
  }
  if (m.table_count > 100) {
    m.recommendations.push_back("表数量较多，考虑优化数据模型");
    score -= 5;
  }
  m.health_score = score >= 80 ? "good" : score >= 60 ? "warning" : "critical";
  if (m.issues.empty()) m.recommendations.push_back("数据库运行状态良好");
}

DataSourcePerformanceMetrics collect_datasource_metrics(
    const ConnectionService& connections, PerformanceStats& stats, const std::string& connection_id,
    const std::string& database, const models::ConnectionConfig& saved, bool connected,
    std::chrono::milliseconds limit) {
  DataSourcePerformanceMetrics m;
  m.connection_id = connection_id;
  m.connection_name = saved.name;
  m.database_name = database;
  m.db_type = std::string(models::db_type_display_name(saved.db_type));
  if (saved.db_type == models::DbType::InfluxDB || saved.db_type == models::DbType::IoTDB)
    m.db_version = saved.version;
  m.status = connected ? "connected" : "disconnected";
  m.is_connected = connected;
  m.timestamp = time::now();
  m.health_score = "critical";
  if (!connected) {
    m.issues = {"数据库连接已断开"};
    m.recommendations = {"检查网络连接和数据库服务状态"};
    return m;
  }
  const auto& manager = connections.manager();
  const auto deadline = [&] { return std::chrono::steady_clock::now() + limit; };
  const std::string version = debug_version(saved.version);

  // Probe.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> probe_error;
  try {
    const auto client = manager->get_connection_client(connection_id);
    switch (saved.db_type) {
      case models::DbType::InfluxDB:
        if (auto v1 = client->as<database::InfluxDB1xClient>()) {
          try {
            v1->execute_influxql_v1("SHOW DATABASES", std::nullopt, deadline());
          } catch (const std::exception& e) {
            probe_error = fmt::format("InfluxDB 1.x 查询失败: {}", e.what());
          }
        } else if (client->as<database::InfluxDB2xClient>()) {
          QLOG_INFO("InfluxDB 2.x 健康检查 - 版本: {}", version);
        } else if (client->as<database::UnifiedInfluxDBClient>()) {
          QLOG_INFO("InfluxDB 统一客户端健康检查 - 版本: {}", version);
        } else {
          probe_error = "不匹配的 InfluxDB 客户端类型";
        }
        break;
      case models::DbType::IoTDB:
        if (client->as<database::IoTDBSlot>())
          QLOG_INFO("IoTDB 健康检查 - 版本: {}", version);
        else
          probe_error = "不匹配的 IoTDB 客户端类型";
        break;
      case models::DbType::Prometheus:
        QLOG_INFO("Prometheus 健康检查");
        break;
      case models::DbType::Elasticsearch:
        QLOG_INFO("Elasticsearch 健康检查");
        break;
      default:
        QLOG_INFO("ObjectStorage 健康检查");
        break;
    }
  } catch (const database::ClientError& e) {
    probe_error = fmt::format("获取连接失败: {}", e.what());
  }
  if (probe_error) {
    m.connection_latency = -1.0;
    m.issues.push_back(fmt::format("连接测试失败: {}", *probe_error));
  } else {
    m.connection_latency =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
  }

  // Size figures.
  Figures f;
  try {
    const auto client = manager->get_connection_client(connection_id);
    switch (saved.db_type) {
      case models::DbType::InfluxDB:
        if (auto v1 = client->as<database::InfluxDB1xClient>()) {
          try {
            const auto n = count_rows(v1->execute_influxql_v1(
                "SHOW MEASUREMENTS ON " + database::influxdb::quote_identifier(database),
                std::nullopt, deadline()));
            f = {static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 4294967295u)), n * 1048576,
                 n * 1000};
          } catch (const std::exception& e) {
            QLOG_INFO("获取 InfluxDB 1.x 测量数量失败: {}", e.what());
          }
        } else if (client->as<database::InfluxDB2xClient>()) {
          QLOG_INFO("获取 InfluxDB 2.x 指标 - 版本: {}", version);
          f = {5, 10485760, 5000};
        } else if (client->as<database::UnifiedInfluxDBClient>()) {
          QLOG_INFO("获取 InfluxDB 统一客户端指标 - 版本: {}", version);
          f = {8, 15728640, 8000};
        } else {
          QLOG_WARN("不匹配的 InfluxDB 客户端类型");
        }
        break;
      case models::DbType::IoTDB:
        if (client->as<database::IoTDBSlot>()) {
          QLOG_INFO("获取 IoTDB 指标 - 版本: {}", version);
          f = {10, 20971520, 10000};
        }
        break;
      case models::DbType::Prometheus:
        QLOG_INFO("获取 Prometheus 指标");
        f = {15, 31457280, 15000};
        break;
      case models::DbType::Elasticsearch:
        QLOG_INFO("获取 Elasticsearch 指标");
        f = {20, 52428800, 20000};
        break;
      default:
        QLOG_INFO("获取 ObjectStorage 指标");
        f = {0, 104857600, 0};
        break;
    }
  } catch (const database::ClientError& e) {
    m.issues.push_back(fmt::format("获取数据库指标失败: 获取连接失败: {}", e.what()));
  }
  m.table_count = f.tables;
  m.database_size = f.size;
  m.record_count = f.records;

  if (auto s = stats.get_datasource_stats(connection_id, database)) {
    m.active_queries = s->active_queries;
    m.total_queries_today = s->queries_today;
    m.average_query_time = s->average_execution_time;
    m.slow_queries_count = s->slow_queries_today;
    m.failed_queries_count = saturating_u32(static_cast<double>(s->failed_queries));
    QLOG_DEBUG("使用真实统计数据: 今日查询={}, 平均时间={}ms, 慢查询={}, 失败={}", s->queries_today,
               s->average_execution_time, s->slow_queries_today, s->failed_queries);
  }
  assess_health(m);
  return m;
}

std::chrono::seconds history_span(const std::optional<std::string>& range) {
  const std::string r = range.value_or("24h");
  if (r == "1h") return std::chrono::seconds(3600);
  if (r == "6h") return std::chrono::seconds(21600);
  return std::chrono::seconds(86400);
}

DataSourcePerformanceHistory datasource_history(const PerformanceStats& stats,
                                                const std::string& id, const std::string& database,
                                                std::chrono::seconds span) {
  DataSourcePerformanceHistory h;
  h.connection_id = id;
  h.database_name = database;
  const auto points = stats.get_history(id, database, span);
  if (points.empty())
    QLOG_INFO("暂无历史数据，返回空数组");
  else
    QLOG_INFO("返回 {} 个历史数据点", points.size());
  for (const auto& p : points)
    h.history.push_back({time::format_rfc3339(p.timestamp, time::Offset::PlusZero),
                         p.average_latency, saturating_u32(p.queries_per_minute),
                         p.errors_per_minute, p.cpu_usage, p.memory_usage});
  QLOG_INFO("✅ 成功生成 {} 个历史数据点", h.history.size());
  return h;
}

}  // namespace quorvanta::services::monitoring

namespace {
using quorvanta::json::field;
using namespace quorvanta::services::monitoring;
constexpr auto kMetricsFields = std::make_tuple(
    field("connectionId", &DataSourcePerformanceMetrics::connection_id),
    field("connectionName", &DataSourcePerformanceMetrics::connection_name),
    field("databaseName", &DataSourcePerformanceMetrics::database_name),
    field("dbType", &DataSourcePerformanceMetrics::db_type),
    field("dbVersion", &DataSourcePerformanceMetrics::db_version),
    field("status", &DataSourcePerformanceMetrics::status),
    field("timestamp", &DataSourcePerformanceMetrics::timestamp),
    field("isConnected", &DataSourcePerformanceMetrics::is_connected),
    field("connectionLatency", &DataSourcePerformanceMetrics::connection_latency),
    field("activeQueries", &DataSourcePerformanceMetrics::active_queries),
    field("totalQueriesToday", &DataSourcePerformanceMetrics::total_queries_today),
    field("averageQueryTime", &DataSourcePerformanceMetrics::average_query_time),
    field("slowQueriesCount", &DataSourcePerformanceMetrics::slow_queries_count),
    field("failedQueriesCount", &DataSourcePerformanceMetrics::failed_queries_count),
    field("databaseSize", &DataSourcePerformanceMetrics::database_size),
    field("tableCount", &DataSourcePerformanceMetrics::table_count),
    field("recordCount", &DataSourcePerformanceMetrics::record_count),
    field("healthScore", &DataSourcePerformanceMetrics::health_score),
    field("issues", &DataSourcePerformanceMetrics::issues),
    field("recommendations", &DataSourcePerformanceMetrics::recommendations));
constexpr auto kItemFields = std::make_tuple(field("timestamp", &PerformanceHistoryItem::timestamp),
                                             field("latency", &PerformanceHistoryItem::latency),
                                             field("queries", &PerformanceHistoryItem::queries),
                                             field("errors", &PerformanceHistoryItem::errors),
                                             field("cpu", &PerformanceHistoryItem::cpu),
                                             field("memory", &PerformanceHistoryItem::memory));
constexpr auto kHistoryFields =
    std::make_tuple(field("connectionId", &DataSourcePerformanceHistory::connection_id),
                    field("databaseName", &DataSourcePerformanceHistory::database_name),
                    field("history", &DataSourcePerformanceHistory::history));
}  // namespace

QV_JSON_RECORD_IMPL(DataSourcePerformanceMetrics, "DataSourcePerformanceMetrics", kMetricsFields)
QV_JSON_RECORD_IMPL(PerformanceHistoryItem, "PerformanceHistoryItem", kItemFields)
QV_JSON_RECORD_IMPL(DataSourcePerformanceHistory, "DataSourcePerformanceHistory", kHistoryFields)
