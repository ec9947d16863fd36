#pragma once
// The question IoTDB is recognised by: a framed, strict-binary Thrift call of its session
// service that changes nothing ("getProperties"), sent over a plain TCP connection, and the
// check of a session for the user name and password given.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/detection.hpp"

namespace quorvanta::database::iotdb {

// The call and the test of its answer: a well-formed reply frame to that call whose result
// carries a struct. Returns the version text the properties name (field 1), nothing when they
// name none; throws std::runtime_error naming what was wrong.
std::string iotdb_properties_call(std::int32_t sequence_id);
std::optional<std::string> check_iotdb_properties_reply(std::string_view frame_body,
                                                        std::int32_t sequence_id);

// What the server said to the Thrift question of its properties.
struct PropertiesAnswer {
  enum class Kind { Found, Unreachable, Silent, Other } kind;
  std::optional<std::string> version;  // Found: the version its properties name, if any
  std::string reason;                  // Silent, Other: why it is not IoTDB's answer
  bool opened = true;                  // Silent: whether the connection opened at all
};

// Asks the server at host and port for its properties; the whole within the wait.
PropertiesAnswer probe_iotdb_properties(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds wait);

// Whether IoTDB opens a session for the user name and password given; nothing when it could
// not be asked. Each limit of the session is the probe's limit, in whole seconds.
std::optional<bool> iotdb_session_opens(const models::DetectionRequest& request,
                                        std::chrono::milliseconds probe);

}  // namespace quorvanta::database::iotdb
