// The database client and the client factory against real peers: influxd (authentication off
// and on), the fake 2.x/3.x server, and recording peers for the exact probes on the wire.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database/client.hpp"
#include "database/connection.hpp"
#include "database/connection_http.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "database/influxdb/plain/v2_client.hpp"
#include "integration/detection_peers.hpp"
#include "integration/extension_peers.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "support/error_of.hpp"
#include "support/log_capture.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"

namespace quorvanta::database {
namespace {

using namespace std::chrono_literals;
using peers::FakeInflux;
using peers::Influxd;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using test_support::error_of;

std::vector<std::string> rows_text(const std::vector<models::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(json::write_value(row));
  return out;
}

DatabaseClient plain_v1(const models::ConnectionConfig& config) {
  return DatabaseClient(std::make_shared<InfluxDB1xClient>(create_influxdb_client(config)));
}

// The paths of the recorded requests, in order.
std::vector<std::string> request_lines(const peers::RecordingHttpPeer& peer) {
  std::vector<std::string> out;
  for (const auto& r : peer.requests()) out.push_back(r.request_line);
  return out;
}

models::ConnectionConfig loopback(std::uint16_t port) {
  models::ConnectionConfig c;
  c.id = "c";
  c.name = "peer";
  c.host = "127.0.0.1";
  c.port = port;
  c.timeout = 5;
  return c;
}

// --- influxd, authentication off and on ------------------------------------------------------

class ClientInfluxd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    open_ = std::make_unique<Influxd>(false);
    auth_ = std::make_unique<Influxd>(true);
  }
  static void TearDownTestSuite() {
    open_.reset();
    auth_.reset();
  }
  static models::ConnectionConfig admin() {
    return auth_->config("admin", peers::kInfluxAdminPassword);
  }

  static inline std::unique_ptr<Influxd> open_;
  static inline std::unique_ptr<Influxd> auth_;
};

TEST_F(ClientInfluxd, PlainClientWritesQueriesAndLists) {
  for (const auto& config : {open_->config(), admin()}) {
    const DatabaseClient client = plain_v1(config);
    EXPECT_EQ(client.db_type(), models::DbType::InfluxDB);
    client.execute_client_query("CREATE DATABASE \"plain db\"", std::nullopt);

    // A blank line in the middle and a final line break: three points, text sent unchanged.
    client.write_client_line_protocol(
        "plain db", "cpu,host=a v=1 1000000000\n\ncpu,host=b v=2 2000000000\nmem u=3 3000000000\n");
    const auto r = client.execute_client_query("SELECT \"v\" FROM \"cpu\"", "plain db");
    EXPECT_EQ(rows_text(*r.data), (std::vector<std::string>{R"(["1970-01-01T00:00:01Z",1])",
                                                            R"(["1970-01-01T00:00:02Z",2])"}));
    // Without a database the statement must name one itself.
    EXPECT_THAT(error_of([&] { client.execute_client_query("SELECT * FROM cpu", std::nullopt); }),
                HasSubstr("database name required"));
    EXPECT_EQ(client.execute_client_query("SELECT \"u\" FROM \"plain db\"..\"mem\"", std::nullopt)
                  .row_count,
              1u);

    EXPECT_THAT(client.list_client_databases(), Contains("plain db"));
    EXPECT_THAT(client.list_client_measurements("plain db"), ElementsAre("cpu", "mem"));
    const auto policies = client.list_client_retention_policies("plain db");
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0].name, "autogen");
    EXPECT_TRUE(policies[0].is_default);

    // A point the server refuses: the server's message in the error.
    EXPECT_THAT(error_of([&] { client.write_client_line_protocol("plain db", "cpu v=\n"); }),
                StartsWith("数据写入失败: {\"error\":\"unable to parse"));
    EXPECT_THAT(error_of([&] { client.write_client_line_protocol("absent db", "cpu v=1\n"); }),
                HasSubstr("database not found"));
    EXPECT_LT(client.test_client_connection(), 10000u);
  }
}

TEST_F(ClientInfluxd, PlainClientCredentialsOnWritesAndTests) {
  auto wrong = auth_->config("admin", "not-the-password");
  const DatabaseClient bad = plain_v1(wrong);
  EXPECT_EQ(error_of([&] { bad.test_client_connection(); }), "认证失败: 用户名或密码错误");
  EXPECT_THAT(error_of([&] { bad.write_client_line_protocol("_internal", "m v=1"); }),
              StartsWith("数据写入失败: {\"error\":\"authorization failed\"}"));

  // No credentials at all: the ping passes, the query does not.
  EXPECT_EQ(error_of([&] { plain_v1(auth_->config()).test_client_connection(); }),
            "认证失败: 用户名或密码错误");
  EXPECT_LT(plain_v1(admin()).test_client_connection(), 10000u);
}

