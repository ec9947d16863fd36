#pragma once
// What the interface is told about a registered connection and about one connection test.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::models {

enum class ConnectionState { Connected, Disconnected, Connecting, Error };

struct ConnectionStatus {
  std::string id;
  ConnectionState status = ConnectionState::Disconnected;
  std::optional<time::Timestamp> last_connected;
  std::optional<std::string> error;
  std::optional<std::uint64_t> latency;  // milliseconds of the last successful test
};

struct ConnectionTestResult {
  bool success = false;
  std::optional<std::uint64_t> latency;  // milliseconds
  std::optional<std::string> error;
  std::optional<std::string> server_version;
};

}  // namespace quorvanta::models

template <>
struct quorvanta::json::EnumNames<quorvanta::models::ConnectionState> {
  static constexpr std::array<std::string_view, 4> names = {"connected", "disconnected",
                                                            "connecting", "error"};
};

QV_JSON_RECORD(quorvanta::models::ConnectionStatus);
QV_JSON_RECORD(quorvanta::models::ConnectionTestResult);
