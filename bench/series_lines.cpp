// execute_query in its series form end to end: curl posting the request to the command channel
// and reading the chunked lines whole, against curl fetching the same /query answer straight
// from the same influxd, whole and in the chunks the core asks for (chunked=true), run by run in
// turn in one process. bench/run_series_lines.sh starts the server, writes the rows and calls
// this once per size.
//
//   series_lines PORT DATABASE STATEMENT RUNS LINES_FILE
//
// Prints one line per run, the first being the cold one: "lines_ms curl_ms lines_bytes
// query_bytes lines_first_ms curl_first_ms peak_rss_kb chunked_curl_ms", then "rss_before_kb
// peak_rss_kb". The
// cold run's lines are kept in LINES_FILE for the script to check.

#include <chrono>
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
#include "services/connection_service.hpp"
#include "services/performance_stats.hpp"
#include "services/query_history.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "utils/encryption.hpp"
#include "utils/json/writer.hpp"

namespace app = quorvanta::app;
namespace base = quorvanta::base;
namespace commands = quorvanta::commands;
namespace influxdb = quorvanta::database::influxdb;
namespace models = quorvanta::models;
namespace services = quorvanta::services;

namespace {

struct Fetch {
  double ms = 0;
  double bytes = 0;
  double first_ms = 0;  // when the first byte of the answer arrived
};

// One curl run: its time_total, size_download and time_starttransfer.
Fetch curl(const std::string& arguments) {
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

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT DATABASE STATEMENT RUNS LINES_FILE\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[4]);
  const std::string lines_file = argv[5];
  try {
    base::Runtime runtime(2, 8);
    app::ServiceRegistry registry;
    quorvanta::shell::HeadlessShell shell;
    auto encryption = std::make_shared<quorvanta::utils::EncryptionService>(
        quorvanta::utils::EncryptionService::create("0123456789abcdef0123456789abcdef"));
    app::Application application{runtime, registry, shell, encryption, nullptr};
    app::setup_connection_service(application);
    registry.add(std::make_shared<app::SettingsStorage>(), "settingsStorage");
    registry.add(std::make_shared<services::PerformanceStats>(), "performanceStats");
    registry.add(std::make_shared<services::QueryHistoryStore>(), "queryHistoryStorage");
    app::Dispatcher dispatcher(commands::command_table(), registry, runtime);
    quorvanta::shell::BridgeOptions options;
    options.token = "bench-token";
    quorvanta::shell::Bridge bridge(runtime, dispatcher.as_dispatch(), shell, options);
    bridge.start();

    models::ConnectionConfig config;
    config.id = "bench";
    config.name = "bench";
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    config.timeout = 600;
    config.query_timeout = 600;
    registry.get<services::ConnectionService>()->manager()->add_connection_client(config);

    boost::json::object request;
    request["connection_id"] = "bench";
    request["database"] = argv[2];
    request["query"] = argv[3];
    const std::string body_file = lines_file + ".request";
    std::ofstream(body_file) << quorvanta::json::write_value(
        boost::json::object{{"request", request}, {"form", "series"}});

    const std::string command_args =
        "-H 'Authorization: Bearer bench-token' -H 'Content-Type: application/json' "
        "--data-binary @'" +
        body_file + "' 'http://127.0.0.1:" + std::to_string(bridge.port()) + "/ipc/execute_query'";
    const std::string query_url = "'" +
                                  influxdb::build_v1_query_url(influxdb::influx_base_url(config),
                                                               argv[3], std::string(argv[2])) +
                                  "'";
    const std::string chunked_url =
        query_url.substr(0, query_url.size() - 1) + "&chunked=true&chunk_size=10000'";

    const long before = status_kb("VmRSS:");
    for (int i = 0; i <= runs; ++i) {
      const std::string sink = i == 0 ? "'" + lines_file + "'" : "/dev/null";
      const Fetch lines = curl("-o " + sink + " " + command_args);
      const long peak = status_kb("VmHWM:");
      const Fetch plain = curl("-o /dev/null " + query_url);
      const Fetch chunked = curl("-o /dev/null " + chunked_url);
      std::printf("%.1f %.1f %.0f %.0f %.1f %.1f %ld %.1f\n", lines.ms, plain.ms, lines.bytes,
                  plain.bytes, lines.first_ms, plain.first_ms, peak, chunked.ms);
      std::fflush(stdout);
    }
    std::printf("%ld %ld\n", before, status_kb("VmHWM:"));
    bridge.stop();
    registry.get<services::ConnectionService>()->stop_connection_monitoring();
    runtime.shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
