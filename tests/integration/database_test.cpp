// The database commands through the dispatcher against a real influxd: databases, retention
// policies, measurements, keys and values, schema and structure, the tree and the templates.
// One influxd serves the whole suite; each test works in databases of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>

#include "app/dispatcher.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "integration/core.hpp"
#include "integration/influx_peers.hpp"
#include "services/admin/database_structure.hpp"
#include "services/connections/connection_service.hpp"
#include "utils/http_client.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::app {
namespace {

using namespace std::chrono_literals;

// The suite creates and fills this database once, and several tests compare its listings exactly.
// Tests that create, drop or write do so in databases with other names, so the expected texts hold
// in whatever order the tests run.
constexpr const char* kFixtureDb = "qv_fixture";

// Two measurements: cpu with tags host and region and fields usage (float) and count
// (integer); mem with tag host and field free (float).
constexpr const char* kFixtureLines =
    "cpu,host=a,region=eu usage=1.5,count=3i 1000000000\n"
    "cpu,host=b,region=us usage=2.5,count=4i 2000000000\n"
    "mem,host=c free=10.5 1000000000\n";

// Sends a statement straight to influxd, past the dispatcher, so a test can prepare data without
// relying on the commands it checks. influxd can answer 200 and still report a failed statement in
// the body, which is why the body is searched for "error" too. A failed ASSERT returns from this
// helper alone; the calling test carries on.
void influx_query(std::uint16_t port, const std::string& statement, const std::string& db = {}) {
  utils::HttpRequest r;
  r.method = "POST";
  // Both values are percent-encoded because statements hold spaces and quotes. An empty db is
  // still sent as a parameter, which suits statements such as CREATE DATABASE that need no current
  // database.
  r.url = fmt::format("http://127.0.0.1:{}/query?q={}&db={}", port,
                      database::influxdb::encode_query_value(statement),
                      database::influxdb::encode_query_value(db));
  const auto answer = utils::build_plain_http_client(10s).send(r);
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(answer.body.find("\"error\""), std::string::npos) << answer.body;
}

// Writes line protocol to the database's default retention policy. No precision is given, so
// influxd reads the timestamps as nanoseconds: 1000000000 is one second after the epoch. A
// successful write answers 204 with no content, unlike a query's 200.
void influx_write(std::uint16_t port, const std::string& db, const std::string& lines) {
  utils::HttpRequest r;
  r.method = "POST";
  r.url = fmt::format("http://127.0.0.1:{}/write?db={}", port,
                      database::influxdb::encode_query_value(db));
  r.body = lines;
  const auto answer = utils::build_plain_http_client(10s).send(r);
  ASSERT_EQ(answer.status, 204) << answer.body;
}

// The influxd process is static and shared by the suite, while gtest builds a new fixture object
// for each test and SetUp saves the connection "influx" in it. A test therefore starts with a
// saved but unconnected connection, and has to call connect() or run a command that connects by
// itself.
class DatabaseCommands : public ::testing::Test, public test_support::Core {
 protected:
  // gtest calls this once, before the first test and without a fixture object, so the server has
  // to live in a static member. The database must exist before the write, which names it.
  static void SetUpTestSuite() {
    influxd_ = new peers::Influxd(false);
    influx_query(influxd_->port(), std::string("CREATE DATABASE ") + kFixtureDb);
    influx_write(influxd_->port(), kFixtureDb, kFixtureLines);
  }
  static void TearDownTestSuite() {
    delete influxd_;
    influxd_ = nullptr;
  }

  // This saves the configuration and does not connect, so tests can tell the commands that connect
  // a saved connection from those that expect a client to be registered already.
  void SetUp() override {
    auto config = influxd_->config();
    config.id = "influx";
    connections->store_connection_config(config);
  }

