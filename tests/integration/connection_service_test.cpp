// The connection manager and service against real InfluxDB servers: registration, tests,
// connect with its "_internal" check, statuses, the fallback clients and concurrent use.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "database/connection.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "services/connections/connection_service.hpp"
#include "support/log_capture.hpp"
#include "utils/logger.hpp"

namespace quorvanta {
namespace {

using test_support::LogCapture;

using namespace std::chrono_literals;
using models::ConnectionConfig;
using models::ConnectionState;
using services::ConnectionService;
using services::ConnectionServiceError;

// All callers get the same service, made on the first call, so whatever one of them encrypts can
// be decrypted by another.
std::shared_ptr<utils::EncryptionService> cipher() {
  static const auto service = std::make_shared<utils::EncryptionService>(
      utils::EncryptionService::create("0123456789abcdefghijklmnopqrstuv"));
  return service;
}

// Sends one InfluxQL statement as the admin of the auth server (or without credentials).
void influxql(std::uint16_t port, const std::string& statement, bool admin) {
  utils::HttpRequest r;
  r.method = "POST";
  // The statement travels in the query string, so its spaces and quotes, as in CREATE DATABASE
  // "_internal", have to be encoded.
  r.url = fmt::format("http://127.0.0.1:{}/query?q={}", port,
                      database::influxdb::encode_query_value(statement));
  if (admin)
    r.url += fmt::format("&u=admin&p={}",
                         database::influxdb::encode_query_value(peers::kInfluxAdminPassword));
  // ASSERT_EQ returns from this helper only. A refused statement is recorded as a failure, but the
  // caller carries on.
  const auto answer = utils::build_plain_http_client(10s).send(r);
  ASSERT_EQ(answer.status, 200) << answer.body;
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  return peers::free_loopback_port();
}

// The two servers are shared by the suite, while each test gets its own service over a new file in
// its own directory, so saved records and registered clients do not pass from one test to the
// next.
class ConnectionServiceInflux : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    open_ = new peers::Influxd(false);
    secured_ = new peers::Influxd(true);
    // Only the secured server has an "_internal" database (monitoring is off in both).
    influxql(secured_->port(), "CREATE DATABASE \"_internal\"", true);
  }
  static void TearDownTestSuite() {
    delete open_;
    delete secured_;
    // ConnectionConcurrency inherits these functions and is a suite of its own to gtest, so the
    // pointers are filled and cleared once more for it.
    open_ = secured_ = nullptr;
  }
  void SetUp() override {
    logs_ = std::make_shared<LogCapture>(LogCapture::Form::LevelMessage);
    // Only the service and the manager are captured. Both are set to debug because the message
    // about a missing "_internal" database is a DEBUG record.
    log::install(*log::Filter::parse("Quorvanta::services::connections::connection_service=debug,"
                                     "Quorvanta::database::connection=debug"),
                 logs_);
    service_ = std::make_unique<ConnectionService>(cipher(), dir_ / "connections.json");
  }
  void TearDown() override { log::reset(); }

  // The name is built from c.id and not from the parameter, which has been moved from by then.
  static ConnectionConfig open_config(std::string id) {
    ConnectionConfig c = open_->config();
    c.id = std::move(id);
    c.name = "open " + c.id;
    return c;
  }
  // The password is left to the caller, so that a test can save one the server will reject.
  static ConnectionConfig secured_config(std::string id, std::string password) {
    ConnectionConfig c = secured_->config("admin", std::move(password));
    c.id = std::move(id);
    c.name = "secured " + c.id;
    return c;
  }

  static peers::Influxd* open_;
  static peers::Influxd* secured_;
  // Declared before the service, so it is destroyed after it: the directory outlives the service
  // that keeps its file there.
  peers::TempDir dir_;
  std::shared_ptr<LogCapture> logs_;
  std::unique_ptr<ConnectionService> service_;
};

