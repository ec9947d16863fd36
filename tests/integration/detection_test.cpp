// Server-kind detection against a real influxd (1.x), the fake 2.x/3.x server, an IoTDB-shaped
// Thrift responder, open ports of other kinds and a closed port; the detection commands
// through the dispatcher.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "app/service_registry.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "database/connection.hpp"
#include "integration/detection_peers.hpp"
#include "integration/flight_peers.hpp"
#include "integration/influx_peers.hpp"
#include "integration/iotdb_peers.hpp"
#include "integration/peer_support.hpp"
#include "services/connections/database_version_detector.hpp"
#include "support/command_calls.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::services {
namespace {

using namespace std::chrono_literals;
using models::DetectionRequest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Short limits: a probe that waits does so for a second, not five.
DatabaseVersionDetector quick_detector() {
  return DatabaseVersionDetector(DetectorLimits{3000ms, 1000ms});
}

DetectionRequest at(std::uint16_t port) {
  return DetectionRequest{"127.0.0.1", port, std::nullopt, std::nullopt, std::nullopt};
}

const std::vector<std::string> kAllAnonymous = {"influxdb1_ping", "influxdb2_health",
                                                "iotdb_tcp_connect"};

class Detection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    influxd_ = new peers::Influxd(false);
    fake_ = new peers::FakeInflux();
  }
  static void TearDownTestSuite() {
    delete influxd_;
    delete fake_;
  }
  void SetUp() override { fake_->control(R"({"reset": true})"); }

  static peers::Influxd* influxd_;
  static peers::FakeInflux* fake_;
};
peers::Influxd* Detection::influxd_ = nullptr;
peers::FakeInflux* Detection::fake_ = nullptr;

TEST_F(Detection, TellsTheServerKindsApart) {
  // What the real server states about itself, to compare the detected version with.
  const auto ping = utils::build_plain_http_client(5s).get(
      fmt::format("http://127.0.0.1:{}/ping", influxd_->port()));
  const std::string influxd_version = ping.header("X-Influxdb-Version").value_or("?");
  peers::PortResponder iotdb("iotdb");

  struct Case {
    const char* what;
    std::uint16_t port;
    const char* mode;  // the fake's mode, when the case is the fake
    std::string kind, version;
    std::vector<std::string> tried;
  };
  for (const Case& c : std::vector<Case>{
           {"influxd", influxd_->port(), nullptr, "influxdb1", influxd_version, {"influxdb1_ping"}},
           {"fake 2.x", fake_->port(), "v2", "influxdb2", "v2.7.12", {"influxdb1_ping"}},
           {"fake 3.x", fake_->port(), "v3", "influxdb3", "3.0.1", {"influxdb1_ping"}},
           // The version its properties name.
           // Asked first, it answers before any HTTP probe is sent.
           {"thrift responder", iotdb.port(), nullptr, "iotdb", "1.3.2", {"iotdb_tcp_connect"}},
       }) {
    // A 3.x server answers /ping without a token only when started so; the probe sends none.
    if (c.mode)
      fake_->control(fmt::format(R"({{"mode": "{}", "public": ["/ping", "/health"]}})", c.mode));
    auto detector = quick_detector();
    const auto r = detector.run_version_detection(at(c.port));
    ASSERT_TRUE(r.success) << c.what << ": " << json::write(r);
    ASSERT_TRUE(r.version_info);
    EXPECT_EQ(r.version_info->detected_type, c.kind) << c.what;
    EXPECT_EQ(r.version_info->version, c.version) << c.what;
    EXPECT_EQ(r.tried_methods, c.tried) << c.what;
    EXPECT_FALSE(r.error_message) << c.what;
    EXPECT_FALSE(r.credentials_notice) << c.what;
  }
  auto detector = quick_detector();
  const auto found = detector.run_version_detection(at(iotdb.port())).version_info;
  EXPECT_THAT(found->api_endpoints,
              ElementsAre(fmt::format("thrift://127.0.0.1:{}", iotdb.port())));
  EXPECT_THAT(found->supported_features, ElementsAre("SQL", "Thrift API"));
  EXPECT_EQ(found->major_version, 1u);
  EXPECT_THAT(iotdb.log(), HasSubstr("call getProperties seq 10"));
}

