// The data-source tree of the InfluxDB client kinds against a real influxd and the fake
// 2.x/3.x server, each started once for its suite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/client.hpp"
#include "database/influxdb/tree_nodes.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "integration/influx_peers.hpp"
#include "utils/http_client.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database {
namespace {

using namespace std::chrono_literals;
using models::TreeNode;
using models::TreeNodeType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the nodes' own order, so an ElementsAre on the result checks the order of a level as well
// as its contents.
std::vector<std::string> ids(const std::vector<TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

// Serialises the whole metadata object to text, so a comparison is exact: an extra, missing or
// renamed key fails it. The expected literals list their keys in byte order, which is why
// "fieldName" stands before "field_type" ('N' sorts before '_').
std::string metadata_of(const TreeNode& node) {
  return json::write_value(boost::json::value(node.full_metadata()));
}

// Metadata written by hand, for calls that must carry less than a listed node would, or other key
// names. It returns an optional because the tree calls take std::nullopt where a caller has no
// metadata.
std::optional<boost::json::value> meta(std::string_view text) {
  return json::parse_value(text);
}

// Hands a listed node's metadata back to the client, as a caller does when it opens that node.
std::optional<boost::json::value> meta(const TreeNode& node) {
  return boost::json::value(node.full_metadata());
}

// ---------------------------------------------------------------------------------------------
// InfluxDB 1.x

// A database and a measurement whose names would end a statement if they were not quoted.
constexpr const char* kOddDatabase = R"(we"ird'db)";
constexpr const char* kOddMeasurement = R"(m"x)";

// One server is started and seeded for the suite, and the tests only read from it. A test that
// wrote to it would change the exact lists the others expect.
class InfluxdTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new peers::Influxd(false);
    const auto http = utils::build_plain_http_client(10s);
    // InfluxDB 1.x can report a failed statement inside a 200 answer, so the body is searched for
    // "error" as well. An ASSERT in a lambda leaves that lambda alone: after a failed statement
    // the seeding steps below still run.
    const auto run = [&](const std::string& statement) {
      utils::HttpRequest r;
      r.method = "POST";
      // The statement holds spaces and, for the odd database, quotes, which have to be
      // percent-encoded to travel in a URL.
      r.url = fmt::format("http://127.0.0.1:{}/query?q={}", server_->port(),
                          influxdb::encode_query_value(statement));
      const auto answer = http.send(r);
      ASSERT_EQ(answer.status, 200) << answer.body;
      ASSERT_EQ(answer.body.find("error"), std::string::npos) << answer.body;
    };
    // A stored write is answered with 204 and no body. The points carry no precision parameter, so
    // their timestamps are nanoseconds.
    const auto write = [&](const std::string& db, const std::string& lines) {
      utils::HttpRequest r;
      r.method = "POST";
      r.url = fmt::format("http://127.0.0.1:{}/write?db={}", server_->port(),
                          influxdb::encode_query_value(db));
      r.body = lines;
      const auto answer = http.send(r);
      ASSERT_EQ(answer.status, 204) << answer.body;
    };
    // Creating a database that already exists is no error in InfluxDB 1.x, so this makes sure the
    // system database is there whether or not the server made it itself.
    run("CREATE DATABASE _internal");
    run("CREATE DATABASE telegraf");
    run("CREATE DATABASE " + influxdb::quote_identifier(kOddDatabase));
    // Between them the two measurements cover the field types float (1.5), integer (3i, 10i),
    // boolean and string. cpu's usage is written before count, while the tests expect count first:
    // fields are listed by name, not in the order written.
    write("telegraf",
          "cpu,host=a,region=eu usage=1.5,count=3i 1700000000000000000\n"
          "mem,host=a free=10i,ok=true,note=\"x\" 1700000000000000000");
    // In line protocol the backslash escapes the space, so the tag key is "t 1" and its leaf id
    // ends in "/tag_t 1". The quote in the measurement name needs no escape here, unlike in a
    // statement.
    write(kOddDatabase, "m\"x,t\\ 1=v f=1 1700000000000000000");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The id shows up in the unified client's node ids ("c1/db_telegraf"); the plain client's ids do
  // not carry it.
  static models::ConnectionConfig config() {
    models::ConnectionConfig c = server_->config();
    c.id = "c1";
    return c;
  }
  // The default argument is evaluated at each call, so server_ is read after the suite has started
  // it. Taking the config by value lets a test pass an altered copy, such as one with a dead port.
  static DatabaseClient plain(models::ConnectionConfig c = config()) {
    return DatabaseClient(std::make_shared<InfluxDB1xClient>(create_influxdb_client(std::move(c))));
  }
  // The same config goes to the client and to its driver, so both refer to one connection id and
  // one server.
  static DatabaseClient unified() {
    const auto c = config();
    return DatabaseClient(std::make_shared<UnifiedInfluxDBClient>(c, influxdb::make_v1_driver(c)));
  }