peers::Influxd* ConnectionServiceInflux::open_ = nullptr;
peers::Influxd* ConnectionServiceInflux::secured_ = nullptr;

// Goes through the stages of a saved connection and checks at each one what the service reports
// and what the manager holds. The two differ: a record that is saved but not registered is
// Disconnected for the service and has no status in the manager.
TEST_F(ConnectionServiceInflux, StoredThenTestedThenConnected) {
  service_->store_connection_config(open_config("c1"));
  EXPECT_EQ(service_->count_connections(), 0u);
  auto statuses = service_->get_connection_statuses();
  ASSERT_EQ(statuses.count("c1"), 1u);
  EXPECT_EQ(statuses["c1"].status, ConnectionState::Disconnected);

  // Tested through a temporary client: nothing is registered or recorded.
  const auto tested = service_->test_saved_connection("c1");
  EXPECT_TRUE(tested.success) << tested.error.value_or("");
  EXPECT_TRUE(tested.latency);
  EXPECT_EQ(service_->count_connections(), 0u);
  EXPECT_FALSE(service_->manager()->lookup_connection_status("c1"));

  // Connecting does three things at once: it registers the client, tests it, which fills in the
  // status, and makes the pool.
  service_->connect_saved_connection("c1");
  EXPECT_EQ(service_->count_connections(), 1u);
  const auto status = service_->manager()->lookup_connection_status("c1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, ConnectionState::Connected);
  EXPECT_TRUE(status->last_connected && status->latency);
  EXPECT_FALSE(status->error);
  // The open server has no "_internal" database. That is worth a DEBUG record and does not stop
  // the connect.
  EXPECT_TRUE(logs_->has("DEBUG 未发现 _internal 数据库，可能是较旧版本的 InfluxDB: c1"));

  // The pool starts without connections and with its 10 permits free; the test during the connect
  // did not go through it.
  const auto stats = service_->lookup_pool_stats("c1");
  EXPECT_EQ(stats.total_connections, 0u);
  EXPECT_EQ(stats.available_permits, 10u);
  // A second connect replaces the pool.
  auto first_pool = service_->connection_pool("c1");
  service_->connect_saved_connection("c1");
  EXPECT_NE(service_->connection_pool("c1"), first_pool);
  service_->disconnect_connection_pool("c1");
  EXPECT_THROW(service_->lookup_pool_stats("c1"), ConnectionServiceError);
  // The status belongs to the manager's client and not to the pool, so it outlives the pool.
  EXPECT_EQ(service_->manager()->lookup_connection_status("c1")->status,
            ConnectionState::Connected);

  // Connected statuses are tested again; live clients without a saved record are left out.
  service_->manager()->add_connection_client(open_config("unsaved"));
  statuses = service_->get_connection_statuses();
  EXPECT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses["c1"].status, ConnectionState::Connected);
}

// The secured server was given an "_internal" database in the set-up, so the connect finds it,
// verifies that it can be reached and then reports success.
TEST_F(ConnectionServiceInflux, ConnectFindsTheInternalDatabase) {
  service_->store_connection_config(secured_config("s1", peers::kInfluxAdminPassword));
  service_->connect_saved_connection("s1");
  EXPECT_TRUE(logs_->has("INFO 发现 _internal 数据库，用于监控数据收集: s1"));
  EXPECT_TRUE(logs_->has("INFO _internal 数据库连接验证成功: s1"));
  EXPECT_TRUE(logs_->has("INFO 成功连接到数据库: s1"));
  // The pool holds the password in clear, the other secrets as stored.
  EXPECT_EQ(service_->connection_pool("s1")->config().password, peers::kInfluxAdminPassword);
}

