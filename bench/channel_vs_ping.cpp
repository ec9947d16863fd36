// Round trips, one request at a time per keep-alive connection: influxd's own /ping against
// commands of a core set up as the program sets itself up (its settings, preferences and
// saved connections read from its files): the lane commands get_platform_info,
// get_app_settings, get_connections (of 10 saved) and get_logs_dir, and the pool command
// file_exists (one stat, on a pool thread), on one connection and on many, in interleaved
// rounds in one run; the context switches each side's server makes per round trip; then the
// threads the process holds once idle.
//
//   channel_vs_ping INFLUXD_PORT [seconds per side and round, default 1] [rounds, default 5]
//                   [influxd pid, for its context switches]
//
// QV_BENCH_CONNECTIONS sets the many-connection sides (default 16), QV_BENCH_IO_THREADS the
// runtime's io threads (default: the runtime's own choice). bench/run_channel_vs_ping.sh starts
// influxd and calls this.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/service_registry.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "services/local_servers/port_manager.hpp"
#include "services/local_servers/video_server.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Voluntary and involuntary context switches of one task, from its status file.
long long task_switches(const std::filesystem::path& status) {
  // A thread may end between the listing of the tasks and this open; the stream then fails, no
  // line is read and the task counts 0.
  std::ifstream in(status);
  std::string line;
  long long total = 0;
  while (std::getline(in, line)) {
    // Both prefixes are needed, as the second line does not begin with "voluntary". The number is
    // read from after the colon, with atoll skipping the tab: 150 and 7 give 157.
    if (line.starts_with("voluntary_ctxt_switches:") ||
        line.starts_with("nonvoluntary_ctxt_switches:"))
      total += std::atoll(line.c_str() + line.find(':') + 1);
  }
  return total;
}

// The context switches of every live thread of a process.
long long process_switches(const std::string& pid) {
  long long total = 0;
  // With the error code, a process whose task directory can't be opened gives an empty listing and
  // so 0, not an exception.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec))
    total += task_switches(task.path() / "status");
  return total;
}

// One server and request to measure, with the results of its rounds. The three vectors grow
// together by one entry per counted round, so index r means the same round in every side, which
// the per-round ratios rely on.
struct Side {
  std::string label;
  std::uint16_t port;
  http::verb verb;
  std::string target;
  std::string body;
  unsigned expected;
  unsigned connections;
  std::string server_pid;          // whose context switches count; empty: not counted
  // An index and not a pointer, because the list of sides is still growing when this is set and
  // may move its elements. A /ping side names itself, so its own ratio is 1.
  std::size_t reference;           // index of the side this one is compared with
  std::vector<double> per_second;  // one per round
  std::vector<double> p50_us;
  std::vector<double> switches;  // the server's, per round trip
  std::size_t errors = 0;
};

struct Client {
  std::size_t trips = 0;
  std::size_t errors = 0;
  std::vector<double> latencies;
};

// Round trips until `end`, and at least `at_least`.
void drive_one(const Side& side, const std::string& token, Clock::time_point end, Client& out,
               std::size_t at_least = 0) {
  // A failed connect, write or read ends this connection and counts as one error; the round trips
  // made before it stay counted.
  try {
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), side.port));
    socket.set_option(tcp::no_delay(true));
    http::request<http::string_body> req{side.verb, side.target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", side.port));
    // Only the commands carry the token and a JSON body; the GET of /ping goes out with neither.
    if (side.verb == http::verb::post) {
      req.set(http::field::authorization, "Bearer " + token);
      req.set(http::field::content_type, "application/json");
      req.body() = side.body;
    }
    req.prepare_payload();
    beast::flat_buffer buffer;
    out.latencies.reserve(1 << 16);
    // With an `end` already past and at_least 1, this makes exactly one round trip, which is how
    // main sends a single create_connection.
    while (Clock::now() < end || out.trips < at_least) {
      const auto t0 = Clock::now();
      http::write(socket, req);
      http::response<http::string_body> res;
      http::read(socket, buffer, res);
      if (static_cast<unsigned>(res.result_int()) != side.expected) {
        // Only the first unexpected answer of a client is printed, cut to 300 characters, so that
        // a failing side doesn't flood the output; the others are just counted.
        if (out.errors == 0)
          std::fprintf(stderr, "%s: answered %u %s\n", side.label.c_str(), res.result_int(),
                       res.body().substr(0, 300).c_str());
        ++out.errors;
      }
      ++out.trips;
      out.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", side.label.c_str(), e.what());
    ++out.errors;
  }
}