  static peers::Influxd* server_;
};

peers::Influxd* InfluxdTree::server_ = nullptr;

TEST_F(InfluxdTree, PlainTopLevelMarksSystemDatabasesAndLabelsTheServer) {
  // The prefix "db_" followed by "_internal" gives the double underscore in "db__internal". At
  // this level the system database differs by its type and flag, not by its prefix.
  const auto nodes = plain().build_data_source_tree();
  ASSERT_THAT(ids(nodes),
              ElementsAre("db__internal", "db_telegraf", std::string("db_") + kOddDatabase));
  EXPECT_EQ(nodes[0].node_type, TreeNodeType::SystemDatabase);
  EXPECT_TRUE(nodes[0].is_system);
  EXPECT_EQ(nodes[1].node_type, TreeNodeType::Database);
  EXPECT_FALSE(nodes[1].is_system);
  // No /health on this server; SHOW DIAGNOSTICS answers.
  EXPECT_EQ(metadata_of(nodes[1]), R"({"version":"1.8+"})");
  EXPECT_TRUE(nodes[1].is_expandable);
  EXPECT_FALSE(nodes[1].parent_id);
}

TEST_F(InfluxdTree, PlainDatabaseLevels) {
  const DatabaseClient client = plain();
  // The same databases reached as children of a connection: here the system one has its own
  // prefix, "sysdb_", and the metadata names the database instead of the server version.
  const auto dbs = client.get_client_tree_children("c1", "connection", std::nullopt);
  ASSERT_THAT(ids(dbs),
              ElementsAre("sysdb__internal", "db_telegraf", std::string("db_") + kOddDatabase));
  EXPECT_TRUE(dbs[0].is_system);
  EXPECT_EQ(metadata_of(dbs[1]), R"({"database":"telegraf","databaseName":"telegraf"})");

  // Kinds other than "connection" are matched in any letter case.
  for (const char* kind : {"database", "DATABASE", "Database"}) {
    // With no metadata the database name comes from the id: "db_telegraf" loses its prefix and
    // leaves "telegraf". Its retention policies come first, then its measurements.
    const auto children = client.get_client_tree_children("db_telegraf", kind, std::nullopt);
    EXPECT_THAT(ids(children), ElementsAre("telegraf/rp_autogen", "measurement_telegraf_cpu",
                                           "measurement_telegraf_mem"))
        << kind;
  }
  // "connection" has to match exactly; another spelling is an unknown kind, which answers an empty
  // list and does not throw.
  EXPECT_THAT(client.get_client_tree_children("c1", "Connection", std::nullopt), IsEmpty());

  // The "sysdb_" prefix is stripped as "db_" is. Nothing has been written to _internal, so its
  // retention policy stands alone.
  const auto internal =
      client.get_client_tree_children("sysdb__internal", "system_database", std::nullopt);
  EXPECT_THAT(ids(internal), ElementsAre("_internal/rp_autogen"));

  const auto telegraf = client.get_client_tree_children("db_telegraf", "database", std::nullopt);
  const TreeNode& rp = telegraf[0];
  EXPECT_EQ(rp.node_type, TreeNodeType::RetentionPolicy);
  // The parent is the bare database name, not the id "db_telegraf" the level was opened with.
  EXPECT_EQ(rp.parent_id, "telegraf");
  // A duration of "0s" is how InfluxDB 1.x states that data is kept without limit.
  EXPECT_EQ(
      metadata_of(rp),
      R"({"database":"telegraf","default":true,"duration":"0s","policyName":"autogen","replication":1})");
  // No metadata is passed, so the policy's id has to yield the database: "telegraf/rp_autogen"
  // gives "telegraf". The plain id "telegraf" in the next check has no "/rp_" part and lists
  // nothing.
  EXPECT_THAT(ids(client.get_client_tree_children(rp.id, "RETENTION_POLICY", std::nullopt)),
              ElementsAre("measurement_telegraf_cpu", "measurement_telegraf_mem"));
  EXPECT_THAT(client.get_client_tree_children("telegraf", "retention_policy", std::nullopt),
              IsEmpty());
}

