// Dashboards and workspace tabs through the command channel of a running headless core.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "integration/peer_support.hpp"
#include "utils/http_client.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

// One constant feeds both sides: start() hands it to the child in QUORVANTA_BRIDGE_TOKEN and
// call() sends it back as the bearer token, so the two cannot drift apart.
constexpr const char* kToken = "dashboard-channel-token-0123456789abcdef";

// One headless process and the home folder it lives in. The folder belongs to this struct and not
// to a run, so a second start() finds the files the first one left. Members are destroyed in
// reverse order, so the child's handle goes before the folder it writes to.
struct Core {
  peers::TempDir home;
  std::uint16_t port = 0;
  std::unique_ptr<peers::ChildProcess> process;

  void start() {
    port = peers::free_loopback_port();
    auto env = home.home_env();
    env["QUORVANTA_BRIDGE_PORT"] = std::to_string(port);
    env["QUORVANTA_BRIDGE_TOKEN"] = kToken;
    // A range with the same port at both ends, such as 41000-41000, holds just the port found free
    // a moment ago.
    auto front = peers::free_loopback_port();
    auto video = peers::free_loopback_port();
    env["QUORVANTA_PORT_RANGE"] = fmt::format("{}-{}", front, front);
    env["QUORVANTA_VIDEO_PORT_RANGE"] = fmt::format("{}-{}", video, video);
    process = std::make_unique<peers::ChildProcess>(
        std::vector<std::string>{QV_BINARY_DIR "/quorvanta", "--headless"}, env,
        home / "output.txt");
    // Returning before the port accepts connections would let the first call() fail on a core that
    // is still starting.
    process->wait_for_port(port);
  }

  // Returns the answer whatever its status, so that a test can look at refusals too; ok() is the
  // form that insists on 200.
  utils::HttpResponse call(const std::string& command, const std::string& args = "{}") {
    auto client = utils::build_plain_http_client(std::chrono::seconds(10));
    utils::HttpRequest r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/ipc/{}", port, command);
    r.headers = {{"Authorization", std::string("Bearer ") + kToken},
                 {"Content-Type", "application/json"}};
    r.body = args;
    return client.send(r);
  }
  // The answer of a call that must succeed.
  std::string ok(const std::string& command, const std::string& args = "{}") {
    auto r = call(command, args);
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value. A failure is recorded with command and arguments, and the body still goes back to the
    // caller.
    EXPECT_EQ(r.status, 200) << command << " " << args << ": " << r.body;
    return r.body;
  }
  // For commands that answer a new id as a JSON string: parsing strips the quotes. Another kind of
  // answer gives an empty text, which fails the caller's later checks.
  std::string id(const std::string& command, const std::string& args) {
    auto body = ok(command, args);
    auto v = json::parse_value(body);
    return v.is_string() ? std::string(v.as_string()) : std::string();
  }

  // A missing exit code becomes -1, so it cannot pass for the 0 the test expects of an orderly
  // end.
  int stop() {
    ::kill(process->pid(), SIGTERM);
    return process->wait_exit().value_or(-1);
  }
};

