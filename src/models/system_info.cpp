/*
 * Formats an elapsed time as Chinese text and ties the machine snapshot structs to their JSON keys
 * through one table each.
 */
#include "models/system_info.hpp"

#include <fmt/format.h>

namespace quorvanta::models {

std::string uptime_text(std::uint64_t s) {
  // Each unit is what remains after the larger one: 90061 seconds are 1 day, 1 hour, 1 minute and
  // 1 second.
  auto days = s / 86400, hours = (s % 86400) / 3600, minutes = (s % 3600) / 60, seconds = s % 60;
  // The largest unit is tested first, since a long time would pass the smaller tests too. Smaller
  // units are dropped, not rounded: 90061 gives "1天 1小时 1分钟", and 3600 gives "1小时 0分钟".
  if (s >= 86400) return fmt::format("{}天 {}小时 {}分钟", days, hours, minutes);
  if (s >= 3600) return fmt::format("{}小时 {}分钟", hours, minutes);
  if (s >= 60) return fmt::format("{}分钟 {}秒", minutes, seconds);
  return fmt::format("{}秒", seconds);
}

}  // namespace quorvanta::models

namespace {
using quorvanta::json::field;
using namespace quorvanta::models;
constexpr auto kDiskFields = std::make_tuple(
    field("total", &DiskUsage::total), field("used", &DiskUsage::used),
    field("free", &DiskUsage::free), field("usage_percent", &DiskUsage::usage_percent));
constexpr auto kNetFields =
    std::make_tuple(field("bytes_sent", &NetworkStats::bytes_sent),
                    field("bytes_received", &NetworkStats::bytes_received),
                    field("packets_sent", &NetworkStats::packets_sent),
                    field("packets_received", &NetworkStats::packets_received));
// The uptime is a string member, so it goes out as text; the disk and network records are nested
// objects with their own tables.
constexpr auto kInfoFields = std::make_tuple(
    field("version", &SystemInfo::version), field("uptime", &SystemInfo::uptime),
    field("memory_usage", &SystemInfo::memory_usage), field("cpu_usage", &SystemInfo::cpu_usage),
    field("disk_usage", &SystemInfo::disk_usage),
    field("network_stats", &SystemInfo::network_stats));
}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::DiskUsage, "DiskUsage", kDiskFields)
QV_JSON_RECORD_IMPL(quorvanta::models::NetworkStats, "NetworkStats", kNetFields)
QV_JSON_RECORD_IMPL(quorvanta::models::SystemInfo, "SystemInfo", kInfoFields)