// The same wrong password is tried three ways: as a test before registration, as a connect and as
// a test after registration. The message from the first is kept to compare the others with.
TEST_F(ConnectionServiceInflux, WrongPasswordIsAFailedTestAndAnErrorStatus) {
  service_->store_connection_config(secured_config("bad", "not-the-password"));

  // The failed test's message is the first line of the client's error, classified.
  const auto unregistered = service_->test_saved_connection("bad");
  EXPECT_FALSE(unregistered.success);
  ASSERT_TRUE(unregistered.error);
  const std::string message = *unregistered.error;
  EXPECT_EQ(message.rfind("认证失败", 0), 0u) << message;

  try {
    service_->connect_saved_connection("bad");
    FAIL() << "connect should fail";
  } catch (const ConnectionServiceError& e) {
    // The service puts its own prefix before the message and leaves the rest unchanged.
    EXPECT_EQ(std::string(e.what()), "连接测试失败: " + message);
  }
  // The pool is made after the test has passed, so a failed connect leaves none. The client does
  // stay registered, with the status Error, which is what makes the next test go through the
  // manager.
  EXPECT_FALSE(service_->connection_pool("bad")) << "no pool after a failed test";
  const auto status = service_->manager()->lookup_connection_status("bad");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, ConnectionState::Error);
  EXPECT_EQ(status->error, message);
  // The time of the last connection is set by a success, and there has been none.
  EXPECT_FALSE(status->last_connected);

  // Registered now: the test goes through the manager and records the outcome.
  const auto registered = service_->test_saved_connection("bad");
  EXPECT_FALSE(registered.success);
  EXPECT_EQ(service_->get_connection_statuses()["bad"].status, ConnectionState::Error);
}

// Each way of using an unknown id has its own wording, so the messages tell which layer refused
// it.
TEST_F(ConnectionServiceInflux, UnknownIdsAndUnreachableServers) {
  try {
    service_->connect_saved_connection("ghost");
    FAIL();
  } catch (const ConnectionServiceError& e) {
    EXPECT_STREQ(e.what(), "连接 'ghost' 不存在，请检查连接配置是否正确保存");
  }
  try {
    service_->test_saved_connection("ghost");
    FAIL();
  } catch (const ConnectionServiceError& e) {
    EXPECT_STREQ(e.what(), "连接配置不存在: ghost");
  }
  try {
    service_->manager()->test_registered_connection("ghost");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "连接 'ghost' 不存在");
  }
  // The failed test must not leave a status behind for an id that does not exist. Removing such an
  // id is allowed and does not throw.
  EXPECT_FALSE(service_->manager()->lookup_connection_status("ghost"));
  service_->manager()->remove_connection_client("ghost");

  ConnectionConfig down = open_config("down");
  down.port = closed_port();
  service_->store_connection_config(down);
  // Registering does not test the server, so it works although nothing listens on the port.
  service_->register_connection_client("down");
  const auto result = service_->manager()->test_registered_connection("down");
  EXPECT_FALSE(result.success);
  ASSERT_TRUE(result.error);
  // A result carries one line of text; the further lines of the client's error are left out.
  EXPECT_EQ(result.error->find('\n'), std::string::npos);
  EXPECT_EQ(service_->manager()->lookup_connection_status("down")->status, ConnectionState::Error);
  const auto health = service_->manager()->check_all_connections_health();
  ASSERT_EQ(health.size(), 1u);
  // In a check of all connections a dead server is an entry with a failed result. It does not make
  // the whole check throw.
  EXPECT_FALSE(health.at("down").success);
}

