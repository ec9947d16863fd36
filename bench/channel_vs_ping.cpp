// Round trips on one keep-alive connection, one request at a time: influxd's own /ping against
// the command channel's immediate get_platform_info and its pool command get_app_config, in
// interleaved rounds in one run; then the threads the process holds once idle.
//
//   channel_vs_ping INFLUXD_PORT [seconds per side and round, default 1] [rounds, default 5]
//
// bench/run_channel_vs_ping.sh starts influxd and calls this.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "commands/command_table.hpp"
#include "app/dispatcher.hpp"
#include "base/runtime.hpp"
#include "app/service_registry.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Side {
  std::string label;
  std::uint16_t port;
  http::verb verb;
  std::string target;
  unsigned expected;
  std::vector<double> per_second;  // one per round
  std::vector<double> p50_us;
  std::size_t errors = 0;
};

void drive(Side& side, const std::string& token, double seconds) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), side.port));
  socket.set_option(tcp::no_delay(true));
  http::request<http::string_body> req{side.verb, side.target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", side.port));
  if (side.verb == http::verb::post) {
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::content_type, "application/json");
    req.body() = "{}";
  }
  req.prepare_payload();
  beast::flat_buffer buffer;
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  const auto began = Clock::now();
  const auto end = began + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (static_cast<unsigned>(res.result_int()) != side.expected) ++side.errors;
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  std::sort(latencies.begin(), latencies.end());
  side.per_second.push_back(latencies.size() / elapsed);
  side.p50_us.push_back(latencies.empty() ? 0 : latencies[latencies.size() / 2]);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s INFLUXD_PORT [seconds] [rounds]\n", argv[0]);
    return 2;
  }
  const auto influxd = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  quorvanta::base::Runtime runtime;
  quorvanta::app::ServiceRegistry services;
  quorvanta::app::Dispatcher dispatcher(quorvanta::commands::command_table(), services, runtime);
  quorvanta::shell::HeadlessShell shell;
  quorvanta::shell::Bridge bridge(runtime, dispatcher.as_dispatch(), shell, {});
  bridge.start();
  const std::size_t idle_before = process_threads();

  std::vector<Side> sides = {
      {"influxd /ping (reference)", influxd, http::verb::get, "/ping", 204, {}, {}},
      {"channel get_platform_info",
       bridge.port(),
       http::verb::post,
       "/ipc/get_platform_info",
       200,
       {},
       {}},
      {"channel get_app_config",
       bridge.port(),
       http::verb::post,
       "/ipc/get_app_config",
       200,
       {},
       {}},
  };
  for (auto& side : sides) drive(side, bridge.token(), 0.3);  // warm-up, not counted
  for (auto& side : sides) {
    side.per_second.clear();
    side.p50_us.clear();
  }
  std::vector<unsigned> pool_threads;
  for (int r = 0; r < rounds; ++r) {
    for (auto& side : sides) drive(side, bridge.token(), seconds);
    pool_threads.push_back(runtime.blocking_threads());
  }

  std::printf("one connection, %d rounds of %.1f s per side, io threads %u\n", rounds, seconds,
              std::max(1u, std::thread::hardware_concurrency()));
  std::printf("%-28s %14s %10s %8s %8s\n", "", "round trips/s", "p50 us", "ratio", "errors");
  const double ref = median(sides[0].per_second);
  std::size_t errors = 0;
  for (const auto& side : sides) {
    std::printf("%-28s %14.0f %10.1f %8.2f %8zu\n", side.label.c_str(), median(side.per_second),
                median(side.p50_us), median(side.per_second) / ref, side.errors);
    errors += side.errors;
  }
  std::printf("per-round ratios to /ping:");
  for (int r = 0; r < rounds; ++r)
    std::printf(" %.2f/%.2f", sides[1].per_second[r] / sides[0].per_second[r],
                sides[2].per_second[r] / sides[0].per_second[r]);
  std::printf("\npool threads after each round:");
  for (unsigned n : pool_threads) std::printf(" %u", n);
  std::printf("\n");

  // The pool's threads go after their idle time.
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (runtime.blocking_threads() > 0 && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("process threads: %zu idle after start, %zu idle after the runs (pool threads %u)\n",
              idle_before, process_threads(), runtime.blocking_threads());

  bridge.stop();
  runtime.shutdown();
  return errors == 0 ? 0 : 1;
}
