/*
 * Turns query statistics into a time series. A tick on the runtime's loop, or a direct
 * collect_once call, takes the tick lock, reads one machine sample, builds one point per data
 * source from it, stores the points and then drops expired history. The state a tick needs lives
 * in Shared, which the loop's callback co-owns, while the collector keeps the start and stop
 * bookkeeping under a separate control mutex. Locks are taken in the order tick_mutex, then
 * sampler_mutex.
 */
#include "services/monitoring/performance_collector.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "services/monitoring/system_sampler.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET("Quorvanta::services::monitoring::performance_collector");

namespace quorvanta::services {

namespace {

// For log text only: fmt would print a NaN as "nan", and memory usage is NaN when the memory
// figures are zeros.
std::string display_number(double v) {
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> machine_memory_bytes() {
  const auto m = monitoring::read_memory("/proc");
  return {m.total, m.used};
}

// CPU counters only grow, so usage is the busy share of the growth between two readings: 20 busy
// of 80 total ticks gives 25%. If either reading fails or the total has not advanced, CPU stays 0.
MachineSample sample_machine() {
  auto first = monitoring::read_cpu_times("/proc");
  auto [total, used] = machine_memory_bytes();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = monitoring::read_cpu_times("/proc");
  float cpu = 0.0f;
  if (first && second && second->total > first->total) {
    // A busy counter that went backwards counts as no work, which keeps the difference from going
    // below zero.
    auto busy = second->busy >= first->busy ? second->busy - first->busy : 0;
    cpu = static_cast<float>(busy) / static_cast<float>(second->total - first->total) * 100.0f;
  }
  MachineSample s;
  s.cpu_usage = static_cast<double>(cpu);
  s.memory_usage = static_cast<double>(used) / static_cast<double>(total) * 100.0;
  return s;
}

std::uint32_t saturating_u32(double v) {
  // Written as a negated comparison because any comparison with NaN is false, so NaN lands here
  // along with zero and negatives.
  if (!(v > 0.0)) return 0;
  // The bound is 2^32: converting a double that does not fit the integer type is undefined, so
  // this check must come before the cast.
  if (v >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

PerformanceHistoryPoint build_history_point(const DataSourceStats& stats,
                                            const MachineSample& sample, time::Timestamp now) {
  double per_minute = 0.0;
  if (stats.last_query_time) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - *stats.last_query_time).count();
    // Below 60 s the rate stays 0, and so do the errors per minute derived from it. Minutes are
    // whole: 150 s counts as 2, so 300 queries today give 150 per minute.
    if (seconds >= 60) {
      auto minutes = static_cast<double>(seconds / 60);
      per_minute = static_cast<double>(stats.queries_today) / std::max(minutes, 1.0);
    }
  }
  // The ratio is over ended statements, and the zero case is handled apart to avoid 0/0.
  std::uint64_t ended = stats.successful_queries + stats.failed_queries;
  double error_ratio =
      ended == 0 ? 0.0 : static_cast<double>(stats.failed_queries) / static_cast<double>(ended);

  PerformanceHistoryPoint p;
  p.connection_id = stats.connection_id;
  p.database = stats.database;
  p.queries_per_minute = per_minute;
  p.average_latency = stats.average_execution_time;
  p.cpu_usage = sample.cpu_usage;
  p.memory_usage = sample.memory_usage;
  p.timestamp = now;
  // With 150 per minute and 10 failures out of 40 ended, 150 * 0.25 = 37.5 is stored as 37.
  p.errors_per_minute = saturating_u32(per_minute * error_ratio);
  return p;
}

// State shared by the collector and its loop.
struct PerformanceCollector::Shared {
  std::shared_ptr<PerformanceStats> stats;
  std::chrono::milliseconds interval;
  utils::Mutex sampler_mutex;  // the machine sampler is used by one tick at a time
  MachineSampler sampler QV_GUARDED_BY(sampler_mutex);
  utils::Mutex tick_mutex;  // a tick and an on-demand collection never overlap

  void collect() QV_REQUIRES(tick_mutex);
  // The loop's entry point. A std::exception is logged and that tick's remaining work is dropped,
  // so the error does not reach the runtime.
  void tick() {
    utils::LockGuard lock(tick_mutex);
    try {
      collect();
    } catch (const std::exception& e) {
      QLOG_WARN("性能数据采集失败: {}", e.what());
    }
  }
};

// The caller holds tick_mutex. One sample and one time serve all points of a tick, so the data
// sources can be compared at the same timestamp.
void PerformanceCollector::Shared::collect() {
  QLOG_DEBUG("开始采集性能数据");
  MachineSample sample;
  {
    utils::LockGuard lock(sampler_mutex);
    sample = sampler();
  }
  QLOG_DEBUG("系统资源: CPU {}%, 内存 {}%", display_number(sample.cpu_usage),
             display_number(sample.memory_usage));
  auto entries = stats->get_all_datasource_stats();
  auto now = stats->now();
  for (const auto& entry : entries)
    stats->add_history_point(build_history_point(entry, sample, now));
  QLOG_DEBUG("性能数据采集完成");
  stats->cleanup_expired_history();
}

PerformanceCollector::PerformanceCollector(std::shared_ptr<PerformanceStats> stats,
                                           std::chrono::milliseconds interval,
                                           MachineSampler sampler)
    : shared_(std::make_shared<Shared>()) {
  shared_->stats = std::move(stats);
  shared_->interval = interval;
  shared_->sampler = std::move(sampler);
}

PerformanceCollector::~PerformanceCollector() {
  stop();
}

void PerformanceCollector::start(base::Runtime& runtime) {
  utils::LockGuard lock(control_mutex_);
  if (running_) return;
  running_ = true;
  // A stop request cannot be taken back, so a restart needs a fresh source.
  stop_ = std::stop_source();
  // The callback holds its own reference to Shared and never touches the collector itself.
  loop_ =
      runtime.every(shared_->interval, stop_.get_token(), [shared = shared_] { shared->tick(); });
  QLOG_INFO("性能数据采集器已启动");
}

void PerformanceCollector::stop() {
  utils::LockGuard lock(control_mutex_);
  if (!running_) return;
  running_ = false;
  stop_.request_stop();
  // Waits with control_mutex_ held; a tick does not take that mutex, so it can finish. A
  // concurrent start() blocks until the old loop has ended.
  loop_.wait();
}

bool PerformanceCollector::running() const {
  utils::LockGuard lock(control_mutex_);
  return running_;
}

// Unlike tick(), lets exceptions out to the caller. It waits for a tick in progress and works
// without a started loop.
void PerformanceCollector::collect_once() {
  utils::LockGuard lock(shared_->tick_mutex);
  shared_->collect();
}

}  // namespace quorvanta::services