TEST_F(ClientInfluxd, LogsNameTheirModulesAndNeverThePassword) {
  auto config = admin();
  config.version.reset();
  std::vector<std::string> lines;
  {
    test_support::ScopedLogCapture log;
    const DatabaseClientHandle unified = create_unified_client(config);
    unified->test_client_connection();
    unified->execute_client_query("CREATE DATABASE logged", std::nullopt);
    unified->write_client_line_protocol("logged", "m v=1");
    const DatabaseClient plain = plain_v1(config);
    plain.test_client_connection();
    plain.execute_client_query("CREATE DATABASE logged", std::nullopt);
    plain.write_client_line_protocol("logged", "m v=1");
    lines = log.lines();
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", auth_->port());
  EXPECT_THAT(lines,
              Contains(fmt::format("INFO Quorvanta::database::client 创建统一 InfluxDB 客户端: "
                                   "127.0.0.1:{}",
                                   auth_->port())));
  EXPECT_THAT(
      lines, Contains("INFO Quorvanta::database::influxdb_client 开始探测 InfluxDB 版本: " + base));
  EXPECT_THAT(
      lines,
      Contains(StartsWith("INFO Quorvanta::database::influxdb_client 检测到 InfluxDB 1.x: 1.")));
  EXPECT_THAT(
      lines,
      Contains("INFO Quorvanta::database::influxdb::v1_driver 创建 InfluxDB 1.x 驱动: " + base));
  EXPECT_THAT(lines, Contains("DEBUG Quorvanta::database::client 写入数据到数据库 'logged': 1 行"));
  // The unified client's statements, writes and tests are the live client's own records.
  EXPECT_THAT(lines, Contains("DEBUG Quorvanta::database::client 测试 InfluxDB 连接"));
  EXPECT_THAT(lines,
              Contains("DEBUG Quorvanta::database::client 执行查询: CREATE DATABASE logged"));
  EXPECT_THAT(lines, Contains(StartsWith("INFO Quorvanta::database::client 查询执行完成，耗时: ")));
  EXPECT_THAT(lines, Contains("DEBUG Quorvanta::database::client 写入 Line Protocol 数据到数据库: "
                              "logged"));
  EXPECT_THAT(lines, Contains("INFO Quorvanta::database::client Line Protocol 数据写入成功"));
  EXPECT_THAT(
      lines,
      Contains(StartsWith("INFO Quorvanta::database::client InfluxDB连接和认证验证成功，延迟: ")));
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(peers::kInfluxAdminPassword)));
}

TEST_F(ClientInfluxd, FactoryProbesAndBuildsTheUnifiedClient) {
  for (auto config : {open_->config(), admin()}) {
    config.version.reset();
    const DatabaseClientHandle client = create_unified_client(config);
    const auto unified = client->as<UnifiedInfluxDBClient>();
    ASSERT_TRUE(unified);
    EXPECT_EQ(unified->capabilities().generation, 1);

    client->execute_client_query("CREATE DATABASE unified", std::nullopt);
    client->write_client_line_protocol("unified", "cpu v=1 1000000000\ncpu v=2 2000000000");
    const auto r = client->execute_client_query("  SELECT v FROM cpu", "unified");
    EXPECT_EQ(r.row_count, 2u);
    EXPECT_THAT(client->list_client_databases(), Contains("unified"));
    EXPECT_THAT(client->list_client_measurements("unified"), ElementsAre("cpu"));
    EXPECT_THAT(client->list_client_retention_policies("unified"), Not(IsEmpty()));
    EXPECT_LT(client->test_client_connection(), 10000u);
  }
  // The ping does not check credentials: a wrong password is found by the driver's test.
  auto wrong = auth_->config("admin", "nope");
  wrong.version.reset();
  EXPECT_ANY_THROW(create_unified_client(wrong)->test_client_connection());
}

// --- recording peers: probes and the 1.x test ladder on the wire -----------------------------