  // Registers the saved connection's client.
  void connect() { connections->connect_saved_connection("influx"); }
  // The arguments with the connection id in front: args(R"("database":"x")").
  static std::string args(const std::string& rest = {}) {
    // rest is pasted in as it stands, so it must be one or more complete JSON members without the
    // outer braces. For "database":"x" the result is {"connectionId":"influx","database":"x"}; an
    // empty rest gets its own form because a trailing comma would not be valid JSON.
    return rest.empty() ? R"({"connectionId":"influx"})"
                        : R"({"connectionId":"influx",)" + rest + "}";
  }
  // Returns the text as a JSON string with its surrounding quotes and escapes, ready to paste
  // after a colon: we"ird db becomes "we\"ird db".
  static std::string quoted(const std::string& text) { return json::write(text); }

  static peers::Influxd* influxd_;
};

peers::Influxd* DatabaseCommands::influxd_ = nullptr;

TEST_F(DatabaseCommands, DatabaseWithAQuoteInItsNameIsCreatedListedAndDropped) {
  // get_databases connects the saved connection itself.
  auto listed = json::parse_value(ok("get_databases", args()));
  // influxd keeps its own monitoring data in _internal, and the listing must leave that out.
  for (const auto& name : listed.as_array())
    EXPECT_FALSE(std::string(name.as_string()).starts_with("_internal")) << name;
  EXPECT_NE(
      std::find(listed.as_array().begin(), listed.as_array().end(), boost::json::value(kFixtureDb)),
      listed.as_array().end());

  // The double quote has to survive two layers: JSON escaping in the arguments and identifier
  // quoting in the InfluxQL statement. The space shows that the name is not cut at a word boundary
  // either.
  const std::string name = R"(we"ird db)";
  const std::string db_args = args(R"("databaseName":)" + quoted(name));
  EXPECT_EQ(ok("create_database", db_args), "null");
  // as_array() is called on a temporary, so after must be a value and not a reference; the array
  // would otherwise be gone by the next line.
  auto after = json::parse_value(ok("get_databases", args())).as_array();
  EXPECT_NE(std::find(after.begin(), after.end(), boost::json::value(name)), after.end());
  EXPECT_EQ(ok("drop_database", db_args), "null");
  after = json::parse_value(ok("get_databases", args())).as_array();
  EXPECT_EQ(std::find(after.begin(), after.end(), boost::json::value(name)), after.end());
}

TEST_F(DatabaseCommands, UnknownConnections) {
  // The commands do not agree on the parameter's name: create_database and drop_database take
  // databaseName, others take database. Carrying both lets one argument text serve the whole loop,
  // so that the failure comes from the connection and not from a missing argument.
  const std::string nope = R"({"connectionId":"nope","databaseName":"x","database":"x"})";
  for (const char* command :
       {"create_database", "drop_database", "get_database_info", "refresh_database_structure",
        "get_retention_policies", "show_measurements", "get_tree_nodes"})
    EXPECT_EQ(fails(command, nope), "获取连接失败: 连接 'nope' 不存在") << command;
  // get_databases tries to connect first, so its failure carries the connecting phrase instead of
  // the lookup phrase that the commands above answer with.
  EXPECT_TRUE(fails("get_databases", nope).starts_with("建立连接失败: 连接 'nope' 不存在"));
  // A saved connection is not connected by get_tree_nodes or the other commands.
  EXPECT_EQ(fails("get_database_info", args(R"("database":"qv_fixture")")),
            "获取连接失败: 连接 'influx' 不存在");
  EXPECT_EQ(fails("get_tree_nodes", args()), "获取连接失败: 连接 'influx' 不存在");
}