// Every kind of server a user may point the detection at, with what it must say and how long
// it may take: authentication on 3.x (its default) with and without the token, and the things
// that are no database at all.
TEST_F(Detection, EveryKindWithAndWithoutCredentialsAndItsTime) {
  const std::string influxd_version =
      utils::build_plain_http_client(5s)
          .get(fmt::format("http://127.0.0.1:{}/ping", influxd_->port()))
          .header("X-Influxdb-Version")
          .value_or("?");
  peers::FlightPeer flight;  // authentication on; refusals carry the version header
  peers::PortResponder page("page");
  peers::PortResponder junk("junk");
  peers::SilentListener silent;
  struct Case {
    const char* what;
    std::uint16_t port;
    const char* fake;  // the fake's set-up, when the case is the fake
    std::optional<std::string> token;
    std::string kind;  // "unknown" when nothing is recognised
    std::string version;
    std::optional<bool> accepted = {};
    bool notice = false;  // a note that the server wants a token
    std::chrono::milliseconds within = 1500ms;
  };
  const std::string good = peers::kFakeToken;
  const std::string kFlightToken = peers::kFlightToken;
  const auto v3_auth = R"({"reset": true, "mode": "v3"})";
  const auto v3_open = R"({"reset": true, "mode": "v3", "token": null})";
  for (const Case& c : std::vector<Case>{
           // Without credentials, whether the server takes the connection as it stands: a
           // listing without them, answered or refused.
           {"1.x influxd", influxd_->port(), nullptr, {}, "influxdb1", influxd_version, true},
           {"2.x", fake_->port(), R"({"reset": true})", {}, "influxdb2", "v2.7.12", false},
           {"3.x, no auth", fake_->port(), v3_open, {}, "influxdb3", "3.0.1", true},
           {"3.x, auth, no token", fake_->port(), v3_auth, {}, "influxdb3", "3.x.x", false, true},
           {"3.x, auth, token", fake_->port(), v3_auth, good, "influxdb3", "3.0.1", true},
           {"3.x, auth, wrong token", fake_->port(), v3_auth, "wrong", "influxdb3", "3.x.x", false},
           {"flight, no token", flight.port(), nullptr, {}, "influxdb3", "3.1.0", false, true},
           {"flight, token", flight.port(), nullptr, kFlightToken, "influxdb3", "3.1.0", true},
           {"page server", page.port(), nullptr, {}, "unknown", ""},
           {"junk bytes", junk.port(), nullptr, {}, "unknown", ""},
           // Each probe waits out its one-second limit: the Thrift answer, ping, health.
           {"silent port", silent.port(), nullptr, {}, "unknown", "", {}, false, 4000ms},
       }) {
    SCOPED_TRACE(c.what);
    if (c.fake) fake_->control(c.fake);
    auto detector = quick_detector();
    DetectionRequest request = at(c.port);
    request.token = c.token;
    const auto start = std::chrono::steady_clock::now();
    const auto r = detector.run_version_detection(request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
    EXPECT_LE(r.detection_time_ms, static_cast<std::uint64_t>(c.within.count()));
    if (c.kind == "unknown") {
      EXPECT_FALSE(r.success) << json::write(r);
      EXPECT_FALSE(r.version_info);
      continue;
    }
    ASSERT_TRUE(r.success) << json::write(r);
    EXPECT_EQ(r.version_info->detected_type, c.kind);
    EXPECT_EQ(r.version_info->version, c.version);
    EXPECT_EQ(r.credentials_accepted, c.accepted) << json::write(r);
    EXPECT_EQ(r.credentials_notice.has_value(), c.notice) << json::write(r);
  }
  // Given a token and a login, a page server answers the query probes with 200 as well: no
  // query answer of InfluxDB, so still nothing is recognised.
  {
    auto detector = quick_detector();
    DetectionRequest request = at(page.port());
    request.token = good;
    request.username = "admin";
    request.password = "secret";
    const auto r = detector.run_version_detection(request);
    EXPECT_FALSE(r.success) << json::write(r);
    EXPECT_THAT(r.tried_methods,
                ElementsAre("influxdb1_ping", "influxdb2_health", "influxdb2_query",
                            "influxdb1_query", "iotdb_tcp_connect"));
  }
  // A page server is not a 1.x server for the connection either: its test fails.
  database::ConnectionManager manager;
  models::ConnectionConfig config;
  config.id = config.name = "page";
  config.host = "127.0.0.1";
  config.port = page.port();
  config.timeout = 2;
  config.version.reset();
  const auto tested = manager.test_connection_config(config);
  EXPECT_FALSE(tested.success);
  EXPECT_THAT(tested.error.value_or(""), HasSubstr("X-Influxdb-Version"));
}

TEST_F(Detection, AnOpenPortIsIotdbOnlyWhenItAnswersLikeIotdb) {
  for (const char* mode : {"http", "close", "bad_seq", "h2"}) {
    peers::PortResponder other(mode);
    auto detector = quick_detector();
    const auto r = detector.run_version_detection(at(other.port()));
    EXPECT_FALSE(r.success) << mode;
    EXPECT_FALSE(r.version_info) << mode;
    EXPECT_EQ(r.error_message,
              fmt::format("端口 127.0.0.1:{} 已开放，但无法识别数据库类型", other.port()))
        << mode;
    EXPECT_EQ(r.tried_methods, kAllAnonymous) << mode;
  }

  // A port where nothing listens answers as fast as the refusals arrive.
  const std::uint16_t closed = peers::free_loopback_port();
  auto detector = DatabaseVersionDetector();  // the limits of the service itself
  const auto start = std::chrono::steady_clock::now();
  const auto r = detector.run_version_detection(at(closed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error_message, "无法检测数据库类型和版本，请检查连接信息");
  EXPECT_EQ(r.tried_methods, kAllAnonymous);
  EXPECT_LT(r.detection_time_ms, 1500u);
}

TEST_F(Detection, CredentialProbesRunOnlyWithTheirCredentials) {
  // A 2.x server whose open routes fail: only the Flux probe with the token can tell, by its
  // CSV answer.
  fake_->control(R"({"faults": [{"path": "/ping", "kind": "status", "status": 404},
                                {"path": "/health", "kind": "status", "status": 404},
                                {"path": "/api/v2/query", "kind": "respond", "status": 200,
                                 "content_type": "text/csv; charset=utf-8",
                                 "body": ",result,table,name\r\n,_result,0,qv-bucket\r\n\r\n"}]})");
  fake_->control(R"({"clear_requests": true})");
  auto detector = quick_detector();
  DetectionRequest request = at(fake_->port());
  request.token = peers::kFakeToken;
  request.username = "admin";  // without a password: no InfluxQL probe
  auto r = detector.run_version_detection(request);
  ASSERT_TRUE(r.success) << json::write(r);
  EXPECT_EQ(r.version_info->detected_type, "influxdb2");
  EXPECT_EQ(r.version_info->version, "2.x.x");
  EXPECT_THAT(r.tried_methods,
              ElementsAre("influxdb1_ping", "influxdb2_health", "influxdb2_query"));
  EXPECT_EQ(r.credentials_accepted, true);
  const auto sent = fake_->requests();
  const auto flux = std::find_if(sent.begin(), sent.end(),
                                 [](const auto& q) { return q.path == "/api/v2/query"; });
  ASSERT_NE(flux, sent.end());
  EXPECT_EQ(flux->header("Authorization"), fmt::format("Token {}", peers::kFakeToken));
  EXPECT_EQ(flux->header("Content-Type"), "application/vnd.flux");
  EXPECT_EQ(flux->body, "buckets() |> limit(n: 1)");
  for (const auto& q : sent)
    if (q.path == "/ping" || q.path == "/health") {
      EXPECT_FALSE(q.header("Authorization")) << q.path;
    }

  // A refused token leaves the Flux probe without an answer it can use.
  request.token = "wrong";
  r = detector.run_version_detection(request);
  EXPECT_THAT(r.tried_methods, ElementsAre("influxdb1_ping", "influxdb2_health", "influxdb2_query",
                                           "iotdb_tcp_connect"));
  EXPECT_FALSE(r.success);
}

