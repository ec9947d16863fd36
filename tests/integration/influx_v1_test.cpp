// The InfluxDB 1.x clients against a real influxd (authentication off, then on) and, for the
// exact requests on the wire, against a recording peer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/influxdb/client.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "models/database_error.hpp"
#include "services/connections/database_version_detector.hpp"
#include "support/error_of.hpp"
#include "support/log_capture.hpp"
#include "utils/base64.hpp"
#include "utils/http_client.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"

namespace quorvanta::database {
namespace {

using namespace std::chrono_literals;
using influxdb::DriverError;
using influxdb::DriverQuery;
using influxdb::InfluxDBV1Driver;
using influxdb::QueryLanguage;
using influxdb::RetentionPolicySpec;
using test_support::ScopedLogCapture;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using peers::Influxd;
constexpr const char* kAdminPassword = peers::kInfluxAdminPassword;

using test_support::error_of;

// Turns each row into one line of JSON text, so a comparison checks the type of a cell as well as
// its value: the number 3, the text "3" and null all read differently. A failed expectation then
// also prints rows that can be read.
std::vector<std::string> rows_text(const std::vector<models::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(json::write_value(row));
  return out;
}

// Leaves the language at its default, which the 1.x driver accepts; the tests that want a refusal
// build a DriverQuery by hand. Without a database the statement is sent with none, which suits
// SHOW DATABASES but not a SELECT on an unqualified measurement.
DriverQuery influxql(std::string statement, std::optional<std::string> database = {}) {
  DriverQuery q;
  q.query = std::move(statement);
  q.database = std::move(database);
  return q;
}

// Compares whole names as the server lists them, so a name with quotes or spaces is found only if
// it was stored exactly as given.
bool has_database(InfluxDBV1Driver& driver, const std::string& name) {
  const auto all = driver.list_databases();
  return std::find(all.begin(), all.end(), name) != all.end();
}

// --- authentication off ---------------------------------------------------------------------

class InfluxV1Open : public ::testing::Test {
 protected:
  // One server serves the whole suite, so the tests see each other's changes. Several of them
  // expect exactly four measurements and one retention policy in kDb; a test that writes points or
  // makes policies must use a database of its own.
  static void SetUpTestSuite() {
    server_ = std::make_unique<Influxd>(false);
    // One database with a quote and a space in its name, filled through the driver.
    auto driver = influxdb::make_v1_driver(server_->config());
    // The database has to exist before the writes: the server answers a write to an unknown one
    // with 404, and the suite would start without data.
    driver->create_database(kDb);
    influxdb::DriverWriteRequest write;
    write.database = kDb;
    driver->write(
        "cpu,host=a,region=eu value=1.5,count=3i,ok=true,note=\"x y\" 1000000000\n"
        "cpu,host=b,region=us value=2.5,count=4i,ok=false,note=\"z\" 2000000000\n"
        "cpu,host=a,region=eu value=3.5,count=5i,ok=true,note=\"w\" 3000000000\n",
        write);
    // The first write named no policy and went to the database's default one. "autogen" is that
    // default, so both writes end up in the same place and a plain SELECT or SHOW finds all four
    // measurements.
    write.retention_policy = "autogen";
    driver->write(
        "we\"ird\\ m,site=s\\ 1 level=7i 1000000000\nmem,host=a used=10 1000000000\n"
        "back\\slash,t\\ag=v f=1 1000000000",
        write);
  }
  // The pointer is static and would otherwise live until the program ends; resetting it stops the
  // influxd once the last test of the suite is done. Influxd declares its process after its
  // folder, so the process goes first and never runs without its files.
  static void TearDownTestSuite() { server_.reset(); }

  // Builds a new driver on each call. Without arguments the configuration holds neither user nor
  // password, so the requests carry no credentials.
  std::shared_ptr<InfluxDBV1Driver> driver(std::optional<std::string> user = {},
                                           std::optional<std::string> password = {}) {
    return influxdb::make_v1_driver(server_->config(std::move(user), std::move(password)));
  }

  // Database and policy names may hold quotes but no backslash; measurements may hold both.
  static constexpr const char* kDb = R"(qv"db 1)";
  static inline std::unique_ptr<Influxd> server_;
};

TEST_F(InfluxV1Open, DriverQueryReadsBackWhatWasWritten) {
  auto d = driver();
  auto r = d->query(influxql(R"(SELECT "host", "value", "count", "ok", "note" FROM "cpu")", kDb));
  ASSERT_EQ(r.statements.size(), 1u);
  ASSERT_TRUE(r.statements[0].series);
  ASSERT_EQ(r.statements[0].series->size(), 1u);
  EXPECT_EQ(r.statements[0].series->at(0).name, "cpu");
  // The server puts "time" first although the statement did not ask for it; the others follow in
  // the order of the SELECT. The tag "host" can be selected like a field.
  EXPECT_EQ(r.statements[0].series->at(0).columns,
            (std::vector<std::string>{"time", "host", "value", "count", "ok", "note"}));
  EXPECT_EQ(rows_text(r.first_rows()),
            (std::vector<std::string>{R"(["1970-01-01T00:00:01Z","a",1.5,3,true,"x y"])",
                                      R"(["1970-01-01T00:00:02Z","b",2.5,4,false,"z"])",
                                      R"(["1970-01-01T00:00:03Z","a",3.5,5,true,"w"])"}));
  EXPECT_EQ(r.row_count, 3u);
  ASSERT_TRUE(r.execution_time);
  EXPECT_LT(*r.execution_time, 5000u);

  // Every statement and every series is kept and counted.
  r = d->query(influxql(R"(SELECT "used" FROM "mem"; SELECT "value" FROM "cpu")", kDb));
  ASSERT_EQ(r.statements.size(), 2u);
  EXPECT_EQ(r.statements[0].series->at(0).columns, (std::vector<std::string>{"time", "used"}));
  EXPECT_EQ(r.statements[1].series->at(0).name, "cpu");
  EXPECT_EQ(r.row_count, 4u);
  // GROUP BY takes "host" out of the columns and makes one series per value: a with two rows, b
  // with one. The row count covers both series, while first_rows() returns those of the first
  // series only.
  r = d->query(influxql(R"(SELECT "value" FROM "cpu" GROUP BY "host")", kDb));
  ASSERT_EQ(r.statements.at(0).series->size(), 2u);
  EXPECT_EQ(r.statements[0].series->at(1).tags,
            (std::map<std::string, std::string>{{"host", "b"}}));
  EXPECT_EQ(r.row_count, 3u);
  EXPECT_EQ(r.first_rows().size(), 2u);  // host=a

  // An empty answer and a result without series.
  r = d->query(influxql(R"(SELECT * FROM "cpu" WHERE "host" = 'none')", kDb));
  // The statement still has its result entry when nothing matches; only its series are absent.
  // Code that reads them has to test the optional first.
  ASSERT_EQ(r.statements.size(), 1u);
  EXPECT_FALSE(r.statements[0].series);
  EXPECT_TRUE(r.first_rows().empty());
  EXPECT_EQ(r.row_count, 0u);

  // Closing does not end the driver's use: a query after close() still gets its answer, here one
  // row for each of the four measurements.
  d->close();
  EXPECT_EQ(d->query(influxql("SHOW MEASUREMENTS", kDb)).row_count, 4u);
}

// A connection saved with a retention policy reads its own database's measurements from that
// policy; another database, or a statement that names its policy, is read as written.
TEST_F(InfluxV1Open, TheConnectionsRetentionPolicyIsWhereItsStatementsRead) {
  const std::string db = "rp_default_db";
  auto plain = driver();
  plain->create_database(db);
  // The policy is not made the default, so autogen stays the one that unqualified names are read
  // from. The check further down that finds no rows through the plain driver depends on this.
  RetentionPolicySpec week;
  week.name = R"(we"ek)";
  week.duration = "168h";
  plain->create_retention_policy(db, week);
  influxdb::DriverWriteRequest write;
  write.database = db;
  write.retention_policy = week.name;
  plain->write("load v=7", write);  // now: inside the policy's week

