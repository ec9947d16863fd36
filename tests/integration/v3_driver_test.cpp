// The InfluxDB 3.x driver on the wire: line protocol to "/api/v2/write" (directly and through
// the connection's proxy), and the client factory finding Flight SQL at the connection's own
// address.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "commands/command_table.hpp"
#include "database/client.hpp"
#include "database/connection.hpp"
#include "database/influxdb/client.hpp"
#include "database/influxdb/detector.hpp"
#include "database/influxdb/v3_driver.hpp"
#include "integration/detection_peers.hpp"
#include "integration/flight_peers.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "services/connections/connection_service.hpp"
#include "shell/headless_shell.hpp"
#include "support/error_of.hpp"
#include "unit/app/call_command.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/encryption.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a connection to a loopback port that the tests then bend to their case. The version is
// left unset, so the factory has to probe the port; tests of a typed connection set it to "3.x".
// The v2Config is always present with bucket "main", and a test that needs no database or no
// config resets it. The id "v3" is also the key under which the command test stores and connects.
models::ConnectionConfig v3_at(std::uint16_t port, std::string token = "tok-3") {
  models::ConnectionConfig c;
  c.id = "v3";
  c.name = "v3";
  c.host = "127.0.0.1";
  c.port = port;
  c.timeout = 5;
  c.version.reset();
  c.v2_config = models::InfluxDBV2Config{std::move(token), "org", std::string("main"), false};
  return c;
}

using test_support::error_of;

// Sets the database alone and leaves the rest of the request at its defaults; the write URLs
// expected below still end in precision=ns.
influxdb::DriverWriteRequest into(std::string database) {
  influxdb::DriverWriteRequest r;
  r.database = std::move(database);
  return r;
}

// Both writes go to one recording peer, so the requests are told apart by their order: index 0 has
// the token, index 1 the empty one.
TEST(V3DriverWrite, PostsLineProtocolWithTheToken) {
  peers::RecordingHttpPeer server;  // 204
  auto driver = influxdb::make_v3_driver(v3_at(server.port()));
  // The database name holds a space and an ampersand on purpose. Unescaped, the "&" would end the
  // bucket parameter after "my db"; the expected form is my%20db%26x. The two lines must arrive as
  // one body, newline included.
  driver->write("cpu,host=a v=1 1\ncpu,host=b v=2 2", into("my db&x"));
  auto empty_token = influxdb::make_v3_driver(v3_at(server.port(), ""));
  empty_token->write("m v=1", into("d"));

  const auto sent = server.requests();
  // Fatal, because both entries are indexed below.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request_line, "POST /api/v2/write?bucket=my%20db%26x&precision=ns HTTP/1.1");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-3");
  EXPECT_EQ(sent[0].header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sent[0].body, "cpu,host=a v=1 1\ncpu,host=b v=2 2");
  // An empty token still sends the header.
  EXPECT_THAT(sent[1].header("Authorization").value_or("(none)"), StartsWith("Bearer"));
}

TEST(V3DriverWrite, RefusalsAndTransportFailuresAreErrors) {
  // The body is exactly the 20 bytes that Content-Length announces. Status and body both come back
  // in the error: the status in parentheses, the body after the colon.
  peers::RecordingHttpPeer refusing(
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
      "invalid line at 1: m");
  EXPECT_EQ(
      error_of([&] { influxdb::make_v3_driver(v3_at(refusing.port()))->write("m", into("d")); }),
      "写入失败 (400 Bad Request): invalid line at 1: m");
  // Nothing listens on this port, so no response exists to quote and the error takes the other
  // prefix. Only that prefix is compared, since the rest is the transport's own text.
  const std::uint16_t closed = peers::free_loopback_port();
  EXPECT_THAT(error_of([&] { influxdb::make_v3_driver(v3_at(closed))->write("m v=1", into("d")); }),
              StartsWith("写入请求失败: "));
}

TEST(V3DriverWrite, GoesThroughTheConnectionsProxy) {
  peers::RecordingHttpPeer proxy;  // answers 204 as the server would
  // The connection's own port has no listener, so a write that bypassed the proxy would fail
  // instead of being recorded.
  auto config = v3_at(peers::free_loopback_port());
  config.proxy_config = models::ProxyConfig{true,         "127.0.0.1",  proxy.port(),
                                            std::nullopt, std::nullopt, models::ProxyType::Http};
  influxdb::make_v3_driver(config)->write("m v=1", into("d"));
  const auto sent = proxy.requests();
  ASSERT_EQ(sent.size(), 1u);
  // A plain HTTP proxy is sent the absolute URL as request target. The port in it is the
  // connection's, not the proxy's, which shows that the target server survives the detour.
  EXPECT_EQ(sent[0].request_line,
            fmt::format("POST http://127.0.0.1:{}/api/v2/write?bucket=d&precision=ns HTTP/1.1",
                        config.port));
}