TEST_F(DatabaseCommands, RetentionPoliciesAreCreatedAlteredAndDropped) {
  connect();
  influx_query(influxd_->port(), "CREATE DATABASE qv_rp");
  // The embedded quotes make the policy name need escaping in JSON and quoting in the create, read
  // and drop statements alike.
  const std::string rp = R"(keep"week)";
  const std::string config = R"("config":{"name":)" + quoted(rp) +
                             R"(,"database":"qv_rp","duration":"168h","shard_duration":"1h",)"
                             R"("replica_n":1,"default":true})";
  EXPECT_EQ(ok("create_retention_policy", args(config)), "null");
  // Without a replication count.
  EXPECT_EQ(ok("create_retention_policy",
               args(R"("config":{"name":"short","database":"qv_rp","duration":"2h"})")),
            "null");

  const std::string policy = args(R"("database":"qv_rp","policyName":)" + quoted(rp));
  // influxd writes durations out in full, so the 168h sent comes back as 168h0m0s. The comparison
  // covers the whole text, including the order of the members.
  EXPECT_EQ(ok("get_retention_policy", policy),
            R"({"name":"keep\"week","duration":"168h0m0s","shardGroupDuration":"1h0m0s",)"
            R"("replicaN":1,"default":true})");
  // The three policies are autogen, which influxd makes with the database, and the two created
  // above. The last one created stands at index 2.
  auto all = json::parse_value(ok("get_retention_policies", args(R"("database":"qv_rp")")));
  ASSERT_EQ(all.as_array().size(), 3u) << all;  // autogen too
  EXPECT_EQ(all.as_array()[2].at("name"), "short");

  // The alteration also makes "short" the default in place of the quoted policy, which is dropped
  // below. It gives no replication count, and the count read back is still 1.
  EXPECT_EQ(ok("alter_retention_policy",
               args(R"("config":{"name":"short","database":"qv_rp","duration":"3h",)"
                    R"("shard_duration":"2h","default":true})")),
            "null");
  EXPECT_EQ(ok("get_retention_policy", args(R"("database":"qv_rp","policyName":"short")")),
            R"({"name":"short","duration":"3h0m0s","shardGroupDuration":"2h0m0s",)"
            R"("replicaN":1,"default":true})");

  EXPECT_EQ(ok("drop_retention_policy", policy), "null");
  EXPECT_EQ(fails("get_retention_policy", policy), "未找到保留策略: keep\"week");
  // Policy names are matched with regard to case: "short" exists at this point, yet "SHORT" is not
  // found.
  EXPECT_EQ(fails("get_retention_policy", args(R"("database":"qv_rp","policyName":"SHORT")")),
            "未找到保留策略: SHORT");

  // A bad duration is refused before anything is sent; a server refusal comes back behind
  // the command's phrase.
  auto refused = fails(
      "create_retention_policy",
      args(R"("config":{"name":"x","database":"qv_rp","duration":"1d; DROP DATABASE qv_rp"})"));
  // The duration carries a second statement behind a semicolon. The missing command phrase tells
  // this refusal apart from one the server gave, which the next check shows with its phrase in
  // front.
  EXPECT_FALSE(refused.starts_with("创建保留策略失败")) << refused;
  EXPECT_TRUE(fails("alter_retention_policy",
                    args(R"("config":{"name":"missing","database":"qv_rp","duration":"1d"})"))
                  .starts_with("修改保留策略失败: "));
  // autogen and "short" remain. The count also shows that the refused creation added no policy and
  // that the database itself is still there.
  EXPECT_EQ(json::parse_value(ok("get_retention_policies", args(R"("database":"qv_rp")")))
                .as_array()
                .size(),
            2u);
}