TEST_F(InfluxdTree, PlainMeasurementTagsThenFields) {
  const DatabaseClient client = plain();
  // Builds the node without a listing; its id, "measurement_telegraf_cpu", is the one the database
  // level gives the same measurement.
  const TreeNode cpu = new_measurement_node("telegraf", "cpu");
  const std::string base = cpu.id;
  // Tags come before fields, and each group is in name order. Leaf ids extend the measurement's
  // id, so two measurements with a tag of the same name do not clash.
  const auto expected = std::vector<std::string>{base + "/tag_host", base + "/tag_region",
                                                 base + "/field_count", base + "/field_usage"};
  const auto with_metadata = client.get_client_tree_children(cpu.id, "measurement", meta(cpu));
  EXPECT_EQ(ids(with_metadata), expected);
  // Without metadata the database and measurement are recovered from the id alone, and the leaves
  // must come out the same.
  EXPECT_EQ(ids(client.get_client_tree_children(cpu.id, "measurement", std::nullopt)), expected);

  const TreeNode& tag = with_metadata[0];
  EXPECT_TRUE(tag.is_leaf);
  EXPECT_EQ(tag.parent_id, base);
  // Names appear under two keys each, such as "tag" and "tagName", so a reader of either spelling
  // finds them. Dropping one of a pair fails this comparison.
  EXPECT_EQ(metadata_of(tag),
            R"({"database":"telegraf","databaseName":"telegraf","measurement":"cpu",)"
            R"("tableName":"cpu","tag":"host","tagName":"host"})");
  EXPECT_EQ(
      metadata_of(with_metadata[2]),
      R"({"database":"telegraf","databaseName":"telegraf","field":"count","fieldName":"count",)"
      R"("field_type":"integer","measurement":"cpu","tableName":"cpu"})");

  // Holds just the second spelling of the keys, which must be enough to find the measurement. The
  // node id "g" says nothing about it and serves as the prefix of the leaf ids.
  const auto group = meta(R"({"databaseName":"telegraf","tableName":"mem"})");
  EXPECT_THAT(ids(client.get_client_tree_children("g", "tag_group", group)),
              ElementsAre("g/tag_host"));
  // The group kinds are accepted with an underscore or run together: "tag_group" above,
  // "FieldGroup" here.
  const auto fields = client.get_client_tree_children("g", "FieldGroup", group);
  ASSERT_THAT(ids(fields), ElementsAre("g/field_free", "g/field_note", "g/field_ok"));
  EXPECT_EQ(fields[0].metadata.at("field_type"), "integer");
  EXPECT_EQ(fields[1].metadata.at("field_type"), "string");
  EXPECT_EQ(fields[2].metadata.at("field_type"), "boolean");

  // A measurement that is missing still answers, with nothing under it.
  EXPECT_THAT(client.get_client_tree_children(
                  "x", "measurement", meta(R"({"database":"telegraf","measurement":"nope"})")),
              IsEmpty());
  // Metadata without a measurement, on an id that names none either, leaves nothing to ask for:
  // the answer is an empty level, not an error.
  EXPECT_THAT(
      client.get_client_tree_children("x", "measurement", meta(R"({"database":"telegraf"})")),
      IsEmpty());
}

// The odd names go through the listing and come back in later statements. If one were pasted in
// unquoted, the double quote in it would end the identifier early and the statement would fail or
// mean something else.
TEST_F(InfluxdTree, ServerNamesNeverChangeTheStatements) {
  const DatabaseClient client = plain();
  const auto level =
      client.get_client_tree_children(std::string("db_") + kOddDatabase, "database", std::nullopt);
  ASSERT_THAT(ids(level),
              ElementsAre(std::string(kOddDatabase) + "/rp_autogen",
                          fmt::format("measurement_{}_{}", kOddDatabase, kOddMeasurement)));
  // The node's metadata carries the two names apart, so they need not be split out of an id that
  // itself holds quotes.
  const auto leaves = client.get_client_tree_children(level[1].id, "measurement", meta(level[1]));
  EXPECT_THAT(ids(leaves), ElementsAre(level[1].id + "/tag_t 1", level[1].id + "/field_f"));

  const DatabaseClient over_driver = unified();
  // The id "m" names nothing, so both names come from the metadata. Building it with write_value
  // escapes their quotes for JSON, which a hand-written literal would have to do itself.
  const auto odd = over_driver.get_client_tree_children(
      "m", "measurement",
      meta(json::write_value(
          boost::json::value{{"database", kOddDatabase}, {"measurement", kOddMeasurement}})));
  EXPECT_THAT(ids(odd), ElementsAre("m/tag_t 1", "m/field_f"));
}

