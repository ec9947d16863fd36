// The query export and the line-protocol write as the commands run them, against a local
// influxd. bench/run_data_transfer.sh starts the server, writes the rows and calls this.
//
//   data_transfer export PORT DATABASE STATEMENT FORMAT RUNS OUT_FILE
//     one line per run: "export_ms curl_ms" (curl fetches the very request the export sends,
//     chunked and uncompressed, to /dev/null), then "rows N" and "peak_rss_kb N" of this
//     process (curl runs as a child).
//   data_transfer write PORT DATABASE LP_FILE BATCH
//     one line: "write_ms points".

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "database/client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "services/data_transfer/exporting.hpp"
#include "services/data_transfer/query_stream.hpp"
#include "services/data_transfer/writing.hpp"

namespace influxdb = quorvanta::database::influxdb;
namespace models = quorvanta::models;
namespace services = quorvanta::services;
namespace dt = quorvanta::services::data_transfer;

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Blocks until the shell and its child have ended, so the time includes starting both. Any
// non-zero status throws, which main turns into exit code 1, so a failed command never prints a
// time.
double run_ms(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return elapsed_ms(start);
}

// Wraps the text in single quotes, where the shell leaves characters such as & and spaces alone. A
// quote inside closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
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

// Both modes connect with these settings. The port must be decimal text from 0 to 65535, since the
// cast keeps only the low 16 bits.
models::ConnectionConfig config_for(const char* port) {
  models::ConnectionConfig config;
  config.id = "bench";
  config.host = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(std::atoi(port));
  config.timeout = 600;
  config.version = "1.x";
  return config;
}

int export_main(char** argv) {
  const auto config = config_for(argv[2]);
  const std::string database = argv[3];
  const std::string statement = argv[4];
  const std::string format = argv[5];
  const int runs = std::atoi(argv[6]);
  dt::DataExportRequest request{"bench", database,    statement, dt::ExportFormat::Csv,
                                argv[7], std::nullopt};
  // Only these three names are matched; csv and any other word select Csv.
  request.format = format == "json"    ? dt::ExportFormat::Json
                   : format == "excel" ? dt::ExportFormat::Excel
                   : format == "sql"   ? dt::ExportFormat::Sql
                                       : dt::ExportFormat::Csv;
  const auto client = quorvanta::database::create_unified_client(config);
  // Both callbacks borrow the client, which must outlive the export: this one returns a whole
  // result, while the next passes rows to a visitor.
  const auto run = [&](const std::string& s, const std::string& db) {
    return client->execute_client_query(s, db);
  };
  const auto stream = [&](const std::string& s, const std::string& db,
                          const std::string& spool_beside, services::QueryRowVisitor& visitor) {
    return services::stream_query_rows(*client, db, s, spool_beside, visitor);
  };
  const std::string url =
      influxdb::build_v1_query_url(influxdb::influx_base_url(config), statement, database);
  // With -f curl exits non-zero on an HTTP error, so run_ms throws instead of timing an error
  // page. The chunk parameters join with & because the built URL already carries a query string.
  const std::string curl = "curl -sf -o /dev/null -H 'Accept-Encoding: identity' " +
                           shell_quote(url + "&chunked=true&chunk_size=10000");
  std::uint64_t rows = 0;
  // Runs 0 to RUNS inclusive, so RUNS = 3 prints four lines and RUNS = 0 still measures once.
  for (int i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = dt::export_query_rows(run, request, stream);
    // Taken before the result is checked and before curl starts, so neither counts towards the
    // export.
    const double export_ms = elapsed_ms(start);
    if (!result.success) throw std::runtime_error(result.message);
    rows = result.row_count;
    const double curl_ms = run_ms(curl);
    std::printf("%.1f %.1f\n", export_ms, curl_ms);
    // Piped output is block buffered; flushing lets a reader see each run as it ends.
    std::fflush(stdout);
  }
  // The peak is a high-water mark over the whole process, so it covers all the runs together.
  // Linux gives ru_maxrss in KiB.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("rows %llu\npeak_rss_kb %ld\n", static_cast<unsigned long long>(rows),
              usage.ru_maxrss);
  return 0;
}

// The file is read into memory and the request filled before the clock starts, so the time covers
// write_text and the sends it makes through the lambda, not the disk read.
int write_main(char** argv) {
  const auto client = quorvanta::database::create_unified_client(config_for(argv[2]));
  std::ifstream in(argv[4], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  dt::DataWriteRequest request;
  request.connection_id = "bench";
  request.database = argv[3];
  // Line protocol names the measurement in each line, so this field is only filler here.
  request.measurement = "unused";
  request.format = dt::DataFormat::LineProtocol;
  request.data = text.str();
  request.options = dt::WriteOptions{.batch_size = std::strtoull(argv[5], nullptr, 10)};
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      dt::write_text(request, [&](const std::string& database, const std::string& lines) {
        client->write_client_line_protocol(database, lines);
      });
  const double ms = elapsed_ms(start);
  if (!result.success) throw std::runtime_error(result.message);
  std::printf("%.1f %llu\n", ms, static_cast<unsigned long long>(result.points_written));
  return 0;
}

}  // namespace

// argc counts the program name and the mode: export needs six more arguments (8), write four (6).
// Any other shape falls through to the usage text and code 2, while an exception gives code 1.
int main(int argc, char** argv) {
  try {
    if (argc == 8 && std::string(argv[1]) == "export") return export_main(argv);
    if (argc == 6 && std::string(argv[1]) == "write") return write_main(argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: %s export PORT DATABASE STATEMENT FORMAT RUNS OUT_FILE\n"
               "       %s write PORT DATABASE LP_FILE BATCH\n",
               argv[0], argv[0]);
  return 2;
}
