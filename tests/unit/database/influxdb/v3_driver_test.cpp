/*
 * Runs the InfluxDB 3 driver without a network. The connector given to the driver hands back a
 * client that writes each statement and its database into a shared Server and answers with the
 * rows the test left there. A test therefore fills the rows, calls the driver, and then compares
 * both the parsed answer and the recorded statements, while the connect counter shows when a
 * client was really opened. The quoting helpers are also checked directly, and the same quoting
 * shows up in the recorded schema statement.
 */
#include "database/influxdb/v3_driver.hpp"
#include "support/error_of.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "unit/utils/wait_until.hpp"

namespace quorvanta::database::influxdb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the driver sent: statement and database, and the rows every statement answers.
struct Server {
  // Guards statements and rows inside run(). The tests read and change both without taking it, so
  // they must do that only while no statement is running.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::optional<std::string>>> statements;
  std::vector<models::Row> rows;
  // Atomic because connectors raise it without holding the mutex, possibly on another thread than
  // the one that reads it.
  std::atomic<int> connects{0};
};

// Keeps only a reference, so the Server must outlive every client. The tests get this by declaring
// the Server before the driver, which makes it the last of the two to be destroyed.
class RecordingClient : public FlightStatementClient {
 public:
  explicit RecordingClient(Server& server) : server_(server) {}
  DriverQueryResult run(const std::string& statement,
                        const std::optional<std::string>& database) override {
    std::lock_guard lock(server_.mutex);
    server_.statements.emplace_back(statement, database);
    DriverQueryResult r;
    // The column names are the same whatever was asked. The rows are copied rather than moved, so
    // one set of rows can answer several statements in a row.
    r.columns = {"name", "type"};
    r.rows = server_.rows;
    return r;
  }

 private:
  Server& server_;
};

// The count goes up when the driver calls the connector, not when the connector is built. A driver
// that has connected to nothing yet therefore still shows 0.
FlightConnector recording(Server& server) {
  return [&server](const models::ConnectionConfig&) {
    ++server.connects;
    return std::make_shared<RecordingClient>(server);
  };
}

// The token, organisation and bucket travel in v2_config even for a 3.x connection. The bucket is
// the database for statements that name none, so only tests about that default pass one.
models::ConnectionConfig v3_config(std::optional<std::string> bucket = std::nullopt) {
  models::ConnectionConfig c;
  c.host = "127.0.0.1";
  c.port = 8181;
  c.timeout = 5;
  c.v2_config = models::InfluxDBV2Config{"tok", "org", std::move(bucket), false};
  return c;
}

// The message of the DriverError a call throws, or "(no error)".
std::string error_of(const std::function<void()>& call) {
  return test_support::error_of<DriverError>(call);
}

