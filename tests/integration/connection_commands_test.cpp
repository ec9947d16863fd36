// The connection commands through the dispatcher against a real influxd (authentication off
// and on), the health monitor against live and silent servers, and create + list through the
// command channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "commands/command_table.hpp"
#include "integration/core.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "services/connections/connection_service.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "unit/app/call_command.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/cancellation.hpp"
#include "utils/encryption.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"

namespace quorvanta::app {
namespace {

using test_support::LogCapture;

using namespace std::chrono_literals;

using test_support::Core;

// Builds the argument by plain concatenation: the id "c1" gives {"connectionId":"c1"}. The id is
// not escaped, so it must hold no quote or backslash.
std::string id_arg(const std::string& id) {
  return R"({"connectionId":")" + id + "\"}";
}
// The configuration is serialised with its password in it; without that the runs against the
// secured server could not log in.
std::string config_arg(const models::ConnectionConfig& c) {
  return R"({"config":)" + json::write(c) + "}";
}

// The bool parameter says whether authentication is on. Both servers are started once for the
// suite, whichever parameter a test runs with, and the tests share them; what a test saves or
// registers lives in the Core it builds itself.
class ConnectionCommandsInflux : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    open_ = std::make_unique<peers::Influxd>(false);
    secured_ = std::make_unique<peers::Influxd>(true);
  }
  static void TearDownTestSuite() {
    open_.reset();
    secured_.reset();
  }
  // The filter has to let "debug" through, because the monitor's records, which one test counts,
  // are written at DEBUG. TearDown undoes the installation, so a later test does not write into
  // this capture.
  void SetUp() override { log::install(*log::Filter::parse("debug"), capture); }
  void TearDown() override { log::reset(); }

  bool auth() const { return GetParam(); }
  // The id ends up in the name as well: "new" becomes "influx new", the text that the log line of
  // test_new_connection is checked for.
  models::ConnectionConfig config(const std::string& id) const {
    auto c = auth() ? secured_->config("admin", peers::kInfluxAdminPassword) : open_->config();
    c.id = id;
    c.name = "influx " + id;
    return c;
  }

  // In this form a record reads as its level, a space and the message, which is why the expected
  // texts start with "INFO ", "DEBUG " or "ERROR ". gtest makes a new fixture object for each
  // test, so the capture starts out empty.
  std::shared_ptr<LogCapture> capture =
      std::make_shared<LogCapture>(LogCapture::Form::LevelMessage);
  static std::unique_ptr<peers::Influxd> open_, secured_;
};
std::unique_ptr<peers::Influxd> ConnectionCommandsInflux::open_;
std::unique_ptr<peers::Influxd> ConnectionCommandsInflux::secured_;

