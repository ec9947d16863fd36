// The Flight SQL client against the Node Flight SQL peer: statements, headers, failures, time
// limits and the shared client slot.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "database/influxdb/flight_sql.hpp"
#include "integration/flight_peers.hpp"
#include "integration/peer_support.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::database::influxdb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port in front of another that closes the first `drops` connections it accepts at once, as a
// server too busy for a handshake would, and passes the bytes of every later one through.
class DroppingForwarder {
 public:
  DroppingForwarder(std::uint16_t upstream, int drops) : upstream_(upstream), drops_(drops) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address(0);
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingForwarder() {
    stopping_ = true;
    thread_.join();
    for (auto& t : pumps_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  static sockaddr_in address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (accepted_++ < drops_) {
        ::close(client);
        continue;
      }
      pumps_.emplace_back([this, client] { pump(client); });
    }
  }
  void pump(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address(upstream_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buffer[16384];
      for (bool open = true; open && !stopping_;) {
        if (::poll(p, 2, 50) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
          open =
              n > 0 && ::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t upstream_;
  int drops_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::thread> pumps_;
  std::thread thread_;
};

class FlightSqlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new peers::FlightPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  static std::string error_of(const FlightSqlOptions& options, const std::string& sql,
                              const FlightSqlCall& call = {}) {
    try {
      FlightSqlClient::connect(options).execute(sql, call);
    } catch (const FlightSqlError& e) {
      return e.what();
    }
    return "no error";
  }

  static peers::FlightPeer* peer_;
};
peers::FlightPeer* FlightSqlTest::peer_ = nullptr;

TEST_F(FlightSqlTest, StatementsBecomeColumnsAndRows) {
  struct Case {
    const char* sql;
    const char* columns;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT 1", R"j(["Int64(1)"])j", "[[1]]"},
      // Int16 over two batches.
      {"SELECT int16", R"(["v"])", "[[1],[null],[-32768],[32767]]"},
      // Millisecond timestamps, with and without zone, as nanoseconds.
      {"SELECT ts_ms", R"(["time","utc"])", "[[1700000000123000000,1000000],[null,2000000]]"},
      // Dictionary-encoded tags, the second batch adding to the dictionary.
      {"SELECT tags", R"(["host","usage"])",
       R"([["a",1.5],["b",2.5],[null,3.5],["a",4.5],["c",5.5],["a",6.5]])"},
      // A Float32 in its shortest form; NaN and the infinities kept apart from null.
      {"SELECT f32", R"(["f"])", "[[0.1],[null],[3.5]]"},
      {"SELECT nan", R"(["f"])", R"([["<NaN>"],["<+inf>"],["<-inf>"],[null],[1.5]])"},
      // The names come from the schema even though the first batch is empty.
      {"SELECT empty_first", R"(["n","s"])", R"([[7,"x"],[8,null]])"},
      {"SELECT only_empty", R"(["n"])", "[]"},
      // Rows of the first endpoint first; names from the first endpoint.
      {"SELECT two_endpoints", R"(["id","name"])", R"([[1,"a"],[2,"b"],[3,"c"]])"},
      {"SELECT no_endpoints", "[]", "[]"},
      // An endpoint without a ticket has nothing to fetch and is passed over.
      {"SELECT no_ticket", R"(["id"])", "[[1]]"},
  };
  const FlightSqlClient client = FlightSqlClient::connect(peer_->options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const models::QueryResult result = client.execute(c.sql);
    ASSERT_TRUE(result.columns && result.data);
    boost::json::array columns;
    for (const auto& name : *result.columns) columns.emplace_back(name.c_str());
    EXPECT_EQ(boost::json::value(columns), boost::json::parse(c.columns));
    boost::json::array rows(result.data->begin(), result.data->end());
    for (auto& row : rows)
      for (auto& cell : row.as_array())
        if (cell.is_double() && !std::isfinite(cell.get_double()))
          cell = std::isnan(cell.get_double()) ? "<NaN>"
                 : cell.get_double() > 0       ? "<+inf>"
                                               : "<-inf>";
    EXPECT_EQ(boost::json::value(rows), boost::json::parse(c.rows));
    EXPECT_EQ(result.row_count, result.data->size());
    EXPECT_TRUE(result.results.empty());
    EXPECT_FALSE(result.execution_time);

    // Written rows, the form a command answer takes, give the same answer text.
    FlightSqlCall written;
    written.rows = models::RowForm::Written;
    models::QueryResult answer = client.execute(c.sql, written);
    EXPECT_FALSE(answer.execution_time);
    answer.execution_time = 0;
    std::string text;
    models::serialize_query_result(answer, text);
    EXPECT_EQ(text, json::write(models::build_query_result(*result.columns, *result.data, 0)));
  }
}

TEST_F(FlightSqlTest, FailuresNameTheirStep) {
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT error", R"(执行 SQL 查询失败: INVALID_ARGUMENT: table "nope" not found)"},
      // Text that is not UTF-8 would make the whole answer invalid JSON.
      {"SELECT bad_utf8", "收集数据批次失败: Arrow 数据无效: 文本列中有不是 UTF-8 的内容"},
      {"SELECT mid_error", "收集数据批次失败: INTERNAL: query execution failed mid-stream"},
      {"SELECT bad_ipc", "收集数据批次失败: Arrow 数据无效: 消息元数据未通过校验"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(error_of(peer_->options(), c.sql), c.error);
  }
  // The client stays usable after every failure.
  const FlightSqlClient client = FlightSqlClient::connect(peer_->options());
  EXPECT_THROW(client.execute("SELECT mid_error"), FlightSqlError);
  EXPECT_EQ(client.execute("SELECT 1").row_count, 1u);
}

TEST_F(FlightSqlTest, TokenAndDatabaseTravelAsMetadata) {
  FlightSqlOptions wrong_token = peer_->options();
  wrong_token.token = "other";
  EXPECT_EQ(error_of(wrong_token, "SELECT 1"), "执行 SQL 查询失败: UNAUTHENTICATED: invalid token");
  FlightSqlOptions no_token = peer_->options();
  no_token.token.clear();
  EXPECT_EQ(error_of(no_token, "SELECT 1"), "执行 SQL 查询失败: UNAUTHENTICATED: invalid token");
  FlightSqlOptions no_database = peer_->options();
  no_database.database.clear();
  EXPECT_EQ(error_of(no_database, "SELECT 1"),
            "执行 SQL 查询失败: INVALID_ARGUMENT: no 'database' header in request");
  // A statement's own database replaces the options' one.
  FlightSqlCall other;
  other.database = "otherdb";
  EXPECT_EQ(error_of(peer_->options(), "SELECT 1", other),
            "执行 SQL 查询失败: NOT_FOUND: database not found: otherdb");
  FlightSqlCall named;
  named.database = peers::kFlightDatabase;
  EXPECT_EQ(FlightSqlClient::connect(no_database).execute("SELECT 1", named).row_count, 1u);

  // What went over the wire for one good statement: the bearer token on both calls, the
  // database only on GetFlightInfo, and the statement unchanged inside the descriptor.
  const std::size_t before = peer_->received().size();
  FlightSqlClient::connect(peer_->options()).execute("SELECT  1 -- as typed");
  const boost::json::array calls = peer_->received();
  ASSERT_EQ(calls.size(), before + 2);
  const auto& info = calls[before].as_object();
  const auto& get = calls[before + 1].as_object();
  EXPECT_EQ(info.at("grpc"), "GetFlightInfo");
  EXPECT_EQ(info.at("metadata").at("authorization"), "Bearer flight-token");
  EXPECT_EQ(info.at("metadata").at("database"), "flightdb");
  EXPECT_EQ(info.at("descriptor").at("type"), "CMD");
  EXPECT_EQ(info.at("query"), "SELECT  1 -- as typed");
  EXPECT_EQ(get.at("grpc"), "DoGet");
  EXPECT_EQ(get.at("metadata").at("authorization"), "Bearer flight-token");
  EXPECT_FALSE(get.at("metadata").as_object().contains("database"));
}

TEST_F(FlightSqlTest, EveryCallIsBoundedByTheLimits) {
  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* error;
  };
  peers::SilentListener silent;
  const std::uint16_t closed = peers::free_loopback_port();
  FlightSqlOptions short_calls = peer_->options(1s);
  FlightSqlOptions zero = peer_->options(0ms);
  const Case cases[] = {
      {"answer headers late", [&] { return error_of(short_calls, "SELECT delay 20000"); },
       "执行 SQL 查询失败: DEADLINE_EXCEEDED"},
      {"stream stays silent", [&] { return error_of(short_calls, "SELECT stream_delay 20000"); },
       "获取数据流失败: DEADLINE_EXCEEDED"},
      {"timeout of 0", [&] { return error_of(zero, "SELECT 1"); },
       "执行 SQL 查询失败: DEADLINE_EXCEEDED"},
      {"statement deadline",
       [&] {
         FlightSqlCall call;
         call.deadline = Clock::now() + 1s;
         return error_of(peer_->options(), "SELECT delay 20000", call);
       },
       "执行 SQL 查询失败: DEADLINE_EXCEEDED"},
      {"silent port",
       [&] {
         FlightSqlOptions o = short_calls;
         o.port = silent.port();
         o.connect_timeout = 1s;
         return error_of(o, "SELECT 1");
       },
       "连接 FlightSQL 服务失败: transport error"},
      {"closed port",
       [&] {
         FlightSqlOptions o = peer_->options();
         o.port = closed;
         return error_of(o, "SELECT 1");
       },
       "连接 FlightSQL 服务失败: transport error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    const std::string error = c.run();
    // Well inside the peer's delays and the 10 s limits of the closed-port case.
    EXPECT_LT(Clock::now() - start, 8s);
    EXPECT_EQ(error.substr(0, std::string_view(c.error).size()), c.error) << error;
  }
  // A handshake the server drops is tried again within the connect limit.
  {
    DroppingForwarder forwarder(peer_->options().port, 1);
    FlightSqlOptions o = peer_->options();
    o.port = forwarder.port();
    EXPECT_EQ(FlightSqlClient::connect(o).execute("SELECT 1").row_count, 1u);
    EXPECT_GE(forwarder.accepted(), 2);
  }
  // A slow but steady answer within the limits still arrives.
  EXPECT_EQ(
      FlightSqlClient::connect(peer_->options(2s)).execute("SELECT stream_delay 200").row_count,
      1u);
}

TEST(FlightSqlRestart, TheFirstStatementAfterTheServerIsBackSucceeds) {
  peers::FlightPeer peer;
  const FlightSqlClient client = FlightSqlClient::connect(peer.options(5s));
  // A statement that waited for the server instead of failing (or succeeding) at once would take
  // its whole limit; a loaded machine takes well under half of it.
  const auto at_once = client.options().call_timeout / 2;
  EXPECT_EQ(client.execute("SELECT 1").row_count, 1u);
  // While the server is down statements fail, and the channel backs off from reconnecting:
  // statements tried again a moment apart meet it at different points of its backoff.
  peer.stop();
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    EXPECT_THROW(client.execute("SELECT 1"), FlightSqlError) << i;
    EXPECT_LT(Clock::now() - t, at_once) << "a refused port fails at once";
    std::this_thread::sleep_for(300ms);
  }
  peer.start();
  const auto start = Clock::now();
  EXPECT_EQ(client.execute("SELECT 1").row_count, 1u);
  EXPECT_LT(Clock::now() - start, at_once);
}

TEST_F(FlightSqlTest, OptionsOfASavedConnection) {
  models::ConnectionConfig config;
  config.host = "127.0.0.1";
  config.port = peer_->port();
  config.timeout = 7;
  config.connection_timeout = 3;
  config.v2_config.emplace();
  config.v2_config->api_token = peers::kFlightToken;
  config.v2_config->bucket = peers::kFlightDatabase;
  const FlightSqlOptions options = flight_sql_options(config);
  EXPECT_EQ(options.call_timeout, 7s);
  EXPECT_EQ(options.connect_timeout, 3s);
  EXPECT_FALSE(options.tls);
  EXPECT_EQ(FlightSqlClient::connect(options).execute("SELECT 1").row_count, 1u);
  config.database = "otherdb";
  EXPECT_EQ(flight_sql_options(config).database, "otherdb");
}

}  // namespace
}  // namespace quorvanta::database::influxdb