  // The policy belongs to the database saved beside it, so both are set. The driver applies it
  // only when a query names that same database.
  auto config = server_->config();
  config.database = db;
  config.retention_policy = week.name;
  auto saved = influxdb::make_v1_driver(config);
  const auto read = saved->query(influxql(R"(SELECT "v" FROM "load")", db));
  ASSERT_EQ(read.row_count, 1u);
  // Cell 0 is the time and cell 1 is "v". The point was written as a float, 7 without the i
  // suffix, but JSON shows it without a fraction.
  EXPECT_EQ(json::write_value(read.first_rows().at(0).at(1)), "7");
  // Without the connection's policy the database's default one (autogen) holds nothing.
  EXPECT_EQ(plain->query(influxql(R"(SELECT "v" FROM "load")", db)).row_count, 0u);
  // The policy named in the statement wins over the saved one: the point lies in the other policy,
  // so autogen gives no row.
  EXPECT_EQ(saved->query(influxql(R"(SELECT "v" FROM "autogen"."load")", db)).row_count, 0u);
  // In another database the saved policy means nothing and is not sent.
  EXPECT_EQ(saved->query(influxql(R"(SELECT "value" FROM "cpu")", kDb)).row_count, 3u);
  // The server is shared with the other tests, so the database made here is removed again.
  plain->drop_database(db);
}

TEST_F(InfluxV1Open, DriverErrorTexts) {
  auto d = driver();
  // A statement result carrying "error".
  EXPECT_EQ(error_of([&] { d->query(influxql("SELECT * FROM cpu", std::string("nope"))); }),
            "解析查询结果失败: 查询错误: database not found: nope");
  // With several statements each keeps its own error.
  const auto both = d->query(influxql("SHOW DATABASES; SELECT * FROM cpu", std::string("nope")));
  // A single failing statement throws, but with two of them the call returns and each result holds
  // its own outcome. SHOW DATABASES needs no database and succeeds although "nope" does not exist.
  ASSERT_EQ(both.statements.size(), 2u);
  EXPECT_EQ(both.statements[0].series->at(0).columns, std::vector<std::string>{"name"});
  EXPECT_FALSE(both.statements[0].error);
  EXPECT_EQ(both.statements[1].error, "database not found: nope");
  // A refused statement.
  EXPECT_THAT(error_of([&] { d->query(influxql("SELEC nothing")); }),
              StartsWith(R"(查询失败 (400 Bad Request): {"error":"error parsing query: )"));
  // The driver refuses other languages itself, which is why this text has no HTTP status in it.
  // The empty braces leave the fields around the statement at their defaults.
  EXPECT_EQ(error_of([&] {
              d->query(DriverQuery{{}, "from(bucket: \"x\")", {}, QueryLanguage::Flux});
            }),
            "InfluxDB 1.x 只支持 InfluxQL 查询语言");
  EXPECT_EQ(error_of([&] {
              d->query(DriverQuery{{}, "SELECT 1", {}, QueryLanguage::SQL});
            }),
            "InfluxDB 1.x 只支持 InfluxQL 查询语言");

  influxdb::DriverWriteRequest write;
  write.database = kDb;
  EXPECT_THAT(error_of([&] { d->write("cpu value=", write); }),
              StartsWith(R"(写入失败 (400 Bad Request): {"error":"unable to parse )"));
  // The server ends its JSON with a line break and the driver passes the body on unchanged, so the
  // expected text ends with one too.
  write.database = "missing";
  EXPECT_EQ(error_of([&] { d->write("cpu value=1", write); }),
            R"(写入失败 (404 Not Found): {"error":"database not found: \"missing\""})"
            "\n");
}