TEST(V3Factory, FlightSqlIsLookedForAtTheConnectionsOwnAddress) {
  // HTTP/2 in clear text on the port, no InfluxDB HTTP routes: the 3.x driver is built.
  peers::PortResponder grpc_like("h2");
  // The probe is checked by itself first, so that a failure in the factory below can be told from
  // a failure to recognise HTTP/2.
  EXPECT_TRUE(influxdb::speaks_http2("127.0.0.1", grpc_like.port(), 2s));
  const auto client = create_unified_client(v3_at(grpc_like.port()));
  const auto unified = client->as<UnifiedInfluxDBClient>();
  // Fatal, because the capabilities are read through this pointer.
  ASSERT_NE(unified, nullptr);
  const auto& caps = unified->capabilities();
  EXPECT_EQ(caps.generation, 3);
  EXPECT_TRUE(caps.supports_flight_sql);
  // The list comes back empty rather than as an error, although the peer has no InfluxDB HTTP
  // routes to ask.
  EXPECT_EQ(unified->list_retention_policies("main").size(), 0u);

  // A 3.x server found through /ping is reachable by Flight SQL once its port answers HTTP/2.
  peers::PortResponder pinged("h2_ping");
  const auto probe = utils::build_plain_http_client(5s);
  const auto found = influxdb::probe_influxdb_v3(fmt::format("http://127.0.0.1:{}", pinged.port()),
                                                 probe, v3_at(pinged.port()));
  EXPECT_EQ(found.version, "3.0.1");
  EXPECT_TRUE(found.supports_flight_sql);

  // Without a v2Config the 3.x driver is refused.
  auto bare = v3_at(grpc_like.port());
  // The port is the one that just produced a client, so the missing v2Config is the only reason
  // left for the refusal.
  bare.v2_config.reset();
  EXPECT_EQ(error_of([&] { create_unified_client(bare); }), "缺少 InfluxDB 3.x 配置");

  // An HTTP/1 server or a port that closes is no Flight SQL service.
  for (const char* mode : {"http", "close"}) {
    peers::PortResponder other(mode);
    EXPECT_FALSE(influxdb::speaks_http2("127.0.0.1", other.port(), 2s)) << mode;
  }
  EXPECT_FALSE(influxdb::speaks_http2("127.0.0.1", peers::free_loopback_port(), 2s));
  // A silent port is given up at the limit.
  peers::SilentListener silent;
  // The bound of 3 s is ten times the 300 ms limit: a slow machine does not fail the test, while a
  // wait that ignores the limit for that long does.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(influxdb::speaks_http2("127.0.0.1", silent.port(), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The GetFlightInfo calls the peer received, with their metadata.
std::vector<boost::json::object> flight_infos(const peers::FlightPeer& peer) {
  // The peer logs gRPC calls and HTTP requests in one list. if_contains yields null for an entry
  // without a "grpc" key, so HTTP entries are skipped instead of throwing. Matches are copied in
  // order of arrival, which lets a caller take back() as the latest call.
  std::vector<boost::json::object> out;
  for (const auto& entry : peer.received()) {
    const auto& o = entry.as_object();
    if (const auto* g = o.if_contains("grpc"); g && *g == "GetFlightInfo") out.push_back(o);
  }
  return out;
}

TEST(V3DriverEndToEnd, StatementsOverFlightSqlAndLinesOverHttp) {
  peers::FlightPeer peer;
  auto config = v3_at(peer.port(), peers::kFlightToken);
  // The bucket of the v2Config serves as the driver's default database; the metadata checks below
  // rely on it.
  config.v2_config->bucket = peers::kFlightDatabase;
  const auto client = create_unified_client(config);
  const auto unified = client->as<UnifiedInfluxDBClient>();
  ASSERT_NE(unified, nullptr);
  ASSERT_TRUE(unified->capabilities().supports_flight_sql);
  // A second driver is built from the client's configuration, so that its connections can be
  // counted apart from those that detection made.
  const auto driver = influxdb::make_v3_driver(unified->config());
  // Detection spoke HTTP/2 to the port already; the driver itself has not connected yet.
  const std::int64_t before = peer.grpc_connections();

  // This also sends the first GetFlightInfo; the SELECT below sends the second, which is why two
  // are expected further down.
  EXPECT_LT(driver->test_connection(), 10000u);
  influxdb::DriverQuery q;
  q.query = "SELECT two_endpoints";
  q.language = influxdb::QueryLanguage::SQL;
  const auto r = driver->query(q);
  EXPECT_EQ(r.columns, (std::vector<std::string>{"id", "name"}));
  // All three rows must end up in one result and in order, so the row at index 2 is id 3 with name
  // "c".
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.row_count, 3u);
  EXPECT_EQ(r.rows[2][0], 3);
  EXPECT_EQ(r.rows[2][1], "c");
  ASSERT_TRUE(r.execution_time);

  // Every GetFlightInfo carries the token and the connection's database.
  const auto infos = flight_infos(peer);
  // One call from test_connection and one from the query. The count is fixed before the loop,
  // since a loop over an empty list would pass without checking anything.
  ASSERT_EQ(infos.size(), 2u);
  for (const auto& info : infos) {
    EXPECT_EQ(info.at("metadata").at("authorization").as_string(),
              fmt::format("Bearer {}", peers::kFlightToken));
    EXPECT_EQ(info.at("metadata").at("database"), peers::kFlightDatabase);
  }
  // A statement's own database replaces it; the server's refusal reaches the caller unchanged.
  q.database = "otherdb";
  EXPECT_THAT(error_of([&] { driver->query(q); }), StartsWith("执行 SQL 查询失败: "));
  // The refused statement was still recorded, and as the latest call it is the last entry.
  EXPECT_EQ(flight_infos(peer).back().at("metadata").at("database"), "otherdb");
  // Back to the connection's database; otherwise the next error could come from "otherdb" instead
  // of from the statement.
  q.database.reset();
  q.query = "SELECT error";
  EXPECT_THAT(error_of([&] { driver->query(q); }),
              ::testing::AllOf(StartsWith("执行 SQL 查询失败: "), HasSubstr("not found")));

  // One connection until close; the next statement connects anew.
  EXPECT_EQ(peer.grpc_connections(), before + 1);
  // Closing does not retire the driver. The listing that follows opens a new connection by itself,
  // which brings the count to before + 2.
  driver->close();
  driver->list_measurements(peers::kFlightDatabase);
  EXPECT_EQ(peer.grpc_connections(), before + 2);

  const auto health = driver->health();
  EXPECT_EQ(health.status, influxdb::HealthStatus::Healthy);

  // The write goes to the same port as the statements, but as a plain HTTP request, so it shows up
  // in the peer's log with a "path" instead of a "grpc" key.
  driver->write("cpu,host=a v=1 1", into(peers::kFlightDatabase));
  // Kept in a named variable because the iterators for the search and its result must all belong
  // to the same list.
  const auto received = peer.received();
  const auto write = std::find_if(received.begin(), received.end(), [](const auto& e) {
    const auto* path = e.as_object().if_contains("path");
    return path && *path == "/api/v2/write";
  });
  // Fatal, because the iterator is dereferenced right after.
  ASSERT_NE(write, received.end());
  EXPECT_EQ(write->at("query").as_string(),
            fmt::format("?bucket={}&precision=ns", peers::kFlightDatabase));
  EXPECT_EQ(write->at("body"), "cpu,host=a v=1 1");
}

