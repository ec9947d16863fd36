#include "services/system_info.hpp"

#include <sys/statvfs.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "services/performance_collector.hpp"

namespace quorvanta::services {

models::DiskUsage sum_disks(const std::vector<DiskSpace>& disks) {
  models::DiskUsage u;
  for (const auto& d : disks) {
    u.total += d.total;
    u.used += d.total > d.available ? d.total - d.available : 0;
  }
  u.free = u.total > u.used ? u.total - u.used : 0;
  u.usage_percent =
      u.total == 0 ? 0.0 : static_cast<double>(u.used) / static_cast<double>(u.total) * 100.0;
  return u;
}

std::vector<DiskSpace> list_disks() {
  std::vector<DiskSpace> out;
  std::ifstream in("/proc/mounts");
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount;
    if (!(fields >> device >> mount)) continue;
    if (device.rfind("/dev/", 0) != 0 || !seen.insert(device).second) continue;
    struct statvfs vfs {};
    if (::statvfs(mount.c_str(), &vfs) != 0) continue;
    out.push_back({static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                   static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize});
  }
  return out;
}

models::NetworkStats read_network_stats() {
  models::NetworkStats s;
  std::ifstream in("/proc/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[16] = {};
    int n = 0;
    while (n < 16 && fields >> v[n]) ++n;
    if (n < 10) continue;
    s.bytes_received += v[0];
    s.packets_received += v[1];
    s.bytes_sent += v[8];
    s.packets_sent += v[9];
  }
  return s;
}

models::SystemInfo snapshot_system() {
  static std::once_flag once;
  static std::chrono::steady_clock::time_point origin;
  std::call_once(once, [] { origin = std::chrono::steady_clock::now(); });
  auto elapsed = std::chrono::steady_clock::now() - origin;
  auto seconds =
      elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();

  models::SystemInfo info;
  info.version = QV_VERSION;
  info.uptime = models::uptime_text(static_cast<std::uint64_t>(seconds));
  info.memory_usage = machine_memory_bytes().second;
  info.cpu_usage = static_cast<double>(static_cast<float>(sample_machine().cpu_usage));
  info.disk_usage = sum_disks(list_disks());
  info.network_stats = read_network_stats();
  return info;
}

}  // namespace quorvanta::services