// One round of one side: a thread per connection, all with the same deadline, then the sums over
// the clients. With `counted` false the load runs just the same but the side's results stay as
// they were.
void drive(Side& side, const std::string& token, double seconds, bool counted) {
  // Sized before the threads start and not changed after, since each thread holds a reference to
  // its element.
  std::vector<Client> clients(side.connections);
  std::vector<std::thread> threads;
  const long long switches_before = side.server_pid.empty() ? 0 : process_switches(side.server_pid);
  const auto began = Clock::now();
  const auto end =
      began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto& client : clients)
    threads.emplace_back([&side, &token, end, &client] { drive_one(side, token, end, client); });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  // Read after the joins: when the server is this process, the client threads are gone from its
  // task list by now and their switches don't enter the difference.
  long long switches = side.server_pid.empty() ? 0 : process_switches(side.server_pid);
  switches -= switches_before;
  std::size_t trips = 0;
  std::vector<double> latencies;
  for (auto& client : clients) {
    trips += client.trips;
    side.errors += counted ? client.errors : 0;
    latencies.insert(latencies.end(), client.latencies.begin(), client.latencies.end());
  }
  if (!counted) return;
  std::sort(latencies.begin(), latencies.end());
  // 3000 round trips in 1.5 s give 2000 per second, and 6000 switches over the same round trips
  // give 2.0 each.
  side.per_second.push_back(trips / elapsed);
  side.p50_us.push_back(latencies.empty() ? 0 : latencies[latencies.size() / 2]);
  side.switches.push_back(trips == 0 ? 0 : static_cast<double>(switches) / trips);
}

