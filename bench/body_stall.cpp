// Another connection's round trips while a large request body arrives on the same io lane:
// one connection sends bodies of QV_BENCH_MB megabytes (default 46) to a command, one after the
// other, as fast as the loopback takes them; a second connection makes get_platform_info round
// trips all the while; in turn with rounds where no body is sent, so that each round's p99 has a
// reference measured beside it. The runtime has one io lane (QV_BENCH_IO_THREADS changes it), so
// both connections share it.
//
//   body_stall [seconds per round, default 2] [rounds, default 5]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/dispatcher.hpp"
#include "app/service_registry.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

struct Connection {
  net::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;
  explicit Connection(std::uint16_t port) {
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    socket.set_option(tcp::no_delay(true));
  }
  unsigned round_trip(const std::string& request) {
    net::write(socket, net::buffer(request));
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser);
    return parser.get().result_int();
  }
};

std::string request(std::uint16_t port, const std::string& token, const std::string& command,
                    const std::string& body) {
  return fmt::format(
      "POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      command, port, token, body.size(), body);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  const char* mb_text = std::getenv("QV_BENCH_MB");
  const std::size_t mb = mb_text && *mb_text ? std::strtoull(mb_text, nullptr, 10) : 46;
  const char* lanes_text = std::getenv("QV_BENCH_IO_THREADS");
  const unsigned lanes = lanes_text && *lanes_text ? std::atoi(lanes_text) : 1;

  quorvanta::base::Runtime runtime(lanes, 8);
  quorvanta::app::ServiceRegistry services;
  quorvanta::app::Dispatcher dispatcher(quorvanta::commands::command_table(), services, runtime);
  quorvanta::shell::HeadlessShell shell;
  quorvanta::shell::BridgeOptions options;
  options.body_limit = 256ull << 20;
  quorvanta::shell::Bridge bridge(runtime, dispatcher.as_dispatch(), shell, options);
  bridge.start();
  const auto port = bridge.port();

  // A JSON argument of `mb` MB: the command reads it on a pool thread and answers (here, that
  // its service is missing); the body itself is what the lane reads.
  std::string body = R"({"connectionId":"stall","pad":")";
  body.append(mb * 1000 * 1000, 'a');
  body += "\"}";
  const std::string big = request(port, bridge.token(), "get_connection", body);
  const std::string small = request(port, bridge.token(), "get_platform_info", "{}");

  Connection prober(port);
  Connection sender(port);
  std::vector<double> quiet_p99, busy_p99, quiet_p50, busy_p50, busy_max, loads;
  std::size_t bodies = 0;
  double body_ms_total = 0;
  for (int r = 0; r < rounds * 2; ++r) {
    const bool busy = r % 2 == 1;
    std::atomic<bool> stop{false};
    std::thread sending;
    if (busy)
      sending = std::thread([&] {
        while (!stop) {
          const auto t0 = Clock::now();
          sender.round_trip(big);
          body_ms_total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          ++bodies;
        }
      });
    std::vector<double> latencies;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      if (prober.round_trip(small) != 200) {
        std::fprintf(stderr, "get_platform_info failed\n");
        return 1;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    stop = true;
    if (sending.joinable()) sending.join();
    loads.push_back(load_average());
    (busy ? busy_p99 : quiet_p99).push_back(percentile(latencies, 0.99));
    (busy ? busy_p50 : quiet_p50).push_back(median(latencies));
    if (busy) busy_max.push_back(percentile(latencies, 1.0));
  }
  bridge.stop();
  runtime.shutdown();

  std::printf(
      "%d rounds of %.1f s with %zu MB bodies arriving, in turn with %d without; io lanes "
      "%u; load average %.1f-%.1f\n",
      rounds, seconds, mb, rounds, lanes, *std::min_element(loads.begin(), loads.end()),
      *std::max_element(loads.begin(), loads.end()));
  std::printf("bodies sent: %zu, %.0f ms each on average (sent, read, answered)\n", bodies,
              bodies ? body_ms_total / static_cast<double>(bodies) : 0.0);
  std::printf(
      "other connection, bodies arriving:  p50 %.2f ms, p99 %.2f ms (median of rounds), "
      "worst %.1f ms\n",
      median(busy_p50), median(busy_p99), *std::max_element(busy_max.begin(), busy_max.end()));
  std::printf("other connection, no body:          p50 %.2f ms, p99 %.2f ms\n", median(quiet_p50),
              median(quiet_p99));
  std::printf("p99 per round with bodies:");
  for (double v : busy_p99) std::printf(" %.1f", v);
  std::printf(" ms (goal <= 50)\n");
  return 0;
}