TEST_F(InfluxdTree, UnifiedLevels) {
  const DatabaseClient client = unified();
  // This client has no top-level tree of its own; its levels are reached through the children of a
  // connection node.
  EXPECT_THAT(client.build_data_source_tree(), IsEmpty());

  // The node is opened as "conn" yet the children start with "c1/": the prefix is the config's id,
  // not the id of the node that was opened.
  const auto dbs = client.get_client_tree_children("conn", "connection", std::nullopt);
  ASSERT_THAT(ids(dbs), ElementsAre("c1/db__internal", "c1/db_telegraf",
                                    std::string("c1/db_") + kOddDatabase));
  // Here a system database keeps the ordinary "db_" prefix and is told apart by its type and the
  // "is_system" key.
  EXPECT_EQ(dbs[0].node_type, TreeNodeType::SystemDatabase);
  EXPECT_EQ(metadata_of(dbs[0]), R"({"database":"_internal","is_system":true})");

  // Measurements sit directly under the database, with no retention policies among them, unlike
  // the plain client's level.
  const auto tables = client.get_client_tree_children(dbs[1].id, "database", meta(dbs[1]));
  ASSERT_THAT(ids(tables),
              ElementsAre("c1/measurement_telegraf_cpu", "c1/measurement_telegraf_mem"));
  EXPECT_THAT(client.get_client_tree_children(dbs[1].id, "Database", std::nullopt), IsEmpty());

  const auto leaves = client.get_client_tree_children(tables[0].id, "measurement", meta(tables[0]));
  EXPECT_THAT(ids(leaves), ElementsAre("c1/measurement_telegraf_cpu/tag_host",
                                       "c1/measurement_telegraf_cpu/tag_region",
                                       "c1/measurement_telegraf_cpu/field_count",
                                       "c1/measurement_telegraf_cpu/field_usage"));
  // Indexes 2 and 3 are the fields, after the two tags: count was written as 3i, usage as 1.5.
  EXPECT_EQ(leaves[2].metadata.at("field_type"), "integer");
  EXPECT_EQ(leaves[3].metadata.at("field_type"), "float");
  EXPECT_THAT(ids(client.get_client_tree_children("g", "field_group", meta(tables[1]))),
              ElementsAre("g/field_free", "g/field_note", "g/field_ok"));
  EXPECT_THAT(ids(client.get_client_tree_children("g", "tag_group", meta(tables[1]))),
              ElementsAre("g/tag_host"));
}

// Reaches the failure at four levels with a private copy of the config, so the suite's server is
// not touched.
TEST_F(InfluxdTree, EveryLevelFailsWhenTheServerCannotBeReached) {
  models::ConnectionConfig c = config();
  c.port = peers::free_loopback_port();  // nothing listens there
  EXPECT_THROW(plain(c).build_data_source_tree(), InfluxDB1xError);
  // A level that cannot be listed is an error, not an empty node.
  EXPECT_THROW(plain(c).get_client_tree_children("c1", "connection", std::nullopt),
               InfluxDB1xError);
  EXPECT_THROW(plain(c).get_client_tree_children("db_x", "database", std::nullopt),
               InfluxDB1xError);
  // The id has the "/rp_" form on purpose. One without it would list nothing before a server was
  // asked, and the error under test would never arise.
  EXPECT_THROW(plain(c).get_client_tree_children("x/rp_autogen", "retention_policy", std::nullopt),
               InfluxDB1xError);
}

// ---------------------------------------------------------------------------------------------
// InfluxDB 1.x with logins: a user who may read one database and only write another.