TEST_F(DatabaseCommands, MeasurementsKeysAndValues) {
  connect();
  const std::string db = R"("database":"qv_fixture")";
  EXPECT_EQ(ok("show_measurements", args(db)), R"(["cpu","mem"])");
  EXPECT_EQ(ok("get_measurements", args(db)), R"(["cpu","mem"])");

  // The keys come back sorted by name and not in the order they were written: the fixture line has
  // usage before count.
  EXPECT_EQ(ok("get_field_keys", args(db + R"(,"measurement":"cpu")")), R"(["count","usage"])");
  // Without a measurement every measurement's keys come back.
  EXPECT_EQ(ok("get_field_keys", args(db)), R"(["count","usage","free"])");
  // An explicit null counts as no measurement given, the same as leaving the member out.
  EXPECT_EQ(ok("get_field_keys", args(db + R"(,"measurement":null)")),
            R"(["count","usage","free"])");
  EXPECT_EQ(ok("get_tag_keys", args(db + R"(,"measurement":"cpu")")), R"(["host","region"])");
  // The lists of the measurements are joined without removing duplicates: cpu gives host and
  // region, then mem gives host again.
  EXPECT_EQ(ok("get_tag_keys", args(db)), R"(["host","region","host"])");
  EXPECT_EQ(ok("get_tag_values", args(db + R"(,"tagKey":"host","measurement":"cpu")")),
            R"(["a","b"])");
  // Without a measurement the values are gathered across both: a and b from cpu, c from mem.
  EXPECT_EQ(ok("get_tag_values", args(db + R"(,"tagKey":"host")")), R"(["a","b","c"])");
  // This command takes its arguments as table and tag, not measurement and tagKey. The cardinality
  // is 2 because cpu has the regions eu and us.
  EXPECT_EQ(ok("get_tag_cardinality", args(db + R"(,"table":"cpu","tag":"region")")),
            R"({"cardinality":2,"database":"qv_fixture","table":"cpu","tag":"region"})");

  // A management name sends its fixed statement to whatever server the connection has; 1.x
  // does not know it. The same name in capitals is an ordinary database.
  EXPECT_TRUE(fails("show_measurements", args(R"("database":"version_info")"))
                  .starts_with("管理查询失败: "));
  EXPECT_TRUE(
      fails("get_measurements", args(R"("database":"版本信息")")).starts_with("管理查询失败: "));
  // The connection is looked up before the fixed statement is sent, so an unknown connection gives
  // the usual lookup failure even for a management name.
  EXPECT_EQ(fails("show_measurements", R"({"connectionId":"nope","database":"version_info"})"),
            "获取连接失败: 连接 'nope' 不存在");
  // call() is used here because success and failure are both acceptable; what is ruled out is the
  // management phrase. A failure arrives as a JSON string, hence the leading quote in the compared
  // text.
  auto upper = call("show_measurements", args(R"("database":"VERSION_INFO")"));
  EXPECT_TRUE(upper.ok || !upper.json.starts_with("\"管理查询失败")) << upper.json;

  // Management names and the IoTDB tree's containers answer no fields without asking a server;
  // on InfluxDB a container's name is an ordinary database.
  EXPECT_EQ(ok("get_field_keys", R"({"connectionId":"nope","database":"System Information"})"),
            "[]");
  EXPECT_EQ(ok("get_field_keys", R"({"connectionId":"nope","database":"SchemaTemplate"})"), "[]");
  EXPECT_EQ(ok("get_field_keys", R"({"connectionId":"nope","database":"版本信息"})"), "[]");
  // A space alone does not make a name a container. This one goes on to the connection lookup and
  // fails there, where the names above were answered with an empty list.
  EXPECT_EQ(fails("get_field_keys", R"({"connectionId":"nope","database":"a b"})"),
            "获取连接失败: 连接 'nope' 不存在");
  // A real database now bears a container's name. Its field idle must be listed through the
  // InfluxDB connection, although the same name gave an empty list under the unknown connection.
  influx_query(influxd_->port(), R"(CREATE DATABASE "System Information")");
  influx_query(influxd_->port(), R"(CREATE DATABASE "qv spaced")");
  influx_write(influxd_->port(), "System Information", "cpu idle=1 1\n");
  influx_write(influxd_->port(), "qv spaced", "cpu idle=1,busy=2 1\n");
  EXPECT_EQ(ok("get_field_keys", args(R"("database":"System Information")")), R"(["idle"])");
  EXPECT_EQ(ok("get_field_keys", args(R"("database":"qv spaced","measurement":"cpu")")),
            R"(["busy","idle"])");
  EXPECT_TRUE(fails("get_field_keys", args(R"("database":"no_such_db","measurement":"cpu")"))
                  .starts_with("获取字段键失败: "));
}

