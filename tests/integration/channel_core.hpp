#pragma once
// The core with the query commands' stores (settings, statistics, history) behind the real
// command channel, and calls to the channel as the page makes them.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/setup_steps.hpp"
#include "integration/core.hpp"
#include "services/query/performance_stats.hpp"
#include "services/query/query_history.hpp"
#include "shell/bridge.hpp"
#include "utils/http_client.hpp"

namespace quorvanta::test_support {

// The core with the query commands' stores, behind the command channel.
struct ChannelCore : Core {
  std::shared_ptr<app::SettingsStorage> settings = std::make_shared<app::SettingsStorage>();
  std::shared_ptr<services::QueryHistoryStore> history =
      std::make_shared<services::QueryHistoryStore>();
  std::unique_ptr<shell::Bridge> bridge;

  ChannelCore() : Core(2, 16) {
    services.add(settings);
    services.add(std::make_shared<services::PerformanceStats>());
    services.add(history);
    app::register_query_executor(services);
    bridge = std::make_unique<shell::Bridge>(runtime, dispatcher->as_dispatch(), shell,
                                             shell::BridgeOptions{});
    bridge->start();
  }
  // The channel stops before the runtime it runs on, and the bridge outlives both.
  ~ChannelCore() override {
    bridge->stop();
    connections->stop_connection_monitoring();
    runtime.shutdown();
  }

  // POST /ipc/<command> as the page sends it.
  utils::HttpResponse post(const std::string& command, const std::string& body) {
    utils::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/ipc/{}", bridge->port(), command);
    request.headers.emplace_back("Authorization", "Bearer " + bridge->token());
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    return client.send(request);
  }

  std::size_t history_size() { return history->lock()->entries().size(); }
  // The latest run the history holds (an empty entry when none).
  services::QueryHistoryEntry newest() {
    auto kept = history->lock();
    return kept->entries().empty() ? services::QueryHistoryEntry{} : kept->entries().back();
  }

  utils::HttpClient client = utils::build_plain_http_client(std::chrono::seconds(120));
};

}  // namespace quorvanta::test_support
