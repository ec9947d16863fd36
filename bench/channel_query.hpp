// What the execute_query benchmarks share: the core with its command channel and one 1.x
// connection to a local influxd, the request file curl posts to it, and curl's own timings.

#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "commands/command_table.hpp"
#include "database/influxdb/http_api.hpp"
#include "services/connections/connection_service.hpp"
#include "services/query/performance_stats.hpp"
#include "services/query/query_history.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "utils/encryption.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::bench {

struct Fetch {
  double ms = 0;
  double bytes = 0;
  double first_ms = 0;  // when the first byte of the answer arrived
};

// One curl run: its own time_total, size_download and time_starttransfer.
inline Fetch curl(const std::string& arguments) {
  const std::string command =
      "curl -sf -w '%{time_total} %{size_download} %{time_starttransfer}' " + arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("curl could not be started");
  char buffer[128] = {};
  const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  if (::pclose(pipe) != 0 || got == 0) throw std::runtime_error("curl failed: " + command);
  Fetch f;
  char* end = nullptr;
  f.ms = std::strtod(buffer, &end) * 1000.0;
  f.bytes = std::strtod(end, &end);
  f.first_ms = std::strtod(end, nullptr) * 1000.0;
  return f;
}

// A figure of this process's /proc/self/status ("VmHWM:", "VmRSS:"), in KiB.
inline long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

// The core as the program sets it up for statements, its channel open on a free port, with the
// connection "bench" to the influxd on `port`.
struct ChannelCore {
  base::Runtime runtime{2, 8};
  app::ServiceRegistry registry;
  shell::HeadlessShell shell;
  std::shared_ptr<utils::EncryptionService> encryption = std::make_shared<utils::EncryptionService>(
      utils::EncryptionService::create("0123456789abcdef0123456789abcdef"));
  app::Application application{runtime, registry, shell, encryption, nullptr};
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::unique_ptr<shell::Bridge> bridge;
  models::ConnectionConfig config;

  ChannelCore(std::uint16_t port, std::uint64_t timeout_s) {
    app::setup_connection_service(application);
    registry.add(std::make_shared<app::SettingsStorage>());
    registry.add(std::make_shared<services::PerformanceStats>());
    registry.add(std::make_shared<services::QueryHistoryStore>());
    app::register_query_executor(registry);
    dispatcher = std::make_unique<app::Dispatcher>(commands::command_table(), registry, runtime);
    shell::BridgeOptions options;
    options.token = "bench-token";
    bridge = std::make_unique<shell::Bridge>(runtime, dispatcher->as_dispatch(), shell, options);
    bridge->start();
    config.id = "bench";
    config.name = "bench";
    config.host = "127.0.0.1";
    config.port = port;
    config.timeout = timeout_s;
    config.query_timeout = timeout_s;
    registry.get<services::ConnectionService>()->manager()->add_connection_client(config);
  }

  void stop() {
    bridge->stop();
    registry.get<services::ConnectionService>()->stop_connection_monitoring();
    runtime.shutdown();
  }

  // curl's arguments that post `body_file` to execute_query on the channel.
  std::string command_args(const std::string& body_file) const {
    return "-H 'Authorization: Bearer bench-token' -H 'Content-Type: application/json' "
           "--data-binary @'" +
           body_file + "' 'http://127.0.0.1:" + std::to_string(bridge->port()) +
           "/ipc/execute_query'";
  }

  // The same statement's /query address on influxd, quoted for the shell.
  std::string query_url(const std::string& database, const std::string& statement) const {
    return "'" +
           database::influxdb::build_v1_query_url(database::influxdb::influx_base_url(config),
                                                  statement, database) +
           "'";
  }
};

// Writes execute_query's arguments for `statement` on the connection "bench" to `path`, and gives
// them; `form`, when given, asks for that answer form.
inline boost::json::object write_request(const std::string& path, const std::string& database,
                                         const std::string& statement, const char* form = nullptr) {
  boost::json::object request;
  request["connection_id"] = "bench";
  request["database"] = database;
  request["query"] = statement;
  boost::json::object args{{"request", request}};
  if (form) args["form"] = form;
  std::ofstream(path) << json::write_value(args);
  return args;
}

}  // namespace quorvanta::bench
