/*
 * Drives the one embedded server that the services layer hands out through get_embedded_server();
 * no state is kept here. Initialisation has to come first: without it start and restart fail,
 * while stop and the two queries give a harmless answer. Replies are written directly as JSON
 * literals: a number, null, true or false.
 */
#include <chrono>
#include <thread>

#include "commands/families.hpp"
#include "services/local_servers/embedded_server.hpp"
#include "services/local_servers/port_manager.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::commands {

namespace {

using app::CommandContext;
using services::EmbeddedServer;

constexpr const char* kNotInitialised = "嵌入式服务器未初始化";

// Shared by start and restart. The number from the service becomes the reply as decimal text, and
// a standard exception becomes a command error with the same message.
std::string start(EmbeddedServer& server) {
  try {
    return std::to_string(services::start_embedded_server(server));
  } catch (const std::exception& e) {
    throw app::CommandError(e.what());
  }
}

std::string init_embedded_server_cmd(CommandContext& c) {
  services::init_embedded_server(c.arg<services::ServerConfig>("config"));
  return std::string("null");
}

std::string start_embedded_server_cmd(CommandContext&) {
  auto server = services::get_embedded_server();
  if (!server) throw app::CommandError(kNotInitialised);
  return start(*server);
}

// Stopping without an initialised server succeeds and answers null, so callers need not ask first.
std::string stop_embedded_server_cmd(CommandContext&) {
  if (auto server = services::get_embedded_server()) services::stop_embedded_server(*server);
  return std::string("null");
}

std::string restart_embedded_server_cmd(CommandContext&) {
  auto server = services::get_embedded_server();
  if (!server) throw app::CommandError(kNotInitialised);
  // The same server object is stopped and started again, with no new initialisation in between.
  services::stop_embedded_server(*server);
  // A fixed pause, not a check that the stop has taken effect. If the start then fails, the error
  // reaches the caller after the stop has already been made.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return start(*server);
}

std::string get_embedded_server_status(CommandContext&) {
  auto server = services::get_embedded_server();
  if (!server) return std::string("null");
  // The port is copied under its mutex. null stands both for no server and for a server without a
  // port, so the reply alone does not tell them apart.
  utils::LockGuard lock(server->server_port->mutex);
  auto port = server->server_port->port;
  return port ? std::to_string(*port) : std::string("null");
}

std::string is_embedded_server_running(CommandContext&) {
  auto server = services::get_embedded_server();
  if (!server) return std::string("false");
  // The running flag has a different mutex from the port, so this answer and the status reply are
  // separate snapshots and may disagree while the server starts or stops.
  utils::LockGuard lock(server->shutdown_handle->mutex);
  return std::string(server->shutdown_handle->running ? "true" : "false");
}

}  // namespace

// Maps the public command names to the file-local handlers above; a new handler stays unreachable
// until it has a row here.
std::vector<app::CommandRow> embedded_server_commands() {
  return {
      {"init_embedded_server_cmd", init_embedded_server_cmd},
      {"start_embedded_server_cmd", start_embedded_server_cmd},
      {"stop_embedded_server_cmd", stop_embedded_server_cmd},
      {"restart_embedded_server_cmd", restart_embedded_server_cmd},
      {"get_embedded_server_status", get_embedded_server_status},
      {"is_embedded_server_running", is_embedded_server_running},
  };
}

}  // namespace quorvanta::commands