using Field = std::pair<std::string, std::optional<models::FieldType>>;

// Reduces the fields to name and type pairs in schema order, so that an ElementsAre match checks
// the order of the columns too.
std::vector<Field> fields_of(const influxdb::MeasurementSchema& schema) {
  std::vector<Field> out;
  for (const auto& f : schema.fields) out.emplace_back(f.name, f.field_type);
  return out;
}

// Keeps the tag names in schema order, for the same kind of match.
std::vector<std::string> tags_of(const influxdb::MeasurementSchema& schema) {
  std::vector<std::string> out;
  for (const auto& t : schema.tags) out.push_back(t.name);
  return out;
}

TEST(V3Typed, AThreeXConnectionRunsItsStatementsOverFlightSqlWithOrWithoutADatabase) {
  peers::FlightPeer peer;  // authentication on, as a 3.x server starts
  auto config = v3_at(peer.port(), peers::kFlightToken);
  config.version = "3.x";
  config.v2_config->bucket.reset();  // no database: the test and the lists need none
  const auto client = build_connection_client(config);
  const auto unified = client->as<UnifiedInfluxDBClient>();
  ASSERT_NE(unified, nullptr) << "a typed 3.x must reach the 3.x driver";
  EXPECT_TRUE(unified->capabilities().supports_flight_sql);
  const auto driver = influxdb::make_v3_driver(unified->config());

  EXPECT_LT(client->test_client_connection(), 10000u);
  // An exact match in order; it is also the starting state for the create and drop steps below.
  EXPECT_THAT(driver->list_databases(), ::testing::ElementsAre("_internal", "flightdb"));
  // The steps depend on one another through the peer's state: create, see it listed, be refused
  // with 409 on a second create, drop, see it gone, be refused with 404 on a second drop.
  driver->create_database("new_db");
  EXPECT_THAT(driver->list_databases(), ::testing::Contains("new_db"));
  EXPECT_THAT(error_of([&] { driver->create_database("new_db"); }),
              StartsWith("创建数据库失败 (409 Conflict): "));
  driver->drop_database("new_db");
  EXPECT_THAT(driver->list_databases(), ::testing::Not(::testing::Contains("new_db")));
  EXPECT_THAT(error_of([&] { driver->drop_database("new_db"); }),
              StartsWith("删除数据库失败 (404 Not Found): "));

  // Tables of the database only, and the columns with their roles and types.
  EXPECT_THAT(driver->list_measurements("flightdb"), ::testing::ElementsAre("cpu", "it's"));
  const auto cpu = driver->describe_measurement("flightdb", "cpu");
  EXPECT_THAT(tags_of(cpu), ::testing::ElementsAre("host", "region"));
  using models::FieldType;
  // The five fields leave out the tags host and region. Their order matters again below, where
  // index 1 of the field keys has to be "count".
  EXPECT_THAT(
      fields_of(cpu),
      ::testing::ElementsAre(Field{"usage", FieldType::Float}, Field{"count", FieldType::Integer},
                             Field{"total", FieldType::Integer}, Field{"ok", FieldType::Boolean},
                             Field{"note", FieldType::String}));
  // The quote in the table name would end an SQL string literal early if it were not escaped, so
  // this name has to pass through the description intact.
  EXPECT_THAT(fields_of(driver->describe_measurement("flightdb", "it's")),
              ::testing::ElementsAre(Field{"v", FieldType::Float}));
  // The tree's tag and field keys of a table come from the same description.
  const auto tags = unified->driver_tag_keys("flightdb", "cpu");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].name, "region");
  const auto fields = unified->driver_field_keys("flightdb", "cpu");
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[1].name, "count");
  EXPECT_EQ(fields[1].field_type, FieldType::Integer);

  // A statement typed by the user travels as SQL over Flight SQL, not as Flux.
  EXPECT_EQ(client->execute_client_query("SELECT two_endpoints", std::string("flightdb")).row_count,
            3u);

  // A token the server refuses fails the test with the reason.
  auto wrong = config;
  // Changes a copy, so the token is the only difference from the connection that has just passed.
  wrong.v2_config->api_token = "wrong";
  EXPECT_EQ(error_of([&] { build_connection_client(wrong)->test_client_connection(); }),
            "InfluxDB 3.x 连接测试失败: 认证失败，请检查 API Token (401 Unauthorized)");
}