TEST_F(Detection, RefusedCredentialsAreReported) {
  peers::Influxd secured(true);
  struct Case {
    std::optional<std::string> user, password;
    std::optional<bool> accepted;
  };
  for (const Case& c : std::vector<Case>{{"admin", peers::kInfluxAdminPassword, true},
                                         {"admin", "wrong", false},
                                         {"nobody", "x", false},
                                         // No login: the server refuses the listing too.
                                         {"admin", std::nullopt, false},
                                         {std::nullopt, std::nullopt, false}}) {
    auto detector = DatabaseVersionDetector();  // a real server may be slow to check a login
    DetectionRequest request = at(secured.port());
    request.username = c.user;
    request.password = c.password;
    const auto r = detector.run_version_detection(request);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.version_info->detected_type, "influxdb1");
    EXPECT_EQ(r.credentials_accepted, c.accepted)
        << c.user.value_or("-") << " " << c.password.value_or("-");
  }
}

// The commands, on the detector the set-up registers.
class DetectionCommands : public Detection, public test_support::CommandCalls<DetectionCommands> {
  friend class test_support::CommandCalls<DetectionCommands>;

 protected:
  base::Runtime runtime{1, 4};
  app::ServiceRegistry services;
  std::unique_ptr<app::Dispatcher> dispatcher;

