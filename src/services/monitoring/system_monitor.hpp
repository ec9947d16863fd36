#pragma once
// The on-demand system monitor: while switched on it samples the local machine at a fixed
// interval into a history of at most 100 snapshots, none older than two hours.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "services/monitoring/system_sampler.hpp"
#include "utils/mutex.hpp"
#include "utils/time.hpp"

namespace quorvanta::services::monitoring {

struct SystemMetricsSnapshot {
  double cpu_usage = 0.0;
  double memory_usage = 0.0;
  // Bytes the whole disks read and wrote since the monitor's previous sample; nothing (and
  // listed) for its first one or where the disks' counters cannot be read.
  std::optional<std::uint64_t> disk_read;
  std::optional<std::uint64_t> disk_write;
  std::uint64_t network_in = 0;
  std::uint64_t network_out = 0;
  time::Timestamp timestamp{};
  std::vector<std::string> unavailable;
};

// One snapshot from one reading and the disks' traffic since the previous one; the network
// summed over the interfaces that are up and not loopback.
SystemMetricsSnapshot snapshot_of(const MachineReading& reading,
                                  const std::optional<DiskBytes>& disks, time::Timestamp at);

class SystemMonitor {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{30000};
  static constexpr std::size_t kMaxSnapshots = 100;
  static constexpr std::chrono::seconds kMaxAge{7200};

  explicit SystemMonitor(std::shared_ptr<LocalSampler> sampler,
                         std::chrono::milliseconds interval = kDefaultInterval);
  ~SystemMonitor();
  SystemMonitor(const SystemMonitor&) = delete;
  SystemMonitor& operator=(const SystemMonitor&) = delete;

  // Switches the monitor on and starts its loop, the first sample at once; false (and nothing
  // started) when it was on. A loop of an earlier start that has not ended yet never samples
  // again.
  bool start(base::Runtime& runtime);
  // Switches it off; false when it was off. No sample starts after this returns.
  bool stop();
  bool running() const;

  std::vector<SystemMetricsSnapshot> history() const;
  // One sample, run synchronously.
  void sample_once();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  mutable utils::Mutex control_mutex_;
  bool running_ QV_GUARDED_BY(control_mutex_) = false;
  std::stop_source stop_ QV_GUARDED_BY(control_mutex_);
  base::LoopEnd loop_ QV_GUARDED_BY(control_mutex_);
};

}  // namespace quorvanta::services::monitoring
