/*
 * Exercises the collector that turns per-connection query counters plus a machine sample into
 * history points. The first test checks the pure arithmetic behind a point; the fixture tests
 * share one hand-set clock, one stats object and one log capture. Queries recorded in the stats
 * object are picked up by collect_once or by the started loop, and the resulting points are read
 * back through get_history. Loop tests run on a Runtime, either driven by a manual ticking clock
 * for exact counts or in real time for bounds on them.
 */
#include "services/monitoring/performance_collector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "support/log_capture.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {
namespace {

using test_support::LogCapture;

using namespace std::chrono_literals;
using time::Timestamp;

// The time lives behind a shared pointer, so copies of the clock and the functions made by fn()
// all see later calls to set and advance.
struct ManualClock {
  std::shared_ptr<std::atomic<Timestamp::rep>> ns = std::make_shared<std::atomic<Timestamp::rep>>();
  void set(const char* rfc3339) {
    ns->store(time::parse_rfc3339(rfc3339).time_since_epoch().count());
  }
  void advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
  Timestamp get() const { return Timestamp(std::chrono::nanoseconds(ns->load())); }
  PerformanceStats::Clock fn() const {
    // Captures the pointer by value, so the returned function keeps the counter alive even without
    // this object.
    return [ns = ns] { return Timestamp(std::chrono::nanoseconds(ns->load())); };
  }
};

TEST(HistoryPoint, RateAndErrorRules) {
  Timestamp now = time::parse_rfc3339("2024-05-01T10:00:00Z");
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> since_last;
    std::uint64_t today, ok, failed;
    double qpm;
    std::uint32_t errors;
  };
  // The rate is today's count divided by the whole minutes since the last query ended: 150 s is
  // two minutes, so 8 queries give 4.0. Under one minute, in the future or never ended gives 0.
  // Errors are the rate times the failed share, cut down to an integer: 4.0 * 1/2 is 2, but 1.9 *
  // 1/2 is 0.95 and gives 0.
  const Case cases[] = {
      {"no statement ended", std::nullopt, 0, 0, 0, 0.0, 0},
      {"59 s ago", 59999ms, 8, 8, 0, 0.0, 0},
      {"60 s ago", 60s, 8, 8, 0, 8.0, 0},
      {"150 s ago", 150s, 8, 8, 0, 4.0, 0},
      {"last statement in the future", -120s, 8, 8, 0, 0.0, 0},
      {"4 per minute, half failed", 60s, 4, 1, 1, 4.0, 2},
      {"1.9 per minute, half failed", 600s, 19, 1, 1, 1.9, 0},
      {"all failed", 120s, 10, 0, 10, 5.0, 5},
  };
  for (const auto& c : cases) {
    DataSourceStats s;
    s.connection_id = "c1";
    s.database = "a/b";
    s.queries_today = c.today;
    s.successful_queries = c.ok;
    s.failed_queries = c.failed;
    s.average_execution_time = 12.5;
    // A negative since_last puts the last query after now, which is how the future case is built.
    if (c.since_last) s.last_query_time = now - *c.since_last;
    auto p = build_history_point(s, MachineSample{33.5, 61.25}, now);
    EXPECT_EQ(p.queries_per_minute, c.qpm) << c.name;
    EXPECT_EQ(p.errors_per_minute, c.errors) << c.name;
    EXPECT_EQ(p.connection_id, "c1");
    EXPECT_EQ(p.database, "a/b");
    EXPECT_EQ(p.average_latency, 12.5);
    EXPECT_EQ(p.cpu_usage, 33.5);
    EXPECT_EQ(p.memory_usage, 61.25);
    EXPECT_EQ(p.timestamp, now);
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN and negatives become 0, fractions are dropped, and values past the 32-bit maximum stop at
  // it.
  const std::pair<double, std::uint32_t> conversions[] = {
      {nan, 0u},
      {-3.5, 0u},
      {0.95, 0u},
      {2.999, 2u},
      {4294967295.9, 4294967295u},
      {1e12, 4294967295u},
      {std::numeric_limits<double>::infinity(), 4294967295u}};
  for (auto [in, out] : conversions) EXPECT_EQ(saturating_u32(in), out) << in;
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set("2024-05-01T10:00:00Z");
    logs = std::make_shared<LogCapture>(LogCapture::Form::LevelMessage);
    log::install(*log::Filter::parse("Quorvanta::services::monitoring::performance_collector=debug,"
                                     "Quorvanta::services::query::performance_stats=info"),
                 logs);
  }
  void TearDown() override { log::reset(); }

