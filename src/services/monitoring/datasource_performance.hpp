#pragma once
// One performance card per open data source: a probe of the connection, the size figures its
// server gives, the query statistics and a health score; and the collector's history of a data
// source. Figures the server does not give are null and listed in `unavailable`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/connection.hpp"
#include "services/query/performance_stats.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::services {
class ConnectionService;
}

namespace quorvanta::services::monitoring {

struct DataSourcePerformanceMetrics {
  std::string connection_id;
  std::string connection_name;
  std::string database_name;
  std::string db_type;
  std::optional<std::string> db_version;
  std::string status;
  time::Timestamp timestamp{};
  bool is_connected = false;
  double connection_latency = 0.0;  // ms; -1 when the probe failed, NaN when none was measured
  std::uint32_t active_queries = 0;
  std::uint64_t total_queries_today = 0;
  double average_query_time = 0.0;
  std::uint32_t slow_queries_count = 0;
  std::uint32_t failed_queries_count = 0;
  std::optional<std::uint64_t> database_size;
  std::optional<std::uint32_t> table_count;
  std::optional<std::uint64_t> record_count;
  std::string health_score;
  std::vector<std::string> issues;
  std::vector<std::string> recommendations;
  std::vector<std::string> unavailable;
};

struct PerformanceHistoryItem {
  std::string timestamp;
  double latency = 0.0;
  std::uint32_t queries = 0;
  std::uint32_t errors = 0;
  double cpu = 0.0;
  double memory = 0.0;
};

struct DataSourcePerformanceHistory {
  std::string connection_id;
  std::string database_name;
  std::vector<PerformanceHistoryItem> history;
};

// The connection id (before the first "/") and the database (everything after it); nothing
// when the key has no "/".
std::optional<std::pair<std::string, std::string>> parse_datasource_key(const std::string& key);

// Never fails: lookup and query failures become issues. `connected` is whether the connection has
// a live client whose last connect or test succeeded. Statements end after `limit`, and all of
// them by `deadline`.
DataSourcePerformanceMetrics collect_datasource_metrics(
    const ConnectionService& connections, PerformanceStats& stats, const std::string& connection_id,
    const std::string& database, const models::ConnectionConfig& saved, bool connected,
    std::chrono::milliseconds limit,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// The score, issues and recommendations from the latency and size figures.
void assess_health(DataSourcePerformanceMetrics& m);

// 3600, 21600 or 86400 seconds for "1h", "6h" and anything else.
std::chrono::seconds history_span(const std::optional<std::string>& time_range);
DataSourcePerformanceHistory datasource_history(const PerformanceStats& stats,
                                                const std::string& connection_id,
                                                const std::string& database,
                                                std::chrono::seconds span);

}  // namespace quorvanta::services::monitoring

QV_JSON_RECORD(quorvanta::services::monitoring::DataSourcePerformanceMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::PerformanceHistoryItem);
QV_JSON_RECORD(quorvanta::services::monitoring::DataSourcePerformanceHistory);
