// Times get_performance_metrics through the dispatcher against an influxd that keeps its own
// statistics: monitoring_report <port> <runs>. Prints one line per run with the milliseconds.

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "services/connections/connection_service.hpp"
#include "services/monitoring/performance_analysis.hpp"
#include "services/monitoring/system_monitor.hpp"
#include "services/query/performance_stats.hpp"
#include "shell/headless_shell.hpp"
#include "utils/encryption.hpp"
#include "utils/json/text_document.hpp"

using namespace quorvanta;
namespace mon = services::monitoring;

// Sends the command one call at a time, each run waiting for its reply before the next starts.
// Exits with 2 on a wrong argument count and 1 if a reply failed the check.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: monitoring_report <influxd port> <runs>\n";
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const int runs = std::stoi(argv[2]);

  base::Runtime runtime(1, 8);
  app::ServiceRegistry services;
  shell::HeadlessShell shell;
  auto encryption = std::make_shared<utils::EncryptionService>(
      utils::EncryptionService::create("0123456789abcdef0123456789abcdef"));
  app::Application application{runtime, services, shell, encryption, nullptr};
  app::setup_connection_service(application);
  services.add(std::make_shared<services::PerformanceStats>());
  services.add(std::make_shared<mon::QueryMetricStore>());
  // The registry and the SystemMonitor get the same sampler object, so readings taken through
  // either share its state.
  auto sampler = std::make_shared<mon::LocalSampler>();
  services.alias(sampler);
  services.alias(std::make_shared<mon::SystemMonitor>(sampler));
  mon::MonitoringServerSettings settings;
  settings.probe_servers = {{"127.0.0.1", port}};
  services.alias(std::make_shared<mon::MonitoringServerSettings>(settings));
  app::Dispatcher dispatcher(commands::command_table(), services, runtime);

  int status = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The callback keeps a reference to this promise, so the wait on the future has to stay within
    // the same iteration, before the promise goes out of scope.
    std::promise<app::Reply> promise;
    auto future = promise.get_future();
    dispatcher.dispatch({"get_performance_metrics", json::parse_value(R"({"timeRange":"1h"})"),
                         "main", [&promise](app::Reply r) { promise.set_value(std::move(r)); }});
    const app::Reply reply = future.get();
    // The clock stops before the reply is parsed and checked, so neither counts. Parsing the small
    // request does, since start is taken before it.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto answer = json::parse_value(reply.json);
    // A bad answer does not end the loop: its time is still printed and the remaining runs follow,
    // but the exit status stays 1.
    if (!reply.ok || answer.at("query_performance").at("total_queries").is_null()) {
      std::cerr << "unexpected answer: " << reply.json << "\n";
      status = 1;
    }
    std::printf("%.3f\n", ms);
  }
  // Called while the dispatcher and the services still exist. Locals go in reverse order of
  // declaration, so the runtime, declared first, is destroyed after them.
  runtime.shutdown();
  return status;
}
