// The query history kept on disk, as a run of many statements through the command channel
// meets it: two cores in one process, each with its own channel, history and influxd
// connection, one keeping the history in query_history.jsonl (the new runs appended behind
// them, a quarter of a second at most after the first of them; the whole file written anew
// only once it holds 2,000 lines past the history's 10,000), the other keeping none. Blocks of
// execute_query calls go to the two in turn over one keep-alive connection each.
// bench/run_history_writes.sh starts the server and calls this.
//
//   history_writes PORT DATABASE STATEMENT QUERIES BLOCK
//
// Prints "kept_ms plain_ms" for every pair of blocks, then "queries seconds renames appends
// entries kept_ms": the calls the keeping core answered, the wall time they took, its file's
// whole writes (each a rename over query_history.jsonl) and appends, and the entries a restart
// reads from the file after the orderly stop.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "commands/command_table.hpp"
#include "services/connections/connection_service.hpp"
#include "services/query/history_journal.hpp"
#include "services/query/performance_stats.hpp"
#include "services/query/query_history.hpp"
#include "services/stores/store_file.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "utils/encryption.hpp"
#include "utils/http_client.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"
#include "utils/persistence.hpp"

namespace app = quorvanta::app;
namespace base = quorvanta::base;
namespace commands = quorvanta::commands;
namespace models = quorvanta::models;
namespace services = quorvanta::services;
namespace utils = quorvanta::utils;

namespace {

// One core: its services, dispatcher and channel.
struct Core {
  base::Runtime runtime{2, 8};
  app::ServiceRegistry registry;
  quorvanta::shell::HeadlessShell shell;
  std::shared_ptr<utils::EncryptionService> encryption = std::make_shared<utils::EncryptionService>(
      utils::EncryptionService::create("0123456789abcdef0123456789abcdef"));
  app::Application application{runtime, registry, shell, encryption, nullptr};
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::unique_ptr<quorvanta::shell::Bridge> bridge;
  std::shared_ptr<services::StoreFile> file;
  std::shared_ptr<services::HistoryJournal> journal;

  Core(std::uint16_t influx_port, bool keep) {
    app::setup_connection_service(application);
    registry.add(std::make_shared<app::SettingsStorage>());
    registry.add(std::make_shared<services::PerformanceStats>());
    auto history = std::make_shared<services::QueryHistoryStore>();
    registry.add(history);
    app::register_query_executor(registry);
    if (keep) {
      auto persistence =
          std::make_shared<app::PersistenceService>(utils::PersistenceManager::create());
      // As the program keeps it: syncs and rewrites beside the writer.
      journal = std::make_shared<services::HistoryJournal>(
          history, persistence->lock()->config_dir() / services::kHistoryFile,
          [this](std::function<void()> task) { runtime.spawn_blocking(std::move(task)); });
      journal->start(0, false);
      file = services::StoreFile::create(runtime, services::kHistoryFile,
                                         [journal = journal] { journal->write(); });
      runtime.at_shutdown([journal = journal] { journal->finish(); });
      auto kept = std::make_shared<services::KeptStores>();
      kept->history = file;
      registry.alias(kept);
    }
    dispatcher = std::make_unique<app::Dispatcher>(commands::command_table(), registry, runtime);
    quorvanta::shell::BridgeOptions options;
    options.token = "bench-token";
    bridge = std::make_unique<quorvanta::shell::Bridge>(runtime, dispatcher->as_dispatch(), shell,
                                                        options);
    bridge->start();
    models::ConnectionConfig config;
    config.id = "bench";
    config.name = "bench";
    config.host = "127.0.0.1";
    config.port = influx_port;
    config.timeout = 120;
    config.query_timeout = 120;
    registry.get<services::ConnectionService>()->manager()->add_connection_client(config);
  }

  void stop() {
    bridge->stop();
    registry.get<services::ConnectionService>()->stop_connection_monitoring();
    runtime.shutdown();
  }
};

double block_ms(utils::HttpClient& client, const utils::HttpRequest& request, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const auto answer = client.send(request);
    if (answer.status != 200) throw std::runtime_error("execute_query: " + answer.body);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

utils::HttpRequest request_for(const Core& core, const std::string& body) {
  utils::HttpRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(core.bridge->port()) + "/ipc/execute_query";
  r.headers = {{"Authorization", "Bearer bench-token"}, {"Content-Type", "application/json"}};
  r.body = body;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT DATABASE STATEMENT QUERIES BLOCK\n", argv[0]);
    return 2;
  }
  const auto influx_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int queries = std::atoi(argv[4]);
  const int block = std::max(1, std::atoi(argv[5]));
  try {
    Core kept(influx_port, true);
    Core plain(influx_port, false);
    boost::json::object request;
    request["connection_id"] = "bench";
    request["database"] = argv[2];
    request["query"] = argv[3];
    const std::string body =
        quorvanta::json::write_value(boost::json::object{{"request", request}});
    auto kept_client = utils::build_plain_http_client(std::chrono::seconds(60));
    auto plain_client = utils::build_plain_http_client(std::chrono::seconds(60));
    const auto kept_request = request_for(kept, body);
    const auto plain_request = request_for(plain, body);

    // One warm block each, not counted.
    block_ms(kept_client, kept_request, block);
    block_ms(plain_client, plain_request, block);
    const std::uint64_t writes_before = kept.file->writes();
    const std::uint64_t renames_before = kept.journal->replacements();
    const auto start = std::chrono::steady_clock::now();
    double kept_total = 0;
    for (int done = 0; done < queries; done += block) {
      const int n = std::min(block, queries - done);
      const double k = block_ms(kept_client, kept_request, n);
      const double p = block_ms(plain_client, plain_request, n);
      kept_total += k;
      std::printf("%.2f %.2f\n", k, p);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t writes = kept.file->writes() - writes_before;
    const std::uint64_t renames = kept.journal->replacements() - renames_before;
    kept.stop();
    plain.stop();
    std::ifstream in(utils::PersistenceManager::create().config_dir() / services::kHistoryFile);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto lines = services::HistoryJournal::parse(text).entries.size();
    const auto entries = std::min(lines, services::QueryHistory::kCapacity);
    std::printf("%d %.3f %llu %llu %zu %.1f\n", queries, seconds,
                static_cast<unsigned long long>(renames),
                static_cast<unsigned long long>(writes - renames), entries, kept_total);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