// Follows one connection through its stages: saved, established (a client is registered),
// connected (tested, with a pool), disconnected (pool gone) and deleted. The steps build on each
// other, so their order matters. The answers are compared as JSON text, hence the quotes around
// c1.
TEST_P(ConnectionCommandsInflux, SavedConnectionGoesLive) {
  Core core;
  ASSERT_EQ(core.ok("create_connection", config_arg(config("c1"))), "\"c1\"");

  // A test of a saved connection that is not registered records no status.
  auto tested = core.value("test_connection", id_arg("c1"));
  EXPECT_EQ(tested.at("success"), true) << tested;
  EXPECT_EQ(core.ok("get_connection_status", id_arg("c1")), "null");
  EXPECT_EQ(core.ok("get_connection_count"), "0");

  // Establishing twice answers true both times and the count stays at 1: a repeat does not add a
  // second client.
  EXPECT_EQ(core.ok("establish_connection", id_arg("c1")), "true");
  EXPECT_EQ(core.ok("establish_connection", id_arg("c1")), "true");
  EXPECT_EQ(core.ok("get_connection_count"), "1");

  // Connecting has to come before the pool statistics, which fail for an id without a pool. The
  // new pool reports no connections and all 10 permits free, so the test made while connecting
  // leaves nothing in it.
  EXPECT_EQ(core.ok("connect_to_database", id_arg("c1")), "null");
  auto status = core.value("get_connection_status", id_arg("c1"));
  EXPECT_EQ(status.at("status"), "connected") << status;
  EXPECT_EQ(core.ok("get_connection_pool_stats", id_arg("c1")),
            R"({"active_connections":0,"available_permits":10,"connection_id":"c1",)"
            R"("idle_connections":0,"max_connections":10,"total_connections":0})");

  auto info = core.value("get_connection_info", id_arg("c1")).as_object();
  ASSERT_TRUE(info.at("serverInfo").is_object()) << json::write(boost::json::value(info));
  EXPECT_EQ(info.at("serverInfo").at("type"), "influxdb");
  // InfluxDB puts the outcome of a query under "results", so finding that key shows that the
  // diagnostics carry a query's reply.
  EXPECT_NE(json::write(info.at("serverInfo").at("diagnostics")).find("\"results\""),
            std::string::npos);
  EXPECT_EQ(info.at("status").at("status"), "connected");

  auto statuses = core.value("get_all_connection_statuses").as_object();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses.at("c1").at("status"), "connected");
  // A test again whose caller went away (a page that reloaded under it) leaves the connection
  // as it was, not failed.
  {
    // The stop is requested before the scope is entered, so the test starts out cancelled. The
    // braces end the scope before the health checks below, which have to succeed.
    utils::CancelSource gone;
    gone.request_stop();
    const utils::CancelScope scope(gone.get_token());
    EXPECT_FALSE(core.connections->manager()->test_registered_connection("c1").success);
  }
  EXPECT_EQ(core.value("get_connection_status", id_arg("c1")).at("status"), "connected");
  auto health = core.value("health_check_all_connections").as_object();
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health.at("c1").at("success"), true);
  auto one = core.value("health_check", R"({"connectionId":"c1"})");
  EXPECT_EQ(one.at("status"), "healthy") << one;
  EXPECT_TRUE(one.at("error").is_null()) << one;
  EXPECT_TRUE(one.at("latency").is_number()) << one;
  // An unknown id makes the command itself fail, while an unreachable server, as with c2 below, is
  // a normal answer with the status "unhealthy" and an error text.
  EXPECT_NE(core.fails("health_check", R"({"connectionId":"nobody"})").find("健康检查失败"),
            std::string::npos);
  auto closed = config("c2");
  closed.port = peers::free_loopback_port();
  core.ok("create_connection", config_arg(closed));
  auto down = core.value("health_check", R"({"connectionId":"c2"})");
  EXPECT_EQ(down.at("status"), "unhealthy") << down;
  EXPECT_TRUE(down.at("error").is_string()) << down;
  // c2 is deleted before the manager is asked for its count, so the 1 expected there stands for c1
  // alone.
  core.ok("delete_connection", id_arg("c2"));
  EXPECT_EQ(core.value("debug_connection_manager").at("connection_count"), 1);

  // Disconnecting drops only the pool.
  EXPECT_EQ(core.ok("disconnect_from_database", id_arg("c1")), "null");
  EXPECT_NE(core.fails("get_connection_pool_stats", id_arg("c1")).find("连接池不存在: c1"),
            std::string::npos);
  EXPECT_EQ(core.value("get_connection_status", id_arg("c1")).at("status"), "connected");
  EXPECT_TRUE(capture->any_contains("连接池已关闭"));

  // Deleting takes away the saved record, the registered client and the status together; the three
  // queries after it check one of these each.
  EXPECT_EQ(core.ok("delete_connection", id_arg("c1")), "null");
  EXPECT_EQ(core.ok("get_connection", id_arg("c1")), "null");
  EXPECT_EQ(core.ok("get_connection_count"), "0");
  EXPECT_EQ(core.ok("get_connection_status", id_arg("c1")), "null");
}

