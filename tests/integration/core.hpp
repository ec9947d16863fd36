#pragma once
// The core as start-up sets it up for the connection commands, in this process: HOME in a
// temporary folder, a runtime, the connection service over a fixed key and the dispatcher over
// every command, with the checked calls of support/command_calls.hpp. A suite adds the further
// services its commands use to `services` before its first call.

#include <cstddef>
#include <memory>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "integration/peer_support.hpp"
#include "services/connections/connection_service.hpp"
#include "shell/headless_shell.hpp"
#include "support/command_calls.hpp"
#include "utils/encryption.hpp"

namespace quorvanta::test_support {

class Core : public CommandCalls<Core> {
 public:
  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

  // The runtime's io lanes and its most blocking threads.
  explicit Core(unsigned lanes = 1, unsigned blocking = 8) : runtime(lanes, blocking) {
    auto encryption =
        std::make_shared<utils::EncryptionService>(utils::EncryptionService::create(kKey));
    app::Application app{runtime, services, shell, encryption, nullptr};
    app::setup_connection_service(app);
    connections = services.get<services::ConnectionService>();
    dispatcher = std::make_unique<app::Dispatcher>(commands::command_table(), services, runtime);
  }
  // Stops the connection monitoring and the runtime.
  virtual ~Core() {
    connections->stop_connection_monitoring();
    runtime.shutdown();
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  peers::ScopedHome dir;
  base::Runtime runtime;
  app::ServiceRegistry services;
  shell::HeadlessShell shell;
  std::shared_ptr<services::ConnectionService> connections;
  std::unique_ptr<app::Dispatcher> dispatcher;
};

}  // namespace quorvanta::test_support
