/*
 * Checks the per-database query counters and the 24-hour history of PerformanceStats. The fixture
 * hands the service a ManualClock, so tests move time by hand across midnight or up to the exact
 * edge of a window, and a LogCapture, so they can also check the messages written.
 * record_query_start creates an entry and raises its active count; record_query_end lowers that
 * count and updates totals, extremes and day counters. The last test drops the fixture and shares
 * one service between real threads.
 */
#include "services/query/performance_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {
namespace {

using test_support::LogCapture;

using namespace std::chrono_literals;
using time::Timestamp;

// A settable UTC clock shared with the service under test.
struct ManualClock {
  // Held by shared pointer so that the function given to the service and the test's own copy read
  // one value; it is atomic so that either side may touch it at any time.
  std::shared_ptr<std::atomic<Timestamp::rep>> ns = std::make_shared<std::atomic<Timestamp::rep>>();
  void set(Timestamp t) { ns->store(t.time_since_epoch().count()); }
  void set(const char* rfc3339) { set(time::parse_rfc3339(rfc3339)); }
  void advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
  Timestamp get() const { return Timestamp(std::chrono::nanoseconds(ns->load())); }
  PerformanceStats::Clock fn() const {
    // Captures the pointer and not this, so the returned function stays valid even if the
    // ManualClock is copied or destroyed.
    return [ns = ns] { return Timestamp(std::chrono::nanoseconds(ns->load())); };
  }
};

class PerformanceStatsTest : public ::testing::Test {
 protected:
  // The time is set before any test body runs, so entries are created at a known moment. The
  // filter lets debug messages through because several tests count them.
  void SetUp() override {
    clock.set("2024-05-01T10:00:00Z");
    logs = std::make_shared<LogCapture>(LogCapture::Form::LevelMessage);
    log::install(*log::Filter::parse("Quorvanta::services::query::performance_stats=debug"), logs);
  }
  // The installed log sink is global state; without the reset it would carry over into the next
  // test.
  void TearDown() override { log::reset(); }

  // A missing entry is reported as a test failure, but a default one is returned so that the
  // caller's further checks do not dereference an empty optional.
  DataSourceStats entry(const char* conn = "c1", const char* db = "db") {
    auto s = stats.get_datasource_stats(conn, db);
    EXPECT_TRUE(s);
    return s.value_or(DataSourceStats{});
  }

