#pragma once
// A snapshot of the local machine for the interface.

#include <cstdint>
#include <string>

#include "utils/json/record.hpp"

namespace quorvanta::models {

struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  double usage_percent = 0;
};

struct NetworkStats {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
};

struct SystemInfo {
  std::string version;
  std::string uptime;
  std::uint64_t memory_usage = 0;
  double cpu_usage = 0;
  DiskUsage disk_usage;
  NetworkStats network_stats;
};

// "{}天 {}小时 {}分钟", "{}小时 {}分钟", "{}分钟 {}秒" or "{}秒" for the elapsed seconds.
std::string uptime_text(std::uint64_t seconds);

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::DiskUsage);
QV_JSON_RECORD(quorvanta::models::NetworkStats);
QV_JSON_RECORD(quorvanta::models::SystemInfo);
