// The port-manager and embedded-server commands as the command channel calls them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/command_table.hpp"
#include "services/local_servers/embedded_server.hpp"
#include "services/local_servers/port_manager.hpp"
#include "support/ephemeral_port.hpp"

namespace quorvanta {
namespace {

using test_support::ephemeral_port;

// Handlers are called straight from the table rows, without a dispatcher, so a refusal arrives as
// a thrown CommandError and a success as JSON text. Nothing is added to services: these commands
// must work with an empty registry.
struct LocalServerCommands : ::testing::Test {
  app::ServiceRegistry services;
  std::vector<app::CommandRow> rows = commands::command_table();
  std::uint16_t port = ephemeral_port();

  void SetUp() override {
    // One free port fills the first three fields, so the tests can expect an exact number from an
    // allocation.
    services::reset_port_manager({port, port, port, std::chrono::seconds(30)});
  }

  // The parsed arguments live in v until the handler returns, because the context holds only a
  // pointer to them. An unknown name fails the test but still returns, so the later checks run
  // too.
  std::string call(std::string_view name, std::string_view args = "{}") {
    boost::json::value v = boost::json::parse(args);
    for (auto& row : rows) {
      if (row.name != name) continue;
      app::CommandContext c(name, &v, "main", services);
      return row.handler(c);
    }
    ADD_FAILURE() << "no command " << name;
    return {};
  }
  // Only CommandError is turned into text; an exception of another type passes through and fails
  // the test.
  std::string error(std::string_view name, std::string_view args = "{}") {
    try {
      call(name, args);
    } catch (const app::CommandError& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(LocalServerCommands, PortCommandsAnswerJson) {
  EXPECT_EQ(call("get_current_port"), "null");
  EXPECT_EQ(call("get_port_stats"), "{}");
  EXPECT_EQ(call("check_port_conflicts"), "[]");
  // Two searches in a row give the same answer: looking for a port does not take it.
  EXPECT_EQ(call("find_available_port"), call("find_available_port"));
  EXPECT_EQ(call("allocate_port", R"({"serviceName":"svc"})"), std::to_string(port));
  EXPECT_EQ(call("get_service_port", R"({"serviceName":"svc"})"), std::to_string(port));
  EXPECT_EQ(call("is_port_available", fmt::format(R"({{"port":{}}})", port)), "false");
  EXPECT_EQ(call("port_health_check", R"({"serviceName":"svc"})"), "true");
  EXPECT_EQ(call("port_health_check", R"({"serviceName":"nope"})"), "false");
  auto stats = boost::json::parse(call("get_port_stats")).as_object();
  ASSERT_TRUE(stats.contains("svc"));
  auto& entry = stats["svc"].as_object();
  std::vector<std::string> keys;
  for (auto& kv : entry) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "is_available", "last_check", "service_name"}));
  // Releasing a service that holds nothing is no error, so the second call answers like the first.
  EXPECT_EQ(call("release_port", R"({"serviceName":"svc"})"), "null");
  EXPECT_EQ(call("release_port", R"({"serviceName":"svc"})"), "null");
  // The current port outlives the release of the service that set it.
  EXPECT_EQ(call("get_current_port"), std::to_string(port));
  EXPECT_EQ(call("get_frontend_port"), "null");
  EXPECT_EQ(call("ensure_frontend_port_available"), std::to_string(port));
  // "frontend" holds the preferred port itself now: it moves to a system-chosen one.
  auto moved = call("ensure_frontend_port_available");
  EXPECT_NE(moved, std::to_string(port));
  EXPECT_EQ(call("get_frontend_port"), moved);
  // 70000 is above 65535, the highest port number.
  EXPECT_NE(error("is_port_available", R"({"port":70000})"), "no error");
  EXPECT_NE(error("allocate_port"), "no error");
  call("release_port", R"({"serviceName":"frontend"})");
}

TEST_F(LocalServerCommands, EmbeddedServerCommands) {
  auto missing =
      error("init_embedded_server_cmd",
            R"({"config":{"enabled":true,"preferred_port":1,"port_range":[1,2],"features":[]}})");
  EXPECT_NE(missing.find("missing field `auto_start`"), std::string::npos) << missing;
  // The doubled braces are fmt's escapes for single ones. The repeated "debug" feature is
  // accepted.
  auto config = fmt::format(
      R"({{"config":{{"enabled":true,"preferred_port":{},"port_range":[20000,20010],"auto_start":false,"features":["websocket","debug","debug"]}}}})",
      port);
  EXPECT_EQ(call("init_embedded_server_cmd", config), "null");
  EXPECT_EQ(call("is_embedded_server_running"), "false");
  EXPECT_EQ(call("get_embedded_server_status"), "null");
  EXPECT_EQ(call("start_embedded_server_cmd"), std::to_string(port));
  // Starting a running server answers the port it already has instead of failing.
  EXPECT_EQ(call("start_embedded_server_cmd"), std::to_string(port));
  EXPECT_EQ(call("is_embedded_server_running"), "true");
  EXPECT_EQ(call("get_embedded_server_status"), std::to_string(port));
  EXPECT_EQ(call("restart_embedded_server_cmd"), std::to_string(port));
  EXPECT_EQ(call("stop_embedded_server_cmd"), "null");
  EXPECT_EQ(call("stop_embedded_server_cmd"), "null");
  EXPECT_EQ(call("is_embedded_server_running"), "false");
  EXPECT_EQ(call("get_embedded_server_status"), "null");
  // The same record as an array, its fields taken by position: enabled is false here, which is why
  // the start below is refused.
  EXPECT_EQ(call("init_embedded_server_cmd", R"({"config":[false,1,[1,2],true,[]]})"), "null");
  EXPECT_EQ(error("start_embedded_server_cmd"), "嵌入式服务器未启用");
}

}  // namespace
}  // namespace quorvanta