class InfluxdTreeWithLogins : public ::testing::Test {
 protected:
  // The data is seeded before the user and the grants are made, and these statements run as the
  // administrator. The reader ends with READ on one database and WRITE alone on the other.
  static void SetUpTestSuite() {
    server_ = new peers::Influxd(true);
    server_->seed("open", "cpu v=1 1700000000");
    server_->seed("closed", "secret v=1 1700000000");
    const auto http = utils::build_plain_http_client(10s);
    for (const char* statement :
         {"CREATE USER reader WITH PASSWORD 'r3ader-pw'", "GRANT READ ON \"open\" TO reader",
          "GRANT WRITE ON \"closed\" TO reader"}) {
      utils::HttpRequest r;
      r.method = "POST";
      r.url = fmt::format("http://127.0.0.1:{}/query?u=admin&p={}&q={}", server_->port(),
                          peers::kInfluxAdminPassword, influxdb::encode_query_value(statement));
      const auto answer = http.send(r);
      ASSERT_EQ(answer.status, 200) << answer.body;
      ASSERT_EQ(answer.body.find("error"), std::string::npos) << answer.body;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The password is a parameter so that a test can also build a client whose login the server
  // refuses.
  static models::ConnectionConfig config(const char* password = "r3ader-pw") {
    models::ConnectionConfig c = server_->config("reader", password);
    c.id = "c1";
    return c;
  }
  static DatabaseClient plain(const char* password = "r3ader-pw") {
    return DatabaseClient(
        std::make_shared<InfluxDB1xClient>(create_influxdb_client(config(password))));
  }
  static DatabaseClient unified(const char* password = "r3ader-pw") {
    const auto c = config(password);
    return DatabaseClient(std::make_shared<UnifiedInfluxDBClient>(c, influxdb::make_v1_driver(c)));
  }

  static peers::Influxd* server_;
};

peers::Influxd* InfluxdTreeWithLogins::server_ = nullptr;

// The message of what `f` throws; fails the test when it throws nothing.
template <typename F>
std::string refusal(F&& f) {
  // Catches std::exception rather than one client's error type, because the plain and driver
  // clients and the 2.x routes are all checked through it.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // ADD_FAILURE records the failure and carries on, which a function returning a value needs: the
  // ASSERT macros return nothing. The caller then gets an empty message.
  ADD_FAILURE() << "no error";
  return {};
}

TEST_F(InfluxdTreeWithLogins, ADatabaseTheUserMayNotReadIsItsRefusal) {
  using ::testing::HasSubstr;
  struct Kind {
    const char* name;
    // plain and unified share this signature, so one loop drives both. Default arguments do not
    // travel through a function pointer, hence the password is given at each call.
    DatabaseClient (*client)(const char*);
    const char* connection_node;
    std::string open_node, closed_node;
  };
  // Both kinds must answer alike although their ids differ: the driver's database nodes carry the
  // "c1/" prefix, the plain client's do not.
  const Kind kinds[] = {
      {"plain", plain, "c1", "db_open", "db_closed"},
      {"driver", unified, "conn", "c1/db_open", "c1/db_closed"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const DatabaseClient client = k.client("r3ader-pw");
    // Both databases are listed, since the user holds some right on each. The missing READ shows
    // when the closed one is opened, not here.
    const auto dbs = client.get_client_tree_children(k.connection_node, "connection", std::nullopt);
    std::vector<std::string> names;
    for (const auto& n : dbs) names.push_back(n.name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("closed", "open"));

    const auto open =
        client.get_client_tree_children(k.open_node, "database", meta(R"({"database":"open"})"));
    std::vector<std::string> tables;
    for (const auto& n : open) tables.push_back(n.name);
    // Contains, not an exact list, because the plain client puts a retention policy among the
    // children and the driver client does not.
    EXPECT_THAT(tables, ::testing::Contains("cpu"));

    const std::string closed = refusal([&] {
      client.get_client_tree_children(k.closed_node, "database", meta(R"({"database":"closed"})"));
    });
    // The server's own reason has to reach the caller; a general "failed" message or an empty
    // level would hide why nothing is shown.
    EXPECT_THAT(closed, HasSubstr("requires READ on closed")) << closed;

    // A login the server refuses fails the listing of the connection's databases.
    const std::string login = refusal([&] {
      // The client is built inside the lambda, so a refusal counts whether it comes while
      // connecting or while listing.
      k.client("wrong").get_client_tree_children(k.connection_node, "connection", std::nullopt);
    });
    EXPECT_THAT(login,
                ::testing::AnyOf(HasSubstr("authorization failed"), HasSubstr("not authorized")))
        << login;
  }
  // The plain client's levels under a retention policy are refused the same way.
  const std::string rp = refusal([&] {
    // The database is taken from the part of the id before the slash, "closed", as no metadata is
    // given.
    plain().get_client_tree_children("closed/rp_autogen", "retention_policy", std::nullopt);
  });
  EXPECT_THAT(rp, HasSubstr("requires READ on closed")) << rp;
}

// ---------------------------------------------------------------------------------------------
// InfluxDB 2.x/3.x (fake server)

class FakeInfluxTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new peers::FakeInflux(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The server outlives each test, so a test's faults or 3.x mode must be undone before the next.
  // The order matters: reset first, then the points, and the request log last, or the seeding
  // write would appear among the requests a test counts.
  void SetUp() override {
    server_->control(R"({"reset": true})");
    write(peers::kFakeBucket, "cpu,host=a usage=1\nmem,host=b free=2i");
    server_->control(R"({"clear_requests": true})");
  }

  // The organisation's name holds a space and an "&". Unencoded, the "&" would cut the org
  // parameter short and start another one.
  static void write(const std::string& bucket, const std::string& lines) {
    const auto answer = server_->send(
        "POST",
        fmt::format("/api/v2/write?org={}&bucket={}", influxdb::encode_query_value(peers::kFakeOrg),
                    influxdb::encode_query_value(bucket)),
        lines, {{"Authorization", std::string("Token ") + peers::kFakeToken}});
    ASSERT_EQ(answer.status, 204) << answer.body;
  }

  // No version leaves the client to find out the server's kind; a value such as "3.x" settles it
  // beforehand. The 2.x settings carry the token, and a test that needs a client without one
  // resets them.
  static models::ConnectionConfig config(std::optional<std::string> version) {
    models::ConnectionConfig c;
    c.id = "c2";
    c.host = "127.0.0.1";
    c.port = server_->port();
    c.timeout = 5;
    c.version = std::move(version);
    c.v2_config = models::InfluxDBV2Config{peers::kFakeToken, peers::kFakeOrg, peers::kFakeBucket};
    return c;
  }
  static DatabaseClient v2(std::optional<std::string> version = std::nullopt) {
    return DatabaseClient(
        std::make_shared<InfluxDB2xClient>(create_influxdb2x_client(config(std::move(version)))));
  }
  static DatabaseClient v1(models::ConnectionConfig c) {
    return DatabaseClient(std::make_shared<InfluxDB1xClient>(create_influxdb_client(std::move(c))));
  }

  static peers::FakeInflux* server_;
};

peers::FakeInflux* FakeInfluxTree::server_ = nullptr;

const std::string kOrgNode = std::string("org_") + peers::kFakeOrg;

// Walks down from organisation to bucket to measurement, reopening each level with the ids and
// metadata the level above returned.
TEST_F(FakeInfluxTree, OrganisationsBucketsMeasurements) {
  const DatabaseClient client = v2();
  const auto top = client.build_data_source_tree();
  ASSERT_THAT(ids(top), ElementsAre(kOrgNode));
  EXPECT_EQ(top[0].node_type, TreeNodeType::Organization);
  EXPECT_EQ(metadata_of(top[0]), R"({"version":"InfluxDB-2.x"})");

  // The same organisation as a child of the connection: the id gains the "c2/" prefix and the
  // version label is gone from the metadata.
  const auto orgs = client.get_client_tree_children("c2", "connection", std::nullopt);
  ASSERT_THAT(ids(orgs), ElementsAre("c2/" + kOrgNode));
  EXPECT_TRUE(orgs[0].is_expandable);
  EXPECT_EQ(metadata_of(orgs[0]), "{}");
  EXPECT_THAT(client.get_client_tree_children("c2", "Connection", std::nullopt), IsEmpty());

  const std::string prefix = std::string("c2/bucket_") + peers::kFakeOrg + "_";
  // Three forms of id name one organisation: with connection and "org_" prefix, with "org_" alone,
  // and the bare name. The buckets under it carry the "c2/" prefix whichever was used.
  for (const std::string& id : {orgs[0].id, kOrgNode, std::string(peers::kFakeOrg)}) {
    const auto buckets = client.get_client_tree_children(id, "ORGANIZATION", std::nullopt);
    EXPECT_THAT(ids(buckets),
                ElementsAre(prefix + "_monitoring", prefix + "_tasks", prefix + peers::kFakeBucket))
        << id;
  }
  const auto buckets = client.get_client_tree_children(orgs[0].id, "organization", std::nullopt);
  // An ASSERT, so the test ends here before buckets[2] is read from a shorter list.
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[0].node_type, TreeNodeType::SystemBucket);
  EXPECT_TRUE(buckets[0].is_system);
  EXPECT_EQ(buckets[0].parent_id, "c2/" + kOrgNode);
  EXPECT_EQ(buckets[2].node_type, TreeNodeType::Bucket);
  EXPECT_FALSE(buckets[2].is_system);

  // The bucket's whole id is embedded in the measurement's, so the pattern is "measurement_" +
  // "c2/bucket_<org>_<bucket>" + "_cpu".
  const auto measurements =
      client.get_client_tree_children(buckets[2].id, "bucket", meta(buckets[2]));
  EXPECT_THAT(ids(measurements), ElementsAre(fmt::format("measurement_{}_cpu", buckets[2].id),
                                             fmt::format("measurement_{}_mem", buckets[2].id)));
  // "database" holds the bucket node's id, not the bucket's name.
  EXPECT_EQ(measurements[0].full_metadata().at("database").as_string(), buckets[2].id);
  // Without metadata the bucket comes from the id; a plain id is the bucket itself.
  EXPECT_EQ(client
                .get_client_tree_children(std::string("bucket_acme_") + peers::kFakeBucket,
                                          "System_Bucket", std::nullopt)
                .size(),
            2u);
  EXPECT_EQ(client.get_client_tree_children(peers::kFakeBucket, "bucket", std::nullopt).size(), 2u);
  EXPECT_THAT(
      client.get_client_tree_children(measurements[0].id, "measurement", meta(measurements[0])),
      IsEmpty());
}

TEST_F(FakeInfluxTree, AFailedListingIsTheNodesError) {
  // One fault for each route the levels use: organisations, buckets, and the query that lists
  // measurements.
  server_->control(
      R"({"faults": [{"path": "/api/v2/orgs", "kind": "status", "status": 500, "body": "boom"},
                                  {"path": "/api/v2/buckets", "kind": "status", "status": 500, "body": "boom"},
                                  {"path": "/api/v2/query", "kind": "status", "status": 500, "body": "flux boom"}]})");
  const DatabaseClient client = v2();
  EXPECT_THROW(client.get_client_tree_children("c2", "connection", std::nullopt), InfluxDB2xError);
  EXPECT_THROW(client.get_client_tree_children(kOrgNode, "organization", std::nullopt),
               InfluxDB2xError);
  EXPECT_THROW(client.build_data_source_tree(), InfluxDB2xError);

