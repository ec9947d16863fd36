/*
 * Lets callers reserve, release, look up and check network ports held under service names, and
 * answers in JSON text built by hand. Nearly every handler decodes its arguments first and then
 * runs a lambda through with_manager, which holds the process-wide port manager's lock in shared
 * mode and turns a PortError into a CommandError. The exception is init_port_manager, which
 * reinstalls the manager instead of using it. The name "frontend" ties
 * ensure_frontend_port_available to get_frontend_port: the first allocates under it and the second
 * looks it up.
 */
#include <fmt/format.h>

#include "commands/families.hpp"
#include "services/local_servers/port_manager.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET("Quorvanta::commands::port_manager");

namespace quorvanta::commands {

namespace {

using app::CommandContext;
using services::PortError;
using services::PortManager;

// A number needs no quoting in JSON, and a missing port becomes null, so the result can be
// returned as it is.
std::string port_text(std::optional<std::uint16_t> port) {
  return port ? std::to_string(*port) : std::string("null");
}

// Runs fn with the process-wide manager held shared; a port search error is the answer. The
// analysis cannot carry the lock into fn: an fn that needs it says so with
// m.lock().assert_held_shared().
template <typename Fn>
std::string with_manager(Fn fn) {
  auto manager = services::port_manager();
  // Shared mode lets several commands use the manager at once, so fn must not count on being alone
  // with it. The lock is declared after `manager` and is therefore released before that pointer
  // goes.
  utils::SharedLock lock(manager->lock());
  try {
    return fn(*manager);
  } catch (const PortError& e) {
    throw app::CommandError(e.what());
  }
}

std::string init_port_manager(CommandContext&) {
  // Called outside with_manager, so no shared lock is held by this handler while the manager is
  // reinstalled.
  services::reinstall_port_manager();
  return std::string("null");
}

std::string allocate_port(CommandContext& c) {
  auto name = c.arg<std::string>("serviceName");
  return with_manager([&](PortManager& m) {
    m.lock().assert_held_shared();
    return std::to_string(m.allocate_service_port(name));
  });
}

std::string release_port(CommandContext& c) {
  auto name = c.arg<std::string>("serviceName");
  return with_manager([&](PortManager& m) {
    m.release_service_port(name);
    return std::string("null");
  });
}

std::string get_current_port(CommandContext&) {
  return with_manager([](PortManager& m) { return port_text(m.current_port()); });
}

std::string get_service_port(CommandContext& c) {
  auto name = c.arg<std::string>("serviceName");
  return with_manager([&](PortManager& m) { return port_text(m.get_service_port_info(name)); });
}

std::string is_port_available(CommandContext& c) {
  // Read as a 16-bit number, so the check below sees a port between 0 and 65535.
  auto port = c.arg<std::uint16_t>("port");
  return with_manager(
      [&](PortManager& m) { return std::string(m.check_port_available(port) ? "true" : "false"); });
}

std::string port_health_check(CommandContext& c) {
  auto name = c.arg<std::string>("serviceName");
  return with_manager([&](PortManager& m) {
    m.lock().assert_held_shared();
    return std::string(m.port_health_check(name) ? "true" : "false");
  });
}

std::string start_health_check_loop(CommandContext& c) {
  auto name = c.arg<std::string>("serviceName");
  return with_manager([&](PortManager& m) {
    m.lock().assert_held_shared();
    // The shared lock covers just this call and is released when the handler answers, so work that
    // goes on in the runtime cannot rely on it. The answer is null and tells nothing about the
    // port's health.
    m.spawn_port_health_check(c.runtime(), name);
    return std::string("null");
  });
}

std::string try_reallocate_port(CommandContext& c) {
  auto name = c.arg<std::string>("serviceName");
  return with_manager([&](PortManager& m) {
    m.lock().assert_held_shared();
    QV_LOG_AS(log_modules::kPortManager, Warn, "尝试为服务 '{}' 重新分配端口", name);
    // The old reservation is dropped first, so the allocation starts without it. If the allocation
    // then fails, the release is not undone.
    m.release_service_port(name);
    return std::to_string(m.allocate_service_port(name));
  });
}

std::string check_port_conflicts(CommandContext&) {
  return with_manager([](PortManager& m) {
    m.lock().assert_held_shared();
    // A comma goes before each name except the first, and json::write does the quoting: names a
    // and b give ["a","b"], and no conflicts give [].
    std::string out = "[";
    bool first = true;
    for (const auto& name : m.check_port_conflicts()) {
      if (!first) out += ",";
      first = false;
      out += json::write(name);
    }
    return out + "]";
  });
}

std::string get_port_stats(CommandContext&) {
  return with_manager([](PortManager& m) {
    // One object keyed by service name, with the port details as the value; with no entries the
    // answer is {}.
    std::string out = "{";
    bool first = true;
    for (const auto& info : m.entries()) {
      if (!first) out += ",";
      first = false;
      out += json::write(info.service_name) + ":" + services::port_info_json(info);
    }
    return out + "}";
  });
}

std::string find_available_port(CommandContext&) {
  return with_manager([](PortManager& m) { return std::to_string(m.find_free_port()); });
}

std::string ensure_frontend_port_available(CommandContext&) {
  return with_manager([](PortManager& m) {
    m.lock().assert_held_shared();
    std::uint16_t preferred = m.options().preferred_port;
    // Has to be asked before allocating, because the allocation may itself take the preferred port
    // and the answer would then mean something else.
    bool free = m.check_port_available(preferred);
    std::uint16_t port = m.allocate_service_port("frontend");
    if (!free) QLOG_WARN("默认端口 {} 被占用，已分配新端口: {}", preferred, port);
    // For example, with 3000 preferred but occupied and 3001 allocated, the warning is logged and
    // the answer is 3001; if 3000 was free, the answer is 3000.
    return std::to_string(free ? preferred : port);
  });
}

// Only looks the port up and allocates nothing; the answer is null when the manager has no port
// for that name.
std::string get_frontend_port(CommandContext&) {
  return with_manager(
      [](PortManager& m) { return port_text(m.get_service_port_info("frontend")); });
}

}  // namespace

// Rows pair the name a caller sends with its handler; a handler without a row here cannot be
// reached through this table.
std::vector<app::CommandRow> port_manager_commands() {
  return {
      {"init_port_manager", init_port_manager},
      {"allocate_port", allocate_port},
      {"release_port", release_port},
      {"get_current_port", get_current_port},
      {"get_service_port", get_service_port},
      {"is_port_available", is_port_available},
      {"port_health_check", port_health_check},
      {"start_health_check_loop", start_health_check_loop},
      {"try_reallocate_port", try_reallocate_port},
      {"check_port_conflicts", check_port_conflicts},
      {"get_port_stats", get_port_stats},
      {"find_available_port", find_available_port},
      {"ensure_frontend_port_available", ensure_frontend_port_available},
      {"get_frontend_port", get_frontend_port},
  };
}

}  // namespace quorvanta::commands