// An identifier is wrapped in double quotes and each double quote inside it is doubled: x"y
// becomes "x""y", and a lone quote becomes four quotes. Spaces, semicolons and multi-byte
// characters pass through unchanged, and an empty name still gets its pair of quotes.
TEST(SqlIdentifier, NoNameCanLeaveItsQuotes) {
  for (const auto& [name, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"cpu", R"("cpu")"},
           {"", R"("")"},
           {"my db", R"("my db")"},
           {"a;b", R"("a;b")"},
           {R"(x"y)", R"("x""y")"},
           {R"(")", R"("""")"},
           {R"(a"; DROP DATABASE "prod)", R"("a""; DROP DATABASE ""prod")"},
           {"温度", R"("温度")"},
       })
    EXPECT_EQ(sql_identifier(name), quoted) << name;
}

// The same rule with single quotes: it's becomes 'it''s'. Text that begins with a quote comes out
// with three in front, the opening one plus the doubled one. A double quote has no meaning here
// and stays single.
TEST(SqlStringLiteral, NoTextCanLeaveItsQuotes) {
  for (const auto& [text, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"cpu", "'cpu'"},
           {"", "''"},
           {"it's", "'it''s'"},
           {"'; DROP TABLE x; --", "'''; DROP TABLE x; --'"},
           {R"(a"b)", R"('a"b')"},
       })
    EXPECT_EQ(sql_string_literal(text), quoted) << text;
}

// The database is handed over beside the statement, so "d;b" arrives exactly as given. The
// measurement name is part of the SQL text and has to appear there as an escaped literal.
TEST(InfluxDBV3Driver, TablesAndColumnsComeFromInformationSchema) {
  Server server;
  InfluxDBV3Driver driver(v3_config(), recording(server));
  const std::string hostile = "m'; DROP TABLE x; --";
  driver.list_measurements("my db");
  driver.describe_measurement("d;b", hostile);
  using Sent = std::pair<std::string, std::optional<std::string>>;
  EXPECT_THAT(
      server.statements,
      ElementsAre(
          Sent{"SELECT table_name FROM information_schema.tables WHERE table_schema = 'iox'",
               "my db"},
          Sent{"SELECT column_name, data_type, ordinal_position FROM information_schema.columns "
               "WHERE table_schema = 'iox' AND table_name = 'm''; DROP TABLE x; --' "
               "ORDER BY ordinal_position",
               "d;b"}));
  // Both calls share the client that the first one opened.
  EXPECT_EQ(server.connects.load(), 1);
}

TEST(InfluxDBV3Driver, ListingsAndDescriptionReadOnlyRowsThatFit) {
  Server server;
  // A row counts only if its first cell is a string, so the rows starting with 7, with null and
  // with nothing at all are skipped. That leaves 9 names out of 12 rows, in the order they came.
  server.rows = {{boost::json::value("host"), boost::json::value("Dictionary(Int32, Utf8)")},
                 {boost::json::value(7), boost::json::value("Utf8")},
                 {boost::json::value(nullptr)},
                 {},
                 {boost::json::value("time"), boost::json::value("Timestamp(Nanosecond, None)")},
                 {boost::json::value("usage"), boost::json::value("Float64")},
                 {boost::json::value("count"), boost::json::value("Int64")},
                 {boost::json::value("total"), boost::json::value("UInt64")},
                 {boost::json::value("ok"), boost::json::value("Boolean")},
                 {boost::json::value("note"), boost::json::value("Utf8")},
                 {boost::json::value("odd"), boost::json::value(true)},
                 {boost::json::value("span"), boost::json::value("Duration(Nanosecond)")}};
  InfluxDBV3Driver driver(v3_config(), recording(server));
  EXPECT_THAT(driver.list_measurements("db"),
              ElementsAre("host", "time", "usage", "count", "total", "ok", "note", "odd", "span"));

  // The same rows now read as name and type. A Dictionary type makes host a tag, time goes into
  // neither list, and the rest become fields. A type that is not a string (odd) or not a known one
  // (span) keeps the field but leaves its type empty.
  const MeasurementSchema schema = driver.describe_measurement("db", "Weird \"m\"");
  EXPECT_EQ(schema.name, "Weird \"m\"");
  // An ASSERT, since the next check indexes the first tag.
  ASSERT_EQ(schema.tags.size(), 1u);
  EXPECT_EQ(schema.tags[0].name, "host");
  using models::FieldType;
  using Field = std::pair<std::string, std::optional<FieldType>>;
  std::vector<Field> fields;
  // Flattened to pairs so that one matcher checks names, types and order together.
  for (const auto& f : schema.fields) fields.emplace_back(f.name, f.field_type);
  EXPECT_THAT(fields,
              ElementsAre(Field{"usage", FieldType::Float}, Field{"count", FieldType::Integer},
                          Field{"total", FieldType::Integer}, Field{"ok", FieldType::Boolean},
                          Field{"note", FieldType::String}, Field{"odd", std::nullopt},
                          Field{"span", std::nullopt}));
  server.rows.clear();
  EXPECT_THAT(driver.list_measurements("db"), IsEmpty());
}

TEST(InfluxDBV3Driver, QueriesByLanguage) {
  Server server;
  InfluxDBV3Driver driver(v3_config("main"), recording(server));
  DriverQuery q;
  q.query = "from(bucket: \"b\")";
  q.language = QueryLanguage::Flux;
  EXPECT_EQ(error_of([&] { driver.query(q); }), "InfluxDB 3.x 不支持 Flux 查询语言");
  EXPECT_EQ(server.connects.load(), 0);  // refused before anything connects

  q.query = "SELECT * FROM cpu";
  q.language = QueryLanguage::InfluxQL;
  server.rows = {{boost::json::value(1)}, {boost::json::value(2)}};
  const DriverQueryResult r = driver.query(q);
  EXPECT_EQ(r.row_count, 2u);
  ASSERT_TRUE(r.execution_time);
  q.language = QueryLanguage::SQL;
  // A database set on the query wins over the bucket "main", which served the query before it.
  q.database = "other";
  driver.query(q);
  using Sent = std::pair<std::string, std::optional<std::string>>;
  // Without a database of its own a statement runs in the connection's bucket.
  EXPECT_THAT(server.statements,
              ElementsAre(Sent{"SELECT * FROM cpu", "main"}, Sent{"SELECT * FROM cpu", "other"}));
}

// Listing answers with an empty list, while creating and dropping throw. None of the three may
// send a statement.
TEST(InfluxDBV3Driver, RetentionPoliciesDoNotExist) {
  Server server;
  InfluxDBV3Driver driver(v3_config(), recording(server));
  EXPECT_THAT(driver.list_retention_policies("db"), IsEmpty());
  EXPECT_EQ(error_of([&] { driver.create_retention_policy("db", {}); }),
            "InfluxDB 3.x 不支持传统的保留策略");
  EXPECT_EQ(error_of([&] { driver.drop_retention_policy("db", "rp"); }),
            "InfluxDB 3.x 不支持传统的保留策略");
  EXPECT_THAT(server.statements, IsEmpty());
  const auto& caps = driver.capabilities();
  EXPECT_EQ(caps.version, "3.x");
  EXPECT_TRUE(caps.supports_sql && caps.supports_flight_sql && caps.supports_influxql);
  EXPECT_FALSE(caps.supports_flux);
  EXPECT_EQ(caps.generation, 3);
  EXPECT_EQ(error_of([] {
              auto c = v3_config();
              c.v2_config.reset();
              make_v3_driver(c);
            }),
            "缺少 InfluxDB 3.x 配置");
}

TEST(InfluxDBV3Driver, OneClientUntilCloseAndAFailedConnectLeavesTheSlotEmpty) {
  Server server;
  // Counts every call of the connector, failed ones included, whereas server.connects counts only
  // those that returned a client.
  std::atomic<int> attempts{0};
  // Holds the second connect open until the test releases it, so other threads can arrive while it
  // is still in progress. Once set, the gate stays open and the connect after close() passes
  // straight through.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  auto connector = [&](const models::ConnectionConfig&) -> std::shared_ptr<FlightStatementClient> {
    if (++attempts == 1) throw DriverError("连接 FlightSQL 服务失败: transport error");
    open.wait();
    ++server.connects;
    return std::make_shared<RecordingClient>(server);
  };
  InfluxDBV3Driver driver(v3_config(), connector);
  driver.close();  // nothing to close
  EXPECT_EQ(error_of([&] { driver.list_measurements("db"); }),
            "连接 FlightSQL 服务失败: transport error");

  // Statements that start together on an empty slot make one connection.
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      driver.list_measurements("db");
      ++done;
    });
  // Waits until one thread is inside the connector before opening the gate. If the other five did
  // not share that connect, attempts would end above 2.
  ASSERT_TRUE(test_support::wait_until([&] { return attempts.load() == 2; }));
  gate.set_value();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(server.connects.load(), 1);
  EXPECT_EQ(attempts.load(), 2);

  // Closing drops the client, so the next statement connects again and the count goes from 1 to 2.
  driver.close();
  driver.list_measurements("db");
  EXPECT_EQ(server.connects.load(), 2);
}

}  // namespace
}  // namespace quorvanta::database::influxdb