TEST(ClientProbes, OrderWithV2ConfigOnAServerThatIsNoneOfThem) {
  peers::RecordingHttpPeer peer(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto config = loopback(peer.port());
  config.version = "unknown";
  config.v2_config = models::InfluxDBV2Config{"tok", "org", std::nullopt, false};
  EXPECT_EQ(error_of([&] { create_unified_client(config); }),
            "无法识别 InfluxDB 版本，请检查连接配置");
  // Only routes the servers have: /health and /ping for 2.x; /ping, /health and the database
  // list for 3.x; /ping for 1.x.
  const char* v2[] = {"GET /health HTTP/1.1", "GET /ping HTTP/1.1"};
  // Then Flight SQL at the connection's own address: the HTTP/2 connection preface.
  const char* v3[] = {"GET /ping HTTP/1.1", "GET /health HTTP/1.1",
                      "GET /api/v3/configure/database?format=json HTTP/1.1", "PRI * HTTP/2.0"};
  std::vector<std::string> ladder;
  ladder.insert(ladder.end(), std::begin(v2), std::end(v2));
  ladder.insert(ladder.end(), std::begin(v3), std::end(v3));
  ladder.push_back("GET /ping HTTP/1.1");
  ladder.insert(ladder.end(), std::begin(v2), std::end(v2));
  ladder.insert(ladder.end(), std::begin(v3), std::end(v3));
  EXPECT_THAT(request_lines(peer), ::testing::ElementsAreArray(ladder));

  // Without a v2Config the 1.x probe comes first and the 2.x probe sends nothing.
  peers::RecordingHttpPeer plain(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto no_v2 = loopback(plain.port());
  no_v2.version = "2.x";
  EXPECT_EQ(error_of([&] { create_unified_client(no_v2); }),
            "无法识别 InfluxDB 版本，请检查连接配置");
  EXPECT_THAT(request_lines(plain),
              ElementsAre("GET /ping HTTP/1.1", "GET /ping HTTP/1.1", "GET /health HTTP/1.1",
                          "GET /api/v3/configure/database?format=json HTTP/1.1", "PRI * HTTP/2.0"));
}

TEST(ClientProbes, ConfiguredThreeXLooksOnlyForFlightSql) {
  // A typed 3.x gets the 3.x driver; the port is asked for HTTP/2 and nothing else.
  peers::RecordingHttpPeer peer;
  auto config = loopback(peer.port());
  config.v2_config = models::InfluxDBV2Config{"tok", "org", std::nullopt, false};
  config.version = "3.x";
  const auto unified = create_unified_client(config)->as<UnifiedInfluxDBClient>();
  EXPECT_EQ(unified->capabilities().generation, 3);
  EXPECT_FALSE(unified->capabilities().supports_flight_sql);  // an HTTP/1 answer: SQL over HTTP
  EXPECT_THAT(request_lines(peer), ElementsAre("PRI * HTTP/2.0"));
}

TEST(ClientProbes, ConfiguredVersionSendsNothing) {
  peers::RecordingHttpPeer peer;
  auto config = loopback(peer.port());
  config.v2_config = models::InfluxDBV2Config{"tok", "org", std::nullopt, false};
  config.version = "1.2.0";
  EXPECT_EQ(create_unified_client(config)->as<UnifiedInfluxDBClient>()->capabilities().generation,
            1);
  config.version = "2.10";
  EXPECT_EQ(create_unified_client(config)->as<UnifiedInfluxDBClient>()->capabilities().generation,
            2);
  EXPECT_THAT(request_lines(peer), IsEmpty());
}

TEST(ClientProbes, V1ProbeNeedsSuccessAndTheVersionHeader) {
  struct Case {
    const char* response;
    bool found;
  };
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\nX-Influxdb-Version: 1.8.10\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.1 401 Unauthorized\r\nX-Influxdb-Version: 1.8.10\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       false},
      {"HTTP/1.1 204 No Content\r\nX-Influxdb-Version: 1.8\x01\r\nConnection: close\r\n\r\n",
       false},
      // Any web server answers 200; a 1.x ping is a 204.
      {"HTTP/1.1 200 OK\r\nX-Influxdb-Version: 1.8.10\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    peers::RecordingHttpPeer peer(c.response);
    auto config = loopback(peer.port());
    config.username = "u";
    config.password = "p";
    const std::string base = fmt::format("http://127.0.0.1:{}", peer.port());
    const auto client = database::build_http_client(config);
    if (c.found) {
      const auto caps = probe_influxdb_v1(base, client, config);
      EXPECT_EQ(caps.generation, 1);
      EXPECT_EQ(caps.version, "1.8.10");
      // The whole detection reports the same server without a configured version.
      config.version.reset();
      EXPECT_EQ(detect_influxdb_version(base, client, config).version, "1.8.10");
    } else {
      EXPECT_EQ(error_of([&] { probe_influxdb_v1(base, client, config); }), "不是 InfluxDB 1.x")
          << c.response;
    }
    const auto requests = peer.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].request_line, "GET /ping HTTP/1.1");
    EXPECT_EQ(requests[0].header("Authorization"), "Basic dTpw");
  }
}

