// One large SELECT from a local influxd through the 1.x driver into a QueryResult (its
// statements through build_statements_result, as the client layer does), against curl
// fetching the same /query answer to /dev/null, alternating run by run in one process so that
// both sides meet the same server and machine load. bench/run_influx_v1_select.sh starts the
// server, writes the rows and calls this.
//
//   influx_v1_select PORT DATABASE STATEMENT RUNS EXPECTED_ROWS
//
// Prints one line per run: "driver_ms curl_ms curl_compressed_ms". The first line is the cold
// run of a fresh process (heap not yet grown); the driver object lives across runs as it does
// in the application.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "database/influxdb/v1_driver.hpp"
#include "models/query_result.hpp"

namespace influxdb = quorvanta::database::influxdb;
namespace models = quorvanta::models;

namespace {

// curl's own total time in milliseconds for one fetch to /dev/null.
double curl_ms(const std::string& url, bool compressed) {
  const std::string command = std::string("curl -sf -o /dev/null -w '%{time_total}' ") +
                              (compressed ? "--compressed '" : "'") + url + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("curl could not be started");
  char buffer[64] = {};
  const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  if (::pclose(pipe) != 0 || got == 0) throw std::runtime_error("curl failed");
  return std::strtod(buffer, nullptr) * 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT DATABASE STATEMENT RUNS EXPECTED_ROWS\n", argv[0]);
    return 2;
  }
  models::ConnectionConfig config;
  config.host = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  config.timeout = 120;
  const int runs = std::atoi(argv[4]);
  const std::uint64_t expected = std::strtoull(argv[5], nullptr, 10);
  try {
    auto driver = influxdb::make_v1_driver(config);
    influxdb::DriverQuery query;
    query.query = argv[3];
    query.database = argv[2];
    const std::string url =
        influxdb::build_v1_query_url(driver->base_url(), query.query, query.database);
    for (int i = 0; i <= runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      {
        influxdb::DriverQueryResult r = driver->query(query);
        const std::uint64_t rows = r.row_count;
        // An InfluxQL answer comes as statements; the result is built from them as the client
        // layer builds it.
        models::QueryResult result =
            models::build_statements_result(std::move(r.statements), r.execution_time.value_or(0));
        const std::size_t data_rows = result.data ? result.data->size() : 0;
        if (rows != expected || result.row_count != expected || data_rows != expected) {
          std::fprintf(stderr, "expected %llu rows, got %llu (%llu in the result's data)\n",
                       static_cast<unsigned long long>(expected),
                       static_cast<unsigned long long>(rows),
                       static_cast<unsigned long long>(data_rows));
          return 1;
        }
      }
      const double driver_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      const double plain = curl_ms(url, false);
      const double compressed = curl_ms(url, true);
      std::printf("%.1f %.1f %.1f\n", driver_ms, plain, compressed);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