  // Must stay declared before stats, whose initializer calls clock.fn(); members are initialized
  // in declaration order.
  ManualClock clock;
  PerformanceStats stats{clock.fn()};
  std::shared_ptr<LogCapture> logs;
};

TEST_F(PerformanceStatsTest, EndWithoutStartCreatesNothing) {
  stats.record_query_end("c1", "db", 5.0, true);
  EXPECT_FALSE(stats.get_datasource_stats("c1", "db"));
  EXPECT_TRUE(stats.get_all_datasource_stats().empty());
  EXPECT_EQ(logs->count_prefix("DEBUG 记录查询完成"), 0u);
}

TEST_F(PerformanceStatsTest, NewEntryAndActiveQueries) {
  stats.record_query_start("c1", "db");
  auto s = entry();
  EXPECT_EQ(s.connection_id, "c1");
  EXPECT_EQ(s.database, "db");
  EXPECT_EQ(s.active_queries, 1u);
  // The minimum starts at the largest finite double, so the first real duration is always smaller
  // and replaces it.
  EXPECT_EQ(s.min_execution_time, 1.7976931348623157e308);
  EXPECT_EQ(s.max_execution_time, 0.0);
  EXPECT_EQ(s.created_at, clock.get());
  EXPECT_EQ(s.last_reset, clock.get());
  EXPECT_FALSE(s.last_query_time);

  stats.record_query_start("c1", "db");
  // Two starts and one end leave one active query. The two ends that follow make three ends for
  // two starts, which would take an unsigned count below zero if it were not held there.
  stats.record_query_end("c1", "db", 10.0, true);
  EXPECT_EQ(entry().active_queries, 1u);
  stats.record_query_end("c1", "db", 10.0, true);
  stats.record_query_end("c1", "db", 10.0, true);  // at 0 it stays 0, but still counts
  s = entry();
  EXPECT_EQ(s.active_queries, 0u);
  EXPECT_EQ(s.total_queries, 3u);
  EXPECT_EQ(s.queries_today, 3u);
}

TEST_F(PerformanceStatsTest, DurationsAveragesFailuresAndSlowQueries) {
  stats.record_query_start("c1", "db");
  // The five seconds between start and end separate the two times: created_at is that of the
  // start, last_query_time that of the end.
  clock.advance(5s);
  stats.record_query_end("c1", "db", 40.0, true);
  auto s = entry();
  EXPECT_EQ(s.min_execution_time, 40.0);
  EXPECT_EQ(s.max_execution_time, 40.0);
  EXPECT_EQ(s.average_execution_time, 40.0);
  EXPECT_EQ(s.last_query_time, clock.get());
  EXPECT_EQ(s.created_at, clock.get() - 5s);

  // A failure counts like a success in every total and in the average.
  stats.record_query_end("c1", "db", 1000.0, false);
  stats.record_query_end("c1", "db", 1001.0, true);
  stats.record_query_end("c1", "db", 3.0, true);
  s = entry();
  EXPECT_EQ(s.successful_queries, 3u);
  EXPECT_EQ(s.failed_queries, 1u);
  EXPECT_EQ(s.queries_today, 4u);
  EXPECT_EQ(s.total_queries, 4u);
  // 40 + 1000 + 1001 + 3 = 2044 ms over four runs, which gives the average of 511.
  EXPECT_EQ(s.total_execution_time, 2044.0);
  EXPECT_EQ(s.average_execution_time, 511.0);
  EXPECT_EQ(s.min_execution_time, 3.0);
  EXPECT_EQ(s.max_execution_time, 1001.0);
  EXPECT_EQ(s.slow_queries_today, 1u);  // 1000 ms is not slow, 1001 ms is

  // A NaN duration leaves the extremes as they were.
  stats.record_query_end("c1", "db", std::nan(""), true);
  s = entry();
  EXPECT_EQ(s.min_execution_time, 3.0);
  EXPECT_EQ(s.max_execution_time, 1001.0);
  // The NaN does enter the sum, so the average is NaN from here on; only minimum and maximum are
  // shielded from it.
  EXPECT_TRUE(std::isnan(s.average_execution_time));

  EXPECT_TRUE(logs->has("DEBUG 记录查询完成: c1/db - 40ms (成功: true)"));
  EXPECT_TRUE(logs->has("DEBUG 记录查询完成: c1/db - 1000ms (成功: false)"));
  EXPECT_TRUE(logs->has("DEBUG 记录查询完成: c1/db - NaNms (成功: true)"));
}

TEST_F(PerformanceStatsTest, KeysJoinWithSlashAndSplitAtTheFirst) {
  EXPECT_EQ(datasource_key("conn", "a/b"), "conn/a/b");
  auto split = split_datasource_key("conn/a/b");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "conn");
  EXPECT_EQ(split->second, "a/b");
  // A trailing slash is a valid key with an empty database, while a text without a slash is no key
  // at all.
  EXPECT_EQ(split_datasource_key("conn/")->second, "");
  EXPECT_FALSE(split_datasource_key("conn"));

  // The table is keyed by the joined text, so both spellings reach one entry.
  stats.record_query_start("conn", "a/b");
  stats.record_query_start("conn/a", "b");
  // Both starts were counted on the key "conn/a/b". The entry names its parts as split at the
  // first slash, whichever pair is used to look it up.
  auto s = entry("conn/a", "b");
  EXPECT_EQ(s.active_queries, 2u);
  EXPECT_EQ(s.connection_id, "conn");
  EXPECT_EQ(s.database, "a/b");
  EXPECT_FALSE(stats.get_datasource_stats("conn", "a"));
}

TEST_F(PerformanceStatsTest, DayCountersResetAtMidnightUtc) {
  clock.set("2024-05-01T23:59:59.900Z");
  stats.record_query_start("c1", "db");
  stats.record_query_end("c1", "db", 1500.0, true);
  stats.record_query_start("c1", "db");  // a start never resets
  clock.set("2024-05-02T00:00:00.100Z");
  stats.record_query_start("c1", "db");
  EXPECT_EQ(logs->count_prefix("DEBUG 重置"), 0u);

  // The first end of the new day resets the day counters and then counts itself, hence 1 query
  // today and no slow one, though the 1500 ms run was slow yesterday. Totals and extremes survive
  // the reset, and three starts less two ends leave one active.
  stats.record_query_end("c1", "db", 5.0, true);
  auto s = entry();
  EXPECT_EQ(s.queries_today, 1u);
  EXPECT_EQ(s.slow_queries_today, 0u);
  EXPECT_EQ(s.total_queries, 2u);
  EXPECT_EQ(s.max_execution_time, 1500.0);
  EXPECT_EQ(s.active_queries, 1u);
  EXPECT_EQ(s.last_reset, time::parse_rfc3339("2024-05-02T00:00:00.100Z"));
  EXPECT_EQ(logs->count_prefix("DEBUG 重置 c1/db 的今日统计"), 1u);

  // A clock set back resets nothing until the date passes that of the last reset again.
  clock.set("2024-04-30T12:00:00Z");
  // This run still counts in the day of the last reset, 2 May, and brings its count to 2. Back on
  // 2 May the date equals that of the reset, so nothing is cleared; midnight of 3 May is the first
  // later date.
  stats.record_query_end("c1", "db", 5.0, true);
  clock.set("2024-05-02T23:00:00Z");
  EXPECT_EQ(entry().queries_today, 2u);
  clock.set("2024-05-03T00:00:00Z");
  auto all = stats.get_all_datasource_stats();  // reading resets too
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].queries_today, 0u);
  EXPECT_EQ(all[0].total_queries, 3u);
  EXPECT_EQ(entry().last_reset, clock.get());
}