TEST(ClientProbes, V2ProbeNeedsAnAnswerOnlyInfluxDBGives) {
  // Each peer answers every request alike: "/health" first, then "/ping".
  struct Case {
    const char* response;
    const char* version;  // nullptr: not taken for 2.x
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 66\r\n"
       "Connection: close\r\n\r\n"
       R"({"name":"influxdb","status":"pass","checks":[],"version":"v2.7.1"})",
       "v2.7.1"},
      {"HTTP/1.1 204 No Content\r\nX-Influxdb-Version: v2.7.1\r\nConnection: close\r\n\r\n",
       "v2.7.1"},
      // Another service's health, naming a version of its own.
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 33\r\n"
       "Connection: close\r\n\r\n"
       R"({"status":"UP","version":"2.3.1"})",
       nullptr},
      {"HTTP/1.1 200 OK\r\nX-Influxdb-Version: v2.7.1\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       nullptr},
  };
  for (const Case& c : cases) {
    peers::RecordingHttpPeer peer(c.response);
    auto config = loopback(peer.port());
    config.v2_config = models::InfluxDBV2Config{"tok", "org", std::nullopt, false};
    const std::string base = fmt::format("http://127.0.0.1:{}", peer.port());
    const auto client = database::build_http_client(config);
    if (c.version) {
      EXPECT_EQ(probe_influxdb_v2(base, client, config).version, c.version) << c.response;
    } else {
      EXPECT_EQ(error_of([&] { probe_influxdb_v2(base, client, config); }), "不是 InfluxDB 2.x")
          << c.response;
    }
  }
}

