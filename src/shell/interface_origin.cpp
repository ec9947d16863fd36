#include "shell/interface_origin.hpp"

#include <atomic>

#include <fmt/format.h>

namespace quorvanta::shell {

namespace {
std::atomic<std::uint32_t> g_port{0};
}

void set_interface_port(std::uint16_t port) { g_port = port; }

std::vector<std::string> interface_origins() {
  std::uint32_t port = g_port;
  if (port == 0) return {};
  return {fmt::format("http://127.0.0.1:{}", port), fmt::format("http://localhost:{}", port)};
}

}  // namespace quorvanta::shell