  // A 1.x client with 2.x settings lists organisations, buckets and measurements over the 2.x
  // routes: each refusal is the node's error too.
  models::ConnectionConfig c = config(std::nullopt);
  // The version is set outright, so the client takes the 2.x routes, where the faults are.
  c.version = "2.x";
  const DatabaseClient one = v1(c);
  for (const auto& level : std::vector<std::pair<std::string, std::string>>{
           {"c2", "connection"}, {kOrgNode, "organization"}, {peers::kFakeBucket, "bucket"}}) {
    const std::string error =
        refusal([&] { one.get_client_tree_children(level.first, level.second, std::nullopt); });
    // refusal already fails the test when nothing is thrown; this adds that the error carries a
    // message to show.
    EXPECT_FALSE(error.empty()) << level.second;
  }
}

TEST_F(FakeInfluxTree, ThreeXDatabases) {
  server_->control(R"({"mode": "v3"})");
  // Writing a point makes the database exist. Its name alone marks it as a system database in the
  // checks below.
  write("information_schema", "t v=1");
  // The check that /health was not asked reads the log of this call, so it has to come before the
  // detecting client adds requests of its own.
  const auto nodes = v2("3.x").build_data_source_tree();
  ASSERT_THAT(ids(nodes),
              ElementsAre(std::string("db3x_") + peers::kFakeBucket, "db3x_information_schema"));
  EXPECT_EQ(nodes[0].node_type, TreeNodeType::Database3x);
  EXPECT_FALSE(nodes[0].is_system);
  EXPECT_EQ(nodes[1].node_type, TreeNodeType::SystemDatabase);
  EXPECT_TRUE(nodes[1].is_system);
  EXPECT_EQ(metadata_of(nodes[1]), R"({"version":"InfluxDB-3.x"})");
  // Configured as 3.x: no version probe was sent.
  for (const auto& path : server_->paths()) EXPECT_NE(path, "GET /health");
  // Detected, the same databases.
  EXPECT_THAT(ids(v2().build_data_source_tree()), ElementsAre(ids(nodes)[0], ids(nodes)[1]));

  // A server that gives no list shows no made-up database: the level fails.
  server_->control(R"({"faults": [{"path": "/api/v3/configure/database", "kind": "status",
                                   "status": 500}]})");
  EXPECT_THROW(v2("3.x").build_data_source_tree(), InfluxDB2xError);
}