  // Must stay declared before stats, whose initializer calls clock.fn(). SetUp sets the date only
  // afterwards, which still reaches stats through the shared counter.
  ManualClock clock;
  std::shared_ptr<PerformanceStats> stats = std::make_shared<PerformanceStats>(clock.fn());
  std::shared_ptr<LogCapture> logs;
};

TEST_F(CollectorTest, OneTickAppendsOnePointPerDataSource) {
  int samples = 0;
  PerformanceCollector collector(stats, 60s, [&] {
    ++samples;
    return MachineSample{12.0, std::nan("")};
  });

  // No data source: no point, and the clean-up says nothing when nothing expired.
  collector.collect_once();
  EXPECT_EQ(samples, 1);
  EXPECT_EQ(logs->lines(), (std::vector<std::string>{"DEBUG 开始采集性能数据",
                                                     "DEBUG 系统资源: CPU 12%, 内存 NaN%",
                                                     "DEBUG 性能数据采集完成"}));

  stats->record_query_start("c1", "db");
  stats->record_query_end("c1", "db", 30.0, true);
  stats->record_query_start("c2", "x/y");
  clock.advance(90s);
  collector.collect_once();
  auto p1 = stats->get_history("c1", "db", 3600s);
  auto p2 = stats->get_history("c2", "x/y", 3600s);
  ASSERT_EQ(p1.size(), 1u);
  ASSERT_EQ(p2.size(), 1u);
  // One query ended 90 s ago, which is one whole minute, so 1 / 1.
  EXPECT_EQ(p1[0].queries_per_minute, 1.0);
  EXPECT_EQ(p1[0].average_latency, 30.0);
  EXPECT_EQ(p1[0].cpu_usage, 12.0);
  // An unknown memory figure is passed through as NaN; isnan is needed because NaN never compares
  // equal to itself.
  EXPECT_TRUE(std::isnan(p1[0].memory_usage));
  EXPECT_EQ(p1[0].timestamp, clock.get());
  EXPECT_EQ(p2[0].timestamp, clock.get());
  EXPECT_EQ(p2[0].queries_per_minute, 0.0);  // started, never ended
  EXPECT_EQ(p2[0].average_latency, 0.0);
}

TEST_F(CollectorTest, FirstTickAfterMidnightSeesZeroedDayCounters) {
  clock.set("2024-05-01T23:58:00Z");
  stats->record_query_start("c1", "db");
  stats->record_query_end("c1", "db", 5.0, false);
  clock.set("2024-05-02T00:00:30Z");
  PerformanceCollector collector(stats, 60s, [] { return MachineSample{}; });
  collector.collect_once();
  auto points = stats->get_history("c1", "db", 3600s);
  ASSERT_EQ(points.size(), 1u);
  // The last query ended 150 s ago, two whole minutes, so an unreset count of 1 would show as 0.5.
  // The error figure alone would not reveal that, as 0.5 is cut to 0 anyway.
  EXPECT_EQ(points[0].queries_per_minute, 0.0);
  EXPECT_EQ(points[0].errors_per_minute, 0u);
  EXPECT_EQ(stats->get_datasource_stats("c1", "db")->queries_today, 0u);
}

TEST_F(CollectorTest, LoopSamplesAtTheIntervalAndKeepsTheHistoryWindow) {
  stats->record_query_start("c1", "db");
  std::atomic<int> samples{0};
  // Each tick moves the clock on by an hour, so the window keeps the newest 24 points.
  PerformanceCollector collector(stats, 2ms, [&] {
    clock.advance(1h);
    ++samples;
    return MachineSample{1.0, 2.0};
  });
  base::Runtime runtime(2, 4);
  auto ticking = std::make_shared<base::ManualClock>();
  // Set before start, so the loop's waits follow ticking and not real time, which makes the exact
  // count of 40 possible.
  runtime.drive_by(ticking);
  collector.start(runtime);
  EXPECT_TRUE(collector.running());
  ticking->advance(0ms);  // the first tick comes at once
  for (int i = 1; i < 40; ++i) ticking->advance(2ms);
  EXPECT_EQ(samples.load(), 40);
  collector.stop();
  EXPECT_FALSE(collector.running());
  int after_stop = samples.load();
  // Asks for 30 days, far more than the 40 hours covered, so the limit of 24 comes from what was
  // kept and not from the query.
  auto points = stats->get_history("c1", "db", std::chrono::seconds(86400 * 30));
  EXPECT_EQ(points.size(), 24u);
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end(), [](const auto& a, const auto& b) {
    return a.timestamp < b.timestamp;
  }));
  // The sampler moves the clock during the tick, so equality shows that the point is stamped after
  // sampling.
  EXPECT_EQ(points.back().timestamp, clock.get());
  ticking->advance(1h);
  EXPECT_EQ(samples.load(), after_stop);

  auto lines = logs->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO 性能数据采集器已启动"), 1);
}