// Each case registers a configuration with a new manager and looks at which kind of client came
// out. The version decides first: "3.1.0" with a v2Config gives index 2. Without a usable major
// version, as with "latest", the v2Config decides: 1 with it, 0 without.
TEST_F(ConnectionServiceInflux, FallbackClientFollowsTheMajorVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> version;
    bool v2;
    int expected;  // index of the client kind, -1 when nothing can be built
  };
  // The server is down, so the factory's probes fail and the plain clients take over; a typed
  // 3.x gets the unified client over the 3.x driver, which connects nothing before its use.
  const std::vector<Case> cases = {
      {"no version, no v2Config", std::nullopt, false, 0},
      {"no version, v2Config", std::nullopt, true, 1},
      {"unnamed version, v2Config", "latest", true, 1},
      {"3.1.0 is 3.x", "3.1.0", true, 2},
      {"3.x without v2Config", "3.x", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionConfig config = open_config(c.name);
    config.port = closed_port();
    config.version = c.version;
    if (c.v2) config.v2_config = models::InfluxDBV2Config{"tok", "org", std::nullopt, false};
    database::ConnectionManager manager;
    // A 3.x version without a v2Config leaves nothing to build. The manager then throws, and the
    // id must not stay registered.
    if (c.expected < 0) {
      try {
        manager.add_connection_client(config);
        FAIL() << "no client should be built";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "创建数据库客户端失败");
      }
      EXPECT_FALSE(manager.has_connection_client(c.name));
      continue;
    }
    manager.add_connection_client(config);
    EXPECT_EQ(static_cast<int>(manager.get_connection_client(c.name)->kind().index()), c.expected);
    EXPECT_EQ(manager.lookup_connection_status(c.name)->status, ConnectionState::Disconnected);
  }
  {
    ConnectionConfig config = open_config("other");
    // A kind without a client is refused with a ClientError, even though the rest of the
    // configuration describes an InfluxDB server; no fallback steps in.
    config.db_type = models::DbType::Prometheus;
    database::ConnectionManager manager;
    EXPECT_THROW(manager.add_connection_client(config), database::ClientError);
    EXPECT_FALSE(manager.has_connection_client("other"));
  }
  {
    // An IoTDB connection has no fallback and needs none: its client connects on first use.
    ConnectionConfig config = open_config("iotdb");
    config.db_type = models::DbType::IoTDB;
    database::ConnectionManager manager;
    manager.add_connection_client(config);
    EXPECT_TRUE(manager.get_connection_client("iotdb")->as<database::IoTDBSlot>());
  }
}

TEST_F(ConnectionServiceInflux, UnregisteredConfigTestUsesTheSameFallback) {
  // A 3.x record names no client the factory can build; the plain 2.x/3.x client serves it,
  // for a test before registration as for registration itself.
  peers::FakeInflux fake;
  // The fake server now plays a 3.x server. The write that follows uses the token it accepts and
  // puts one point into the database "default"; 204 is the reply to a write that succeeded.
  fake.control(R"({"mode": "v3", "version": "3.1.0"})");
  const auto written = fake.send("POST", "/api/v3/write_lp?db=default", "m v=1",
                                 {{"Authorization", fmt::format("Bearer {}", peers::kFakeToken)}});
  ASSERT_EQ(written.status, 204) << written.body;
  ConnectionConfig config = open_config("v3");
  config.port = fake.port();
  config.version = "3.1.0";
  config.v2_config = models::InfluxDBV2Config{peers::kFakeToken, "", std::nullopt, false};
  database::ConnectionManager manager;
  const auto good = manager.test_connection_config(config);
  EXPECT_TRUE(good.success) << good.error.value_or("");

  // Only the token changes between the two tests, so the second can fail for no other reason.
  config.v2_config->api_token = "wrong-token";
  const auto bad = manager.test_connection_config(config);
  EXPECT_FALSE(bad.success) << "a rejected token never passes";
  // Testing a configuration does not register it, whether the test passed or failed.
  EXPECT_FALSE(manager.has_connection_client("v3"));
}