TEST_F(InfluxV1Open, DriverStructure) {
  auto d = driver();
  // Looks for one name instead of comparing the whole list, because other tests of the suite leave
  // databases such as "victim" and "plain made" on the same server.
  EXPECT_THAT(d->list_databases(), Contains(kDb));
  // The names come back sorted, not in the order they were written: cpu was first in, back\slash
  // is first out.
  EXPECT_EQ(d->list_measurements(kDb),
            (std::vector<std::string>{"back\\slash", "cpu", "mem", "we\"ird m"}));

  const auto schema = d->describe_measurement(kDb, "cpu");
  EXPECT_EQ(schema.name, "cpu");
  std::vector<std::pair<std::string, std::optional<models::FieldType>>> fields;
  for (const auto& f : schema.fields) fields.emplace_back(f.name, f.field_type);
  // The types follow from how the values were written: 3i is an integer, 1.5 a float, true a
  // boolean and quoted text a string. The fields come sorted by name, and host and region are
  // missing here because they are tags.
  EXPECT_EQ(fields, (decltype(fields){{"count", models::FieldType::Integer},
                                      {"note", models::FieldType::String},
                                      {"ok", models::FieldType::Boolean},
                                      {"value", models::FieldType::Float}}));
  ASSERT_EQ(schema.tags.size(), 2u);
  EXPECT_EQ(schema.tags[0].name, "host");
  EXPECT_EQ(schema.tags[0].values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(schema.tags[1].name, "region");
  EXPECT_EQ(schema.tags[1].values, (std::vector<std::string>{"eu", "us"}));

  // A measurement name with a quote reaches the server as one identifier.
  const auto odd = d->describe_measurement(kDb, "we\"ird m");
  ASSERT_EQ(odd.fields.size(), 1u);
  EXPECT_EQ(odd.fields[0].name, "level");
  ASSERT_EQ(odd.tags.size(), 1u);
  // The backslash that protected the space in the line protocol is gone from the stored value.
  EXPECT_EQ(odd.tags[0].values, std::vector<std::string>{"s 1"});

  // The unified client over the same driver.
  UnifiedInfluxDBClient unified(server_->config(), d);
  const auto tags = unified.driver_tag_keys(kDb, "we\"ird m");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].name, "site");
  const auto keys = unified.driver_field_keys(kDb, "cpu");
  // The keys are sorted by name, so index 0 is count, the integer, and index 3 is value, the
  // float.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].name, "count");
  EXPECT_EQ(keys[0].field_type, models::FieldType::Integer);
  EXPECT_EQ(keys[3].field_type, models::FieldType::Float);
  EXPECT_THAT(unified.driver_list_databases(), Contains(kDb));
  EXPECT_EQ(unified.driver_list_measurements(kDb).size(), 4u);
  // Inside a quoted InfluxQL identifier a backslash starts an escape, so the name matches only if
  // the driver doubles the backslash before sending it. The same holds for the quote in we"ird m.
  const auto slash = unified.driver_tag_keys(kDb, "back\\slash");
  ASSERT_EQ(slash.size(), 1u);
  EXPECT_EQ(slash[0].name, "t\\ag");
  EXPECT_EQ(d->describe_measurement(kDb, "back\\slash").tags.at(0).values,
            std::vector<std::string>{"v"});
  // An unknown measurement is no error and gives an empty list, while an unknown database throws.
  // Callers cannot take an empty list as a sign that the measurement exists.
  EXPECT_TRUE(unified.driver_tag_keys(kDb, "no such").empty());
  EXPECT_EQ(error_of([&] { unified.driver_tag_keys("no such db", "cpu"); }),
            "解析查询结果失败: 查询错误: database not found: no such db");
}

