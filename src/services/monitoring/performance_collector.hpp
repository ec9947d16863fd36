#pragma once
// The background loop that turns the query statistics into a time series: each tick samples
// the machine's CPU and memory usage and appends one history point per data source.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/runtime.hpp"

#include "services/query/performance_stats.hpp"
#include "utils/mutex.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {

// The machine's figures of one tick, in percent.
struct MachineSample {
  double cpu_usage = 0.0;
  double memory_usage = 0.0;  // used / total * 100; not finite when total is 0
};

// Reads the machine figures; may block (the built-in one waits 200 ms between CPU readings).
using MachineSampler = std::function<MachineSample()>;

// Total and used physical memory in bytes from /proc/meminfo; zeros when unreadable.
std::pair<std::uint64_t, std::uint64_t> machine_memory_bytes();

// The built-in sampler over /proc/stat and /proc/meminfo.
MachineSample sample_machine();

// The point of one data source at a tick: the rate from the day count once a minute has passed
// since the last statement, the errors per minute from the failure ratio.
PerformanceHistoryPoint build_history_point(const DataSourceStats& stats,
                                            const MachineSample& sample, time::Timestamp now);

// Truncates toward zero into u32: NaN and negatives give 0, too large gives the maximum.
std::uint32_t saturating_u32(double v);

class PerformanceCollector {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{60000};

  PerformanceCollector(std::shared_ptr<PerformanceStats> stats,
                       std::chrono::milliseconds interval = kDefaultInterval,
                       MachineSampler sampler = sample_machine);
  ~PerformanceCollector();
  PerformanceCollector(const PerformanceCollector&) = delete;
  PerformanceCollector& operator=(const PerformanceCollector&) = delete;

  // Starts the loop on the runtime's io threads, the first tick at once, each tick's work on
  // the blocking pool. A running loop is left as it is. The runtime must outlive the loop.
  void start(base::Runtime& runtime);
  // Ends the loop: once this returns no tick runs or starts. Never touches the runtime, so it
  // may run after the runtime is gone.
  void stop();
  bool running() const;

  // One tick's work, run synchronously.
  void collect_once();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  mutable utils::Mutex control_mutex_;
  bool running_ QV_GUARDED_BY(control_mutex_) = false;
  std::stop_source stop_ QV_GUARDED_BY(control_mutex_);
  base::LoopEnd loop_ QV_GUARDED_BY(control_mutex_);
};

}  // namespace quorvanta::services