TEST_F(ConnectionServiceInflux, SilentDatabaseListingDoesNotHoldUpTheConnect) {
  // The connection test passes; the database listing of the "_internal" check then hangs.
  peers::FakeInflux fake;
  // The "after" value of 1 lets the first request to /query through, which the connection test
  // needs; a later one hangs for 15 seconds.
  fake.control(R"({"token": null, "faults": [{"path": "/query", "kind": "hang", "seconds": 15,
                                              "after": 1}]})");
  ConnectionConfig config = open_config("silent");
  config.port = fake.port();
  // The client's own timeout is longer than the hang, so it cannot be what ends the wait.
  config.timeout = 20;
  service_->store_connection_config(config);
  const auto start = std::chrono::steady_clock::now();
  service_->connect_saved_connection("silent");
  const auto took = std::chrono::steady_clock::now() - start;
  // Less than 14 s means that the connect waited neither for the 15 s hang nor for the 20 s
  // timeout. At least 9 s means that it did give the listing time before leaving it out.
  EXPECT_LT(took, 14s);
  EXPECT_GE(took, 9s);
  EXPECT_TRUE(logs_->has("WARN 获取数据库列表超时，跳过 _internal 数据库检查: silent"));
  EXPECT_TRUE(logs_->has("INFO 成功连接到数据库: silent"));
}

// Adding an id again replaces its client: the count stays at 1, and the status goes from Connected
// back to Disconnected, without the latency and the time of the earlier test.
TEST_F(ConnectionServiceInflux, AddingTheSameIdTwiceResetsItsStatus) {
  database::ConnectionManager manager;
  manager.add_connection_client(open_config("twice"));
  EXPECT_TRUE(manager.test_registered_connection("twice").success);
  EXPECT_EQ(manager.lookup_connection_status("twice")->status, ConnectionState::Connected);
  manager.add_connection_client(open_config("twice"));
  EXPECT_EQ(manager.client_count(), 1u);
  const auto status = manager.lookup_connection_status("twice");
  EXPECT_EQ(status->status, ConnectionState::Disconnected);
  EXPECT_FALSE(status->latency || status->last_connected);
}

// Several threads register, test, list and remove connections of one service at once.
class ConnectionConcurrency : public ConnectionServiceInflux {};

// Each thread owns one connection and also tests its neighbour's, while one more thread checks the
// health of all of them. The result must not depend on how they interleave.
TEST_F(ConnectionConcurrency, AddRemoveAndTestFromSeveralThreads) {
  log::reset();  // the capture above would only slow the threads down
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  for (int t = 0; t < kThreads; ++t)
    service_->store_connection_config(open_config(fmt::format("t{}", t)));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      const std::string own = fmt::format("t{}", t);
      // The neighbours form a ring: with 6 threads, t0 tests t1 and t5 tests t0, since (5 + 1) % 6
      // is 0.
      const std::string other = fmt::format("t{}", (t + 1) % kThreads);
      for (int round = 0; round < kRounds; ++round) {
        try {
          service_->connect_saved_connection(own);
          // No other thread removes this connection, so between the connect and the removal below
          // its test has to succeed.
          if (!service_->manager()->test_registered_connection(own).success) ++failures;
          // Another thread may be removing this one meanwhile: either outcome is fine.
          try {
            service_->manager()->test_registered_connection(other);
          } catch (const std::exception&) {
          }
          (void)service_->get_connection_statuses();
          (void)service_->list_connection_configs();
          // Client and pool are removed separately, as neither call does the other's work. Each
          // round ends this way, which is why no client is left at the end.
          service_->manager()->remove_connection_client(own);
          service_->disconnect_connection_pool(own);
          // In rounds 0, 3 and 6 the record is saved again under the same id, so the file is
          // rewritten while other threads read the list, and the number of records stays the same.
          if (round % 3 == 0) service_->store_connection_config(open_config(own));
        } catch (const std::exception& e) {
          // An exception that left the thread's function would end the whole process, so it is
          // turned into a test failure here.
          ADD_FAILURE() << own << ": " << e.what();
        }
      }
    });
  }
  threads.emplace_back([&] {
    // Makes 16 passes over whatever is registered at the time, while connections come and go.
    for (int i = 0; i < kRounds * 2; ++i) (void)service_->manager()->check_all_connections_health();
  });
  // The results are read after all threads have ended, so the counts below are final: no clients,
  // and one saved record for each of the 6 ids.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(service_->count_connections(), 0u);
  EXPECT_EQ(service_->list_connection_configs().size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace quorvanta
