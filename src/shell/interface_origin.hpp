#pragma once
// The origins the interface is served from (the command channel on loopback, and the desktop
// window's own pages); local servers answer cross-origin requests for these origins only.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvanta::shell {

void set_interface_port(std::uint16_t port);
// An origin of pages a shell serves itself, such as "quorvanta://app".
void add_interface_origin(std::string origin);
// "http://127.0.0.1:<port>" and "http://localhost:<port>" once the port is set, then the added
// origins.
std::vector<std::string> interface_origins();

}  // namespace quorvanta::shell
