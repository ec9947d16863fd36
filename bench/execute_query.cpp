// execute_query end to end: curl posting the request to the command channel, the dispatcher,
// the statement rules, the 1.x driver against a local influxd, the QueryResult and its compact
// answer read back by curl; against curl fetching the same /query answer from the same influxd
// (plain and --compressed), alternating run by run in one process. bench/run_execute_query.sh
// starts the server, writes the rows and calls this.
//
//   execute_query PORT DATABASE STATEMENT RUNS EXPECTED_ROWS ANSWER_FILE
//
// Prints one line per run: "command_ms curl_ms curl_compressed_ms influx_ms command_bytes
// query_bytes peak_rss_kb rss_kb fresh_command_ms command_first_ms curl_first_ms", the first
// being the cold run, then
// "rss_before_kb peak_rss_kb". fresh_command_ms is the command once more right after the
// buffers kept from earlier answers were let go. influx_ms is the `influx` command-line client
// running the statement with
// `-format json` to /dev/null (its start-up included). The cold run's answer is kept
// in ANSWER_FILE for the script to check. With QV_BENCH_DIRECT set, the command is dispatched in
// the process instead (no channel, no curl): the same road below the command channel.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include "channel_query.hpp"
#include "utils/memory.hpp"

namespace app = quorvanta::app;
namespace bench = quorvanta::bench;
using bench::curl;
using bench::Fetch;
using bench::status_kb;

namespace {

// The wall time of one shell command; it must succeed.
double wall_ms(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT DATABASE STATEMENT RUNS EXPECTED_ROWS ANSWER_FILE\n",
                 argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[4]);
  const std::string answer_file = argv[6];
  try {
    bench::ChannelCore core(static_cast<std::uint16_t>(std::atoi(argv[1])), 120);
    const std::string body_file = answer_file + ".request";
    const boost::json::object args = bench::write_request(body_file, argv[2], argv[3]);
    const std::string command_args = core.command_args(body_file);
    const std::string query_url = core.query_url(argv[2], argv[3]);

    const std::string influx_command = std::string("influx -host 127.0.0.1 -port ") + argv[1] +
                                       " -database '" + argv[2] + "' -format json -execute '" +
                                       argv[3] + "' > /dev/null";

    // QV_BENCH_DIRECT=1: the command is dispatched in process, without the channel and curl.
    const bool direct = std::getenv("QV_BENCH_DIRECT") != nullptr;
    const auto dispatch = [&](bool keep) {
      const auto start = std::chrono::steady_clock::now();
      std::promise<app::Reply> promise;
      auto future = promise.get_future();
      app::Call call{"execute_query", boost::json::value(args), "main",
                     [&promise](app::Reply r) { promise.set_value(std::move(r)); }};
      core.dispatcher->dispatch(std::move(call));
      const app::Reply reply = future.get();
      if (!reply.ok) throw std::runtime_error(reply.json);
      if (keep) std::ofstream(answer_file) << reply.json;
      return Fetch{
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count(),
          static_cast<double>(reply.json.size())};
    };

    const long before = status_kb("VmRSS:");
    for (int i = 0; i <= runs; ++i) {
      const std::string sink = i == 0 ? "'" + answer_file + "'" : "/dev/null";
      const Fetch command = direct ? dispatch(i == 0) : curl("-o " + sink + " " + command_args);
      const Fetch plain = curl("-o /dev/null " + query_url);
      const Fetch compressed = curl("--compressed -o /dev/null " + query_url);
      const double influx = wall_ms(influx_command);
      const long peak = status_kb("VmHWM:");
      const long resident = status_kb("VmRSS:");
      // The same command with no buffer kept from an earlier answer: what each call cost before
      // answers reused their buffers.
      quorvanta::utils::drop_kept_text_buffers(true);
      const Fetch fresh = direct ? dispatch(false) : curl("-o /dev/null " + command_args);
      std::printf("%.1f %.1f %.1f %.1f %.0f %.0f %ld %ld %.1f %.1f %.1f\n", command.ms, plain.ms,
                  compressed.ms, influx, command.bytes, plain.bytes, peak, resident, fresh.ms,
                  command.first_ms, plain.first_ms);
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
