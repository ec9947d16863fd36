#pragma once
// The origins the interface is served from (the command channel on loopback); local servers
// answer cross-origin requests for these origins only.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvanta::shell {

void set_interface_port(std::uint16_t port);
// "http://127.0.0.1:<port>" and "http://localhost:<port>"; empty before the port is set.
std::vector<std::string> interface_origins();

}  // namespace quorvanta::shell
