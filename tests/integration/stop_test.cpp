// Stopping a running statement from the page: the page abandons its channel request, and the
// core stops the statement's work on the server's side too. Each kind of connection runs a
// statement its peer holds for 30 s; the caller's socket closes once the peer holds the call, and
// within the two seconds Stop promises the peer sees the call go and the history holds the
// statement as stopped.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "commands/command_table.hpp"
#include "integration/flight_peers.hpp"
#include "integration/influx_peers.hpp"
#include "integration/iotdb_peers.hpp"
#include "integration/peer_support.hpp"
#include "integration/query_lines.hpp"
#include "services/connections/connection_service.hpp"
#include "services/query/performance_stats.hpp"
#include "services/query/query_history.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "support/channel_socket.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/encryption.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The core as the program runs it: the command table, with the query commands' stores, behind
// the real channel.
using Core = test_support::ChannelCore;

using test_support::ChannelSocket;

using test_support::query_body;

// One kind of connection, with a peer that holds `statement` for 30 s.
struct Kind {
  std::string name;
  // Starts the peer, registers the connection "stop" with the core and answers the statement,
  // its database and a check that the peer has seen the held call go (cancelled or its
  // connection closed).
  std::function<void(Core&)> start;
  std::string statement;
  std::optional<std::string> database;
  std::function<bool()> peer_holds;  // the statement has reached the peer, which holds it
  std::function<bool()> peer_saw_stop;
};

// What Stop promises: the work ends on the server's side too within two seconds of the caller
// going, whatever the load.
constexpr auto kStopLimit = 2s;

TEST(StopStatement, EveryKindStopsWithinTwoSecondsWhenTheCallerGoes) {
  std::unique_ptr<peers::Influxd> influxd;
  std::unique_ptr<peers::SlowProxy> proxy;
  std::unique_ptr<peers::FlightPeer> flight;
  std::unique_ptr<peers::FakeIoTDB> iotdb;

  const std::vector<Kind> kinds = {
      {"influxd over HTTP",
       [&](Core& core) {
         influxd = std::make_unique<peers::Influxd>(false);
         proxy = std::make_unique<peers::SlowProxy>(influxd->port(), 30s);
         auto config = influxd->config();
         config.id = "stop";
         config.port = proxy->port();
         config.timeout = 60;
         core.connections->manager()->add_connection_client(config);
       },
       "SHOW DATABASES", std::nullopt, [&] { return proxy->received() >= 1; },
       [&] { return proxy->abandoned() == 1; }},
      {"Flight SQL",
       [&](Core& core) {
         flight = std::make_unique<peers::FlightPeer>();
         models::ConnectionConfig config;
         config.id = "stop";
         config.name = "flight";
         config.host = "127.0.0.1";
         config.port = flight->port();
         config.timeout = 60;
         config.version = "3.x";
         config.v2_config = models::InfluxDBV2Config{peers::kFlightToken, "org",
                                                     std::string(peers::kFlightDatabase), false};
         core.connections->manager()->add_connection_client(config);
       },
       "SELECT delay 30000", std::string(peers::kFlightDatabase),
       [&] {
         for (const auto& r : flight->received())
           if (const auto* grpc = r.as_object().if_contains("grpc");
               grpc && *grpc == "GetFlightInfo")
             return true;
         return false;
       },
       [&] {
         for (const auto& r : flight->received())
           if (r.as_object().contains("cancelledAt")) return true;
         return false;
       }},
      {"IoTDB",
       [&](Core& core) {
         peers::FakeIoTDBOptions options;
         options.hold_statement = "root.hold";
         iotdb = std::make_unique<peers::FakeIoTDB>(options);
         auto config = iotdb->config();
         config.id = "stop";
         config.query_timeout = 60;
         core.connections->manager()->add_connection_client(config);
       },
       "SELECT s1 FROM root.hold.d1", std::nullopt,
       [&] { return !iotdb->notes("held_call").empty(); },
       [&] { return !iotdb->notes("held_call_closed").empty(); }},
  };

  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Core core;
    kind.start(core);
    ChannelSocket page(core.bridge->port());
    ASSERT_TRUE(page.connected());
    ASSERT_TRUE(page.post(*core.bridge, "execute_query",
                          query_body("stop", kind.statement, kind.database)));
    ASSERT_TRUE(test_support::wait_until(kind.peer_holds))
        << "the statement never reached the peer";
    EXPECT_FALSE(kind.peer_saw_stop());
    page.close();
    const auto closed = Clock::now();

    EXPECT_TRUE(test_support::wait_until(kind.peer_saw_stop, kStopLimit))
        << "the peer still holds the call";
    ASSERT_TRUE(test_support::wait_until([&] { return core.history_size() == 1; }, kStopLimit));
    EXPECT_LT(Clock::now() - closed, kStopLimit);
    const services::QueryHistoryEntry entry = core.newest();
    EXPECT_EQ(entry.query, kind.statement);
    EXPECT_FALSE(entry.success);
    EXPECT_EQ(entry.status, "stopped");
    EXPECT_EQ(entry.error, "操作已停止");

    // The connection serves the next caller as before.
    ChannelSocket next(core.bridge->port());
    ASSERT_TRUE(next.post(*core.bridge, "get_connection", R"({"connectionId":"stop"})"));
    EXPECT_NE(next.answer().first, 0);
    // The channel sees the connection end before the core stops.
    EXPECT_TRUE(next.finish());
  }
}

// While a call runs its caller's socket is watched; an answer still goes out on a kept-alive
// connection, and the next request on it (even one sent before the answer) is served.
TEST(StopStatement, AWatchedConnectionStillAnswersInTurn) {
  Core core;
  ChannelSocket page(core.bridge->port());
  ASSERT_TRUE(page.connected());
  const std::string body = "{}";
  // A pool command, then a second request sent before the first is answered.
  ASSERT_TRUE(page.post(*core.bridge, "get_connections", body));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(page.post(*core.bridge, "get_connections", body));
  const auto first = page.answer();
  const auto second = page.answer();
  EXPECT_EQ(first.first, second.first);
  EXPECT_NE(first.first, 0) << first.second;
  EXPECT_EQ(first.second, second.second);
  ASSERT_TRUE(page.post(*core.bridge, "get_connections", body));
  EXPECT_EQ(page.answer(), first);
  EXPECT_TRUE(page.finish());
}

}  // namespace
}  // namespace quorvanta::app