TEST_P(ConnectionCommandsInflux, UpdateKeepsTheStoredPasswordWorking) {
  Core core;
  core.ok("create_connection", config_arg(config("c1")));
  // What the interface got back, secrets removed, sent again with a new name.
  auto redacted = core.value("get_connection", id_arg("c1"));
  // The password is missing from what is sent back, so the update has to keep the stored one. With
  // authentication on, the test and the connect below succeed only if it did.
  redacted.as_object()["name"] = "renamed";
  ASSERT_EQ(core.ok("update_connection", R"({"config":)" + json::write(redacted) + "}"), "null");
  // Creating a connection only saves it, yet the count is 1 here: the update registers a client
  // too. The tests that follow therefore go through the manager and record a status.
  EXPECT_EQ(core.ok("get_connection_count"), "1");
  EXPECT_EQ(core.value("test_connection", id_arg("c1")).at("success"), true);
  EXPECT_EQ(core.ok("connect_to_database", id_arg("c1")), "null");
  EXPECT_EQ(core.value("get_connection", id_arg("c1")).at("name"), "renamed");

  // A server without authentication does not check the password, so a wrong one can be told from a
  // right one only in the secured run.
  if (!auth()) return;
  auto wrong = config("c1");
  wrong.password = "wrong-password";
  ASSERT_EQ(core.ok("update_connection", config_arg(wrong)), "null");
  auto result = core.value("test_connection", id_arg("c1"));
  EXPECT_EQ(result.at("success"), false);
  EXPECT_EQ(core.value("get_connection_status", id_arg("c1")).at("status"), "error");
  auto error = core.fails("connect_to_database", id_arg("c1"));
  // rfind with position 0 matches at the start of the string or not at all, so this checks the
  // prefix and leaves the reason after it open. The same text must also be logged at ERROR.
  EXPECT_EQ(error.rfind("连接数据库失败: 连接测试失败: ", 0), 0u) << error;
  EXPECT_TRUE(capture->any_contains("ERROR " + error));
}

TEST_P(ConnectionCommandsInflux, NewConfigurationIsTestedWithoutBeingSaved) {
  Core core;
  auto good = config("new");
  auto result = core.value("test_new_connection", config_arg(good));
  EXPECT_EQ(result.at("success"), true) << result;
  EXPECT_FALSE(result.at("latency").is_null());
  // Neither the saved list nor the count of registered clients may change through a test of a new
  // configuration.
  EXPECT_EQ(core.ok("get_connections"), "[]");
  EXPECT_EQ(core.ok("get_connection_count"), "0");
  EXPECT_TRUE(capture->any_contains("INFO 🆕 测试新连接: influx new"));

  if (!auth()) return;
  auto bad = good;
  bad.password = "nope";
  auto failed = core.value("test_new_connection", config_arg(bad));
  // A failed login is still a successful command: value returns an answer, and the failure is
  // inside it.
  EXPECT_EQ(failed.at("success"), false);
  EXPECT_TRUE(failed.at("error").is_string());
}

TEST_P(ConnectionCommandsInflux, MonitorLogsOneRecordPerLiveConnection) {
  Core core;
  core.ok("create_connection", config_arg(config("c1")));
  core.ok("establish_connection", id_arg("c1"));
  // The monitor's loop follows a clock the test moves: a tick at its start, one a second later.
  auto clock = std::make_shared<base::ManualClock>();
  // The clock has to be in place before the monitor starts, so that the loop waits on it and not
  // on real time.
  core.runtime.drive_by(clock);
  core.ok("start_connection_monitoring", R"({"intervalSeconds":1})");
  const std::string prefix = "DEBUG 健康检查事件: ";
  clock->advance(0ms);
  clock->advance(1s);
  // The monitor is stopped before the records are read, so the list does not grow while it is
  // examined. Two are expected at least: one from the tick at 0 ms and one from the tick at 1 s.
  core.ok("stop_connection_monitoring");
  auto records = capture->with_prefix(prefix);
  ASSERT_GE(records.size(), 2u);
  auto first = json::parse_value(records[0]).as_object();
  EXPECT_EQ(first.at("type"), "connection_health_update");
  EXPECT_EQ(first.at("connection_id"), "c1");
  EXPECT_EQ(first.at("health").at("success"), true);
  EXPECT_TRUE(first.at("health").at("server_version").is_null());
  std::string stamp(first.at("timestamp").as_string());
  // The last six characters are the offset, so the time stamp has to be given in UTC.
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");
  // Compact, keys in byte order.
  EXPECT_EQ(records[0].rfind(R"({"connection_id":"c1","health":{"error":null,"latency":)", 0), 0u)
      << records[0];
  // c1 was established but not connected by a command, so it is the monitor's own tests that set
  // this status.
  EXPECT_EQ(core.value("get_connection_status", id_arg("c1")).at("status"), "connected");

  // Nothing runs after the stop, however long the clock goes on.
  auto count = capture->with_prefix(prefix).size();
  // At an interval of one second an hour would bring 3600 further ticks if the loop were still
  // alive.
  clock->advance(1h);
  EXPECT_EQ(capture->with_prefix(prefix).size(), count);
}