TEST_F(FakeInfluxTree, OneXServerLabelProbesInOrderAndStopAtTheFirstAnswer) {
  // With /health refused, the label has to be found by the later probes, whose order is the
  // subject of the test.
  server_->control(
      R"({"faults": [{"path": "/health", "kind": "status", "status": 404, "body": "{}"}]})");
  models::ConnectionConfig c = config(std::nullopt);
  c.username = "u";
  c.password = peers::kFakeToken;
  // Turns the request log into lines such as "GET /query SHOW DATABASES", adding the q parameter
  // where there is one. It reads the log afresh at each call, so clearing the log starts a new
  // sequence.
  const auto probes = [&] {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) {
      std::string q;
      for (const auto& [k, v] : r.params)
        if (k == "q") q = " " + v;
      out.push_back(r.method + " " + r.path + q);
    }
    return out;
  };

  // With an API token the bucket list answers: a 2.x server, databases labelled "1.x".
  auto top = v1(c).build_data_source_tree();
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(metadata_of(top[0]), R"({"version":"1.x"})");
  // The first request is the listing of the databases itself; the probes follow it. The bucket
  // list answers, so no InfluxQL probe is sent.
  EXPECT_THAT(probes(),
              ElementsAre("GET /query SHOW DATABASES", "GET /health", "GET /api/v2/buckets"));

  // Without one, the InfluxQL probes run; this server knows none of the diagnostics statements.
  server_->control(R"({"clear_requests": true})");
  // Takes away the 2.x settings but keeps the user and password, so /query still accepts the
  // client while the bucket list is no longer tried.
  c.v2_config.reset();
  top = v1(c).build_data_source_tree();
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(metadata_of(top[0]), R"({"version":"1.x"})");
  // SHOW DATABASES appears twice: once as the listing and once as the last probe, reached after
  // SHOW DIAGNOSTICS and SHOW STATS brought no answer.
  EXPECT_THAT(probes(),
              ElementsAre("GET /query SHOW DATABASES", "GET /health", "GET /query SHOW DIAGNOSTICS",
                          "GET /query SHOW STATS", "GET /query SHOW DATABASES"));
}

