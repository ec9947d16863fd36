// One large SELECT from the fake IoTDB server through the IoTDB client into a QueryResult: every
// batch fetched and decoded, the query closed. bench/run_iotdb_select.sh starts the fake, runs
// this and the plain Python client that reads the same replies as raw frames, and prints the
// ratio.
//
//   iotdb_select PORT STATEMENT RUNS EXPECTED_ROWS
//
// Prints one line per run: the milliseconds from the statement to the finished QueryResult. The
// first line is the cold run; the client (and its session) lives across runs as it does in the
// application.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "database/iotdb/official_client.hpp"
#include "models/query_result.hpp"

namespace iotdb = quorvanta::database::iotdb;
namespace models = quorvanta::models;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT STATEMENT RUNS EXPECTED_ROWS\n", argv[0]);
    return 2;
  }
  models::ConnectionConfig config;
  config.db_type = models::DbType::IoTDB;
  config.host = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  config.query_timeout = 300;
  const std::string statement = argv[2];
  const int runs = std::atoi(argv[3]);
  const std::uint64_t expected = std::strtoull(argv[4], nullptr, 10);
  try {
    iotdb::IoTDBOfficialClient client(config);
    client.connect_iotdb_client();
    for (int i = 0; i <= runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const models::QueryResult result = client.run_iotdb_query(statement);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (result.row_count.value_or(0) != expected) {
        std::fprintf(stderr, "expected %llu rows, got %llu\n",
                     static_cast<unsigned long long>(expected),
                     static_cast<unsigned long long>(result.row_count.value_or(0)));
        return 1;
      }
      std::printf("%.3f\n", ms);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