TEST(ClientV1Test, PingStatusesAndAnswers) {
  struct Case {
    const char* response;
    const char* error;            // nothing: success
    const char* query = nullptr;  // the answer to the query, after a 1.x ping
  };
  constexpr const char* kPing =
      "HTTP/1.1 204 No Content\r\nX-Influxdb-Version: 1.8.10\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "认证失败 (401)，请检查用户名和密码"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "访问被拒绝 (403)，请检查用户权限"},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "服务不可用 (503)，数据库服务可能未启动或正在维护"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "服务器响应错误 (502 Bad Gateway)"},
      {"HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "服务器响应错误 (418 I'm a teapot)"},
      // A web server's 200, with or without a version, is no 1.x ping.
      {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n<html>",
       "不是 InfluxDB 服务: /ping 的应答 (200 OK) 没有 X-Influxdb-Version 头"},
      {"HTTP/1.1 200 OK\r\nX-Influxdb-Version: 1.8.10\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "不是 InfluxDB 1.x 服务: /ping 的应答为 200 OK，应为 204"},
      // After the ping, the query's text decides.
      {kPing, "认证验证失败: 认证失败: 服务器返回认证错误",
       "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nAccess DENIED"},
      {kPing, "认证验证失败: 认证可能失败: 服务器返回空结果",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n \r\n"},
      {kPing, nullptr,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
       "Connection: close\r\n\r\n{\"results\":[]}"},
  };
  for (const Case& c : cases) {
    peers::RecordingHttpPeer peer(c.query ? std::vector<std::string>{c.response, c.query}
                                          : std::vector<std::string>{c.response});
    auto config = loopback(peer.port());
    config.username = "u";
    config.password = "p";
    const DatabaseClient client = plain_v1(config);
    if (c.error) {
      EXPECT_EQ(error_of([&] { client.test_client_connection(); }), c.error);
    } else {
      EXPECT_LT(client.test_client_connection(), 5000u);
    }
    const auto lines = request_lines(peer);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "GET /ping HTTP/1.1");
    // The ping carries no credentials; only a 1.x ping reaches the query.
    EXPECT_EQ(peer.requests()[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(lines.size(), c.query ? 2u : 1u) << c.response;
  }

  // Nothing listens: a transport failure with its cause, told by the failure's own code, in
  // front.
  const std::uint16_t closed = peers::free_loopback_port();
  EXPECT_THAT(error_of([&] { plain_v1(loopback(closed)).test_client_connection(); }),
              StartsWith("连接被拒绝，请检查服务器地址和端口是否正确: "));
  peers::SilentListener silent;
  auto slow = loopback(silent.port());
  slow.timeout = 1;
  EXPECT_THAT(error_of([&] { plain_v1(slow).test_client_connection(); }),
              StartsWith("连接超时，请检查网络连接或增加超时时间: "));
  EXPECT_THAT(
      error_of([&] { plain_v1(loopback(closed)).write_client_line_protocol("db", "m v=1"); }),
      StartsWith("数据写入请求失败: "));
}

// The plain 2.x/3.x client of a connection, with a token and no configured version.
DatabaseClientHandle plain_2x(models::ConnectionConfig config) {
  config.version.reset();
  config.v2_config = models::InfluxDBV2Config{"token", "org", std::nullopt, false};
  return std::make_shared<const DatabaseClient>(
      std::make_shared<InfluxDB2xClient>(create_influxdb2x_client(std::move(config))));
}

struct ClientKind {
  const char* name;
  std::function<DatabaseClientHandle(models::ConnectionConfig)> make;
};

const std::vector<ClientKind>& client_kinds() {
  static const std::vector<ClientKind> kinds = {
      {"unified", [](models::ConnectionConfig c) { return create_unified_client(std::move(c)); }},
      {"plain 1.x",
       [](models::ConnectionConfig c) {
         return std::make_shared<const DatabaseClient>(plain_v1(c));
       }},
      {"plain 2.x", plain_2x},
  };
  return kinds;
}

// The message the connection manager shows for a failed test, and the full text.
std::pair<std::string, std::string> test_failure(const DatabaseClient& client) {
  try {
    client.test_client_connection();
  } catch (const std::exception& e) {
    return {classify_test_failure(e, client.credentials()), e.what()};
  }
  ADD_FAILURE() << "the test passed";
  return {};
}

// A closed port and a server that never answers are named by the transfer's own failure,
// whatever the transport library's words, on every client kind.
TEST(ClientTestFailures, ClassifiedFromTheTransferFailure) {
  const std::uint16_t closed = peers::free_loopback_port();
  peers::SilentListener silent;
  struct Case {
    const ClientKind* kind;
    std::uint16_t port;
    std::string message;
  };
  std::vector<Case> cases;
  for (const auto& kind : client_kinds()) {
    cases.push_back({&kind, closed, "连接被拒绝，请检查服务器地址和端口"});
    cases.push_back({&kind, silent.port(), "连接超时，请检查网络连接或增加超时时间"});
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::pair<std::string, std::string>>> outcomes;
  for (const auto& c : cases)
    outcomes.push_back(std::async(std::launch::async, [&c] {
      auto config = loopback(c.port);
      config.timeout = 1;
      return test_failure(*c.kind->make(config));
    }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto [message, text] = outcomes[i].get();
    EXPECT_EQ(message, cases[i].message)
        << cases[i].kind->name << " on " << cases[i].port << ": " << text;
  }
  // The 2.x ladder tries a dozen addresses, each within the connection's limit of 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // The manager's own tests of an unsaved and of a registered connection say the same.
  ConnectionManager manager;
  auto config = loopback(closed);
  EXPECT_EQ(manager.test_connection_config(config).error, "连接被拒绝，请检查服务器地址和端口");
  manager.add_connection_client(config);
  EXPECT_EQ(manager.test_registered_connection(config.id).error,
            "连接被拒绝，请检查服务器地址和端口");
  EXPECT_EQ(manager.lookup_connection_status(config.id)->error,
            "连接被拒绝，请检查服务器地址和端口");
}

// Against a listener that never completes a handshake, connecting gives up at the
// connectionTimeout although the connection allows each request 12 s.
TEST(ClientConnectLimit, ConnectingEndsAtTheConnectionTimeout) {
  peers::FullBacklogListener listener;
  auto config = loopback(listener.port());
  config.timeout = 12;
  config.connection_timeout = 2;
  struct Outcome {
    std::string message;
    std::chrono::steady_clock::duration took;
  };
  const auto timed = [&](auto&& call) {
    return std::async(std::launch::async, [call] {
      const auto start = std::chrono::steady_clock::now();
      std::string message;
      try {
        call();
        message = "(no failure)";
      } catch (const std::exception& e) {
        message = classify_test_failure(e);
      }
      return Outcome{message, std::chrono::steady_clock::now() - start};
    });
  };
  std::vector<std::pair<std::string, std::future<Outcome>>> outcomes;
  for (const auto& kind : client_kinds())
    if (std::string_view(kind.name) != "plain 2.x")
      outcomes.emplace_back(
          kind.name, timed([client = kind.make(config)] { client->test_client_connection(); }));
  outcomes.emplace_back("manager", timed([config] {
                          ConnectionManager manager;
                          const auto result = manager.test_connection_config(config);
                          throw std::runtime_error(result.error.value_or("passed"));
                        }));
  // The 2.x test tries a dozen addresses; one query shows its limit.
  outcomes.emplace_back("plain 2.x query", timed([client = plain_2x(config)] {
                          client->execute_client_query("buckets()", std::nullopt);
                        }));
  for (auto& [name, outcome] : outcomes) {
    const Outcome o = outcome.get();
    EXPECT_EQ(o.message, "连接超时，请检查网络连接或增加超时时间") << name;
    EXPECT_GE(o.took, 1900ms) << name;
    EXPECT_LT(o.took, 4s) << name;
  }
}

TEST(ClientV1Write, RequestOnTheWire) {
  peers::RecordingHttpPeer peer;  // 204
  auto config = loopback(peer.port());
  config.username = "";
  config.password = "";
  const std::string lines = "cpu v=1\n\ncpu v=2\n";
  plain_v1(config).write_client_line_protocol("my db&x", lines);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /write?db=my%20db%26x HTTP/1.1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("Authorization"), "Basic Og==");  // empty ones count as present
  EXPECT_EQ(requests[0].body, lines);
}

// --- the fake 2.x/3.x server ----------------------------------------------------------------

class ClientFake2x : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<FakeInflux>(); }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override { fake_->control(R"({"reset": true})"); }

  static models::ConnectionConfig config(std::optional<std::string> version,
                                         std::string token = peers::kFakeToken) {
    auto c = loopback(fake_->port());
    c.version = std::move(version);
    c.v2_config =
        models::InfluxDBV2Config{std::move(token), peers::kFakeOrg, peers::kFakeBucket, false};
    return c;
  }
  static DatabaseClient plain(const models::ConnectionConfig& c) {
    return DatabaseClient(std::make_shared<InfluxDB2xClient>(create_influxdb2x_client(c)));
  }

  static inline std::unique_ptr<FakeInflux> fake_;
};

TEST_F(ClientFake2x, FactoryDetectsA2xServerAndBuildsTheUnifiedClient) {
  test_support::ScopedLogCapture log;
  const DatabaseClientHandle client = create_unified_client(config(std::nullopt));
  EXPECT_THAT(log.lines(), Contains("INFO Quorvanta::database::influxdb_client 检测到 v2_config，"
                                    "优先尝试 InfluxDB 2.x"));
  EXPECT_THAT(log.lines(),
              Contains("INFO Quorvanta::database::influxdb_client 检测到 InfluxDB 2.x: v2.7.12"));
  const auto unified = client->as<UnifiedInfluxDBClient>();
  ASSERT_TRUE(unified);
  EXPECT_EQ(unified->capabilities().generation, 2);
  EXPECT_EQ(fake_->paths().front(), "GET /health");

  client->write_client_line_protocol(peers::kFakeBucket, "cpu,host=a v=1 1700000000000000000");
  const auto r = client->execute_client_query(
      R"(from(bucket: "qv-bucket") |> range(start: 0) |> filter(fn: (r) => r._field == "v"))",
      std::nullopt);
  EXPECT_EQ(r.row_count, 1u);
  EXPECT_THAT(client->list_client_databases(), Contains(peers::kFakeBucket));
  EXPECT_LT(client->test_client_connection(), 10000u);

  // A 3.x server found through its HTTP API, whose port does not answer HTTP/2, gets the 3.x
  // driver with its statements over HTTP.
  fake_->control(R"({"mode": "v3"})");
  const auto v3 = create_unified_client(config(std::nullopt))->as<UnifiedInfluxDBClient>();
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->capabilities().generation, 3);
  EXPECT_FALSE(v3->capabilities().supports_flight_sql);
  for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr(peers::kFakeToken)));
}

