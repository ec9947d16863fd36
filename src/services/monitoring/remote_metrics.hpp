#pragma once
// The state of the server behind a saved InfluxDB 1.x connection, read from its diagnostics,
// its statistics and its "_internal" database. What the server does not report is left unknown
// (NaN, or 0 for a count) and named in `unavailable`, never estimated.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/monitoring/internal_database.hpp"
#include "services/monitoring/system_sampler.hpp"

namespace quorvanta::services {
class ConnectionService;
}

namespace quorvanta::services::monitoring {

struct RemoteSystemMetrics {
  std::string hostname = "remote-server";
  std::string os = "unknown";
  std::string arch = "unknown";
  std::string version = "unknown";
  std::uint64_t uptime = 0;  // seconds
  SystemResourceMetrics system;
  // Fields of `system` the server did not give ("cpu.usage", "memory.total", ...).
  std::vector<std::string> unavailable;
  std::uint64_t database_count = 0;
  // Requests per second over the last minutes; nothing when the server keeps no statistics.
  std::optional<double> queries_per_second;
  std::optional<double> writes_per_second;
  std::uint64_t shard_count = 0;
};

// Figures of the server's own answers, taken apart from the way they are fetched.
struct ServerFacts {
  std::optional<std::string> hostname, os, arch, version;
  std::optional<double> uptime_seconds;
  std::optional<double> gomaxprocs;
  std::optional<double> heap_alloc;  // bytes
};
// From the JSON answers of SHOW DIAGNOSTICS and SHOW STATS (either may be absent).
ServerFacts read_server_facts(const std::optional<boost::json::value>& diagnostics,
                              const std::optional<boost::json::value>& stats);
// The resources the server's facts give: its processors (GOMAXPROCS) and the memory its heap
// holds; every other figure is unknown and named in `unavailable`.
SystemResourceMetrics resources_from_statistics(const ServerFacts& facts,
                                                std::vector<std::string>& unavailable);

// The configuration the connection's statements go with: the live client's (its credentials
// included) when there is one, else the saved one (secrets cleared); nothing when the id has no
// saved connection.
std::optional<models::ConnectionConfig> connection_server(const ConnectionService& connections,
                                                          const std::string& connection_id);

// Throws MonitoringError "连接不存在: {}" when no saved connection has the id; any other trouble
// (a statement that fails or would end past the deadline) leaves its figures unavailable.
RemoteSystemMetrics collect_remote_system_metrics(const ConnectionService& connections,
                                                  const std::string& connection_id,
                                                  std::chrono::milliseconds statement_timeout,
                                                  const CommandDeadline& deadline = {});

// Truncation into u64: NaN and negatives give 0, too large the largest value.
std::uint64_t saturating_u64(double v);

}  // namespace quorvanta::services::monitoring
