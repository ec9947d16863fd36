/*
 * Keeps the loopback port and the added page origins for the whole process, and builds the
 * combined list afresh on each request.
 */
#include "shell/interface_origin.hpp"

#include <atomic>

#include <fmt/format.h>

#include "utils/mutex.hpp"

namespace quorvanta::shell {

namespace {
std::atomic<std::uint32_t> g_port{0};
utils::Mutex g_mutex;
std::vector<std::string> g_pages QV_GUARDED_BY(g_mutex);
}  // namespace

void set_interface_port(std::uint16_t port) {
  g_port = port;
}

void add_interface_origin(std::string origin) {
  utils::LockGuard lock(g_mutex);
  g_pages.push_back(std::move(origin));
}

std::vector<std::string> interface_origins() {
  std::vector<std::string> out;
  // Zero means no port has been set; the atomic is read once, so both addresses carry the same
  // port.
  if (std::uint32_t port = g_port; port != 0) {
    out.push_back(fmt::format("http://127.0.0.1:{}", port));
    out.push_back(fmt::format("http://localhost:{}", port));
  }
  utils::LockGuard lock(g_mutex);
  out.insert(out.end(), g_pages.begin(), g_pages.end());
  return out;
}

}  // namespace quorvanta::shell
