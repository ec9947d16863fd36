#pragma once
// Readings of the local machine from the kernel's /proc files and statvfs: CPU, memory, load,
// block-backed disks and network interfaces. The /proc folder is a parameter so that tests can
// read a fixture tree.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace quorvanta::services::monitoring {

// Cumulative jiffies of all processors (the first line of stat).
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// Bytes of physical memory; used is total minus available.
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;
};

struct MountedDisk {
  std::string device;
  std::string mount_point;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

struct InterfaceCounters {
  std::string name;
  std::uint64_t bytes_in = 0;
  std::uint64_t packets_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t packets_out = 0;
};

// Total and available bytes of the filesystem mounted at a path; nothing when it cannot be read.
using FilesystemSpace = std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(
    const std::string& mount_point)>;
std::optional<std::pair<std::uint64_t, std::uint64_t>> statvfs_space(
    const std::string& mount_point);

std::optional<CpuTimes> read_cpu_times(const std::filesystem::path& proc);
// The number of "cpuN" lines of stat; at least 1.
std::uint32_t count_processors(const std::filesystem::path& proc);
// MemAvailable, or free + buffers + cached on kernels without it; zeros when unreadable.
MemoryFigures read_memory(const std::filesystem::path& proc);
// The 1-, 5- and 15-minute load averages; zeros when unreadable.
std::vector<double> read_load_average(const std::filesystem::path& proc);
// The mounts of block devices (device paths under /dev/), each device once, in mount order,
// with their space; mounts whose space cannot be read are left out.
std::vector<MountedDisk> list_block_mounts(const std::filesystem::path& proc,
                                           const FilesystemSpace& space = statvfs_space);
// Every interface of net/dev, in kernel order, loopback included.
std::vector<InterfaceCounters> read_interfaces(const std::filesystem::path& proc);
// "lo", "lo0", "Loopback Pseudo-Interface 1".
bool is_loopback_interface(const std::string& name);

struct MemoryMetrics {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
  double percentage = 0.0;
};

struct CpuMetrics {
  std::uint32_t cores = 0;
  double usage = 0.0;
  std::vector<double> load_average;
};

struct DiskMetrics {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
  double percentage = 0.0;
};

struct NetworkMetrics {
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t packets_in = 0;
  std::uint64_t packets_out = 0;
};

// One snapshot of a machine: the local one, or a server's estimated from its statistics.
struct SystemResourceMetrics {
  MemoryMetrics memory;
  CpuMetrics cpu;
  DiskMetrics disk;
  NetworkMetrics network;
};

// Everything one reading of the machine gives.
struct MachineReading {
  double cpu_usage = 0.0;  // percent since the previous reading (since boot for the first)
  std::uint32_t cores = 1;
  std::vector<double> load_average;
  MemoryFigures memory;
  std::vector<MountedDisk> disks;  // the root filesystem first when it is block-backed
  std::vector<InterfaceCounters> interfaces;
};

// The snapshot of a reading: the disk is the root filesystem (or the first block-backed
// mount), the network the first interface that is not loopback, in kernel order.
SystemResourceMetrics to_resource_metrics(const MachineReading& reading);

// Reads the machine; the CPU usage of each reading is measured against the one before it.
// Safe to use from several threads.
class LocalSampler {
 public:
  explicit LocalSampler(std::filesystem::path proc = "/proc",
                        FilesystemSpace space = statvfs_space);

  MachineReading read();
  SystemResourceMetrics sample() { return to_resource_metrics(read()); }

 private:
  std::filesystem::path proc_;
  FilesystemSpace space_;
  std::mutex mutex_;
  std::optional<CpuTimes> previous_;
};

}  // namespace quorvanta::services::monitoring

QV_JSON_RECORD(quorvanta::services::monitoring::MemoryMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::CpuMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::DiskMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::NetworkMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::SystemResourceMetrics);
