#pragma once
// Readings of the local machine from the kernel's /proc and /sys files and statvfs: CPU, memory,
// load, block-backed disks, the traffic of whole disks and network interfaces. The folders are
// parameters so that tests can read fixture trees.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"
#include "utils/mutex.hpp"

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

// Bytes of one filesystem: all blocks, the free ones (reserved blocks included) and those an
// ordinary user may still take.
struct SpaceFigures {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t available = 0;
};

struct MountedDisk {
  std::string device;
  std::string mount_point;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::optional<std::uint64_t> free;  // nothing: taken as the available bytes
};

struct InterfaceCounters {
  std::string name;
  std::uint64_t bytes_in = 0;
  std::uint64_t packets_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t packets_out = 0;
  bool up = true;  // the IFF_UP flag; true when it cannot be read
};

// The 512-byte sectors one disk has read and written since it appeared, as diskstats counts
// them.
struct DiskTraffic {
  std::string name;
  std::uint64_t sectors_read = 0;
  std::uint64_t sectors_written = 0;
};

// Bytes read and written between two readings of the disks' counters.
struct DiskBytes {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};

// The space of the filesystem mounted at a path; nothing when it cannot be read.
using FilesystemSpace = std::function<std::optional<SpaceFigures>(const std::string& mount_point)>;
std::optional<SpaceFigures> statvfs_space(const std::string& mount_point);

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
// Every interface of net/dev, in kernel order, loopback included; `up` from class/net/*/flags
// under `sys` when it is given.
std::vector<InterfaceCounters> read_interfaces(
    const std::filesystem::path& proc, const std::optional<std::filesystem::path>& sys = {});
// The whole disks of diskstats: those with a device of their own under sys/block. Partitions
// are left out, and so are loop, RAM and mapped devices, whose traffic is a disk's or none.
// Nothing when diskstats or sys/block cannot be read.
std::optional<std::vector<DiskTraffic>> read_disk_traffic(const std::filesystem::path& proc,
                                                          const std::filesystem::path& sys);
// The bytes the disks moved from one reading to the next, matched by name. A disk whose counters
// went back, or that was not there before, came up in between: all it counts is new. Nothing
// when either reading is missing.
std::optional<DiskBytes> disk_bytes_between(const std::optional<std::vector<DiskTraffic>>& before,
                                            const std::optional<std::vector<DiskTraffic>>& after);
// "lo", "lo0", "Loopback Pseudo-Interface 1".
bool is_loopback_interface(const std::string& name);
// The counters summed over the interfaces that are up and not loopback.
InterfaceCounters sum_external_interfaces(const std::vector<InterfaceCounters>& interfaces);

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
  double cpu_usage = 0.0;  // percent over the window of the reading (see LocalSampler)
  std::uint32_t cores = 1;
  std::vector<double> load_average;
  MemoryFigures memory;
  std::vector<MountedDisk> disks;  // the root filesystem first when it is block-backed
  std::vector<InterfaceCounters> interfaces;
};

// The snapshot of a reading: the disk is the root filesystem (or the first block-backed
// mount), its used bytes and percentage as df shows them (reserved blocks are not used); the
// network is summed over the interfaces that are up and not loopback.
SystemResourceMetrics to_resource_metrics(const MachineReading& reading);

// The clock the sampler measures its CPU windows with, and how it waits.
struct SamplerClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  static SamplerClock steady();
};

// Reads the machine. The CPU usage of a reading is measured over a window of at least
// kMinWindow: since the sampler's last base reading when that is between kMinWindow and
// kMaxWindow old; the sampler's last completed window when the base is younger (two readings in
// one tick never make a window of their own); a fresh window of kMinWindow, waited for, when
// there is no base or it is older. Never the average since boot. Safe to use from several
// threads; only a reading that waits for its window waits.
class LocalSampler {
 public:
  static constexpr std::chrono::milliseconds kMinWindow{100};
  static constexpr std::chrono::milliseconds kMaxWindow{10000};

  explicit LocalSampler(std::filesystem::path proc = "/proc", FilesystemSpace space = statvfs_space,
                        std::optional<std::filesystem::path> sys = std::filesystem::path("/sys"),
                        SamplerClock clock = SamplerClock::steady());

  MachineReading read();
  SystemResourceMetrics sample() { return to_resource_metrics(read()); }
  // The whole disks' counters; nothing without a /sys tree.
  std::optional<std::vector<DiskTraffic>> disk_traffic() const;

 private:
  double cpu_usage();

  std::filesystem::path proc_;
  FilesystemSpace space_;
  std::optional<std::filesystem::path> sys_;
  SamplerClock clock_;
  utils::Mutex mutex_;
  struct Base {
    CpuTimes times;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Base> base_ QV_GUARDED_BY(mutex_);
  std::optional<double> last_window_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvanta::services::monitoring

QV_JSON_RECORD(quorvanta::services::monitoring::MemoryMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::CpuMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::DiskMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::NetworkMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::SystemResourceMetrics);