  void SetUp() override {
    Detection::SetUp();
    services.add(std::make_shared<DatabaseVersionDetector>());
    dispatcher = std::make_unique<app::Dispatcher>(commands::command_table(), services, runtime);
  }
  void TearDown() override { runtime.shutdown(); }

  std::string request(std::uint16_t port, const std::string& extra = "") {
    return fmt::format(R"({{"request": {{"host": "127.0.0.1", "port": {}{}}}}})", port, extra);
  }
};

TEST_F(DetectionCommands, AnswerThroughTheCommandChannel) {
  const std::uint16_t closed = peers::free_loopback_port();
  const auto port_args = [](std::uint16_t p) {
    return fmt::format(R"({{"host": "127.0.0.1", "port": {}}})", p);
  };
  EXPECT_EQ(value("quick_detect_database_type", port_args(fake_->port())), "influxdb2");
  EXPECT_EQ(value("quick_detect_database_type", port_args(influxd_->port())), "influxdb1");
  EXPECT_EQ(value("quick_detect_database_type", port_args(closed)), "unknown");

  const auto report = value("detect_database_version", request(closed));
  EXPECT_EQ(report.at("success"), true);
  EXPECT_TRUE(report.at("error").is_null());
  const auto& result = report.at("result").as_object();
  EXPECT_EQ(result.at("success"), false);
  EXPECT_TRUE(result.at("version_info").is_null());
  EXPECT_EQ(result.at("error_message"), "无法检测数据库类型和版本，请检查连接信息");

  const auto found = value("detect_database_version", request(influxd_->port()));
  const std::string found_text = json::write_value(found.at("result"));
  EXPECT_THAT(found_text, HasSubstr(R"("detected_type":"influxdb1")"));
  // The report goes back into the suggestions as the interface hands it over.
  const auto suggestions = call("generate_connection_config_suggestions",
                                fmt::format(R"({{"detectionResult": {}}})", found_text));
  ASSERT_TRUE(suggestions.ok) << suggestions.json;
  EXPECT_THAT(suggestions.json, HasSubstr(R"("query_language":"InfluxQL")"));

  EXPECT_EQ(json::write_value(value("get_supported_database_types", "{}")),
            R"(["influxdb1","influxdb2","influxdb3","iotdb"])");

  EXPECT_EQ(value("validate_detected_connection", request(influxd_->port())), true);
  EXPECT_EQ(value("validate_detected_connection", request(closed)), false);
  // A token the 2.x server refuses makes the connection invalid although the server is found.
  EXPECT_EQ(value("validate_detected_connection", request(fake_->port(), R"(, "token": "wrong")")),
            false);
  EXPECT_EQ(value("validate_detected_connection",
                  request(fake_->port(), fmt::format(R"(, "token": "{}")", peers::kFakeToken))),
            true);

  for (const auto& [args, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"request": {"host": "127.0.0.1"}})", "missing field `port`"},
           {R"({"request": {"host": "127.0.0.1", "port": 70000}})", "invalid value"},
           {R"({"request": {"port": 1}})", "missing field `host`"},
           {R"({"host": "127.0.0.1"})", "request"},
       }) {
    const auto r = call("validate_detected_connection", args);
    EXPECT_FALSE(r.ok) << args;
    EXPECT_THAT(r.json, HasSubstr(message)) << args;
  }
  const auto r = call("quick_detect_database_type", R"({"host": "127.0.0.1"})");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.json, HasSubstr("port"));
}