TEST_F(DatabaseCommands, MeasurementWithAQuoteIsDroppedAsOneIdentifier) {
  connect();
  influx_query(influxd_->port(), "CREATE DATABASE qv_drop");
  // A double quote is an ordinary character in a line-protocol measurement name, so it is written
  // unescaped and the stored name is odd"name. The second measurement, keep, shows afterwards that
  // the drop removed nothing else.
  influx_write(influxd_->port(), "qv_drop", "keep v=1 1\nodd\"name v=1 1\n");
  EXPECT_EQ(ok("show_measurements", args(R"("database":"qv_drop")")), R"(["keep","odd\"name"])");
  EXPECT_EQ(ok("drop_measurement", args(R"("database":"qv_drop","measurement":"odd\"name")")),
            "null");
  EXPECT_EQ(ok("show_measurements", args(R"("database":"qv_drop")")), R"(["keep"])");
}

TEST_F(DatabaseCommands, DatabaseInformationSchemaAndStructure) {
  connect();
  const std::string db = R"("database":"qv_fixture")";
  // The whole answer is compared as text, so the order of members counts as well. Measurements are
  // listed by name with empty fields and tags; the details of one come from get_table_schema.
  EXPECT_EQ(ok("get_database_info", args(db)),
            R"({"name":"qv_fixture","retention_policies":[{"name":"autogen","duration":"0s",)"
            R"("shardGroupDuration":"168h0m0s","replicaN":1,"default":true}],"measurements":[)"
            R"({"name":"cpu","fields":[],"tags":[],"last_write":null,"series_count":null},)"
            R"({"name":"mem","fields":[],"tags":[],"last_write":null,"series_count":null}],)"
            R"("created_at":null})");
  // The database named here is not created by the suite: the command succeeds without it, but it
  // does need a registered connection, as UnknownConnections shows.
  EXPECT_EQ(ok("refresh_database_structure", args(R"("database":"anything")")), "null");

  // The schema names field types with a capital, Integer and Float, whereas get_table_structure
  // below passes on influxd's own integer and float.
  EXPECT_EQ(ok("get_table_schema", args(db + R"(,"measurement":"cpu")")),
            R"({"tags":[{"name":"host","values":["a","b"],"cardinality":0},)"
            R"({"name":"region","values":["eu","us"],"cardinality":0}],)"
            R"("fields":[{"name":"count","field_type":"Integer","last_value":null},)"
            R"({"name":"usage","field_type":"Float","last_value":null}]})");

  auto structure = json::parse_value(ok("get_table_structure", args(db + R"(,"table":"cpu")")));
  // o refers into structure, which therefore has to outlive the checks that follow.
  const auto& o = structure.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.at("measurement"), "cpu");
  // fields and tags hold influxd's answers in their original nesting: first statement, first
  // series, then its rows. A field row has a name and a type; a tag row has the name alone.
  const auto& field_rows = o.at("fields").at("results").at(0).at("series").at(0).at("values");
  EXPECT_EQ(json::write(field_rows), R"([["count","integer"],["usage","float"]])");
  const auto& tag_rows = o.at("tags").at("results").at(0).at("series").at(0).at("values");
  EXPECT_EQ(json::write(tag_rows), R"([["host"],["region"]])");
  EXPECT_TRUE(fails("get_table_structure", args(R"("database":"no_such_db","table":"t")"))
                  .starts_with("获取字段信息失败: "));
}

// The plain 1.x client, which the connection manager uses when no driver serves a server.
TEST_F(DatabaseCommands, PlainClientCreatesDropsAndDescribes) {
  // The client is built directly from the server's configuration, so neither connect() nor the
  // saved connection plays a part. plain stays shared with the wrapper below, which lets the test
  // send raw queries through the same client.
  auto plain = std::make_shared<database::InfluxDB1xClient>(
      database::create_influxdb_client(influxd_->config()));
  database::DatabaseClient client(plain);
  services::create_database(client, "qv\"plain");
  // The raw body is JSON, so the quote in the name appears there with a backslash before it. The
  // search text includes that backslash, as does the one after the drop.
  EXPECT_NE(services::fetch_influxql_body_v1(*plain, "SHOW DATABASES").find(R"("qv\"plain")"),
            std::string::npos);
  services::drop_database(client, "qv\"plain");
  // influxd refuses a backslash in a database name; the client's own phrase leads the cause.
  try {
    services::create_database(client, "qv\\plain");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("创建数据库失败: ")) << e.what();
    // The server's own reason has to be kept behind the client's phrase, so both parts of the
    // message are checked.
    EXPECT_NE(std::string(e.what()).find("invalid name"), std::string::npos) << e.what();
  }
  EXPECT_EQ(services::fetch_influxql_body_v1(*plain, "SHOW DATABASES").find("qv\\\"plain"),
            std::string::npos);

  // Through the plain client the tag's values stay empty, although mem holds host=c. The driver's
  // schema of cpu, checked in the test above, lists them.
  EXPECT_EQ(json::write(services::get_table_schema(client, kFixtureDb, "mem")),
            R"({"tags":[{"name":"host","values":[],"cardinality":0}],)"
            R"("fields":[{"name":"free","field_type":"Float","last_value":null}]})");
  try {
    services::get_table_schema(client, "no_such_db", "mem");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("获取字段信息失败: ")) << e.what();
  }
}

