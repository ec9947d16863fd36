/*
 * Gathers version, uptime, memory, CPU, disk and network figures into one record. snapshot_system
 * calls the readers in turn and feeds the disks from list_disks to sum_disks, which is pure
 * arithmetic.
 */
#include "services/system_info.hpp"

#include <sys/statvfs.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "services/monitoring/system_sampler.hpp"
#include "services/performance_collector.hpp"

namespace quorvanta::services {

models::DiskUsage sum_disks(const std::vector<DiskSpace>& disks) {
  models::DiskUsage u;
  for (const auto& d : disks) {
    u.total += d.total;
    // The values are unsigned, so a disk reporting more available than total counts as 0 used
    // instead of wrapping round. Disks of 100 total, 30 available and 50 total, 60 available give
    // total 150, used 70, free 80 and about 46.7 percent.
    u.used += d.total > d.available ? d.total - d.available : 0;
  }
  u.free = u.total > u.used ? u.total - u.used : 0;
  u.usage_percent =
      u.total == 0 ? 0.0 : static_cast<double>(u.used) / static_cast<double>(u.total) * 100.0;
  return u;
}

std::vector<DiskSpace> list_disks() {
  std::vector<DiskSpace> out;
  for (const auto& d : monitoring::list_block_mounts("/proc"))
    out.push_back({d.total, d.available});
  return out;
}

models::NetworkStats read_network_stats() {
  models::NetworkStats s;
  for (const auto& i : monitoring::read_interfaces("/proc")) {
    s.bytes_received += i.bytes_in;
    s.packets_received += i.packets_in;
    s.bytes_sent += i.bytes_out;
    s.packets_sent += i.packets_out;
  }
  return s;
}

models::SystemInfo snapshot_system() {
  static std::once_flag once;
  static std::chrono::steady_clock::time_point origin;
  // call_once lets simultaneous first calls agree on one origin.
  std::call_once(once, [] { origin = std::chrono::steady_clock::now(); });
  auto elapsed = std::chrono::steady_clock::now() - origin;
  auto seconds =
      elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();

  models::SystemInfo info;
  info.version = QV_VERSION;
  info.uptime = models::uptime_text(static_cast<std::uint64_t>(seconds));
  info.memory_usage = machine_memory_bytes().second;
  // The detour through float cuts the value to single precision: 12.3 becomes about 12.3000002.
  info.cpu_usage = static_cast<double>(static_cast<float>(sample_machine().cpu_usage));
  info.disk_usage = sum_disks(list_disks());
  info.network_stats = read_network_stats();
  return info;
}

}  // namespace quorvanta::services