// Sorts its own copy, so the caller's values keep their order by round. An even count gives the
// upper of the two middle values: 1, 2, 3, 4 gives 3.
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
    std::fprintf(stderr, "usage: %s INFLUXD_PORT [seconds] [rounds] [influxd pid]\n", argv[0]);
    return 2;
  }
  const auto influxd = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
  const std::string influxd_pid = argc > 4 ? argv[4] : "";
  const char* many_text = std::getenv("QV_BENCH_CONNECTIONS");
  const unsigned many = many_text && *many_text ? std::max(1, std::atoi(many_text)) : 16;

  const char* lanes_text = std::getenv("QV_BENCH_IO_THREADS");
  quorvanta::base::Runtime runtime(lanes_text ? static_cast<unsigned>(std::atoi(lanes_text)) : 0);
  quorvanta::app::ServiceRegistry services;
  quorvanta::shell::HeadlessShell shell;
  quorvanta::app::Application app{runtime, services, shell, nullptr, nullptr};
  {
    // The core's own local servers stay off their fixed ports.
    net::io_context ioc;
    // Binding to port 0 finds a port that is free now; the acceptor is closed again before the
    // port is handed on, so that a server can bind it. Both settings are made before
    // setup_application runs.
    tcp::acceptor probe(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    const auto port = probe.local_endpoint().port();
    probe.close();
    quorvanta::services::reset_port_manager({port, port, port, std::chrono::seconds(30)});
    quorvanta::services::set_video_server_port_range(port, port);
  }
  quorvanta::app::setup_application(app);
  quorvanta::app::Dispatcher dispatcher(quorvanta::commands::command_table(), services, runtime);
  quorvanta::shell::Bridge bridge(runtime, dispatcher.as_dispatch(), shell, {});
  bridge.start();
  // The threads there are before the first request, printed at the end beside the count after the
  // runs.
  const std::size_t idle_before = process_threads();

  // Ten saved connections for get_connections to list.
  for (int i = 0; i < 10; ++i) {
    Side create{
        "create",
        bridge.port(),
        http::verb::post,
        "/ipc/create_connection",
        fmt::format(R"({{"config":{{"id":"bench-{0}","name":"bench {0}","dbType":"influxdb",)"
                    R"("version":"1.x","host":"127.0.0.1","port":{1},"ssl":false,"timeout":30,)"
                    R"("username":"u","password":"p"}}}})",
                    i, influxd),
        200,
        1,
        "",
        0};
    Client client;
    // The deadline is the present moment, so at_least alone asks for the one request. An answer
    // other than 200 and an exception both show up in client.errors.
    drive_one(create, bridge.token(), Clock::now(), client, 1);
    if (client.errors != 0) {
      std::fprintf(stderr, "create_connection failed\n");
      return 1;
    }
  }

  std::vector<Side> sides;
  // Builds two groups of six sides in the same order, first with one connection and then with
  // `many`. Each group starts with its own /ping, at index 0 and 6, so a command is compared with
  // /ping at the same number of connections.
  for (unsigned connections : {1u, many}) {
    const std::size_t ref = sides.size();
    sides.push_back({"influxd /ping (reference)", influxd, http::verb::get, "/ping", "", 204,
                     connections, influxd_pid, ref});
    for (const char* command :
         {"get_platform_info", "get_app_settings", "get_connections", "get_logs_dir"})
      sides.push_back({fmt::format("lane {}", command), bridge.port(), http::verb::post,
                       fmt::format("/ipc/{}", command), "{}", 200, connections, "self", ref});
    sides.push_back({"pool file_exists", bridge.port(), http::verb::post, "/ipc/file_exists",
                     R"({"path":"/"})", 200, connections, "self", ref});
  }
  for (auto& side : sides) drive(side, bridge.token(), 0.3, false);  // warm-up, not counted
  std::vector<unsigned> pool_threads;
  for (int r = 0; r < rounds; ++r) {
    // Every round goes through all the sides, so a slow change in the machine's load falls on a
    // command and its reference alike.
    for (auto& side : sides) drive(side, bridge.token(), seconds, true);
    pool_threads.push_back(runtime.blocking_threads());
  }

  std::printf("%d rounds of %.1f s per side, sides interleaved; io threads %u, cores %u\n", rounds,
              seconds, runtime.io_threads(), std::max(1u, std::thread::hardware_concurrency()));
  std::printf("%-32s %5s %14s %9s %13s %13s %9s %7s\n", "", "conns", "round trips/s", "p50 us",
              "ratio (pairs)", "ratio (meds)", "switches", "errors");
  std::size_t errors = 0;
  for (const auto& side : sides) {
    const auto& ref = sides[side.reference];
    std::vector<double> pairs;
    // Divides within each round first, so the median of these can differ from the ratio of the
    // medians. Sides of 50, 80, 120 against 100, 40, 120 give pairs 0.5, 2 and 1, median 1.00,
    // while the medians give 80/100 = 0.80.
    for (std::size_t r = 0; r < side.per_second.size(); ++r)
      pairs.push_back(ref.per_second[r] > 0 ? side.per_second[r] / ref.per_second[r] : 0);
    const std::string switches =
        side.server_pid.empty() ? "n/a" : fmt::format("{:.1f}", median(side.switches));
    std::printf("%-32s %5u %14.0f %9.1f %13.2f %13.2f %9s %7zu\n", side.label.c_str(),
                side.connections, median(side.per_second), median(side.p50_us), median(pairs),
                median(side.per_second) / median(ref.per_second), switches.c_str(), side.errors);
    errors += side.errors;
  }
  // Sides in one group: 12 / 2 = 6. The second group starts at this index, and the loops below
  // begin at 1 to skip /ping.
  const std::size_t per = sides.size() / 2;
  std::printf("per-round ratios to /ping (");
  // The + 5 drops the leading "/ipc/" of the target, leaving the command's name.
  for (std::size_t i = 1; i < per; ++i)
    std::printf("%s%s", i > 1 ? "/" : "", sides[i].target.c_str() + 5);
  std::printf("), 1 and %u connections:", many);
  for (int r = 0; r < rounds; ++r)
    for (std::size_t base : {std::size_t{0}, per}) {
      std::printf(" ");
      for (std::size_t i = 1; i < per; ++i)
        std::printf("%s%.2f", i > 1 ? "/" : "",
                    sides[base + i].per_second[r] / sides[base].per_second[r]);
    }
  std::printf(
      "\n(switches: the server's context switches per round trip, every thread of it; the\n"
      " channel's clients are threads of this process that end before it is counted)\n");
  std::printf("pool threads after each round:");
  for (unsigned n : pool_threads) std::printf(" %u", n);
  std::printf("\n");

  // The pool's threads go after their idle time (QV_BENCH_IDLE_WAIT=0: not waited for).
  const char* idle_wait = std::getenv("QV_BENCH_IDLE_WAIT");
  // Unset or empty means at most 30 s. With 0 the limit has passed by the time the loop checks it,
  // so nothing is waited for.
  const auto limit =
      Clock::now() + std::chrono::seconds(idle_wait && *idle_wait ? std::atoi(idle_wait) : 30);
  while (runtime.blocking_threads() > 0 && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("process threads: %zu idle after start, %zu idle after the runs (pool threads %u)\n",
              idle_before, process_threads(), runtime.blocking_threads());

  // The channel stops first, while the runtime and the services that its commands use are still
  // there.
  bridge.stop();
  app.stop_background();
  runtime.shutdown();
  quorvanta::services::port_manager()->stop_watch_tasks();
  quorvanta::services::shutdown_video_server();
  // Errors in the warm-up are not part of this sum. A failed create_connection has already
  // returned 1, and a missing port 2.
  return errors == 0 ? 0 : 1;
}
