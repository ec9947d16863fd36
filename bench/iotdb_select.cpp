// One large SELECT from the fake IoTDB server through the IoTDB client into a QueryResult in the
// form execute_query takes: every batch fetched and decoded, the query closed.
// bench/run_iotdb_select.sh starts the fake, runs this and the plain Python client that reads the
// same replies as raw frames, and prints the ratio.
//
//   iotdb_select PORT STATEMENT RUNS EXPECTED_ROWS [REFERENCE_COMMAND]
//
// Prints one line per run: the milliseconds from the statement to the finished QueryResult and,
// with a reference command, the one number that command printed, run right after it, so that
// both sides of a run meet the same load. The first line is the cold run; the client (and its
// session) lives across runs as it does in the application.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "database/iotdb/official_client.hpp"
#include "models/query_result.hpp"

namespace iotdb = quorvanta::database::iotdb;
namespace models = quorvanta::models;

namespace {

// The last number the reference command printed: its own time for one run.
double reference_ms(const char* command) {
  FILE* pipe = ::popen(command, "r");
  if (pipe == nullptr) throw std::runtime_error("the reference could not be started");
  char line[128] = {};
  double ms = -1;
  while (std::fgets(line, sizeof line, pipe) != nullptr) ms = std::strtod(line, nullptr);
  if (::pclose(pipe) != 0 || ms < 0) throw std::runtime_error("the reference failed");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s PORT STATEMENT RUNS EXPECTED_ROWS [REFERENCE_COMMAND]\n",
                 argv[0]);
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
      // In the form execute_query asks for: the rows held once, in the series.
      const models::QueryResult result =
          client.run_iotdb_query(statement, std::nullopt, models::RowForm::Written);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (result.row_count.value_or(0) != expected) {
        std::fprintf(stderr, "expected %llu rows, got %llu\n",
                     static_cast<unsigned long long>(expected),
                     static_cast<unsigned long long>(result.row_count.value_or(0)));
        return 1;
      }
      if (argc == 6) {
        std::printf("%.3f %.3f\n", ms, reference_ms(argv[5]));
      } else {
        std::printf("%.3f\n", ms);
      }
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
