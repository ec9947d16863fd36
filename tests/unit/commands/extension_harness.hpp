#pragma once
// The extension commands behind a real dispatcher with the four stores registered, and the log
// records they write (every target, every level).

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "services/extensions/extension_store.hpp"
#include "support/command_calls.hpp"
#include "support/log_capture.hpp"
#include "unit/app/call_command.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"

namespace quorvanta::test_support {

inline constexpr const char* kExtTarget = "Quorvanta::commands::extensions";

class ExtensionCommands : public ::testing::Test,
                          public test_support::CommandCalls<ExtensionCommands> {
  friend class test_support::CommandCalls<ExtensionCommands>;

 protected:
  base::Runtime runtime{1, 8};
  app::ServiceRegistry services;
  std::shared_ptr<services::PluginStore> plugins = std::make_shared<services::PluginStore>();
  std::shared_ptr<services::ApiIntegrationStore> apis =
      std::make_shared<services::ApiIntegrationStore>();
  std::shared_ptr<services::WebhookStore> webhooks = std::make_shared<services::WebhookStore>();
  std::shared_ptr<services::AutomationStore> rules = std::make_shared<services::AutomationStore>();
  std::shared_ptr<LogCapture> capture =
      std::make_shared<LogCapture>(LogCapture::Form::LevelTargetMessage);
  std::unique_ptr<app::Dispatcher> dispatcher;

  void SetUp() override {
    services.add(plugins);
    services.add(apis);
    services.add(webhooks);
    services.add(rules);
    log::install(*log::Filter::parse("trace"), capture);
    dispatcher = std::make_unique<app::Dispatcher>(commands::command_table(), services, runtime);
  }
  void TearDown() override {
    runtime.shutdown();
    log::reset();
  }

  bool logged(const char* level, const std::string& message) {
    return capture->has(std::string(level) + " " + kExtTarget + " " + message);
  }

  template <typename Store>
  static void poison(Store& store) {
    try {
      auto l = store.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
};

}  // namespace quorvanta::test_support