TEST_F(FakeInfluxTree, PlainOneXClientWithAnApiToken) {
  models::ConnectionConfig c = config(std::nullopt);
  c.username = "u";  // the 1.x endpoint takes the token as the password
  c.password = peers::kFakeToken;
  const DatabaseClient client = v1(c);

  // The server answers /health like 2.x, so the databases are labelled "1.x".
  const auto top = client.build_data_source_tree();
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(metadata_of(top[0]), R"({"version":"1.x"})");

  // With 2.x settings the connection's children are organisations, while the top-level tree above
  // lists databases. These ids have no connection prefix.
  const auto orgs = client.get_client_tree_children("c", "connection", std::nullopt);
  ASSERT_THAT(ids(orgs), ElementsAre(kOrgNode));
  EXPECT_EQ(metadata_of(orgs[0]), "{}");

  // The organisation's "&" reaches the server only when it is percent-encoded.
  const auto buckets = client.get_client_tree_children(orgs[0].id, "Organization", std::nullopt);
  const std::string prefix = std::string("bucket_") + peers::kFakeOrg + "_";
  ASSERT_THAT(ids(buckets),
              ElementsAre(prefix + "_monitoring", prefix + "_tasks", prefix + peers::kFakeBucket));
  EXPECT_EQ(buckets[0].node_type, TreeNodeType::SystemBucket);
  EXPECT_EQ(buckets[2].parent_id, kOrgNode);

  // Cleared so that the log holds just what opening the bucket sends; the checks below expect
  // exactly one request.
  server_->control(R"({"clear_requests": true})");
  const auto measurements =
      client.get_client_tree_children(buckets[2].id, "bucket", meta(buckets[2]));
  EXPECT_THAT(ids(measurements), ElementsAre(fmt::format("measurement_{}_cpu", buckets[2].id),
                                             fmt::format("measurement_{}_mem", buckets[2].id)));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /api/v2/query");
  EXPECT_EQ(requests[0].header("Accept"), "application/csv");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Token ") + peers::kFakeToken);
  // The body carries the organisation's name as it is, because JSON needs no escape for a space or
  // "&"; the query string carries it percent-encoded.
  const auto body = json::parse_value(requests[0].body);
  EXPECT_EQ(body.at("type"), "flux");
  EXPECT_EQ(body.at("org"), peers::kFakeOrg);
  EXPECT_EQ(requests[0].query, "org=Qv%20Org%26Co");

  // A bucket name cannot add arguments to the program: the server looks for the whole name and
  // its refusal is the node's error.
  const std::string sneaky = std::string(peers::kFakeBucket) + "\", x: \"";
  const std::string missing = refusal([&] {
    client.get_client_tree_children(
        "b", "bucket", meta(json::write_value(boost::json::value{{"bucket_name", sneaky}})));
  });
  EXPECT_THAT(missing, ::testing::HasSubstr(R"(could not find bucket \"qv-bucket\", x: \"\")"))
      << missing;
  // In a Flux string "${x}" is interpolation. The refusal has to show it literally, which proves
  // it was sent as text and not evaluated.
  EXPECT_THAT(refusal([&] {
                client.get_client_tree_children("b", "bucket", meta(R"({"bucket_name":"${x}"})"));
              }),
              ::testing::HasSubstr("${x}"));

  // Without an API token there is nothing to list: each level says so, and nothing is sent.
  c.v2_config.reset();
  // Emptied before the client is built, so that the last check covers its construction as well as
  // the three levels.
  server_->control(R"({"clear_requests": true})");
  const DatabaseClient tokenless = v1(c);
  EXPECT_EQ(refusal([&] { tokenless.get_client_tree_children("c", "connection", std::nullopt); }),
            "无法获取组织列表");
  EXPECT_FALSE(refusal([&] {
                 tokenless.get_client_tree_children(kOrgNode, "organization", std::nullopt);
               }).empty());
  // The metadata names a bucket that exists, so the missing settings are what stops the call, and
  // the message says so.
  EXPECT_EQ(refusal([&] {
              tokenless.get_client_tree_children(buckets[2].id, "bucket", meta(buckets[2]));
            }),
            "缺少 InfluxDB 2.x 配置");
  // An empty log shows that the refusals above come from the client itself, before a request is
  // made.
  EXPECT_THAT(server_->paths(), IsEmpty());
}

}  // namespace
}  // namespace quorvanta::database