// A connection exported with the settings and imported again still logs in: the export holds
// the ciphertext, the import hands the secrets over in clear to be encrypted afresh.
TEST_P(ConnectionCommandsInflux, ImportedConnectionAuthenticates) {
  Core core;
  // Export and import need the settings, the preferences, the persistence service and access to
  // the shell's dialogs, which the other tests here do without.
  core.services.add(std::make_shared<SettingsStorage>(models::default_app_settings()));
  core.services.add(std::make_shared<PreferencesStorage>(models::default_user_preferences()));
  core.services.add(std::make_shared<PersistenceService>(utils::PersistenceManager::create()));
  core.services.add(std::make_shared<ShellAccess>(ShellAccess{core.shell, {}}));
  core.ok("create_connection", config_arg(config("c1")));
  const auto out = (core.dir / "export.json").string();
  // The answer is queued before the command runs, since the command asks for a path and nobody is
  // there to pick one. Export and import each use up one answer, so the same path is pushed again
  // below.
  core.shell.headless_dialogs().push_answer(out);
  ASSERT_EQ(core.ok("export_settings"), "null");
  // Without authentication the configuration does not hold the admin password, and searching for
  // it would prove nothing.
  if (auth()) {
    EXPECT_EQ(peers::read_file(out).find(peers::kInfluxAdminPassword), std::string::npos);
  }

  // The record is removed first, so the connect at the end can only work with what the import
  // brought back.
  core.ok("delete_connection", id_arg("c1"));
  core.shell.headless_dialogs().push_answer(out);
  core.ok("import_settings");
  EXPECT_EQ(core.ok("connect_to_database", id_arg("c1")), "null");
  EXPECT_EQ(core.value("get_connection_status", id_arg("c1")).at("status"), "connected");
}

