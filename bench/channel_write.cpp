// The core as the interface reaches it: the command channel, the dispatcher and the connection
// service with one saved connection "bench" to a local influxd, so that import_data and
// write_data are measured through the whole request path (body read, arguments parsed, rows
// converted and written). bench/run_channel_write.sh posts the requests with curl and reads
// this process's memory from /proc.
//
//   channel_write INFLUXD_PORT
//     prints "PORT TOKEN" of the channel, then serves until SIGINT or SIGTERM. HOME and the
//     XDG folders should name a temporary folder.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/service_registry.hpp"
#include "app/setup_steps.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "models/settings.hpp"
#include "services/connections/connection_service.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "utils/encryption.hpp"
#include "utils/memory.hpp"

namespace app = quorvanta::app;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: channel_write INFLUXD_PORT\n");
    return 2;
  }
  quorvanta::utils::limit_allocator_arenas();
  quorvanta::base::Runtime runtime;
  app::ServiceRegistry services;
  quorvanta::shell::HeadlessShell shell;
  auto encryption = std::make_shared<quorvanta::utils::EncryptionService>(
      quorvanta::utils::EncryptionService::create("0123456789abcdef0123456789abcdef"));
  app::Application application{runtime, services, shell, encryption, nullptr};
  app::setup_connection_service(application);
  services.add(std::make_shared<app::SettingsStorage>(quorvanta::models::AppSettings{}));
  auto connections = services.get<quorvanta::services::ConnectionService>();
  quorvanta::models::ConnectionConfig config;
  config.id = "bench";
  config.name = "bench";
  config.host = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  config.timeout = 600;
  config.version = "1.x";
  connections->store_connection_config(config);
  connections->connect_saved_connection("bench");

  app::Dispatcher dispatcher(quorvanta::commands::command_table(), services, runtime);
  quorvanta::shell::BridgeOptions options;
  options.body_limit = 256ull << 20;
  quorvanta::shell::ShutdownSignals signals(runtime);
  quorvanta::shell::Bridge bridge(runtime, dispatcher.as_dispatch(), shell, options);
  bridge.start();
  std::printf("%u %s\n", static_cast<unsigned>(bridge.port()), bridge.token().c_str());
  std::fflush(stdout);
  const int code = signals.wait();
  bridge.stop();
  runtime.shutdown();
  return code;
}