// Keeps the order of the nodes, so callers can check order as well as content. A node without a
// name makes at() throw, which fails the test.
std::vector<std::string> names_of(const boost::json::value& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes.as_array()) out.emplace_back(node.at("name").as_string());
  return out;
}

TEST_F(DatabaseCommands, TreeNodesAndChildren) {
  // get_tree_children connects a saved connection first.
  auto databases = json::parse_value(
      ok("get_tree_children", args(R"("parentNodeId":"influx","nodeType":"connection")")));
  auto names = names_of(databases);
  EXPECT_NE(std::find(names.begin(), names.end(), kFixtureDb), names.end()) << databases;

  // The id is taken from the listing instead of being spelled out, so the test does not depend on
  // how node ids are formed.
  std::string fixture_id;
  for (const auto& node : databases.as_array())
    if (node.at("name") == kFixtureDb) fixture_id = node.at("id").as_string().c_str();
  const std::string expand =
      R"("parentNodeId":)" + quoted(fixture_id) + R"(,"nodeType":"database")";
  // Nothing but the parent node's id tells this request which database to open. The two calls
  // below add null metadata and metadata naming the database, and must give the very same text.
  const std::string measurements = ok("get_tree_children", args(expand));
  EXPECT_EQ(names_of(json::parse_value(measurements)), (std::vector<std::string>{"cpu", "mem"}));
  EXPECT_EQ(ok("get_tree_children", args(expand + R"(,"metadata":null)")), measurements);
  EXPECT_EQ(ok("get_tree_children", args(expand + R"(,"metadata":{"database":"qv_fixture"})")),
            measurements);

  // The top level is what the connection's client builds, in its order.
  auto client = connections->manager()->get_connection_client("influx");
  // get_tree_nodes works here because get_tree_children has already connected "influx"; on a
  // merely saved connection it fails, as UnknownConnections shows.
  EXPECT_EQ(ok("get_tree_nodes", args()), json::write(client->build_data_source_tree()));

  EXPECT_TRUE(fails("get_tree_children",
                    R"({"connectionId":"nope","parentNodeId":"x","nodeType":"database"})")
                  .starts_with("建立连接失败: 连接 'nope' 不存在"));
}

// A connected connection whose server went away answers the connection test's failure, as a
// connection that was never connected does, and not the listing's.
TEST_F(DatabaseCommands, TreeChildrenOfAServerThatWentAwayAnswerTheTestsFailure) {
  // This test needs a server of its own, since stopping the shared one would break the other
  // tests.
  auto gone = std::make_unique<peers::Influxd>(false);
  auto config = gone->config();
  config.id = "gone";
  connections->store_connection_config(config);
  const std::string expand =
      R"({"connectionId":"gone","parentNodeId":"gone","nodeType":"connection"})";
  // The first expansion must succeed, because it is what turns the saved connection into a
  // connected one before the server is stopped.
  EXPECT_TRUE(json::parse_value(ok("get_tree_children", expand)).is_array());
  gone.reset();
  // The second round shows that the answer stays the same once a failure has already been met.
  for (int i = 0; i < 2; ++i) {
    const std::string failure = fails("get_tree_children", expand);
    EXPECT_TRUE(failure.starts_with("建立连接失败: ")) << failure;
  }
}

