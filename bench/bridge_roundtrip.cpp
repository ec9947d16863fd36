// Round trips of get_platform_info over the command channel with 32 concurrent keep-alive
// clients, against a minimal Beast HTTP echo server on the same runtime, measured in one run.
//
//   bridge_roundtrip [seconds per side, default 3] [clients, default 32]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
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

// The reference: answers every request with its own body, keeping the connection alive.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket&& s) : stream_(std::move(s)) {}
  // One turn of the session's loop: read a request, write its body back, then call read() again
  // from the write's handler. The handlers hold a shared_ptr to the session, so a pending
  // operation keeps it alive. On an error no new operation starts, the last reference goes and the
  // socket closes with it.
  void read() {
    // The last turn moved the body out of req_, and Beast needs a message without earlier contents
    // to read into.
    req_ = {};
    http::async_read(
        stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return;
          // Held by shared_ptr because async_write only refers to the message; the write's handler
          // captures res so that it lives until the write is done.
          auto res = std::make_shared<http::response<http::string_body>>(http::status::ok,
                                                                         self->req_.version());
          res->set(http::field::content_type, "application/json");
          res->keep_alive(self->req_.keep_alive());
          res->body() = std::move(self->req_.body());
          // Sets Content-Length from the body, so it has to follow the line that fills the body.
          res->prepare_payload();
          http::async_write(self->stream_, *res, [self, res](beast::error_code ec, std::size_t) {
            if (!ec) self->read();
          });
        });
  }

 private:
  beast::tcp_stream stream_;
  // Kept across turns, since a read may take in bytes past the end of one request that belong to
  // the next.
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
};

class EchoServer {
 public:
  // Connections go to the runtime's lanes in turn, as the channel's do.
  explicit EchoServer(quorvanta::base::Runtime& runtime)
      : runtime_(runtime), acceptor_(net::make_strand(runtime.io())) {
    // Port 0 lets the system pick a free port; port() reads the chosen one back from the acceptor.
    tcp::endpoint ep(net::ip::address_v4::loopback(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    accept();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void stop() {
    // Posted to the acceptor's strand so that the close does not run at the same time as an accept
    // handler. The pending accept then ends with an error, which ends the chain in accept().
    net::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
  }

 private:
  void accept() {
    // Each connection gets a strand of its own, so the handlers of one session never overlap
    // though the runtime may have several io threads.
    acceptor_.async_accept(net::make_strand(runtime_.connection_io()),
                           [this](beast::error_code ec, tcp::socket s) {
                             if (ec) return;
                             s.set_option(tcp::no_delay(true));
                             std::make_shared<EchoSession>(std::move(s))->read();
                             accept();
                           });
  }
  quorvanta::base::Runtime& runtime_;
  tcp::acceptor acceptor_;
};

// Times are in microseconds. count holds every answered round trip, also those not answered 200;
// errors adds to these answers the clients that an exception ended.
struct Result {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t count = 0;
  std::size_t errors = 0;
};

// Runs one blocking client per thread, each with one connection, and merges their samples once all
// have joined.
Result drive(std::uint16_t port, const std::string& target, const std::string& token, int clients,
             double seconds) {
  // One vector per client, so the threads record without a lock; they are read only after the
  // joins.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<std::size_t> errors{0};
  std::atomic<bool> go{false};
  const auto run_for = std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      try {
        net::io_context ioc;
        tcp::socket socket(ioc);
        socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
        socket.set_option(tcp::no_delay(true));
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
        req.set(http::field::authorization, "Bearer " + token);
        req.set(http::field::content_type, "application/json");
        req.body() = "{}";
        req.prepare_payload();
        beast::flat_buffer buffer;
        while (!go) std::this_thread::yield();
        // Taken after the start signal, so connecting costs a client none of its time. A round
        // trip begun just before the end still finishes and counts, which is why the rate below
        // divides by the measured time and not by `seconds`.
        const auto end = Clock::now() + run_for;
        auto& mine = latencies[i];
        mine.reserve(1 << 16);
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          http::write(socket, req);
          http::response<http::string_body> res;
          http::read(socket, buffer, res);
          if (res.result() != http::status::ok) ++errors;
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      } catch (const std::exception&) {
        // An exception ends this client's loop and counts as one error; the samples it took before
        // stay in the result.
        ++errors;
      }
    });
  }
  const auto began = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.count = all.size();
  r.errors = errors;
  r.per_second = all.size() / elapsed;
  if (!all.empty()) {
    // Indexes into the sorted samples: with 200 of them p50 is all[100] and p99 is all[198]. A
    // single sample gives index 0 for both.
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 32;

  quorvanta::base::Runtime runtime;
  quorvanta::app::ServiceRegistry services;
  quorvanta::app::Dispatcher dispatcher(quorvanta::commands::command_table(), services, runtime);
  quorvanta::shell::HeadlessShell shell;
  quorvanta::shell::Bridge bridge(runtime, dispatcher.as_dispatch(), shell, {});
  bridge.start();
  EchoServer echo(runtime);

  // Short warm-up of both, then the measured runs.
  drive(echo.port(), "/echo", bridge.token(), clients, 0.3);
  drive(bridge.port(), "/ipc/get_platform_info", bridge.token(), clients, 0.3);
  // The two sides run one after the other, so they don't compete for the cores. The echo server
  // gets the same headers and body as the channel, and ignores the token.
  const Result ref = drive(echo.port(), "/echo", bridge.token(), clients, seconds);
  const Result ch =
      drive(bridge.port(), "/ipc/get_platform_info", bridge.token(), clients, seconds);

  std::printf("clients %d, %.1f s per side, io threads %u\n", clients, seconds,
              runtime.io_threads());
  std::printf("%-22s %12s %10s %10s %8s\n", "", "round trips/s", "p50 us", "p99 us", "errors");
  std::printf("%-22s %12.0f %10.1f %10.1f %8zu\n", "Beast echo (reference)", ref.per_second,
              ref.p50_us, ref.p99_us, ref.errors);
  std::printf("%-22s %12.0f %10.1f %10.1f %8zu\n", "channel get_platform_info", ch.per_second,
              ch.p50_us, ch.p99_us, ch.errors);
  // Above 1 the channel is ahead in throughput but behind in latency: 40000 against 50000 round
  // trips/s prints 0.80, 900 us against 600 us prints 1.50.
  std::printf("ratio channel/reference: throughput %.2f, p50 %.2f, p99 %.2f\n",
              ch.per_second / ref.per_second, ch.p50_us / ref.p50_us, ch.p99_us / ref.p99_us);

  // stop() only posts the close to the runtime, so it has to come before the runtime's shutdown.
  echo.stop();
  bridge.stop();
  runtime.shutdown();
  return ref.errors + ch.errors == 0 ? 0 : 1;
}
