/*
 * Samples the local machine periodically into a bounded history. start hands the runtime a closure
 * that calls tick, which reads the sampler, compares the disk counters with those of the previous
 * sample and appends a snapshot. What sampling needs lives in Shared, apart from the monitor
 * object, while the on/off state belongs to the monitor under control_mutex_. Where both are held,
 * sample_mutex is taken before history_mutex.
 */
#include "services/monitoring/system_monitor.hpp"

#include <atomic>
#include <exception>

#include "base/runtime.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET(quorvanta::log_modules::kPerformance);

namespace quorvanta::services::monitoring {

SystemMetricsSnapshot snapshot_of(const MachineReading& r, const std::optional<DiskBytes>& disks,
                                  time::Timestamp at) {
  SystemMetricsSnapshot s;
  s.timestamp = at;
  s.cpu_usage = r.cpu_usage;
  s.memory_usage = static_cast<double>(r.memory.used) / static_cast<double>(r.memory.total) * 100.0;
  // disks is empty when there is no earlier sample to compare with or the counters could not be
  // read. The fields then stay empty and are listed, so a missing figure is not taken for zero
  // traffic.
  if (disks) {
    s.disk_read = disks->read;
    s.disk_write = disks->written;
    QLOG_DEBUG("磁盘读写合计: 读取 {} 字节, 写入 {} 字节", disks->read, disks->written);
  } else {
    s.unavailable.insert(s.unavailable.end(), {"disk_read", "disk_write"});
  }
  // The machine's counters as they are, summed over the interfaces that are up; none is
  // estimated when they count nothing.
  const InterfaceCounters net = sum_external_interfaces(r.interfaces);
  QLOG_DEBUG("网络接口合计: 接收 {} 字节, 发送 {} 字节", net.bytes_in, net.bytes_out);
  s.network_in = net.bytes_in;
  s.network_out = net.bytes_out;
  return s;
}

// Owned through a shared_ptr that the loop's closure copies, so it stays alive as long as either
// the monitor or the closure does.
struct SystemMonitor::Shared {
  std::shared_ptr<LocalSampler> sampler;
  std::chrono::milliseconds interval;
  utils::Mutex sample_mutex;  // samples never overlap, even across a restart
  mutable utils::Mutex history_mutex;
  std::deque<SystemMetricsSnapshot> history QV_GUARDED_BY(history_mutex);
  // Of the previous sample.
  std::optional<std::vector<DiskTraffic>> disks QV_GUARDED_BY(sample_mutex);

  void sample() QV_REQUIRES(sample_mutex) {
    const MachineReading reading = sampler->read();
    auto now_disks = sampler->disk_traffic();
    const auto moved = disk_bytes_between(disks, now_disks);
    // Stored even when the read gave nothing, so after a failed disk read the next sample has no
    // disk figures either.
    disks = std::move(now_disks);
    const SystemMetricsSnapshot snapshot = snapshot_of(reading, moved, time::now());
    // Taken only after the reading, which may sleep, so history() is not held up by a running
    // measurement.
    utils::LockGuard lock(history_mutex);
    history.push_back(snapshot);
    // Snapshots are appended in the order they are taken, so trimming starts at the front. At the
    // default 30 s, 100 snapshots span 50 minutes and the count is the tighter limit; the age
    // takes over with intervals above 72 s or after a pause.
    const auto oldest = time::now() - kMaxAge;
    while (!history.empty() && history.front().timestamp <= oldest) history.pop_front();
    while (history.size() > kMaxSnapshots) history.pop_front();
    QLOG_DEBUG("当前历史数据点数量: {}", history.size());
  }

  // One sample of the loop; a failed reading is logged and the loop goes on.
  void tick() {
    utils::LockGuard lock(sample_mutex);
    try {
      sample();
      QLOG_DEBUG("系统指标收集完成");
    } catch (const std::exception& e) {
      QLOG_ERROR("收集系统指标失败: {}", e.what());
    }
  }
};

SystemMonitor::SystemMonitor(std::shared_ptr<LocalSampler> sampler,
                             std::chrono::milliseconds interval)
    : shared_(std::make_shared<Shared>()) {
  shared_->sampler = std::move(sampler);
  shared_->interval = interval;
}

SystemMonitor::~SystemMonitor() {
  stop();
}

bool SystemMonitor::start(base::Runtime& runtime) {
  utils::LockGuard lock(control_mutex_);
  if (running_) {
    QLOG_DEBUG("系统监控已在运行中，跳过启动");
    return false;
  }
  QLOG_DEBUG("启动系统监控");
  running_ = true;
  // A stop request cannot be withdrawn, so each start needs a fresh source; the old one would end
  // the new loop at once.
  stop_ = std::stop_source();
  loop_ =
      runtime.every(shared_->interval, stop_.get_token(), [shared = shared_] { shared->tick(); });
  QLOG_DEBUG("系统监控后台任务已启动");
  return true;
}

bool SystemMonitor::stop() {
  utils::LockGuard lock(control_mutex_);
  if (!running_) {
    QLOG_DEBUG("系统监控已停止，跳过停止操作");
    return false;
  }
  QLOG_DEBUG("停止系统监控");
  running_ = false;
  stop_.request_stop();
  // The stop is requested first, then the loop's end is awaited with control_mutex_ still held.
  // That cannot deadlock with a running tick, because tick never takes this mutex; it must stay
  // that way.
  loop_.wait();
  QLOG_DEBUG("系统监控后台任务已停止");
  return true;
}

bool SystemMonitor::running() const {
  utils::LockGuard lock(control_mutex_);
  return running_;
}

std::vector<SystemMetricsSnapshot> SystemMonitor::history() const {
  utils::LockGuard lock(shared_->history_mutex);
  return {shared_->history.begin(), shared_->history.end()};
}

// Unlike tick, this lets an exception reach the caller. It waits for a sample in progress and also
// moves the disk baseline, so the loop's next figures count from here.
void SystemMonitor::sample_once() {
  utils::LockGuard lock(shared_->sample_mutex);
  shared_->sample();
}

}  // namespace quorvanta::services::monitoring
