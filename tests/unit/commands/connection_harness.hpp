#pragma once
// The commands behind a real dispatcher with the connection service as start-up sets it up:
// HOME in a temporary folder, the service over a fixed key, and the log records the set-up and
// the commands write (every target, debug and above).

#include <gtest/gtest.h>

#include <memory>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "services/connections/connection_service.hpp"
#include "shell/headless_shell.hpp"
#include "support/command_calls.hpp"
#include "support/log_capture.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/encryption.hpp"
#include "utils/logger.hpp"

namespace quorvanta::test_support {

inline constexpr const char* kConnectionKey = "0123456789abcdef0123456789abcdef";

class ConnectionHarness : public ::testing::Test, public CommandCalls<ConnectionHarness> {
  friend class CommandCalls<ConnectionHarness>;

 protected:
  void SetUp() override {
    log::install(*log::Filter::parse("debug"), capture);
    app::Application app{runtime, services, shell, encryption, nullptr};
    app::setup_connection_service(app);
    service = services.get<services::ConnectionService>();
    ASSERT_TRUE(service);
    dispatcher = std::make_unique<app::Dispatcher>(commands::command_table(), services, runtime);
  }
  void TearDown() override {
    runtime.shutdown();
    log::reset();
  }

  TempHome home;
  base::Runtime runtime{1, 4};
  app::ServiceRegistry services;
  shell::HeadlessShell shell;
  std::shared_ptr<utils::EncryptionService> encryption =
      std::make_shared<utils::EncryptionService>(utils::EncryptionService::create(kConnectionKey));
  std::shared_ptr<LogCapture> capture =
      std::make_shared<LogCapture>(LogCapture::Form::LevelTargetMessage);
  std::shared_ptr<services::ConnectionService> service;
  std::unique_ptr<app::Dispatcher> dispatcher;
};

}  // namespace quorvanta::test_support