// Each test runs twice, with the suffix Off for false and On for true.
INSTANTIATE_TEST_SUITE_P(Auth, ConnectionCommandsInflux, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// A configuration the client factory refuses: the test answers the factory's own reason under
// its context, for object storage whose driver settings hold no S3 part (the page's form
// without its S3 fields) and for a kind the factory does not build.
TEST(ConnectionCommandsRefused, NewConfigurationNamesTheFactorysReason) {
  Core core;
  const struct {
    models::DbType kind;
    const char* error;
  } cases[] = {
      {models::DbType::ObjectStorage, "创建客户端失败: 缺少S3配置信息"},
      {models::DbType::Prometheus, "创建客户端失败: 不支持的数据库类型: Prometheus"},
  };
  for (const auto& c : cases) {
    models::ConnectionConfig config;
    config.id = "refused";
    config.name = "refused";
    config.db_type = c.kind;
    config.host = "127.0.0.1";
    config.port = 9;
    // The driver settings are present but empty. For object storage this is the case under test:
    // the settings exist and their S3 part does not.
    config.driver_config = models::DatabaseDriverConfig{};
    const auto result = core.value("test_new_connection", config_arg(config));
    EXPECT_EQ(result.at("success"), false) << result;
    EXPECT_EQ(result.at("error"), c.error) << result;
  }
}

// Stopping during a pass over servers that never answer ends the pass after the test under
// way; the connections behind it are not tested.
TEST(ConnectionMonitor, StopEndsARunningPass) {
  // This test has no fixture, so it installs the capture itself and resets the log at its end.
  auto capture = std::make_shared<LogCapture>(LogCapture::Form::LevelMessage);
  log::install(*log::Filter::parse("debug"), capture);
  peers::SilentListener silent;
  Core core;
  for (const char* id : {"s1", "s2", "s3"}) {
    models::ConnectionConfig c;
    c.id = id;
    c.name = id;
    c.host = "127.0.0.1";
    c.port = silent.port();
    // The short timeout bounds the one test that is under way when the stop comes, since the
    // server will not end it by answering.
    c.timeout = 2;
    core.ok("create_connection", config_arg(c));
    ASSERT_EQ(core.ok("establish_connection", id_arg(id)), "true");
  }
  // With 60 seconds between passes, just the first pass falls within this test.
  core.ok("start_connection_monitoring", R"({"intervalSeconds":60})");
  // Counts the connections whose test is running at this moment. An id without a status is passed
  // over.
  auto connecting = [&] {
    int n = 0;
    for (const char* id : {"s1", "s2", "s3"}) {
      auto s = core.connections->manager()->lookup_connection_status(id);
      if (s && s->status == models::ConnectionState::Connecting) ++n;
    }
    return n;
  };
  test_support::wait_until([&] { return connecting() != 0; });
  // Exactly one shows that the pass tests its connections one after another. If the wait above
  // gave up, the count is 0 and the test ends here.
  ASSERT_EQ(connecting(), 1);
  auto started = std::chrono::steady_clock::now();
  core.ok("stop_connection_monitoring");
  // Three tests in a row at a timeout of 2 s each would take about 6 s, so staying under 4 s shows
  // that the stop did not sit out the whole pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // One record for the test that was under way at most; the others were never started. Shutting
  // the runtime down waits for every task still on it, a pass that went on too, so the log holds
  // every record the monitor could still write.
  core.runtime.shutdown();
  EXPECT_LE(capture->with_prefix("DEBUG 健康检查事件: ").size(), 1u);
  int untouched = 0;
  for (const char* id : {"s1", "s2", "s3"}) {
    auto s = core.connections->manager()->lookup_connection_status(id);
    if (s && s->status == models::ConnectionState::Disconnected) ++untouched;
  }
  // Of the three, the one that was being tested has left Disconnected; the other two must still be
  // in the state they were registered in.
  EXPECT_EQ(untouched, 2);
  log::reset();
}

// Inside single quotes the shell expands nothing, but a single quote cannot stand there itself.
// Each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Calls a command from outside the process, as an HTTP client with the bridge's bearer token, and
// returns the body of the reply. curl's own error messages go to stderr and are not part of the
// result.
std::string curl_ipc(const shell::Bridge& bridge, const std::string& name,
                     const std::string& body) {
  std::string cmd = "curl -sS --max-time 10 -X POST -H 'Content-Type: application/json' -H " +
                    shell_quote("Authorization: Bearer " + bridge.token()) + " --data-binary " +
                    shell_quote(body) + " " +
                    shell_quote(fmt::format("http://127.0.0.1:{}/ipc/{}", bridge.port(), name));
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Appends exactly the n bytes read, as the buffer is not null-terminated, and ends when fread
  // returns 0.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ConnectionCommandChannel, CreateThenList) {
  Core core;
  shell::Bridge bridge(core.runtime, core.dispatcher->as_dispatch(), core.shell, {});
  // The bridge has to be started before the first call, which needs its port and its token.
  bridge.start();
  models::ConnectionConfig c;
  c.id = "via-channel";
  c.name = "通道";
  c.host = "127.0.0.1";
  c.port = 9;
  c.password = "secret-over-channel";
  EXPECT_EQ(curl_ipc(bridge, "create_connection", config_arg(c)), "\"via-channel\"");
  auto listed = json::parse_value(curl_ipc(bridge, "get_connections", "{}"));
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.as_array().size(), 1u);
  // The name is not ASCII on purpose: it has to survive the shell, curl, the HTTP body and the
  // JSON on the way in and out. The password went in by the same route and must come back as null.
  EXPECT_EQ(listed.as_array()[0].at("name"), "通道");
  EXPECT_TRUE(listed.as_array()[0].at("password").is_null());
  bridge.stop();
}

}  // namespace
}  // namespace quorvanta::app
