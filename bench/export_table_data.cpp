// The table export to CSV of one large measurement from a local influxd, as export_table_data
// runs it (the connection's live client, the export statement, the streamed file writer),
// against curl fetching the same /query answer to /dev/null and the influx command-line client
// writing the same rows as CSV, alternating run by run so that all three meet the same server
// and load.
// bench/run_export_table_data.sh starts the server, writes the rows and calls this.
//
//   export_table_data PORT DATABASE TABLE RUNS EXPECTED_ROWS OUT_FILE
//
// Prints one line per run: "export_ms curl_ms curl_whole_ms influx_ms" (curl_ms fetches the
// very request the export sends, chunked and uncompressed; curl_whole_ms the same statement as
// one unchunked answer), then "peak_rss_kb N" of this process (the export side only: curl and
// influx run as children).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "database/client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "services/admin/table_statements.hpp"
#include "services/data_transfer/table_export.hpp"

namespace influxdb = quorvanta::database::influxdb;
namespace models = quorvanta::models;
namespace services = quorvanta::services;

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double run_ms(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return elapsed_ms(start);
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT DATABASE TABLE RUNS EXPECTED_ROWS OUT_FILE\n", argv[0]);
    return 2;
  }
  models::ConnectionConfig config;
  config.id = "bench";
  config.host = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  config.timeout = 300;
  config.version = "1.x";
  const std::string database = argv[2];
  const std::string table = argv[3];
  const int runs = std::atoi(argv[4]);
  const std::uint64_t expected = std::strtoull(argv[5], nullptr, 10);
  const std::string out = argv[6];
  try {
    const auto client = quorvanta::database::create_unified_client(config);
    const std::string statement = services::export_statement(false, database, table, std::nullopt);
    const std::string url =
        influxdb::build_v1_query_url(influxdb::influx_base_url(config), statement, database);
    const std::string curl =
        "curl -sf -o /dev/null " + shell_quote(url + "&chunked=true&chunk_size=10000");
    const std::string curl_whole = "curl -sf -o /dev/null " + shell_quote(url);
    const std::string influx = "influx -host 127.0.0.1 -port " + std::string(argv[1]) +
                               " -database " + shell_quote(database) + " -format csv -execute " +
                               shell_quote(statement) + " > /dev/null";
    for (int i = 0; i <= runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // As the command runs it: streamed when the client allows, otherwise the whole result.
      auto answer = services::stream_csv_export(*client, database, statement, out);
      if (!answer) {
        const models::QueryResult result = client->execute_client_query(statement, database);
        answer = services::write_table_export(result, "csv", out);
      }
      if (*answer != "成功导出 " + std::to_string(expected) + " 行数据到 " + out) {
        std::fprintf(stderr, "unexpected answer: %s\n", answer->c_str());
        return 1;
      }
      const double export_ms = elapsed_ms(start);
      const double curl_ms = run_ms(curl);
      const double curl_whole_ms = run_ms(curl_whole);
      const double influx_ms = run_ms(influx);
      std::printf("%.1f %.1f %.1f %.1f\n", export_ms, curl_ms, curl_whole_ms, influx_ms);
      std::fflush(stdout);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kb %ld\n", usage.ru_maxrss);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
