#pragma once
// Per-data-source query statistics and the 24-hour history of per-minute figures, shared by
// query execution, the performance collector and the performance commands. In memory only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json/record.hpp"
#include "utils/mutex.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {

// The counters of one database on one saved connection. Durations are milliseconds.
struct DataSourceStats {
  std::string connection_id;
  std::string database;
  std::uint64_t queries_today = 0;  // ended since the last day reset
  std::uint64_t total_queries = 0;
  std::uint64_t successful_queries = 0;
  std::uint64_t failed_queries = 0;
  double total_execution_time = 0.0;
  double average_execution_time = 0.0;
  double min_execution_time = std::numeric_limits<double>::max();
  double max_execution_time = 0.0;
  time::Timestamp created_at{};
  time::Timestamp last_reset{};
  std::uint32_t active_queries = 0;      // started and not yet ended
  std::uint32_t slow_queries_today = 0;  // ended today and longer than 1000 ms
  std::optional<time::Timestamp> last_query_time;
};

// One per-minute figure of one data source, appended by the collector.
struct PerformanceHistoryPoint {
  std::string connection_id;
  std::string database;
  double queries_per_minute = 0.0;
  double average_latency = 0.0;  // ms
  double cpu_usage = 0.0;        // percent
  double memory_usage = 0.0;     // percent
  time::Timestamp timestamp{};
  std::uint32_t errors_per_minute = 0;
};

// "{connection id}/{database}".
std::string datasource_key(std::string_view connection_id, std::string_view database);
// Splits a key at its first "/": the connection id and the rest unchanged; nothing when the
// key has no "/".
std::optional<std::pair<std::string, std::string>> split_datasource_key(std::string_view key);

// The statistics table and the history, each behind its own read-write lock; no operation
// holds both. Nothing here fails.
class PerformanceStats {
 public:
  using Clock = std::function<time::Timestamp()>;

  // Statements longer than this are slow.
  static constexpr double kSlowQueryMs = 1000.0;
  static constexpr std::chrono::seconds kHistoryWindow{86400};

  // `clock` gives the current UTC time (tests inject one).
  explicit PerformanceStats(Clock clock = time::now);

  void record_query_start(std::string_view connection_id, std::string_view database);
  // A key without an entry is ignored.
  void record_query_end(std::string_view connection_id, std::string_view database,
                        double duration_ms, bool success);
  // Zeroes the day counters when the UTC date has passed that of the last reset. The caller
  // holds the table's write lock.
  void reset_daily_query_stats(DataSourceStats& stats) const;
  std::optional<DataSourceStats> get_datasource_stats(std::string_view connection_id,
                                                      std::string_view database);
  // Every entry, in ascending key order.
  std::vector<DataSourceStats> get_all_datasource_stats();

  void add_history_point(PerformanceHistoryPoint point);
  void cleanup_expired_history();
  // Points of the data source newer than now minus `span`, in stored order.
  std::vector<PerformanceHistoryPoint> get_history(std::string_view connection_id,
                                                   std::string_view database,
                                                   std::chrono::seconds span) const;

  // The current UTC time as this service reads it.
  time::Timestamp now() const { return clock_(); }

 private:
  // Drops points not later than now minus the window; returns how many remain.
  std::size_t drop_expired_locked() QV_REQUIRES(history_mutex_);

  Clock clock_;
  mutable utils::SharedMutex stats_mutex_;
  std::map<std::string, DataSourceStats, std::less<>> stats_ QV_GUARDED_BY(stats_mutex_);
  mutable utils::SharedMutex history_mutex_;
  std::deque<PerformanceHistoryPoint> history_ QV_GUARDED_BY(history_mutex_);
};

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::DataSourceStats);
QV_JSON_RECORD(quorvanta::services::PerformanceHistoryPoint);