// A name with a line feed is quoted so that influxd reads it whole, in every listing; a statement
// the server refuses is answered as that refusal, never as an empty listing or node.
TEST_F(DatabaseCommands, NamesWithLineFeedsAndRefusals) {
  connect();
  const std::string name = "nl\nname";
  influx_query(influxd_->port(), "CREATE DATABASE qv_nl");
  // A line feed separates points in line protocol, so the data first goes into a plainly named
  // measurement and is then copied to the awkward name by a query.
  influx_write(influxd_->port(), "qv_nl", "src,h=a v=1 1000000000\n");
  // FROM src names no database, so qv_nl is passed as the current one. Without GROUP BY, SELECT
  // INTO stores the tag h as a field, which is why h and v are both expected as field keys below.
  influx_query(influxd_->port(),
               "SELECT v, h INTO " + database::influxdb::quote_identifier(name) + " FROM src",
               "qv_nl");
  const std::string where = R"("database":"qv_nl","measurement":)" + quoted(name);
  EXPECT_EQ(ok("get_field_keys", args(where)), R"(["h","v"])");
  // The parent id "m" says nothing about the target here; database and measurement come from the
  // metadata. The copied measurement has no tags, so its two fields are all the leaves.
  const auto leaves = json::parse_value(
      ok("get_tree_children",
         args(R"("parentNodeId":"m","nodeType":"measurement","metadata":{)" + where + "}")));
  EXPECT_EQ(names_of(leaves), (std::vector<std::string>{"h", "v"})) << leaves;

  const std::string refused =
      fails("get_field_keys", args(R"("database":"qv_none","measurement":"m")"));
  // The command's phrase must lead and influxd's own reason must follow, so that the user sees
  // which database was not found.
  EXPECT_TRUE(refused.starts_with("获取字段键失败: ")) << refused;
  EXPECT_THAT(refused, ::testing::HasSubstr("database not found: qv_none"));
  EXPECT_THAT(
      fails("get_tree_children", args(R"("parentNodeId":"m","nodeType":"measurement",)"
                                      R"("metadata":{"database":"qv_none","measurement":"m"})")),
      ::testing::HasSubstr("database not found: qv_none"));
}

TEST_F(DatabaseCommands, TemplatesNeedNoServer) {
  // The clock is read before and after the call, so the timestamp in the template can be checked
  // against a range instead of an exact value.
  const auto before = services::nanoseconds_since_epoch(time::now());
  // c_str() points into a temporary parsed value; building the std::string copies the text before
  // that temporary is destroyed at the end of the statement.
  const std::string insert =
      json::parse_value(
          ok("generate_insert_template", R"({"connectionId":"nope","database":"d","table":"cpu"})"))
          .as_string()
          .c_str();
  const auto after = services::nanoseconds_since_epoch(time::now());
  std::smatch m;
  // The groups in m refer to insert, so insert must stay alive and unchanged while m is used. The
  // assertion stops the test on a mismatch, before m[1] is read. Present-day nanoseconds since the
  // epoch have 19 digits, which still fit the long long that stoll returns.
  ASSERT_TRUE(std::regex_search(
      insert, m,
      std::regex(
          "\ncpu,tag1=value1,tag2=value2 field1=1.0,field2=\"string_value\" ([0-9]{19})\n")));
  const auto stamp = std::stoll(m[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // Building the template again with the captured stamp compares the complete text, including the
  // parts the pattern does not cover.
  EXPECT_EQ(insert, services::insert_template("cpu", stamp));

  const std::string measurement =
      json::parse_value(
          ok("create_measurement_template", R"({"connectionId":"nope","database":"my db"})"))
          .as_string()
          .c_str();
  // The space in the database name must be percent-encoded in the address, and the closing quote
  // directly after it shows that nothing follows the name.
  EXPECT_NE(measurement.find("/write?db=my%20db'"), std::string::npos) << measurement;
  EXPECT_TRUE(measurement.ends_with("\n"));
}

}  // namespace
}  // namespace quorvanta::app