TEST_F(CollectorTest, RestartsNeverLeaveTwoLoops) {
  constexpr auto kInterval = 25ms;
  std::atomic<int> samples{0}, in_flight{0}, max_in_flight{0};
  PerformanceCollector collector(stats, kInterval, [&] {
    int now = ++in_flight;
    int seen = max_in_flight.load();
    // Raises the maximum without a lock: a failed exchange reloads seen, so the loop ends once
    // this value is stored or a higher one is found.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(2ms);
    // Counted before in_flight drops, so whoever sees in_flight at 0 also sees the finished tick
    // in samples. The final wait relies on this order.
    ++samples;
    --in_flight;
    return MachineSample{};
  });
  base::Runtime runtime(4, 8);

  for (int i = 0; i < 20; ++i) {
    collector.start(runtime);
    collector.start(runtime);  // already running: no second loop
    // Alternates between stopping at once and stopping after 3 ms, when the 2 ms first tick may
    // have begun or finished.
    if (i % 2) std::this_thread::sleep_for(3ms);
    collector.stop();
  }
  int before = samples.load();
  auto started = std::chrono::steady_clock::now();
  collector.start(runtime);
  // Watched for at least 400 ms, and until the loop has ticked twice however late it runs.
  ASSERT_TRUE(test_support::wait_until([&] {
    return samples.load() - before >= 2 && std::chrono::steady_clock::now() - started >= 400ms;
  }));
  collector.stop();
  // Taken after stop, so the bound covers the whole time the loop could tick. At 400 ms it is 400
  // / 25 + 1 = 17, while two loops would make about twice as many.
  auto elapsed = std::chrono::steady_clock::now() - started;
  int ticks = samples.load() - before;

  // One loop ticks at most once per interval after its immediate first tick.
  EXPECT_GE(ticks, 2);
  EXPECT_LE(ticks, static_cast<int>(elapsed / kInterval) + 1);
  EXPECT_EQ(max_in_flight.load(), 1);

  // A loop still running wakes on the io lane within an interval and hands its tick to the
  // pool; a timer of the same lane armed now for three intervals fires after that, and once its
  // task has run and no tick is under way, that tick has been counted.
  int stopped_at = samples.load();
  // Shared with the timer's task because this local is destroyed before runtime, for instance when
  // a failed assertion leaves the test early.
  auto waited = std::make_shared<std::atomic<bool>>(false);
  runtime.spawn_after(3 * kInterval, [waited] { *waited = true; });
  ASSERT_TRUE(test_support::wait_until([&] { return waited->load() && in_flight.load() == 0; }));
  EXPECT_EQ(samples.load(), stopped_at);
}

TEST_F(CollectorTest, FailingSamplerIsLoggedAndTheLoopGoesOn) {
  std::atomic<int> calls{0};
  PerformanceCollector collector(stats, 2ms, [&]() -> MachineSample {
    // Odd calls throw. Waiting for the fourth call means the first and third have failed, hence at
    // least two warnings below.
    if (++calls % 2) throw std::runtime_error("boom");
    return MachineSample{};
  });
  base::Runtime runtime(1, 2);
  collector.start(runtime);
  ASSERT_TRUE(test_support::wait_until([&] { return calls.load() >= 4; }));
  collector.stop();
  auto lines = logs->lines();
  EXPECT_GE(std::count(lines.begin(), lines.end(), "WARN 性能数据采集失败: boom"), 2);
}

// Reads the real machine, so only ranges can be checked; memory in use must be above 0 on a
// running system.
TEST(MachineSampler, ReadsProc) {
  auto s = sample_machine();
  EXPECT_GE(s.cpu_usage, 0.0);
  EXPECT_LE(s.cpu_usage, 100.0);
  EXPECT_GT(s.memory_usage, 0.0);
  EXPECT_LE(s.memory_usage, 100.0);
}

}  // namespace
}  // namespace quorvanta::services