TEST(V3Typed, TheConnectionTestPassesOnlyAnAnswerOf3x) {
  // The database list first; where the server has no such route, its ping.
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  // A 200 answer whose body is a 13 byte page. It shows that a success status alone must not pass
  // for a 3.x server on either route.
  const std::string page =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n<html></html>";
  struct Case {
    const char* what;
    // The peer's answers in the order the requests arrive. In "404 everywhere" a single entry
    // answers both the database list and the ping.
    std::vector<std::string> responses;
    std::string error;  // empty: the test passes
  };
  // The first case ends at the database list. Cases that start with a 404 move on to the ping,
  // where 3.0.1 passes, v2.7.1 is named in the error and a page without a version is refused. The
  // page server is refused at the list already, without a ping.
  const Case cases[] = {
      {"database list",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]"},
       ""},
      {"3.x ping",
       {not_found,
        "HTTP/1.1 200 OK\r\nX-Influxdb-Version: 3.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 19\r\n\r\n{\"version\":\"3.0.1\"}"},
       ""},
      {"page server",
       {page},
       "不是 InfluxDB 3.x 服务: /api/v3/configure/database 的应答 (200 OK) 不是数据库列表"},
      {"2.x ping",
       {not_found, "HTTP/1.1 204 No Content\r\nX-Influxdb-Version: v2.7.1\r\n\r\n"},
       "服务器是 InfluxDB v2.7.1，不是 3.x"},
      {"page ping",
       {not_found, page},
       "不是 InfluxDB 3.x 服务: /ping 的应答 (200 OK) 没有 3.x 的版本"},
      {"404 everywhere",
       {not_found},
       "不是 InfluxDB 3.x 服务: /api/v3/configure/database 与 /ping 都答 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peers::RecordingHttpPeer peer(c.responses);
    auto config = v3_at(peer.port());
    config.v2_config->bucket.reset();  // no statement after the probes
    // The HTTP connector is passed explicitly, so that SQL does not go over Flight SQL; the peer
    // here only plays back HTTP answers.
    const auto driver = influxdb::make_v3_driver(config, influxdb::http_sql_connector(), false);
    if (c.error.empty()) {
      EXPECT_LT(driver->test_connection(), 10000u);
    } else {
      // The table holds just the reason; the prefix common to all failed tests is added here.
      EXPECT_EQ(error_of([&] { driver->test_connection(); }),
                "InfluxDB 3.x 连接测试失败: " + c.error);
    }
  }
}

