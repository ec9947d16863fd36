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

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "channel_query.hpp"

using quorvanta::bench::curl;
using quorvanta::bench::Fetch;
using quorvanta::bench::status_kb;
namespace bench = quorvanta::bench;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT DATABASE STATEMENT RUNS LINES_FILE\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[4]);
  const std::string lines_file = argv[5];
  try {
    bench::ChannelCore core(static_cast<std::uint16_t>(std::atoi(argv[1])), 600);
    const std::string body_file = lines_file + ".request";
    bench::write_request(body_file, argv[2], argv[3], "series");
    const std::string command_args = core.command_args(body_file);
    const std::string query_url = core.query_url(argv[2], argv[3]);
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
    core.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