TEST(DashboardChannel, StoresAnswerThroughTheRunningCoreAndLastOneRun) {
  Core core;
  core.start();

  std::string dashboard = core.id(
      "create_dashboard", R"({"request":{"name":"主机","layout":{"columns":12,"rows":8,"gap":16},)"
                          R"("refresh_interval":30,"time_range":{"start":"now-1h","end":"now"}}})");
  // A UUID in text form: 32 hex digits and 4 hyphens.
  ASSERT_EQ(dashboard.size(), 36u);
  std::string widget = core.id(
      "add_widget_to_dashboard",
      fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_type":"chart","title":"CPU",)"
                  R"("position":[0,0,6,4],"config":{{"chart_type":"line"}},)"
                  R"("query":"SELECT mean(usage_idle) FROM cpu","database":"telegraf"}}}})",
                  dashboard));
  EXPECT_EQ(core.ok("update_dashboard_widget",
                    fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_id":"{}",)"
                                R"("title":"CPU 空闲"}}}})",
                                dashboard, widget)),
            "null");
  // Held by value, because the reference `w` below points into it after the parsed temporary is
  // gone.
  auto got = json::parse_value(
                 core.ok("get_dashboard", fmt::format(R"({{"dashboardId":"{}"}})", dashboard)))
                 .as_object();
  EXPECT_EQ(got.at("name").as_string(), "主机");
  const auto& w = got.at("widgets").as_array().at(0).as_object();
  EXPECT_EQ(w.at("id").as_string(), widget);
  EXPECT_EQ(w.at("title").as_string(), "CPU 空闲");
  // The position was sent as the array [0,0,6,4] and is answered by name: x 0, y 0, width 6,
  // height 4.
  EXPECT_EQ(json::write_value(w.at("position")), R"({"height":4,"width":6,"x":0,"y":0})");

  std::string copy = core.id("duplicate_dashboard",
                             fmt::format(R"({{"dashboardId":"{}","newName":"副本"}})", dashboard));
  auto listed = json::parse_value(core.ok("get_dashboards")).as_array();
  ASSERT_EQ(listed.size(), 2u);
  // The copy is listed ahead of the dashboard it was made from.
  EXPECT_EQ(listed[0].as_object().at("id").as_string(), copy);

  auto missing = core.call("get_dashboard", R"({"dashboardId":"nope"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"("仪表板不存在")");
  auto refused = core.call("create_dashboard", R"({"request":{"layout":[1,1,1]}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"("invalid args `request` for command `create_dashboard`: missing field `name`")");

  auto charts = json::parse_value(core.ok("get_chart_types")).as_array();
  EXPECT_EQ(charts.size(), 8u);
  auto schemes = json::parse_value(core.ok("get_color_schemes")).as_array();
  EXPECT_EQ(schemes.size(), 5u);

  EXPECT_EQ(core.ok("save_tabs_to_workspace",
                    R"({"tabs":[{"id":"q1","title":"查询"},{"id":"q2"}],"activeTabId":"q2"})"),
            "null");
  // A single saved tab joins the two already stored and leaves the active one alone: q3 is listed
  // last below while q2 stays active.
  EXPECT_EQ(core.ok("save_tab_to_workspace",
                    R"({"tabId":"q3","title":"t","content":"SHOW DATABASES","tabType":"query",)"
                    R"("connectionId":"c-1"})"),
            R"("q3")");
  std::vector<std::string> tabs;
  auto stored = json::parse_value(core.ok("get_workspace_tabs"));
  for (const auto& t : stored.as_array()) tabs.emplace_back(t.as_object().at("id").as_string());
  EXPECT_EQ(tabs, (std::vector<std::string>{"q1", "q2", "q3"}));
  EXPECT_EQ(core.ok("get_active_workspace_tab"), R"("q2")");
  // The answers are kept as raw text, so the comparison after the restart also covers order and
  // formatting.
  const std::string dashboards = core.ok("get_dashboards");
  const std::string workspace = core.ok("get_workspace_tabs");
  EXPECT_EQ(core.stop(), 0);

  // Both stores are kept in their files: the next run finds them as they were.
  std::set<std::string> files;
  // The search goes by file name through the whole home, so it does not depend on the folder the
  // core picks inside it.
  for (const auto& entry : fs::recursive_directory_iterator(core.home.path()))
    if (entry.is_regular_file()) files.insert(entry.path().filename().string());
  EXPECT_EQ(files.count("dashboards.json"), 1u);
  EXPECT_EQ(files.count("workspace.json"), 1u);
  // Same home but new ports; the process object of the first run is replaced, which is fine once
  // stop() has seen it end.
  core.start();
  EXPECT_EQ(core.ok("get_dashboards"), dashboards);
  EXPECT_EQ(core.ok("get_workspace_tabs"), workspace);
  EXPECT_EQ(core.ok("get_active_workspace_tab"), R"("q2")");
  EXPECT_EQ(core.stop(), 0);
}

}  // namespace
}  // namespace quorvanta