TEST_F(ClientFake2x, PlainClientOn2xServer) {
  const DatabaseClient client = plain(config("2.x"));
  // A 2.x server's databases are its organisations.
  EXPECT_THAT(client.list_client_databases(), ElementsAre(peers::kFakeOrg));
  EXPECT_TRUE(client.list_client_retention_policies("x").empty());
  EXPECT_EQ(error_of([&] { client.write_client_line_protocol("b", "m v=1"); }),
            "InfluxDB 2.x/3.x 行协议写入暂未实现");

  client.execute_client_query("cpu,host=a v=1 1700000000000000000", "ignored");
  const auto r =
      client.execute_client_query(R"(from(bucket: "qv-bucket") |> range(start: 0))", std::nullopt);
  EXPECT_EQ(r.row_count, 1u);
  EXPECT_THAT(client.list_client_measurements(peers::kFakeBucket), ElementsAre("cpu"));

  EXPECT_LT(client.test_client_connection(), 10000u);
  // With a wrong token the 2.x test fails and so does the 3.x fallback: no unauthenticated pass.
  const std::string wrong =
      error_of([&] { plain(config("2.x", "wrong")).test_client_connection(); });
  EXPECT_THAT(wrong, StartsWith("InfluxDB 连接测试失败: 2.x 方法失败 ("));
  EXPECT_THAT(wrong, HasSubstr("3.x 回退方法也失败 ("));
}