TEST_F(PerformanceStatsTest, AllStatsInKeyOrder) {
  for (const char* conn : {"b", "a", "c"}) stats.record_query_start(conn, "db");
  auto all = stats.get_all_datasource_stats();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].connection_id, "a");
  EXPECT_EQ(all[2].connection_id, "c");
}

// The rate doubles as a label: the history test gives each kept point its own value and identifies
// the results by it.
PerformanceHistoryPoint point(const char* conn, const char* db, Timestamp at, double qpm = 1.0) {
  PerformanceHistoryPoint p;
  p.connection_id = conn;
  p.database = db;
  p.queries_per_minute = qpm;
  p.timestamp = at;
  return p;
}

TEST_F(PerformanceStatsTest, HistoryWindowAndQueries) {
  Timestamp now = clock.get();
  // The limit is exclusive: a point of exactly 24 hours is already expired, one a nanosecond
  // younger is kept. The logged count is taken after expired points are dropped, hence 0.
  stats.add_history_point(point("c1", "db", now - 24h));  // exactly 24 h old: dropped at once
  EXPECT_TRUE(logs->has("DEBUG 添加历史数据点，当前历史记录数: 0"));
  stats.add_history_point(point("c1", "db", now - 24h + 1ns, 1));
  stats.add_history_point(point("c1", "a/b", now - 2h, 2));
  stats.add_history_point(point("c1/a", "b", now - 1h, 3));
  stats.add_history_point(point("c1", "db", now - 30min, 4));
  EXPECT_TRUE(logs->has("DEBUG 添加历史数据点，当前历史记录数: 4"));

  auto qpm = [](const std::vector<PerformanceHistoryPoint>& ps) {
    std::vector<double> out;
    for (const auto& p : ps) out.push_back(p.queries_per_minute);
    return out;
  };
  EXPECT_EQ(qpm(stats.get_history("c1", "db", 86400s)), (std::vector<double>{1, 4}));
  EXPECT_EQ(qpm(stats.get_history("c1", "db", 1800s)), std::vector<double>{});  // strictly later
  EXPECT_EQ(qpm(stats.get_history("c1", "db", 1801s)), std::vector<double>{4});
  EXPECT_EQ(qpm(stats.get_history("c1", "a/b", 86400s)), std::vector<double>{2});
  // Unlike the table of counters, the history compares connection and database separately, so "c1"
  // with "a/b" and "c1/a" with "b" stay apart although their joined keys are equal.
  EXPECT_EQ(qpm(stats.get_history("c1/a", "b", 86400s)), std::vector<double>{3});
  // Such a span does not fit into nanoseconds; it has to act as "everything kept" instead of
  // overflowing. A negative span puts the limit in the future, so nothing matches.
  EXPECT_EQ(stats.get_history("c1", "db", std::chrono::seconds::max()).size(), 2u);
  EXPECT_TRUE(stats.get_history("c1", "db", -10s).empty());

  // A cleanup that removes nothing logs nothing.
  stats.cleanup_expired_history();
  EXPECT_EQ(logs->count_prefix("INFO 清理过期历史数据"), 0u);
  clock.advance(1ns);  // the oldest point is now exactly 24 h old
  stats.cleanup_expired_history();
  EXPECT_TRUE(logs->has("INFO 清理过期历史数据: 4 -> 3"));
  EXPECT_EQ(qpm(stats.get_history("c1", "db", 86400s)), std::vector<double>{4});
}

