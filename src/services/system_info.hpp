#pragma once
// The machine snapshot of the system-information command: memory, CPU, disks and networks.

#include <cstdint>
#include <vector>

#include "models/system_info.hpp"

namespace quorvanta::services {

// Total and available bytes of one disk.
struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

// Sums over the disks: used is total minus available, free is total minus used.
models::DiskUsage sum_disks(const std::vector<DiskSpace>& disks);

// The disks of the mounted block devices (each device once) from /proc/mounts.
std::vector<DiskSpace> list_disks();
// The cumulative counters of every interface of /proc/net/dev, loopback included.
models::NetworkStats read_network_stats();

// A fresh snapshot; takes at least 200 ms (two CPU readings). The uptime counts from the
// first call in the process.
models::SystemInfo snapshot_system();

}  // namespace quorvanta::services