// Suggested names are those the server listed, never a placeholder; the IoTDB fake's version is
// its own, its login is checked, and all of it answers quickly on loopback.
TEST_F(DetectionCommands, SuggestionsNameOnlyWhatTheServerListed) {
  const auto suggest = [&](const std::string& detect_args) {
    const auto found = value("detect_database_version", detect_args);
    const auto reply =
        call("generate_connection_config_suggestions",
             fmt::format(R"({{"detectionResult": {}}})", json::write_value(found.at("result"))));
    EXPECT_TRUE(reply.ok) << reply.json;
    return json::parse_value(reply.json).as_object();
  };

  influxd_->seed("telemetry", "m v=1 1");
  influxd_->seed("weather", "m v=1 1");
  // The server's own list, read here: its first database that is not its own.
  const auto listed = utils::build_plain_http_client(5s).get(
      fmt::format("http://127.0.0.1:{}/query?q=SHOW+DATABASES", influxd_->port()));
  std::string first;
  const boost::json::value databases = json::parse_value(listed.body);
  for (const auto& row : databases.at("results").at(0).at("series").at(0).at("values").as_array())
    if (first.empty() && !row.at(0).as_string().starts_with("_")) first = row.at(0).as_string();
  ASSERT_FALSE(first.empty()) << listed.body;
  auto v1 = suggest(request(influxd_->port()));
  EXPECT_EQ(v1["default_database"], boost::json::value(first)) << json::write_value(v1);

  // A 2.x server: its organisation and its first user bucket (the system ones come first).
  auto v2 = suggest(request(fake_->port(), fmt::format(R"(, "token": "{}")", peers::kFakeToken)));
  EXPECT_EQ(v2["default_org"], boost::json::value(peers::kFakeOrg)) << json::write_value(v2);
  EXPECT_EQ(v2["default_bucket"], boost::json::value(peers::kFakeBucket));
  // Without the token it lists nothing, and nothing is suggested.
  auto refused = suggest(request(fake_->port()));
  EXPECT_FALSE(refused.contains("default_org")) << json::write_value(refused);
  EXPECT_FALSE(refused.contains("default_bucket"));
  for (const auto& s : {v1, v2, refused})
    for (const char* made_up : {"mydb", "my-org", "my-bucket", "Unknown", "unknown"})
      EXPECT_EQ(json::write_value(s).find(made_up), std::string::npos) << made_up;

  peers::FakeIoTDB iotdb(peers::FakeIoTDBOptions{.password = std::string("iot-pass")});
  for (const auto& [login, accepted] : std::vector<std::pair<std::string, bool>>{
           {R"(, "username": "root", "password": "iot-pass")", true},
           {R"(, "username": "root", "password": "wrong")", false}}) {
    const auto start = std::chrono::steady_clock::now();
    const auto found = value("detect_database_version", request(iotdb.port(), login));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    const auto& result = found.at("result");
    ASSERT_EQ(result.at("success"), true) << json::write_value(found);
    EXPECT_EQ(result.at("version_info").at("detected_type"), "iotdb");
    EXPECT_EQ(result.at("version_info").at("version"), "1.3.2");
    EXPECT_EQ(result.at("version_info").at("minor_version"), 3);
    EXPECT_EQ(result.at("credentials_accepted"), accepted) << login;
  }
}

TEST_F(DetectionCommands, DetectionsRunOneAtATime) {
  // Each detection waits for the silent /ping of the server; the second waits for the first.
  fake_->control(R"({"faults": [{"path": "/ping", "kind": "hang", "seconds": 1}]})");
  const auto start = std::chrono::steady_clock::now();
  auto first = test_support::start_command(*dispatcher, "detect_database_version",
                                           json::parse_value(request(fake_->port())));
  auto second = test_support::start_command(*dispatcher, "detect_database_version",
                                            json::parse_value(request(fake_->port())));
  std::uint64_t sum = 0;
  for (auto* f : {&first, &second}) {
    const auto reply = f->get();
    ASSERT_TRUE(reply.ok) << reply.json;
    const auto v = json::parse_value(reply.json);
    const std::uint64_t took = v.at("result").at("detection_time_ms").as_uint64();
    EXPECT_GE(took, 900u) << reply.json;
    sum += took;
  }
  const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  // One after the other, and neither counts its wait for the other.
  EXPECT_LE(sum, static_cast<std::uint64_t>(total) + 50);
}

}  // namespace
}  // namespace quorvanta::services