TEST_F(InfluxV1Open, DatabasesAndRetentionPolicies) {
  auto d = driver();
  const std::string db = R"(rp"test db)";
  d->create_database(db);
  // A second database that the crafted durations below try to drop. It is checked after them and
  // again at the end, so it must not be removed in between.
  d->create_database("victim");
  EXPECT_TRUE(has_database(*d, db));

  RetentionPolicySpec spec;
  spec.name = R"(we"ird rp)";
  spec.duration = "1h30m";
  spec.shard_duration = "1h";
  // Making this policy the default takes that role away from autogen, which is why policies[0] is
  // expected not to be the default below.
  spec.is_default = true;
  d->create_retention_policy(db, spec);
  RetentionPolicySpec forever;
  forever.name = "forever";
  forever.duration = "INF";  // no replication given: REPLICATION 1
  d->create_retention_policy(db, forever);

  auto policies = d->list_retention_policies(db);
  // The server makes autogen together with the database, so two created policies give a list of
  // three, in the order of their creation.
  ASSERT_EQ(policies.size(), 3u);
  EXPECT_EQ(policies[0].name, "autogen");
  EXPECT_FALSE(policies[0].is_default);
  EXPECT_EQ(policies[1].name, R"(we"ird rp)");
  // The server writes durations out in full: 1h30m comes back as 1h30m0s, 1h as 1h0m0s, and INF as
  // 0s. Text read from a listing therefore need not equal the text that was sent.
  EXPECT_EQ(policies[1].duration, "1h30m0s");
  EXPECT_EQ(policies[1].shard_group_duration, "1h0m0s");
  EXPECT_EQ(policies[1].replica_n, 1u);
  EXPECT_TRUE(policies[1].is_default);
  EXPECT_EQ(policies[2].name, "forever");
  EXPECT_EQ(policies[2].duration, "0s");

  // Writing into a named policy.
  influxdb::DriverWriteRequest write;
  write.database = db;
  write.retention_policy = R"(we"ird rp)";
  // The line has no time, so the server uses its own clock and the point falls inside the ninety
  // minutes the policy keeps. A fixed early time, as in the suite's data, would be too old for it.
  d->write("t v=1", write);
  EXPECT_EQ(d->query(influxql(R"(SELECT * FROM "we\"ird rp"."t")", db)).row_count, 1u);

  // Text that would end the statement is refused before anything is sent.
  for (const char* crafted : {"1h; DROP DATABASE \"victim\"", "1h DROP DATABASE victim",
                              "1h REPLICATION 1\nDROP DATABASE victim", "1h SHARD DURATION 1h;"}) {
    // Each crafted text is tried in both duration fields while the other one is left out or valid,
    // so the start of the message tells which field was refused.
    RetentionPolicySpec bad;
    bad.name = "bad";
    bad.duration = crafted;
    EXPECT_THAT(error_of([&] { d->create_retention_policy(db, bad); }),
                StartsWith("保留策略时长无效: "));
    bad.duration = "1h";
    bad.shard_duration = crafted;
    EXPECT_THAT(error_of([&] { d->create_retention_policy(db, bad); }),
                StartsWith("分片组时长无效: "));
  }
  // Checks the effect and not just the message: the other database still exists, and the count of
  // three shows that no policy named "bad" was made.
  EXPECT_TRUE(has_database(*d, "victim"));
  EXPECT_EQ(d->list_retention_policies(db).size(), 3u);

  d->drop_retention_policy(db, R"(we"ird rp)");
  policies = d->list_retention_policies(db);
  ASSERT_EQ(policies.size(), 2u);
  EXPECT_EQ(policies[1].name, "forever");

  // A refused statement is the server's text.
  spec.name = "again";
  // One minute is well-formed, so it passes the driver's own check of the text and reaches the
  // server, whose refusal is what this step needs.
  spec.duration = "1m";  // below the server's minimum of one hour
  EXPECT_THAT(error_of([&] { d->create_retention_policy(db, spec); }),
              HasSubstr("retention policy duration must be at least"));

  d->drop_database(db);
  EXPECT_FALSE(has_database(*d, db));
  EXPECT_TRUE(has_database(*d, "victim"));
}

// A connection test's latency in milliseconds, with room for a loaded machine.
constexpr std::uint64_t kLatencyBoundMs = 60000;

TEST_F(InfluxV1Open, DriverTestConnection) {
  // Made before the drivers run, because the records of both connection tests below are read from
  // it.
  ScopedLogCapture capture;
  EXPECT_LT(driver()->test_connection(), kLatencyBoundMs);
  // Credentials configured, but the server checks none: they are accepted, and that alone
  // does not tell whether it checks them.
  EXPECT_LT(driver("admin", "whatever")->test_connection(), kLatencyBoundMs);
  const auto lines = capture.lines();
  EXPECT_THAT(
      lines,
      Contains(StartsWith("INFO Quorvanta::database::influxdb::v1_driver 连接测试成功，延迟: ")));
  EXPECT_THAT(lines, Contains(HasSubstr("服务器未要求认证: 无凭据的请求被接受")));
  EXPECT_THAT(lines, Contains(HasSubstr("🔐 服务器接受了配置的凭据")));

  // The version is compared exactly, so this check is tied to the influxd build that is installed
  // and has to change along with it.
  auto health = driver()->health();
  EXPECT_EQ(health.status, influxdb::HealthStatus::Healthy);
  EXPECT_EQ(health.version, "1.6.7~rc0");
  EXPECT_EQ(health.message, "InfluxDB 1.x 运行正常");
}

TEST_F(InfluxV1Open, PlainClient) {
  const InfluxDB1xClient client = create_influxdb_client(server_->config());
  // The two statements return series with different columns. The grid starts with the series name,
  // then holds the union of the columns, so a cpu row has null under "used" and a mem row null
  // under "value".
  auto r = client.execute_influxql_v1(R"(SELECT "value" FROM "cpu"; SELECT "used" FROM "mem")",
                                      std::string(kDb));
  // Each series keeps its own columns; the grid puts mem's "used" under its own column.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"name", "time", "value", "used"}));
  ASSERT_TRUE(r.data);
  EXPECT_EQ(rows_text(*r.data),
            (std::vector<std::string>{R"(["cpu","1970-01-01T00:00:01Z",1.5,null])",
                                      R"(["cpu","1970-01-01T00:00:02Z",2.5,null])",
                                      R"(["cpu","1970-01-01T00:00:03Z",3.5,null])",
                                      R"(["mem","1970-01-01T00:00:01Z",null,10])"}));
  EXPECT_EQ(r.row_count, 4u);
  ASSERT_EQ(r.results.size(), 2u);
  ASSERT_TRUE(r.results[1].series);
  EXPECT_EQ(r.results[1].series->at(0).name, "mem");

  // A second statement's error is that statement's, and the result's first error.
  r = client.execute_influxql_v1("SHOW DATABASES; SELECT * FROM cpu", std::string("nope"));
  // The call returns because the first statement succeeded; the caller has to look at the error,
  // since no exception tells of the second one.
  EXPECT_EQ(r.error, "database not found: nope");
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[1].error, "database not found: nope");
  // This "name" is the column that SHOW DATABASES itself returns. No series name is put in front
  // here: the rows of the same statement checked below have a single cell.
  EXPECT_EQ(r.columns, std::vector<std::string>{"name"});
  // The error of the only statement fails the call.
  const std::string failed =
      error_of([&] { client.execute_influxql_v1("SELECT * FROM cpu", std::string("nope")); });
  EXPECT_THAT(failed, StartsWith("查询执行失败: InfluxDB encountered the following error: "
                                 "influxdb error: \"{\"results\":[{\"statement_id\":0,"));
  EXPECT_THAT(failed, HasSubstr(R"("error":"database not found: nope"}]})"));

  // POST for statements without SELECT or SHOW: no read-only warning, the database exists.
  r = client.execute_influxql_v1("CREATE DATABASE \"plain made\"", std::nullopt);
  // CREATE DATABASE succeeds without returning a series, so the row count is zero and the listing
  // has to prove that it worked.
  EXPECT_EQ(r.row_count, 0u);
  EXPECT_THAT(client.list_databases_v1(), Contains("plain made"));
  // Lower-case SHOW goes as POST and works the same.
  EXPECT_THAT(rows_text(*client.execute_influxql_v1("show databases", std::nullopt).data),
              Contains("[\"plain made\"]"));

  EXPECT_EQ(client.list_measurements_v1(kDb),
            (std::vector<std::string>{"back\\slash", "cpu", "mem", "we\"ird m"}));
  const auto policies = client.list_retention_policies_v1(kDb);
  // An exact count is possible because the other tests make their policies in databases of their
  // own and leave kDb with autogen alone.
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0].name, "autogen");
  EXPECT_EQ(policies[0].duration, "0s");
  EXPECT_TRUE(policies[0].is_default);
  const auto tags = client.list_tag_keys_v1(kDb, "cpu");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].name, "region");
  const auto fields = client.list_field_keys_v1(kDb, "we\"ird m");
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].name, "level");
  EXPECT_EQ(fields[0].field_type, models::FieldType::Integer);

  // The plain client treats a missing database in two ways: the list of measurements is empty,
  // while the lists of tag and field keys throw with the server's whole answer in the text.
  EXPECT_TRUE(client.list_measurements_v1("absent").empty());
  EXPECT_EQ(error_of([&] { client.list_tag_keys_v1("absent", "cpu"); }),
            "获取标签键失败: InfluxDB encountered the following error: influxdb error: "
            "\"{\"results\":[{\"statement_id\":0,\"error\":\"database not found: absent\"}]}\n\"");
  EXPECT_THAT(error_of([&] { client.list_field_keys_v1("absent", "cpu"); }),
              StartsWith("获取字段信息失败: InfluxDB encountered the following error: "));
}

