/*
 * Builds the system-information snapshot from one sampler reading and the uptime found under proc.
 * The reading goes through to_resource_metrics, the conversion that holds the disk and network
 * rules, and is then copied field by field into the model.
 */
#include "services/monitoring/system_info.hpp"

#include <cmath>
#include <fstream>
#include <string>

namespace quorvanta::services {

std::optional<std::uint64_t> read_machine_uptime(const std::filesystem::path& proc) {
  std::ifstream in(proc / "uptime");
  double seconds = 0;
  // Rejects a missing file, text that is no number, and values the cast below could not take
  // sensibly. The fraction is cut off: 350.75 becomes 350.
  if (!(in >> seconds) || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

models::SystemInfo system_info_of(const monitoring::MachineReading& reading,
                                  std::optional<std::uint64_t> uptime_seconds) {
  const monitoring::SystemResourceMetrics m = monitoring::to_resource_metrics(reading);
  models::SystemInfo info;
  info.version = QV_VERSION;
  info.uptime = uptime_seconds ? models::uptime_text(*uptime_seconds) : std::string("不可用");
  info.memory_usage = m.memory.used;
  info.cpu_usage = m.cpu.usage;
  info.disk_usage.total = m.disk.total;
  info.disk_usage.used = m.disk.used;
  info.disk_usage.free = m.disk.available;
  info.disk_usage.usage_percent = m.disk.percentage;
  info.network_stats.bytes_received = m.network.bytes_in;
  info.network_stats.bytes_sent = m.network.bytes_out;
  info.network_stats.packets_received = m.network.packets_in;
  info.network_stats.packets_sent = m.network.packets_out;
  return info;
}

models::SystemInfo snapshot_system(monitoring::LocalSampler& sampler,
                                   const std::filesystem::path& proc) {
  // sampler.read() may sleep while it measures the CPU, so this call can block for a short time.
  return system_info_of(sampler.read(), read_machine_uptime(proc));
}

}  // namespace quorvanta::services
