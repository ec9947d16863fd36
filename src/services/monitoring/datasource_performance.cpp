/*
 * Gathers the performance figures of one data source and turns them into a card with a health
 * verdict. collect_datasource_metrics fills the card in steps: identity, probe, size figures, then
 * query statistics; assess_health scores the result last because it reads the latency and sizes
 * set before. Failures on the way become issues or entries in the unavailable list, and the
 * remaining steps still run. datasource_history separately converts stored points into display
 * items, and the tables at the end tie the members to their JSON keys.
 */
#include "services/monitoring/datasource_performance.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "database/client.hpp"
#include "database/connection.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "services/connections/connection_service.hpp"
#include "services/monitoring/internal_database.hpp"
#include "services/monitoring/performance_collector.hpp"
#include "services/monitoring/remote_metrics.hpp"
#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kMultiSourcePerformance);

namespace quorvanta::services::monitoring {
namespace {

// Used for log lines only: version 1.8 prints as Some("1.8"), a missing one as None.
std::string debug_version(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// An InfluxQL string literal: in single quotes, with quotes and backslashes escaped.
std::string influxql_string(std::string_view text) {
  // For example it's becomes 'it\'s'. Without the escape a quote in a database name would end the
  // literal early and break the statement.
  std::string out = "'";
  for (const char ch : text) {
    if (ch == '\\' || ch == '\'') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

// Splits at the first slash only, so "c1/a/b" gives "c1" and "a/b" and a database name may contain
// slashes. Either part may come out empty.
std::optional<std::pair<std::string, std::string>> parse_datasource_key(const std::string& key) {
  const auto slash = key.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::make_pair(key.substr(0, slash), key.substr(slash + 1));
}

// Starts from 100; latency sets the score and the size figures subtract from it. At 600 ms with a
// 2 GiB database and 150 tables it is 85 - 10 - 5 = 70, "warning"; at 1200 ms the same sizes give
// 55, "critical". Both size deductions alone leave 85, still "good". A NaN latency fails each
// comparison and so costs nothing.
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
  // Only a known figure can cost points: an empty optional skips the check. The threshold is 1
  // GiB, and exactly 1 GiB still passes.
  if (m.database_size && *m.database_size > 1073741824) {
    m.recommendations.push_back("数据库较大，考虑数据归档或分区策略");
    score -= 10;
  }
  if (m.table_count && *m.table_count > 100) {
    m.recommendations.push_back("表数量较多，考虑优化数据模型");
    score -= 5;
  }
  if (m.connection_latency < 0) score = 0;  // the probe failed: nothing is good
  m.health_score = score >= 80 ? "good" : score >= 60 ? "warning" : "critical";
  // Looks at issues, not at the score, so this line can stand next to the size advice above.
  // Issues the caller added earlier, such as a failed probe, suppress it.
  if (m.issues.empty()) m.recommendations.push_back("数据库运行状态良好");
}

DataSourcePerformanceMetrics collect_datasource_metrics(
    const ConnectionService& connections, PerformanceStats& stats, const std::string& connection_id,
    const std::string& database, const models::ConnectionConfig& saved, bool connected,
    std::chrono::milliseconds limit, std::chrono::steady_clock::time_point end) {
  DataSourcePerformanceMetrics m;
  m.connection_id = connection_id;
  m.connection_name = saved.name;
  m.database_name = database;
  m.db_type = std::string(models::db_type_display_name(saved.db_type));
  // For the other kinds of database the card's version stays null, even if the saved configuration
  // has one.
  if (saved.db_type == models::DbType::InfluxDB || saved.db_type == models::DbType::IoTDB)
    m.db_version = saved.version;
  m.status = connected ? "connected" : "disconnected";
  m.is_connected = connected;
  m.timestamp = time::now();
  // The verdict for the early return below; on a connected source assess_health replaces it.
  m.health_score = "critical";
  // A disconnected source gets no statement and no statistics: its counters keep their zero
  // defaults and the unavailable list stays empty.
  if (!connected) {
    m.issues = {"数据库连接已断开"};
    m.recommendations = {"检查网络连接和数据库服务状态"};
    return m;
  }
  const auto& manager = connections.manager();
  // Worked out anew for each statement, so each gets its full limit unless the overall end comes
  // first. With a 5 s limit and 3 s left in total, the statement gets 3 s.
  const auto deadline = [&] { return std::min(end, std::chrono::steady_clock::now() + limit); };
  const std::string version = debug_version(saved.version);

  // Probe.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> probe_error;
  bool probed = false;
  // Three states: empty means the server was not asked or did not answer. An empty optional equals
  // neither true nor false, so the comparisons below act only on a definite answer.
  std::optional<bool> database_exists;
  try {
    const auto client = manager->get_connection_client(connection_id);
    switch (saved.db_type) {
      case models::DbType::InfluxDB:
        // The one branch that sends a statement. The others only check that a client can be had,
        // and in part that its type fits, then leave probed false so that the latency comes from
        // the stored status.
        if (speaks_influxql_v1(*client)) {
          try {
            const auto names = first_column_texts(
                client->execute_client_query("SHOW DATABASES", std::nullopt, deadline()));
            probed = true;
            database_exists = std::find(names.begin(), names.end(), database) != names.end();
          } catch (const std::exception& e) {
            // Caught here so that a failed statement reads differently from the failure to get a
            // client, which the outer handler reports.
            probe_error = fmt::format("InfluxDB 1.x 查询失败: {}", e.what());
          }
        } else if (const auto api = client->influxdb2_api(); api && !api->unified) {
          QLOG_INFO("InfluxDB 2.x 健康检查 - 版本: {}", version);
        } else if (api) {
          QLOG_INFO("InfluxDB 统一客户端健康检查 - 版本: {}", version);
        } else {
          probe_error = "不匹配的 InfluxDB 客户端类型";
        }
        break;
      case models::DbType::IoTDB:
        if (client->db_type() == models::DbType::IoTDB)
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
    // -1 marks a failed probe; assess_health turns any negative latency into score 0.
    m.connection_latency = -1.0;
    m.issues.push_back(fmt::format("连接测试失败: {}", *probe_error));
  } else if (probed) {
    // Whole milliseconds, rounded down: an answer after 0.8 ms is shown as 0.
    m.connection_latency =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
  } else if (auto status = manager->lookup_connection_status(connection_id);
             status && status->latency) {
    // No statement of its own here: the latency of the connection's last successful test.
    m.connection_latency = static_cast<double>(*status->latency);
  } else {
    // NaN keeps "not measured" apart from a real 0 ms and from the -1 of a failed probe.
    m.connection_latency = std::numeric_limits<double>::quiet_NaN();
    m.unavailable.emplace_back("connectionLatency");
  }
  if (database_exists == false) {
    m.issues.push_back(fmt::format("数据库 '{}' 不存在", database));
    m.recommendations.push_back("检查数据库名称或在服务器上创建该数据库");
  }

  // Size figures: only an InfluxDB 1.x server gives them, its measurements and, when it keeps
  // its statistics, the bytes its shards of the database hold on disk.
  try {
    const auto client = manager->get_connection_client(connection_id);
    const bool v1 = speaks_influxql_v1(*client);
    // Needs a confirmed database: after a failed probe, or when the name was not in the list, both
    // size queries are skipped and the figures stay null.
    if (v1 && database_exists == true) {
      try {
        // Each measurement comes back as one row, so the row count is the number of measurements.
        // It is capped at the largest 32-bit value before the cast, which would otherwise wrap.
        const auto n = result_row_count(client->execute_client_query(
            "SHOW MEASUREMENTS ON " + database::influxdb::quote_identifier(database), std::nullopt,
            deadline()));
        m.table_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 4294967295u));
      } catch (const std::exception& e) {
        QLOG_INFO("获取 InfluxDB 1.x 测量数量失败: {}", e.what());
      }
      // Has a handler of its own, so a server without these statistics loses only the size and
      // keeps the measurement count.
      try {
        // Grouping by id yields one series per shard, each with its latest size; column_numbers
        // collects them and the loop adds them up. Shards of 300 and 500 bytes make 800.
        const auto bytes = column_numbers(
            client->execute_client_query(
                fmt::format(
                    R"(SELECT last("diskBytes") AS bytes FROM "_internal"."monitor"."shard" WHERE time > now() - 10m AND "database" = {} GROUP BY "id")",
                    influxql_string(database)),
                std::string("_internal"), deadline()),
            "bytes");
        // No shard rows means the size is unknown, not zero, so database_size stays empty and is
        // listed as unavailable below.
        if (!bytes.empty()) {
          std::uint64_t total = 0;
          for (const double b : bytes) total += saturating_u64(b);
          m.database_size = total;
        }
      } catch (const std::exception& e) {
        QLOG_DEBUG("获取 InfluxDB 1.x 数据库大小失败: {}", e.what());
      }
    } else if (!v1) {
      QLOG_INFO("获取 {} 指标 - 版本: {}: 服务器不提供大小数据", m.db_type, version);
    }
  } catch (const database::ClientError& e) {
    m.issues.push_back(fmt::format("获取数据库指标失败: 获取连接失败: {}", e.what()));
  }
  if (!m.database_size) m.unavailable.emplace_back("databaseSize");
  if (!m.table_count) m.unavailable.emplace_back("tableCount");
  // Unconditional, because no step here fills record_count.
  m.unavailable.emplace_back("recordCount");

  // Without statistics for this pair of connection and database the counters keep their zero
  // defaults.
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
  // Must follow assess_health, which knows only latency and sizes and could call a quickly
  // answering server "good" although the database is absent.
  if (database_exists == false) m.health_score = "critical";
  return m;
}

// A missing range counts as "24h"; a longer one such as "7d" also ends up as one day.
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
  // The values are matched to PerformanceHistoryItem by position. Reordering its members, cpu and
  // memory for instance, would swap figures without a compile error.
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
// The strings put into the unavailable list, such as "databaseSize", repeat these keys by hand;
// renaming a key means changing it there too.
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
    field("recommendations", &DataSourcePerformanceMetrics::recommendations),
    field("unavailable", &DataSourcePerformanceMetrics::unavailable));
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

// The record types are named without their namespace here thanks to the using-directive in the
// unnamed namespace above.
QV_JSON_RECORD_IMPL(DataSourcePerformanceMetrics, "DataSourcePerformanceMetrics", kMetricsFields)
QV_JSON_RECORD_IMPL(PerformanceHistoryItem, "PerformanceHistoryItem", kItemFields)
QV_JSON_RECORD_IMPL(DataSourcePerformanceHistory, "DataSourcePerformanceHistory", kHistoryFields)