// --- authentication on ----------------------------------------------------------------------

class InfluxV1Auth : public ::testing::Test {
 protected:
  // The constructor returns only after the admin user has been created and throws if that fails,
  // so each test can log in with kAdminPassword from the start.
  static void SetUpTestSuite() { server_ = std::make_unique<Influxd>(true); }
  static void TearDownTestSuite() { server_.reset(); }
  static inline std::unique_ptr<Influxd> server_;
};

TEST_F(InfluxV1Auth, DriverCredentials) {
  ScopedLogCapture capture;
  auto good = influxdb::make_v1_driver(server_->config("admin", kAdminPassword));
  EXPECT_LT(good->test_connection(), kLatencyBoundMs);
  EXPECT_THAT(capture.lines(), Contains(HasSubstr("🔐 服务器接受了配置的凭据")));
  good->create_database("secured");
  influxdb::DriverWriteRequest write;
  write.database = "secured";
  good->write("m v=1 1000000000", write);
  EXPECT_EQ(good->query(influxql("SELECT * FROM m", std::string("secured"))).row_count, 1u);
  EXPECT_EQ(good->health().status, influxdb::HealthStatus::Healthy);

  // The wrong password contains the right one. The searches for kAdminPassword at the end
  // therefore find a leak of either.
  const std::string wrong_password = "not-the-" + std::string(kAdminPassword);
  auto wrong = influxdb::make_v1_driver(server_->config("admin", wrong_password));
  auto anonymous = influxdb::make_v1_driver(server_->config());
  // A user name without a password. The driver sends no credentials at all in this case, so the
  // server sees the same as from the anonymous one.
  auto half = influxdb::make_v1_driver(server_->config("admin", std::nullopt));
  std::vector<std::string> texts;
  for (auto* d : {wrong.get(), anonymous.get(), half.get()})
    texts.push_back(error_of([&] { d->test_connection(); }));
  EXPECT_EQ(texts, std::vector<std::string>(3, "认证失败: 用户名或密码错误"));

  // The first three texts were compared in full and can be replaced. From here on the driver
  // passes on the server's own words, which differ: a wrong password gives "authorization failed",
  // missing credentials "unable to parse authentication credentials".
  texts = {error_of([&] { wrong->query(influxql("SHOW DATABASES")); }),
           error_of([&] { wrong->write("m v=2", write); }),
           error_of([&] { anonymous->list_databases(); })};
  EXPECT_EQ(texts[0], "查询失败 (401 Unauthorized): {\"error\":\"authorization failed\"}\n");
  EXPECT_EQ(texts[1], "写入失败 (401 Unauthorized): {\"error\":\"authorization failed\"}\n");
  EXPECT_EQ(
      texts[2],
      "查询失败 (401 Unauthorized): {\"error\":\"unable to parse authentication credentials\"}\n");

  // Neither the errors nor any log record carries a password.
  for (const auto& text : texts) EXPECT_THAT(text, Not(HasSubstr(kAdminPassword)));
  for (const auto& line : capture.lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kAdminPassword))) << line;
    // Basic authentication sends user and password as base64, where a search for the plain
    // password would miss them, so the encoded form is searched for as well.
    EXPECT_THAT(line, Not(HasSubstr(utils::base64_encode(std::string("admin:") + kAdminPassword))));
  }
}

// The server's own count of refused requests (4xx, and logins it refused), from its statistics.
std::pair<std::int64_t, std::int64_t> refused_requests(std::uint16_t port) {
  utils::HttpRequest r;
  r.url = fmt::format("http://127.0.0.1:{}/debug/vars", port);
  // The server checks logins here too. With the right ones this request is not refused and does
  // not raise the counts it reads, which the comparison of two readings relies on.
  r.basic_auth.emplace("admin", kAdminPassword);
  const auto answer = utils::build_plain_http_client(10s).send(r);
  EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 200);
  std::int64_t client_errors = 0;
  std::int64_t auth_failures = 0;
  const boost::json::value vars = json::parse_value(answer.body);
  for (const auto& [key, entry] : vars.as_object()) {
    // The document mixes objects with other values, and the entry is recognised by its "name"
    // member, not by its key. A counter that is absent adds nothing; with no matching entry the
    // result is {0, 0}.
    const auto* object = entry.if_object();
    if (!object || !object->contains("name") || object->at("name") != "httpd") continue;
    const auto& values = object->at("values").as_object();
    if (const auto* v = values.if_contains("clientError"))
      client_errors += v->to_number<std::int64_t>();
    if (const auto* v = values.if_contains("authFail"))
      auth_failures += v->to_number<std::int64_t>();
  }
  return {client_errors, auth_failures};
}

// Every check the program makes of a connection whose credentials are right — its test, the
// status and health rounds, a new connection's test, the driver's health and the detection —
// leaves no refused request in the server's count: nothing is sent only to be refused.
TEST_F(InfluxV1Auth, ChecksWithRightCredentialsAreNeverRefused) {
  const auto config = server_->config("admin", kAdminPassword);
  ConnectionManager manager;
  manager.add_connection_client(config);
  auto driver = influxdb::make_v1_driver(config);
  services::DatabaseVersionDetector detector;
  models::DetectionRequest detect{"127.0.0.1", server_->port(), std::string("admin"),
                                  std::string(kAdminPassword), std::nullopt};
  // The first reading comes after the manager, driver and detector have been set up, so only the
  // checks between the two readings can change the result.
  const auto before = refused_requests(server_->port());
  for (int round = 0; round < 20; ++round) {
    EXPECT_TRUE(manager.test_registered_connection(config.id).success);
    // Goes over the connections registered with the manager, here just the one added above. The id
    // and error are printed so that a failure says which check it was.
    for (const auto& [id, result] : manager.check_all_connections_health())
      EXPECT_TRUE(result.success) << id << ": " << result.error.value_or("");
    EXPECT_TRUE(manager.test_connection_config(config).success);
    driver->test_connection();
    EXPECT_EQ(driver->health().status, influxdb::HealthStatus::Healthy);
  }
  const auto found = detector.run_version_detection(detect);
  EXPECT_EQ(found.credentials_accepted, std::optional<bool>(true));
  // Compares both counters at once: one refused request in any of the twenty rounds or in the
  // detection makes the pairs differ.
  EXPECT_EQ(refused_requests(server_->port()), before);
}