TEST(V3Typed, WithoutHttp2OnThePortStatementsGoOverTheHttpApi) {
  peers::FakeInflux fake;
  // Puts the fake into its v3 mode before any client is built, because building one already probes
  // the port.
  fake.control(R"({"mode": "v3"})");
  auto config = v3_at(fake.port(), peers::kFakeToken);
  config.version = "3.x";
  config.v2_config->bucket = peers::kFakeBucket;
  const auto client = build_connection_client(config);
  const auto unified = client->as<UnifiedInfluxDBClient>();
  ASSERT_NE(unified, nullptr);
  // The typed version still leads to a unified client; what the port lacks only turns the Flight
  // SQL capability off.
  EXPECT_FALSE(unified->capabilities().supports_flight_sql);
  const auto driver =
      influxdb::make_v3_driver(unified->config(), influxdb::http_sql_connector(), false);

  EXPECT_LT(client->test_client_connection(), 10000u);
  // The timestamps are 1 s and 2 s in nanoseconds. Neither value has the "i" suffix of line
  // protocol, so usage=2 is a float like 1.5, and the column is described as Float below.
  driver->write("cpu,host=a usage=1.5 1000000000\ncpu,host=b usage=2 2000000000",
                into(peers::kFakeBucket));
  // Drops the requests made by the probes, the connection test and the write, so that the single
  // request expected below is the query alone.
  fake.control(R"({"clear_requests": true})");
  influxdb::DriverQuery q;
  q.query = "SELECT * FROM cpu";
  const auto r = driver->query(q);
  ASSERT_EQ(r.row_count, 2u);
  // A superset match ignores column order and allows further columns.
  EXPECT_THAT(r.columns, ::testing::IsSupersetOf({"host", "usage", "time"}));
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/api/v3/query_sql");
  EXPECT_EQ(sent[0].header("Authorization"), fmt::format("Bearer {}", peers::kFakeToken));
  // Both sides are parsed before comparing, so key order and spacing do not matter. The doubled
  // braces are fmt escapes for literal ones.
  EXPECT_EQ(json::parse_value(sent[0].body),
            json::parse_value(fmt::format(
                R"({{"db":"{}","q":"SELECT * FROM cpu","format":"json"}})", peers::kFakeBucket)));

  EXPECT_THAT(driver->list_measurements(peers::kFakeBucket), ::testing::ElementsAre("cpu"));
  const auto cpu = driver->describe_measurement(peers::kFakeBucket, "cpu");
  EXPECT_THAT(tags_of(cpu), ::testing::ElementsAre("host"));
  EXPECT_THAT(fields_of(cpu), ::testing::ElementsAre(Field{"usage", models::FieldType::Float}));
  EXPECT_THAT(driver->list_databases(), ::testing::Contains(peers::kFakeBucket));
  // The error is built from the driver's prefix, the HTTP status and the server's own text, in
  // that order.
  q.query = "SELEC nonsense";
  EXPECT_THAT(error_of([&] { driver->query(q); }),
              StartsWith("执行 SQL 查询失败: 400 Bad Request: error while planning query"));
}