TEST(PerformanceRecords, JsonForms) {
  DataSourceStats s;
  s.connection_id = "c1";
  s.database = "db/x";
  s.created_at = time::parse_rfc3339("2024-05-01T10:00:00Z");
  s.last_reset = s.created_at;
  // The untouched minimum appears as the largest double, and an unset last_query_time as null, not
  // as a left-out key.
  EXPECT_EQ(json::write(s),
            R"({"connection_id":"c1","database":"db/x","queries_today":0,"total_queries":0,)"
            R"("successful_queries":0,"failed_queries":0,"total_execution_time":0.0,)"
            R"("average_execution_time":0.0,"min_execution_time":1.7976931348623157e308,)"
            R"("max_execution_time":0.0,"created_at":"2024-05-01T10:00:00Z",)"
            R"("last_reset":"2024-05-01T10:00:00Z","active_queries":0,"slow_queries_today":0,)"
            R"("last_query_time":null})");
  s.queries_today = 3;
  s.average_execution_time = 12.5;
  s.last_query_time = time::parse_rfc3339("2024-05-01T10:00:01.250Z");
  // The round trip is compared as text, so it covers the fields and their order without needing
  // equality on the type.
  EXPECT_EQ(json::write(json::read<DataSourceStats>(json::write(s))), json::write(s));

  PerformanceHistoryPoint p;
  p.connection_id = "c1";
  p.database = "db";
  p.queries_per_minute = 4.0;
  p.average_latency = 12.25;
  p.cpu_usage = 7.5;
  p.memory_usage = std::nan("");
  p.timestamp = time::parse_rfc3339("2024-05-01T10:00:00.000000001Z");
  p.errors_per_minute = 2;
  // JSON has no NaN, so the memory usage is written as null, and the timestamp keeps its single
  // nanosecond.
  EXPECT_EQ(json::write(p),
            R"({"connection_id":"c1","database":"db","queries_per_minute":4.0,)"
            R"("average_latency":12.25,"cpu_usage":7.5,"memory_usage":null,)"
            R"("timestamp":"2024-05-01T10:00:00.000000001Z","errors_per_minute":2})");
}

TEST(PerformanceStatsConcurrency, ManyThreadsGiveExactTotals) {
  PerformanceStats stats;
  constexpr int kThreads = 8, kPerThread = 2000;
  const char* dbs[] = {"a", "b", "c/d", "e"};
  std::atomic<bool> done{false};
  // The reader runs alongside the workers until they are joined, so reads and history changes
  // compete with the counting. Its results are ignored; only the totals afterwards matter.
  std::thread reader([&] {
    while (!done.load()) {
      stats.get_all_datasource_stats();
      stats.add_history_point(point("c", "a", stats.now()));
      stats.get_history("c", "a", 60s);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Starting each thread at a different database makes them collide on changing entries
        // while keeping the load even: 2000 runs over four databases are 500 each, so eight
        // threads give each entry 4000.
        const char* db = dbs[(t + i) % 4];
        stats.record_query_start("c", db);
        // Each end follows a start of the same thread on the same entry, so the active count
        // cannot reach its floor early and must finish at exactly 0. Every fifth run, from i = 0,
        // is a failure.
        stats.record_query_end("c", db, static_cast<double>(i % 3), i % 5 != 0);
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  reader.join();

  std::uint64_t total = 0, ok = 0, failed = 0;
  double time_sum = 0;
  for (const auto& s : stats.get_all_datasource_stats()) {
    EXPECT_EQ(s.active_queries, 0u);
    EXPECT_EQ(s.total_queries, s.successful_queries + s.failed_queries);
    EXPECT_EQ(s.total_queries, static_cast<std::uint64_t>(kThreads * kPerThread / 4));
    total += s.total_queries;
    ok += s.successful_queries;
    failed += s.failed_queries;
    time_sum += s.total_execution_time;
  }
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads * kPerThread));
  // 400 failures per thread, 3200 together.
  EXPECT_EQ(failed, static_cast<std::uint64_t>(kThreads * (kPerThread / 5)));
  EXPECT_EQ(ok + failed, total);
  // Per thread, 666 full rounds of 0, 1, 2 add 1998 and the two runs left over add 0 and 1, so
  // 1999 each and 15992 together. Sums of small whole numbers are exact in a double, whatever
  // order the threads add them in.
  EXPECT_EQ(time_sum, kThreads * (kPerThread / 3 * 3.0 + (kPerThread % 3 == 2 ? 1 : 0)));
}

}  // namespace
}  // namespace quorvanta::services