TEST_F(ClientFake2x, PlainClientOn3xServer) {
  fake_->control(R"({"mode": "v3"})");
  const auto made = fake_->send("POST", "/api/v3/write_lp?db=default", "m v=1",
                                {{"Authorization", fmt::format("Bearer {}", peers::kFakeToken)}});
  ASSERT_EQ(made.status, 204) << made.body;
  // The configured 3.x goes straight to the 3.x list, without the version probe.
  const DatabaseClient client = plain(config("3.1"));
  fake_->control(R"({"clear_requests": true})");
  EXPECT_THAT(client.list_client_databases(), Contains("default"));
  for (const auto& path : fake_->paths()) EXPECT_NE(path, "GET /health");

  EXPECT_LT(client.test_client_connection(), 10000u);
  // Configured as 3.x: a failed 3.x test is final, the 2.x organisations are never asked.
  fake_->control(R"({"clear_requests": true})");
  EXPECT_THAT(error_of([&] { plain(config("3.x", "wrong")).test_client_connection(); }),
              StartsWith("InfluxDB 3.x 连接测试失败: "));
  EXPECT_THAT(fake_->paths(), Not(Contains("GET /api/v2/orgs")));
  // Not configured: /health names no version on 3.x, /ping does; the 2.x organisations are
  // never asked.
  fake_->control(R"({"clear_requests": true})");
  EXPECT_LT(plain(config(std::nullopt)).test_client_connection(), 10000u);
  const auto paths = fake_->paths();
  const auto ping = std::find(paths.begin(), paths.end(), "GET /ping");
  ASSERT_NE(ping, paths.end());
  EXPECT_NE(std::find(ping, paths.end(), "GET /api/v3/configure/database"), paths.end());
  EXPECT_THAT(paths, Not(Contains("GET /api/v2/orgs")));
}