TEST(V3Connect, ASilentPortEndsTheWholeConnectWithinItsLimits) {
  // The port takes the connection and never answers: however many probes the configuration
  // would run, the connect ends within connectionTimeout plus queryTimeout.
  peers::FlightPeer silent(peers::FlightMode::Silent);
  // The version decides between probing and a typed connect, and v2 whether a v2Config is present;
  // every case has to keep to the same limit.
  struct Case {
    const char* what;
    std::optional<std::string> version;
    bool v2;
  };
  for (const Case& c : {Case{"probes with a v2Config", std::nullopt, true},
                        Case{"typed 3.x", std::string("3.x"), true},
                        Case{"probes without a v2Config", std::nullopt, false}}) {
    SCOPED_TRACE(c.what);
    auto config = v3_at(silent.port());
    config.version = c.version;
    if (!c.v2) config.v2_config.reset();
    // Larger than the other two limits together on purpose. With 1 s to connect and 1 s to query
    // the connect should end by about 2 s, so the 2.5 s bound below leaves half a second of slack,
    // while a wait governed by this 3 s value would fail.
    config.timeout = 3;
    config.connection_timeout = 1;
    config.query_timeout = 1;
    // A new manager for each case, so that no case starts with what another left behind.
    ConnectionManager manager;
    const auto start = std::chrono::steady_clock::now();
    const auto result = manager.test_connection_config(config);
    const auto took = std::chrono::steady_clock::now() - start;
    // The manager reports the failure in its result instead of throwing.
    EXPECT_FALSE(result.success);
    EXPECT_LT(took, 2500ms);
    // An absent error becomes an empty string, which fails the match instead of throwing.
    EXPECT_THAT(result.error.value_or(""), HasSubstr("没有应答"));
  }
}

// The schema dialog's keys of a 3.x table come from information_schema, over SQL: the commands
// never send SHOW FIELD KEYS to a server that speaks SQL.
TEST(V3Commands, FieldAndTagKeysOfATableFromInformationSchema) {
  peers::FlightPeer peer;
  test_support::TempHome home;
  base::Runtime runtime{1, 4};
  app::ServiceRegistry services;
  shell::HeadlessShell shell;
  auto encryption = std::make_shared<utils::EncryptionService>(
      utils::EncryptionService::create("0123456789abcdef0123456789abcdef"));
  app::Application app{runtime, services, shell, encryption, nullptr};
  // Must run before the lookup below, which expects the connection service to be registered.
  app::setup_connection_service(app);
  const auto service = services.get<services::ConnectionService>();
  ASSERT_TRUE(service);
  auto config = v3_at(peer.port(), peers::kFlightToken);
  config.version = "3.x";
  config.v2_config->bucket = peers::kFlightDatabase;
  // Stored first, because the connect on the next line names the connection only by its id.
  service->store_connection_config(config);
  service->connect_saved_connection("v3");
  app::Dispatcher dispatcher(commands::command_table(), services, runtime);
  // Runs a command by name, the way a request would arrive. The placeholder for the table has no
  // quotes around it because json::write supplies them along with any escaping.
  const auto call = [&](const std::string& name, const std::string& table) {
    return test_support::call_command(
        dispatcher, name,
        json::parse_value(
            fmt::format(R"({{"connectionId":"v3","database":"flightdb","measurement":{}}})",
                        json::write(table))));
  };
  const auto fields = call("get_field_keys", "cpu");
  ASSERT_TRUE(fields.ok) << fields.json;
  // Compared as text, so the names must come in the order of the table's columns, with the tags
  // left out.
  EXPECT_EQ(fields.json, R"(["usage","count","total","ok","note"])");
  const auto tags = call("get_tag_keys", "cpu");
  ASSERT_TRUE(tags.ok) << tags.json;
  EXPECT_EQ(tags.json, R"(["host","region"])");
  EXPECT_EQ(call("get_field_keys", "it's").json, R"(["v"])");
  // Each logged entry is searched as serialised JSON, so the text would be found whether it
  // travelled in a gRPC call or in an HTTP request.
  for (const auto& request : peer.received())
    EXPECT_EQ(json::write_value(request).find("SHOW FIELD KEYS"), std::string::npos) << request;
  // Locals are destroyed in reverse order, so the dispatcher, application and services go before
  // the runtime. Shutting it down here stops it while they still exist.
  runtime.shutdown();
}

}  // namespace
}  // namespace quorvanta::database