TEST_F(InfluxV1Auth, PlainClientCredentials) {
  ScopedLogCapture capture;
  const InfluxDB1xClient good = create_influxdb_client(server_->config("admin", kAdminPassword));
  good.execute_influxql_v1("CREATE DATABASE plain_secured", std::nullopt);
  EXPECT_THAT(good.list_databases_v1(), Contains("plain_secured"));

  const InfluxDB1xClient wrong = create_influxdb_client(server_->config("admin", "wrong"));
  // Unlike the driver, the plain client does not show the server's answer to a 401 but a fixed
  // text of its own. Only the part before the colon changes with the operation that was called.
  EXPECT_EQ(error_of([&] { wrong.execute_influxql_v1("SHOW DATABASES", std::nullopt); }),
            "查询执行失败: authorization error. User not authorized");
  EXPECT_EQ(error_of([&] { wrong.list_databases_v1(); }),
            "获取数据库列表失败: authorization error. User not authorized");
  EXPECT_EQ(error_of([&] { wrong.list_field_keys_v1("plain_secured", "m"); }),
            "获取字段信息失败: authorization error. User not authorized");
  const InfluxDB1xClient anonymous = create_influxdb_client(server_->config());
  EXPECT_EQ(error_of([&] { anonymous.list_retention_policies_v1("plain_secured"); }),
            "获取保留策略失败: authorization error. User not authorized");
  for (const auto& line : capture.lines())
    EXPECT_THAT(line, Not(HasSubstr(kAdminPassword))) << line;
  // A failed listing is logged at error level with the same text that the exception carries, so
  // one failure shows up in both places.
  EXPECT_THAT(capture.lines(),
              Contains("ERROR Quorvanta::database::client InfluxDB 1.x 获取数据库列表失败: "
                       "authorization error. User not authorized"));
}

// --- the requests on the wire ---------------------------------------------------------------

models::ConnectionConfig peer_config(std::uint16_t port, std::optional<std::string> user = {},
                                     std::optional<std::string> password = {}) {
  // Sets only what a connection needs. Tests that need a proxy or 2.x settings add them to the
  // returned copy.
  models::ConnectionConfig c;
  c.id = "peer";
  c.host = "127.0.0.1";
  c.port = port;
  c.timeout = 5;
  c.username = std::move(user);
  c.password = std::move(password);
  return c;
}

std::string json_response(long status, std::string_view body) {
  // The reason phrase is "X" for each status, so a phrase in a driver's message, such as the one
  // for 418, comes from the client's side and not from the wire. Content-Length counts bytes, and
  // the connection is closed after each answer. The body may be anything, even text that is not
  // JSON.
  return fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

std::string basic(std::string_view user, std::string_view password) {
  // The value that an Authorization header should have, built separately from the clients. The
  // user must not contain a colon, as the first one ends the name; the password may.
  return "Basic " + utils::base64_encode(fmt::format("{}:{}", user, password));
}

TEST(InfluxV1Wire, DriverRequests) {
  peers::RecordingHttpPeer peer(json_response(200, R"({"results":[{"statement_id":0}]})"));
  // The space, the @ and the colon would cause trouble if the credentials were put into the URL;
  // in the header they only need base64.
  auto d = influxdb::make_v1_driver(peer_config(peer.port(), "ad min", "p@ss:w"));
  d->query(influxql("select * from cpu", std::string("telegraf")));
  influxdb::DriverWriteRequest write;
  write.database = "d b";
  write.retention_policy = "r&p";
  // The length is given because the text holds raw bytes: six for the first line with its break,
  // one for \xff and four for " raw" make 11. The byte \xff is not valid UTF-8, so the body must
  // go out unchanged and not be treated as text.
  d->write(std::string("m v=1\n\xff raw", 11), write);
  EXPECT_EQ(error_of([&] {
              d->query(DriverQuery{{}, "x", {}, QueryLanguage::Flux});
            }),
            "InfluxDB 1.x 只支持 InfluxQL 查询语言");
  d->create_database("a\"b");

  auto anonymous = influxdb::make_v1_driver(peer_config(peer.port(), "admin", std::nullopt));
  anonymous->list_measurements("db");

  const auto seen = peer.requests();
  // Query, write, CREATE DATABASE and the anonymous listing make four. The Flux query in between
  // is not among them, so the driver refused it before sending anything.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].request_line, "GET /query?q=select%20%2A%20from%20cpu&db=telegraf HTTP/1.1");
  EXPECT_EQ(seen[0].header("Authorization"), basic("ad min", "p@ss:w"));
  // The & of the policy name has to become %26, or the server would read "p" as a parameter of its
  // own.
  EXPECT_EQ(seen[1].request_line, "POST /write?db=d%20b&rp=r%26p HTTP/1.1");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[1].body, std::string("m v=1\n\xff raw", 11));
  EXPECT_EQ(seen[1].header("Authorization"), basic("ad min", "p@ss:w"));
  // The quote in a"b is first escaped for InfluxQL, giving "a\"b", and then percent-encoded: %22
  // for a quote and %5C for the backslash. No db parameter is sent, since the statement names the
  // database itself.
  EXPECT_EQ(seen[2].request_line, "GET /query?q=CREATE%20DATABASE%20%22a%5C%22b%22 HTTP/1.1");
  EXPECT_EQ(seen[3].request_line, "GET /query?q=SHOW%20MEASUREMENTS&db=db HTTP/1.1");
  EXPECT_EQ(seen[3].header("Authorization"), std::nullopt);
}

