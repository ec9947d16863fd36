#pragma once
// The machine snapshot of the system-information command, read by the monitoring sampler so
// that both screens show the same figures: memory, CPU, the root disk as df shows it, the
// traffic of the external interfaces and the machine's uptime.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "models/system_info.hpp"
#include "services/monitoring/system_sampler.hpp"

namespace quorvanta::services {

// The seconds since the machine booted (the first figure of uptime under proc); nothing when
// it cannot be read.
std::optional<std::uint64_t> read_machine_uptime(const std::filesystem::path& proc);

// The system information of one reading: the memory in use, the CPU usage, the disk (the root
// filesystem, or the first block-backed mount: used and percentage as df shows them, free as
// the bytes an ordinary user may still take), the network summed over the interfaces that are
// up and not loopback, and the machine's uptime ("不可用" when proc does not tell it).
models::SystemInfo system_info_of(const monitoring::MachineReading& reading,
                                  std::optional<std::uint64_t> uptime_seconds);

// A fresh snapshot from the sampler the monitoring screen reads too.
models::SystemInfo snapshot_system(monitoring::LocalSampler& sampler,
                                   const std::filesystem::path& proc = "/proc");

}  // namespace quorvanta::services
