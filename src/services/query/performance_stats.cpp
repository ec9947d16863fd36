/*
 * Counts the queries of each data source and keeps a time-limited list of per-minute figures.
 * record_query_start() creates the entry that record_query_end() updates, so a start must come
 * before an end for the query to be counted. No timer resets the day counters: an ending query and
 * both statistics getters call reset_daily_query_stats() before they use an entry. History points
 * are removed by age when one is added or cleanup_expired_history() runs, while get_history() only
 * filters by the span it is given.
 */
#include "services/query/performance_stats.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET("Quorvanta::services::query::performance_stats");

namespace quorvanta::services {

namespace {

// A number as log lines show it: shortest form, no ".0" on whole values, "NaN" and "inf".
std::string display_number(double v) {
  // Handled apart because fmt writes NaN in lower case.
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

bool expired(const PerformanceHistoryPoint& p, time::Timestamp cutoff) {
  // A point exactly at the cutoff counts as expired, which matches the strict comparison in
  // get_history().
  return !(p.timestamp > cutoff);
}

// now - span, kept inside the range of the timestamp type.
time::Timestamp cutoff_before(time::Timestamp now, std::chrono::seconds span) {
  using std::chrono::nanoseconds;
  // A quarter of the nanosecond range is about 73 years, so neither the cast to nanoseconds nor
  // the subtraction from a present-day time overflows, however large the span. Negative spans are
  // bounded the same way and put the cutoff after now.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(nanoseconds::max()) / 4;
  auto s = std::clamp(span, -kLimit, kLimit);
  return now - std::chrono::duration_cast<nanoseconds>(s);
}

}  // namespace

std::string datasource_key(std::string_view connection_id, std::string_view database) {
  return fmt::format("{}/{}", connection_id, database);
}

std::optional<std::pair<std::string, std::string>> split_datasource_key(std::string_view key) {
  // Only the first slash separates, so "c1/a/b" gives "c1" and "a/b", and "c1/" gives an empty
  // database.
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(key.substr(0, slash), key.substr(slash + 1));
}

PerformanceStats::PerformanceStats(Clock clock) : clock_(std::move(clock)) {}

void PerformanceStats::record_query_start(std::string_view connection_id,
                                          std::string_view database) {
  // Built before the lock is taken, to keep the locked part short.
  auto key = datasource_key(connection_id, database);
  utils::LockGuard lock(stats_mutex_);
  auto it = stats_.find(key);
  if (it != stats_.end()) {
    // A start raises only the active count; the totals and day counters move when the query ends.
    ++it->second.active_queries;
    return;
  }
  DataSourceStats entry;
  entry.connection_id = std::string(connection_id);
  entry.database = std::string(database);
  entry.created_at = clock_();
  // Equal to the creation time, so the day counters are not reset before the next UTC date.
  entry.last_reset = entry.created_at;
  entry.active_queries = 1;
  stats_.emplace(std::move(key), std::move(entry));
}

void PerformanceStats::record_query_end(std::string_view connection_id, std::string_view database,
                                        double duration_ms, bool success) {
  auto key = datasource_key(connection_id, database);
  utils::LockGuard lock(stats_mutex_);
  auto it = stats_.find(key);
  if (it == stats_.end()) return;
  DataSourceStats& s = it->second;
  // Must come before the counting: after midnight the reset would otherwise wipe the query just
  // added to queries_today.
  reset_daily_query_stats(s);
  // The count is unsigned; without the check, an end with no matching start left would wrap it to
  // 4294967295.
  if (s.active_queries > 0) --s.active_queries;
  ++s.queries_today;
  ++s.total_queries;
  if (success)
    ++s.successful_queries;
  else
    ++s.failed_queries;
  s.total_execution_time += duration_ms;
  // fmin/fmax take the other operand when one is NaN.
  s.min_execution_time = std::fmin(s.min_execution_time, duration_ms);
  // The minimum starts at the largest double and the maximum at 0, so a first duration of 120 ms
  // sets both to 120.
  s.max_execution_time = std::fmax(s.max_execution_time, duration_ms);
  // Failed queries count in the average too: a success of 100 ms and a failure of 300 ms give 400
  // / 2 = 200 ms.
  std::uint64_t ended = s.successful_queries + s.failed_queries;
  if (ended != 0) s.average_execution_time = s.total_execution_time / static_cast<double>(ended);
  // A query of exactly 1000 ms is not slow.
  if (duration_ms > kSlowQueryMs) ++s.slow_queries_today;
  s.last_query_time = clock_();
  QLOG_DEBUG("记录查询完成: {} - {}ms (成功: {})", key, display_number(duration_ms), success);
}

void PerformanceStats::reset_daily_query_stats(DataSourceStats& stats) const {
  using std::chrono::days;
  // Whole UTC dates are compared, not elapsed time: a last reset at 23:59 and a call at 00:01 lead
  // to a reset after two minutes. If the clock steps back to an earlier date, nothing is reset.
  auto today = std::chrono::floor<days>(clock_());
  if (today <= std::chrono::floor<days>(stats.last_reset)) return;
  QLOG_DEBUG("重置 {}/{} 的今日统计", stats.connection_id, stats.database);
  stats.queries_today = 0;
  stats.slow_queries_today = 0;
  // Moves the mark to today, so further calls on the same date return early.
  stats.last_reset = clock_();
}

std::optional<DataSourceStats> PerformanceStats::get_datasource_stats(
    std::string_view connection_id, std::string_view database) {
  auto key = datasource_key(connection_id, database);
  // The exclusive lock is needed although this is a read, since the reset may change the entry.
  // Without that reset, a source idle since yesterday would still show yesterday's day counters.
  utils::LockGuard lock(stats_mutex_);
  auto it = stats_.find(key);
  if (it == stats_.end()) return std::nullopt;
  reset_daily_query_stats(it->second);
  return it->second;
}

std::vector<DataSourceStats> PerformanceStats::get_all_datasource_stats() {
  utils::LockGuard lock(stats_mutex_);
  std::vector<DataSourceStats> out;
  out.reserve(stats_.size());
  // Entries are reset in the table itself and then copied, so the result stays valid after the
  // lock is released.
  for (auto& [key, entry] : stats_) {
    reset_daily_query_stats(entry);
    out.push_back(entry);
  }
  return out;
}

std::size_t PerformanceStats::drop_expired_locked() {
  auto cutoff = cutoff_before(clock_(), kHistoryWindow);
  // Tests every point instead of stopping at the first fresh one, so points stored out of time
  // order are dropped as well.
  std::erase_if(history_, [&](const PerformanceHistoryPoint& p) { return expired(p, cutoff); });
  return history_.size();
}

void PerformanceStats::add_history_point(PerformanceHistoryPoint point) {
  utils::LockGuard lock(history_mutex_);
  history_.push_back(std::move(point));
  // Runs after the push, so a point that is already older than the window goes straight out again.
  std::size_t count = drop_expired_locked();
  QLOG_DEBUG("添加历史数据点，当前历史记录数: {}", count);
}

void PerformanceStats::cleanup_expired_history() {
  utils::LockGuard lock(history_mutex_);
  std::size_t before = history_.size();
  std::size_t after = drop_expired_locked();
  if (after != before) QLOG_INFO("清理过期历史数据: {} -> {}", before, after);
}

std::vector<PerformanceHistoryPoint> PerformanceStats::get_history(
    std::string_view connection_id, std::string_view database, std::chrono::seconds span) const {
  // Shared, because nothing is changed here: expired points are skipped, not erased.
  utils::SharedLock lock(history_mutex_);
  // The span is independent of kHistoryWindow; a longer one can still find older points that no
  // add or cleanup has dropped yet.
  auto cutoff = cutoff_before(clock_(), span);
  std::vector<PerformanceHistoryPoint> out;
  for (const auto& p : history_) {
    if (p.connection_id == connection_id && p.database == database && p.timestamp > cutoff)
      out.push_back(p);
  }
  return out;
}

}  // namespace quorvanta::services

namespace {

using namespace quorvanta::services;
using quorvanta::json::field;

constexpr auto kStatsFields =
    std::make_tuple(field("connection_id", &DataSourceStats::connection_id),
                    field("database", &DataSourceStats::database),
                    field("queries_today", &DataSourceStats::queries_today),
                    field("total_queries", &DataSourceStats::total_queries),
                    field("successful_queries", &DataSourceStats::successful_queries),
                    field("failed_queries", &DataSourceStats::failed_queries),
                    field("total_execution_time", &DataSourceStats::total_execution_time),
                    field("average_execution_time", &DataSourceStats::average_execution_time),
                    field("min_execution_time", &DataSourceStats::min_execution_time),
                    field("max_execution_time", &DataSourceStats::max_execution_time),
                    field("created_at", &DataSourceStats::created_at),
                    field("last_reset", &DataSourceStats::last_reset),
                    field("active_queries", &DataSourceStats::active_queries),
                    field("slow_queries_today", &DataSourceStats::slow_queries_today),
                    field("last_query_time", &DataSourceStats::last_query_time));

constexpr auto kPointFields =
    std::make_tuple(field("connection_id", &PerformanceHistoryPoint::connection_id),
                    field("database", &PerformanceHistoryPoint::database),
                    field("queries_per_minute", &PerformanceHistoryPoint::queries_per_minute),
                    field("average_latency", &PerformanceHistoryPoint::average_latency),
                    field("cpu_usage", &PerformanceHistoryPoint::cpu_usage),
                    field("memory_usage", &PerformanceHistoryPoint::memory_usage),
                    field("timestamp", &PerformanceHistoryPoint::timestamp),
                    field("errors_per_minute", &PerformanceHistoryPoint::errors_per_minute));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::DataSourceStats, "DataSourceStats", kStatsFields)
QV_JSON_RECORD_IMPL(quorvanta::services::PerformanceHistoryPoint, "PerformanceHistoryPoint",
                    kPointFields)