TEST(InfluxV1Wire, DriverTestConnectionProbe) {
  peers::RecordingHttpPeer peer(json_response(401, R"({"error":"authorization failed"})"));
  EXPECT_EQ(
      error_of([&] {
        influxdb::make_v1_driver(peer_config(peer.port(), "admin", "right"))->test_connection();
      }),
      "认证失败: 用户名或密码错误");
  // A refusal is final: the driver does not try again without credentials.
  EXPECT_EQ(peer.requests().size(), 1u);

  // Accepted credentials end the test: nothing is sent only to be refused.
  peers::RecordingHttpPeer open(json_response(200, R"({"results":[{"statement_id":0}]})"));
  influxdb::make_v1_driver(peer_config(open.port(), "admin", "right"))->test_connection();
  influxdb::make_v1_driver(peer_config(open.port()))->test_connection();
  const auto seen = open.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request_line, "GET /query?q=SHOW%20DATABASES HTTP/1.1");
  EXPECT_EQ(seen[0].header("Authorization"), basic("admin", "right"));
  EXPECT_EQ(seen[1].request_line, seen[0].request_line);
  EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);

  // Error answers of a 200 status.
  struct Case {
    const char* body;
    const char* text;
  };
  // These answers all have status 200, so the driver has to find the error in the body. The two
  // authentication messages lead to the text about user and password, whether they stand at the
  // top or inside a result; another error keeps the server's words.
  const Case cases[] = {
      {R"({"error":"authorization failed"})", "认证失败: 用户名或密码错误"},
      {R"({"error":"boom"})", "查询失败: boom"},
      {R"({"error":5})", "查询失败: 响应的 error 字段不是文本: 5"},
      {R"({"rows":[]})", "解析查询结果失败: 查询错误: 响应格式错误：缺少 results 字段"},
      {R"({"results":[{"error":"unable to parse authentication credentials"}]})",
       "认证失败: 用户名或密码错误"},
      {R"({"results":[{"error":"other"}]})", "查询失败: other"},
      {"not json", "解析响应失败: "},
  };
  for (const auto& c : cases) {
    // A recording peer gives one fixed answer to whatever it is asked, so each case gets a peer of
    // its own.
    peers::RecordingHttpPeer p(json_response(200, c.body));
    EXPECT_THAT(
        error_of([&] { influxdb::make_v1_driver(peer_config(p.port()))->test_connection(); }),
        StartsWith(c.text))
        << c.body;
  }
  peers::RecordingHttpPeer teapot(json_response(418, "short and stout"));
  EXPECT_EQ(
      error_of([&] { influxdb::make_v1_driver(peer_config(teapot.port()))->test_connection(); }),
      "连接测试失败 (418 I'm a teapot): short and stout");
}

TEST(InfluxV1Wire, DriverAnswersThatAreNotTables) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"{}", "解析查询结果失败: 查询错误: 响应格式错误：缺少 results 字段"},
      {R"({"results":[{"series":[{"values":[]}]}]})",
       "解析查询结果失败: 查询错误: 缺少 columns 字段"},
      {"<html>", "解析响应失败: "},
  };
  for (const auto& c : cases) {
    peers::RecordingHttpPeer p(json_response(200, c.body));
    EXPECT_THAT(
        error_of([&] { influxdb::make_v1_driver(peer_config(p.port()))->query(influxql("x")); }),
        StartsWith(c.text));
  }
  peers::RecordingHttpPeer rows(json_response(
      200, R"({"results":[{"series":[{"columns":["a","b"],"values":[[1],"x",[1,2,3]]}]}]})"));
  const auto r = influxdb::make_v1_driver(peer_config(rows.port()))->query(influxql("x"));
  // Rows are not fitted to the two columns: a short one stays short, a long one stays long, and
  // one that is no array becomes an empty row. It still counts, so code that indexes cells by
  // column has to check the row's size.
  EXPECT_EQ(rows_text(r.first_rows()), (std::vector<std::string>{"[1]", "[]", "[1,2,3]"}));
  EXPECT_EQ(r.row_count, 3u);

  // Nothing listens: transport failures.
  const std::uint16_t closed = peers::free_loopback_port();
  auto gone = influxdb::make_v1_driver(peer_config(closed));
  EXPECT_THAT(error_of([&] { gone->query(influxql("SHOW DATABASES")); }),
              StartsWith("查询请求失败: "));
  EXPECT_THAT(error_of([&] { gone->write("m v=1", {}); }), StartsWith("写入请求失败: "));
  const std::string bare = error_of([&] { gone->test_connection(); });
  // The rest of the text comes from the transport and varies, so the test only asks that there is
  // one and that it lacks the prefix used for HTTP errors.
  EXPECT_THAT(bare, Not(StartsWith("连接测试失败")));
  EXPECT_FALSE(bare.empty());
}