// A refused test names what the requests carried: the API token of a 2.x or 3.x connection,
// the user name and password of a 1.x login.
TEST_F(ClientFake2x, RefusedTestsNameTheCredentialsSent) {
  const std::string token = "认证失败，请检查 API Token";
  const std::string password = "认证失败，请检查用户名和密码";
  struct Case {
    const char* what;
    const char* mode;
    std::optional<std::string> version;
    bool login;  // a 1.x login with a user name and password instead of a token
    std::string message;
  };
  const Case cases[] = {
      {"2.x, wrong token", "v2", "2.x", false, "认证失败: API Token 无效或没有权限"},
      {"2.x, wrong token, detected", "v2", std::nullopt, false,
       "认证失败: API Token 无效或没有权限"},
      {"3.x, wrong token", "v3", "3.x", false, token},
      {"1.x login, wrong password", "v2", "1.x", true, "认证失败: 用户名或密码错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->control(fmt::format(R"({{"reset": true, "mode": "{}"}})", c.mode));
    auto at = config(c.version, "wrong-token");
    if (c.login) {
      at.v2_config.reset();
      at.username = "admin";
      at.password = "wrong-password";
    }
    ConnectionManager manager;
    EXPECT_EQ(manager.test_connection_config(at).error.value_or("(passed)"), c.message);
    manager.add_connection_client(at);
    EXPECT_EQ(manager.test_registered_connection(at.id).error.value_or("(passed)"), c.message);
    EXPECT_EQ(manager.lookup_connection_status(at.id)->error, c.message);
    const auto credentials = manager.get_connection_client(at.id)->credentials();
    EXPECT_EQ(credentials, c.login ? Credentials::Password : Credentials::Token);
  }
  // The plain clients: the 2.x/3.x one sends the token, the 1.x one a login.
  fake_->control(R"({"reset": true, "mode": "v3"})");
  const auto [v3_message, v3_text] = test_failure(plain(config("3.x", "wrong-token")));
  EXPECT_EQ(v3_message, "InfluxDB 3.x 连接测试失败: 认证失败: API Token 无效或没有权限") << v3_text;
  fake_->control(
      R"({"reset": true, "faults": [{"path": "/ping", "kind": "status", "status": 401}]})");
  auto login = loopback(fake_->port());
  login.username = "admin";
  login.password = "wrong-password";
  const auto [v1_message, v1_text] = test_failure(plain_v1(login));
  EXPECT_EQ(v1_message, password) << v1_text;
}

// A connection test passes only where an InfluxDB server answers: a web server that answers
// 200 (or 404) to everything fails it with an error saying so, whatever the way the connection
// is tested, and a real 2.x server's refusal of the token still reads as wrong credentials.
TEST_F(ClientFake2x, ConnectionTestPassesOnlyAnInfluxDBServer) {
  peers::PortResponder page("page");     // 200 and a page to anything
  peers::PortResponder missing("http");  // 404 to anything
  peers::Httpbin httpbin;                // an independent web server
  const std::string kNotInflux = "不是 InfluxDB";
  const std::string kAuthFailed = "认证失败: API Token 无效或没有权限";
  const std::string kNoToken = "没有接受不带 API Token 的请求";
  struct Case {
    const char* what;
    std::uint16_t port;
    const char* fake;  // the fake's set-up, when the case is the fake
    std::string token;
    // What each way gives: empty for success, else a part of the error. The manager builds the
    // connection's client without a version, typed 2.x and typed 3.x; the plain 2.x/3.x client
    // is the one it falls back to without a version.
    std::string untyped, typed_2x, typed_3x, plain;
  };
  const std::string good = peers::kFakeToken;
  const Case cases[] = {
      // Typed 3.x, the 2.x server refuses the 3.x form of the token.
      {"2.x fake", fake_->port(), R"({"reset": true})", good, "", "", "认证失败", ""},
      {"2.x fake, wrong token", fake_->port(), R"({"reset": true})", "wrong", kAuthFailed,
       kAuthFailed, "认证失败", kAuthFailed},
      // No token for a server that wants one: only a request it accepted passes, never the
      // open /health that every way can reach.
      {"2.x fake, no token", fake_->port(), R"({"reset": true})", "", "认证失败", "认证失败",
       "认证失败", kNoToken},
      {"3.x fake, no token", fake_->port(), R"({"reset": true, "mode": "v3"})", "", "认证失败",
       "认证失败", "认证失败", kNoToken},
      {"3.x fake", fake_->port(), R"({"reset": true, "mode": "v3"})", good, "",
       "连接测试失败 (404 Not Found)", "", ""},
      {"page server", page.port(), nullptr, good, kNotInflux, kNotInflux, kNotInflux, kNotInflux},
      {"page server, no token", page.port(), nullptr, "", kNotInflux, kNotInflux, kNotInflux,
       kNotInflux},
      {"404 everywhere", missing.port(), nullptr, good, kNotInflux, "连接测试失败 (404 Not Found)",
       kNotInflux, kNotInflux},
      {"404 everywhere, no token", missing.port(), nullptr, "", kNotInflux,
       "连接测试失败 (404 Not Found)", kNotInflux, kNotInflux},
      {"httpbin", httpbin.port(), nullptr, good, kNotInflux, "连接测试失败 (404 Not Found)",
       kNotInflux, kNotInflux},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fake) fake_->control(c.fake);
    const auto at = [&](std::optional<std::string> version) {
      auto config = loopback(c.port);
      config.version = std::move(version);
      config.v2_config =
          models::InfluxDBV2Config{c.token, peers::kFakeOrg, peers::kFakeBucket, false};
      return config;
    };
    const auto expect = [](const char* way, const std::optional<std::string>& error,
                           const std::string& expected) {
      if (expected.empty()) {
        EXPECT_FALSE(error) << way << ": " << error.value_or("");
      } else {
        EXPECT_THAT(error.value_or("(passed)"), HasSubstr(expected)) << way;
      }
    };
    ConnectionManager manager;
    for (const auto& [way, version, expected] :
         {std::tuple<const char*, std::optional<std::string>, const std::string&>{
              "no version", std::nullopt, c.untyped},
          {"typed 2.x", "2.x", c.typed_2x},
          {"typed 3.x", "3.x", c.typed_3x}}) {
      const auto r = manager.test_connection_config(at(version));
      EXPECT_EQ(r.success, !r.error.has_value()) << way;
      expect(way, r.error, expected);
    }
    std::optional<std::string> plain_error;
    try {
      plain(at(std::nullopt)).test_client_connection();
    } catch (const std::exception& e) {
      plain_error = e.what();
    }
    expect("plain client", plain_error, c.plain);
  }
}

}  // namespace
}  // namespace quorvanta::database