TEST(InfluxV1Wire, PlainClientRequests) {
  peers::RecordingHttpPeer peer(json_response(
      200, R"({"results":[{"series":[{"columns":["name"],"values":[["a"],["b"]]}]}]})"));
  const InfluxDB1xClient client = create_influxdb_client(peer_config(peer.port(), "u", "p w"));
  client.execute_influxql_v1("SHOW DATABASES", std::nullopt);
  client.execute_influxql_v1("show databases", std::string("my db"));
  client.list_tag_keys_v1("d\"b", "m");
  const InfluxDB1xClient half = create_influxdb_client(peer_config(peer.port(), "u", std::nullopt));
  // The names are taken from the rows of the fixed answer, which the peer gives to this request as
  // well.
  EXPECT_EQ(half.list_databases_v1(), (std::vector<std::string>{"a", "b"}));

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  // The plain client sends db= even without a database, where the driver leaves the parameter out.
  EXPECT_EQ(seen[0].request_line, "GET /query?q=SHOW%20DATABASES&db= HTTP/1.1");
  EXPECT_EQ(seen[0].header("Authorization"), basic("u", "p w"));
  // The choice of method depends on the case of the keyword: SHOW goes as GET, show as POST. Even
  // then the statement stays in the URL and the body is empty.
  EXPECT_EQ(seen[1].request_line, "POST /query?q=show%20databases&db=my%20db HTTP/1.1");
  EXPECT_EQ(seen[1].body, "");
  // The database is named after ON inside the statement, so db= stays empty. Database and
  // measurement are both quoted, and the quote in d"b is escaped.
  EXPECT_EQ(seen[2].request_line,
            "GET /query?q=SHOW%20TAG%20KEYS%20ON%20%22d%5C%22b%22%20FROM%20%22m%22&db= HTTP/1.1");
  EXPECT_EQ(seen[3].header("Authorization"), std::nullopt);

  // Answers that are not JSON.
  peers::RecordingHttpPeer text(
      "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\nfirst\r\nsecond line\n");
  const InfluxDB1xClient raw = create_influxdb_client(peer_config(text.port()));
  const auto r = raw.execute_influxql_v1("SHOW X", std::nullopt);
  // An answer that is not JSON becomes a table with the single column "result" and one row per
  // line. Both kinds of line end are taken off, so no \r is left in "first".
  EXPECT_EQ(r.columns, std::vector<std::string>{"result"});
  EXPECT_EQ(rows_text(*r.data), (std::vector<std::string>{R"(["first"])", R"(["second line"])"}));
  // For the same text answer the lists of measurements and tag keys are empty, whereas the lists
  // of databases and retention policies throw.
  EXPECT_TRUE(raw.list_measurements_v1("db").empty());
  EXPECT_TRUE(raw.list_tag_keys_v1("db", "m").empty());
  EXPECT_THAT(error_of([&] { raw.list_databases_v1(); }), StartsWith("解析数据库列表响应失败: "));
  EXPECT_THAT(error_of([&] { raw.list_retention_policies_v1("db"); }),
              StartsWith("解析保留策略响应失败: "));

  peers::RecordingHttpPeer latin(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\ncaf\xe9");
  // The answer is decoded by the charset in its header: the single byte E9 is é in ISO-8859-1 and
  // becomes the two bytes C3 A9 in UTF-8.
  EXPECT_EQ(rows_text(*create_influxdb_client(peer_config(latin.port()))
                           .execute_influxql_v1("SHOW X", std::nullopt)
                           .data),
            std::vector<std::string>{"[\"caf\xc3\xa9\"]"});

  peers::RecordingHttpPeer forbidden(json_response(403, "{}"));
  // A 403 has a text of its own, different from the one for a 401, and the body of the answer is
  // not shown.
  EXPECT_EQ(
      error_of([&] { create_influxdb_client(peer_config(forbidden.port())).list_databases_v1(); }),
      "获取数据库列表失败: authentication error. No or incorrect credentials");
  const std::uint16_t closed = peers::free_loopback_port();
  EXPECT_THAT(error_of([&] {
                create_influxdb_client(peer_config(closed)).execute_influxql_v1("SHOW X", {});
              }),
              StartsWith("查询执行失败: connection error: "));
}

TEST(InfluxV1Wire, PlainClientConstruction) {
  ScopedLogCapture capture;
  // Nothing is sent in this test, so no server has to listen; the port only has to show up in the
  // base URL and the log.
  auto config = peer_config(1);
  config.proxy_config =
      models::ProxyConfig{true, "127.0.0.1", 3128, "pu", "ppw", models::ProxyType::Socks5};
  const InfluxDB1xClient client = create_influxdb_client(config);
  // The address is shown without user and password. The log names the proxy user in a separate
  // record, and the loop below makes sure the password is in none.
  EXPECT_EQ(client.http_client().proxy_address(), "socks5://127.0.0.1:3128");
  EXPECT_EQ(client.base_url(), "http://127.0.0.1:1");
  const auto lines = capture.lines();
  EXPECT_THAT(lines,
              Contains("INFO Quorvanta::utils::http_client 配置代理: socks5://127.0.0.1:3128"));
  EXPECT_THAT(lines, Contains("DEBUG Quorvanta::utils::http_client 配置代理认证: pu"));
  EXPECT_THAT(lines,
              Contains("INFO Quorvanta::database::client 创建 InfluxDB 客户端: 127.0.0.1:1"));
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("ppw")));

  config.proxy_config->host = "bad host";
  try {
    create_influxdb_client(config);
    // Reached only if the bad host was accepted. Without it the test would pass although nothing
    // was thrown.
    ADD_FAILURE();
  } catch (const InfluxDB1xError& e) {
    // what() holds just the general text and the reason is in cause(), which is why the exception
    // is caught here by its type.
    EXPECT_STREQ(e.what(), "创建代理配置失败");
    EXPECT_THAT(e.cause(), StartsWith("invalid proxy address"));
  }
}

TEST(InfluxV1Wire, BucketDetails) {
  peers::RecordingHttpPeer peer(json_response(200, R"({"buckets":[{"id":"b1","name":"my bucket",
      "orgID":"o","org":"acme","retentionRules":[{"everySeconds":3600}]}]})"));
  auto config = peer_config(peer.port());
  // The 2.x settings are what fetch_bucket_details() needs: it sends their token in the header, as
  // it stands and without encoding, spaces included.
  config.v2_config = models::InfluxDBV2Config{"tok en", "acme", std::nullopt, false};
  auto d = influxdb::make_v1_driver(config);
  UnifiedInfluxDBClient unified(config, d);
  const auto info = unified.fetch_bucket_details("my bucket");
  EXPECT_EQ(info.id, "b1");
  EXPECT_EQ(info.retention_period, 3600);
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET /api/v2/buckets?name=my%20bucket HTTP/1.1");
  EXPECT_EQ(seen[0].header("Authorization"), "Token tok en");

  // No v2Config: nothing is sent.
  UnifiedInfluxDBClient without(peer_config(peer.port()), d);
  // The message is the same as for a failed request, so only the unchanged number of requests
  // shows that the peer was not asked.
  EXPECT_EQ(error_of([&] { without.fetch_bucket_details("x"); }), "无法获取存储桶 x 的详细信息");
  EXPECT_EQ(peer.requests().size(), 1u);

  for (const auto& response :
       {json_response(401, R"({"code":"unauthorized"})"), json_response(200, R"({"buckets":[]})"),
        json_response(200, "not json")}) {
    peers::RecordingHttpPeer p(response);
    // Only the configuration gets the new port while the driver still points at the first peer, so
    // the bucket request must follow the configuration of the unified client.
    auto c = config;
    c.port = p.port();
    EXPECT_EQ(error_of([&] { UnifiedInfluxDBClient(c, d).fetch_bucket_details("b"); }),
              "无法获取存储桶 b 的详细信息");
  }
  // A server that never answers is given up after the connection's time limit.
  peers::SilentListener silent;
  auto c = config;
  c.port = silent.port();
  // One second is the limit being tested. The bound of five seconds below leaves room for a slow
  // machine and still fails if the limit is ignored for long.
  c.timeout = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { UnifiedInfluxDBClient(c, d).fetch_bucket_details("b"); }),
            "无法获取存储桶 b 的详细信息");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quorvanta::database
