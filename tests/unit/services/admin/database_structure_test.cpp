/*
 * Checks the database structure services from end to end: filtering names, building InfluxQL and
 * IoTDB statements, changing databases through a client, reading answers, and formatting records
 * and templates. Tests that need a connection wrap a client in database::DatabaseClient. The IoTDB
 * and driver fakes behind it log what reaches them, so a test can compare the exact text sent, or
 * show that nothing was sent. The remaining tests call the functions directly, often over a table
 * of cases, where a refused name or duration shows up as a StructureError. Each test builds its
 * own fakes and data, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/influxdb/driver.hpp"
#include "services/admin/database_structure.hpp"
#include "support/error_of.hpp"
#include "utils/json/record.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::services {
namespace {

using models::QueryResult;
using models::Row;

// Takes the cells as JSON text so that one row can mix strings and numbers, as in [5,"2"], or have
// no cells at all. The text must be a JSON array.
Row row(std::string_view json_array) {
  return json::parse_value(json_array).as_array();
}

// ---- databases ---------------------------------------------------------------------------

TEST(DatabaseStructure, InternalDatabasesAreFilteredByTheirExactBeginning) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> kept;
    std::size_t removed;
  };
  // "_internal_old" goes too, because the match is on the beginning and not on the whole name.
  // "_intern" is too short to match, "_INTERNAL" differs in case and "a_internal" has the text in
  // the wrong place, so all three stay. The last case shows that the kept names are not sorted:
  // "b" still comes before "a".
  const std::vector<Case> cases = {
      {{"_internal", "telegraf", "_internal_old"}, {"telegraf"}, 2},
      {{"internal", "_intern", "_INTERNAL", "a_internal"},
       {"internal", "_intern", "_INTERNAL", "a_internal"},
       0},
      {{}, {}, 0},
      {{"b", "_internal", "a"}, {"b", "a"}, 1},
  };
  for (const auto& c : cases) {
    auto out = filter_internal_databases(c.in);
    EXPECT_EQ(out.kept, c.kept);
    EXPECT_EQ(out.removed, c.removed);
  }
}

TEST(DatabaseStructure, StorageGroupNameMustBeOnePathNode) {
  // "a-b" passes although it is not a plain node: the check only asks for a single node, and the
  // quoting is left to the statement that uses the name.
  for (std::string ok : {"sg1", "my_sg", "传感器", "a-b"})
    EXPECT_NO_THROW(check_storage_group_name(ok)) << ok;
  // Wildcards and dots would reach other groups or levels, and whitespace is refused at either end
  // as well as inside. The last name ends in U+3000, the ideographic space written as UTF-8 bytes,
  // so a check for ASCII blanks alone would let it through.
  for (std::string bad :
       {"", "*", "**", ".", "root.sg1", "sg.*", "a b", " sg", "sg\t", "sg\n", "sg\xE3\x80\x80"})
    EXPECT_THROW(check_storage_group_name(bad), StructureError) << bad;
}

// The IoTDB client of one connection, recording its statements.
struct FakeIoTDB : database::IoTDBClient {
  // config() returns a reference, so the object has to live as long as the client does.
  models::ConnectionConfig cfg;
  // Points to a vector owned by the test. The fake itself moves into a slot, and the test still
  // reads the log from outside, so the vector must outlive the client.
  std::vector<std::string>* statements;
  explicit FakeIoTDB(std::vector<std::string>* s) : statements(s) {}
  const models::ConnectionConfig& config() const override { return cfg; }
  // Logs the statement before deciding whether to fail, so a refused statement is in the log as
  // well. Any statement containing "refuse" plays the server error, which lets a test trigger it
  // through the storage group name alone.
  QueryResult run_iotdb_query(const std::string& statement) override {
    statements->push_back(statement);
    if (statement.find("refuse") != std::string::npos)
      throw std::runtime_error("StorageGroupAlreadySetException");
    return {};
  }
  // The listing calls answer with nothing and leave no trace, so each logged statement came
  // through run_iotdb_query.
  std::vector<std::string> list_iotdb_storage_groups() override { return {}; }
  std::vector<std::string> list_iotdb_devices(const std::string&) override { return {}; }
  std::vector<std::string> list_iotdb_device_timeseries(const std::string&) override { return {}; }
  std::vector<models::TreeNode> get_iotdb_tree_children(
      const std::string&, const std::string&, const std::optional<boost::json::value>&) override {
    return {};
  }
  std::uint64_t test_iotdb_connection() override { return 1; }
};

// A driver that records database changes and describes one measurement.
struct FakeDriver : database::influxdb::InfluxDBDriver {
  // One log for several methods, each entry starting with its own verb, so that a test can compare
  // the order of calls across methods as well as their arguments.
  std::vector<std::string> calls;
  database::influxdb::DriverCapabilities caps;
  void write(const std::string&, const database::influxdb::DriverWriteRequest&) override {}
  // Logs the text and the target database, for instance: query SHOW FIELD KEYS ON "db" @db. A
  // query without a database ends in "@-". The answer depends only on how the text ends, not on
  // parsing it.
  database::influxdb::DriverQueryResult query(const database::influxdb::DriverQuery& q) override {
    calls.push_back("query " + q.query + " @" + q.database.value_or("-"));
    if (q.query.ends_with(R"(FROM "bad")")) throw database::influxdb::DriverError("boom");
    const auto series = [](std::string name, std::vector<Row> rows) {
      return models::Series{std::move(name), {"fieldKey", "fieldType"}, std::move(rows), {}};
    };
    models::QueryResultItem item;
    auto& list = item.series.emplace();
    // Each series is dropped only when the query names the other measurement. A query without FROM
    // therefore gets both series in one statement, cpu first, which is what the listing over all
    // measurements relies on.
    if (!q.query.ends_with(R"(FROM "mem")"))
      list.push_back(series("cpu", {row(R"(["usage","float"])"), row(R"(["n","integer"])")}));
    if (!q.query.ends_with(R"(FROM "cpu")"))
      list.push_back(series("mem", {row(R"(["free","float"])")}));
    database::influxdb::DriverQueryResult r;
    r.statements.push_back(std::move(item));
    // Counted from r.statements, so it has to come after the item has been moved in. With both
    // series present there are 2 + 1 = 3 rows.
    r.row_count = models::count_series_rows(r.statements);
    return r;
  }
  database::influxdb::DriverHealth health() override { return {}; }
  const database::influxdb::DriverCapabilities& capabilities() const override { return caps; }
  std::uint64_t test_connection() override { return 1; }
  void close() override {}
  std::vector<std::string> list_databases(std::optional<utils::Deadline> = std::nullopt) override {
    return {};
  }
  std::vector<std::string> list_measurements(const std::string& db) override {
    calls.push_back("measurements " + db);
    return measurements;
  }
  std::vector<std::string> measurements = {"cpu", "mem"};
  // Logs the call first, then fails for "missing". The schema it returns holds the edge cases:
  // "odd" is a field with no known type and "region" is a tag with no values. The name "ignored"
  // differs from the requested one, so it would show up if it leaked into the result.
  database::influxdb::MeasurementSchema describe_measurement(const std::string& db,
                                                             const std::string& m) override {
    calls.push_back("describe " + db + " " + m);
    if (m == "missing") throw database::influxdb::DriverError("measurement not found");
    return {"ignored",
            {{"usage", models::FieldType::Float}, {"odd", std::nullopt}},
            {{"host", {"a", "b"}}, {"region", {}}}};
  }
  void create_database(const std::string& name) override { calls.push_back("create " + name); }
  // Fails on every call, after logging it, so a test can check both that the driver was reached
  // and that its error text came back.
  void drop_database(const std::string& name) override {
    calls.push_back("drop " + name);
    throw database::influxdb::DriverError("database is busy");
  }
  std::vector<database::influxdb::DriverRetentionPolicy> list_retention_policies(
      const std::string&) override {
    return {};
  }
  void create_retention_policy(const std::string&,
                               const database::influxdb::RetentionPolicySpec&) override {}
  void drop_retention_policy(const std::string&, const std::string&) override {}
};

struct FakeS3 : database::S3DatabaseClient {
  // A member and not a literal in connection_id(), because that method returns a reference.
  std::string id = "s3";
  std::optional<std::string> bucket;
  const std::string& connection_id() const override { return id; }
  const std::optional<std::string>& default_bucket() const override { return bucket; }
  std::vector<database::S3BucketInfo> list_s3_buckets() override { return {}; }
  database::S3ObjectPage list_s3_objects(const std::string&, const std::optional<std::string>&,
                                         const std::optional<std::string>&,
                                         const std::optional<std::string>&,
                                         std::optional<std::int32_t>) override {
    return {};
  }
  void test_s3_connection() override {}
};

using test_support::error_of;

TEST(DatabaseStructure, IoTDBStorageGroupsAreCreatedAndDroppedUnderRoot) {
  std::vector<std::string> statements;
  // The test keeps its own share of the slot so that it can take the client away later, while the
  // DatabaseClient goes on using the same slot.
  auto slot = std::make_shared<database::IoTDBSlot>(std::make_unique<FakeIoTDB>(&statements));
  database::DatabaseClient client(slot);

  create_database(client, "sg1");
  drop_database(client, "sg1");
  EXPECT_EQ(statements, (std::vector<std::string>{"CREATE STORAGE GROUP root.sg1",
                                                  "DELETE STORAGE GROUP root.sg1"}));

  // A name that is one node but no plain one is sent as that one node between backquotes.
  statements.clear();
  // Inside the quotes a backquote is doubled, so a`b becomes `a``b`. A name that already is a
  // quoted node, `sg`, is sent as it stands and not quoted a second time. The non-ASCII name
  // counts as plain and stays bare.
  for (std::string name : {"a-b", "sg1,sg2", "a`b", "`sg`", "传感器"})
    create_database(client, name);
  drop_database(client, "sg1,sg2");
  EXPECT_EQ(statements, (std::vector<std::string>{
                            "CREATE STORAGE GROUP root.`a-b`",
                            "CREATE STORAGE GROUP root.`sg1,sg2`",
                            "CREATE STORAGE GROUP root.`a``b`",
                            "CREATE STORAGE GROUP root.`sg`",
                            "CREATE STORAGE GROUP root.传感器",
                            "DELETE STORAGE GROUP root.`sg1,sg2`",
                        }));

  // Names that would reach beyond one storage group never become a statement.
  statements.clear();
  // Both operations are tried with each name, since a wildcard matters most for the drop: "**"
  // under root would cover every group.
  for (std::string name : {"*", "**", "root.sg1", "", "a b"}) {
    EXPECT_THROW(drop_database(client, name), StructureError) << name;
    EXPECT_THROW(create_database(client, name), StructureError) << name;
  }
  // An exception alone would not prove this, because the fake can throw after logging. The empty
  // log shows that the names were refused before anything was sent.
  EXPECT_TRUE(statements.empty());

  // The name itself is valid, so the statement reaches the fake, and the text of its error arrives
  // unchanged.
  EXPECT_EQ(error_of([&] { create_database(client, "refuse"); }),
            "StorageGroupAlreadySetException");

  {
    // The client is replaced under the slot's mutex. The inner block ends the lock before the next
    // call goes to the same slot.
    utils::LockGuard lock(slot->mutex);
    slot->client.reset();
  }
  // A slot whose client is gone is reported as an ordinary error, with a message saying that IoTDB
  // is not connected.
  EXPECT_EQ(error_of([&] { create_database(client, "sg1"); }), "IoTDB客户端未连接");
}

TEST(DatabaseStructure, UnifiedClientChangesDatabasesThroughItsDriver) {
  auto driver = std::make_shared<FakeDriver>();
  database::DatabaseClient client(
      std::make_shared<database::UnifiedInfluxDBClient>(models::ConnectionConfig{}, driver));
  // The quote in the name reaches the driver as it is. Quoting belongs to the statement builders,
  // and here the driver receives a name and not a statement; escaping it first would create a
  // database with a different name.
  create_database(client, "a\"b");
  EXPECT_EQ(error_of([&] { drop_database(client, "a\"b"); }), "database is busy");
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"create a\"b", "drop a\"b"}));
}

TEST(DatabaseStructure, ClientsWithoutDatabasesRefuseChanges) {
  database::DatabaseClient s3(std::make_shared<FakeS3>());
  EXPECT_EQ(error_of([&] { drop_database(s3, "b"); }), "S3客户端不支持删除数据库操作");
  // Only the fact that an error comes back is checked, not its wording, unlike the two lines
  // around it.
  EXPECT_NE(error_of([&] { create_database(s3, "b"); }), "(no error)");
  EXPECT_EQ(error_of([&] { get_table_schema(s3, "b", "m"); }), "S3客户端不支持获取表结构");

  // Nothing listens on port 1: a refusal that sent a request would fail differently.
  models::ConnectionConfig config;
  config.host = "127.0.0.1";
  config.port = 1;
  // The client made from this config is a real one and not a fake, so the exact texts expected
  // below are what shows that the refusal happens locally.
  config.v2_config = models::InfluxDBV2Config{"token", "org", std::nullopt, false};
  database::DatabaseClient v2(
      std::make_shared<database::InfluxDB2xClient>(database::create_influxdb2x_client(config)));
  EXPECT_EQ(error_of([&] { create_database(v2, "b"); }),
            "InfluxDB 2.x/3.x 不支持创建数据库，请使用存储桶管理");
  EXPECT_EQ(error_of([&] { drop_database(v2, "b"); }),
            "InfluxDB 2.x/3.x 不支持删除数据库，请使用存储桶管理");
  // Unlike S3, a 2.x client is not an error here: the schema comes back with both lists present
  // and empty.
  EXPECT_EQ(json::write(get_table_schema(v2, "b", "m")), R"({"tags":[],"fields":[]})");
}

TEST(DatabaseStructure, TableSchemaFromTheDriverTypesUnknownFieldsAsString) {
  auto driver = std::make_shared<FakeDriver>();
  database::DatabaseClient client(
      std::make_shared<database::UnifiedInfluxDBClient>(models::ConnectionConfig{}, driver));
  // The field without a type is reported as "String". The cardinality stays 0 even for host, which
  // has two values, and last_value is null, so neither is worked out from the driver's schema.
  EXPECT_EQ(json::write(get_table_schema(client, "db", "cpu")),
            R"({"tags":[{"name":"host","values":["a","b"],"cardinality":0},)"
            R"({"name":"region","values":[],"cardinality":0}],)"
            R"("fields":[{"name":"usage","field_type":"Float","last_value":null},)"
            R"({"name":"odd","field_type":"String","last_value":null}]})");
  EXPECT_EQ(error_of([&] { get_table_schema(client, "db", "missing"); }), "measurement not found");

  std::vector<std::string> statements;
  auto slot = std::make_shared<database::IoTDBSlot>(std::make_unique<FakeIoTDB>(&statements));
  // For IoTDB the schema is empty without asking the server, which the empty log below confirms.
  EXPECT_EQ(json::write(get_table_schema(database::DatabaseClient(slot), "root.sg", "d1")),
            R"({"tags":[],"fields":[]})");
  EXPECT_TRUE(statements.empty());
}

TEST(DatabaseStructure, ListingsWithoutAMeasurementCoverEveryMeasurement) {
  auto driver = std::make_shared<FakeDriver>();
  database::DatabaseClient client(
      std::make_shared<database::UnifiedInfluxDBClient>(models::ConnectionConfig{}, driver));
  // The flag !m ties the reading to the statement: with a measurement the first series is enough,
  // without one every series must be read. Passing false in both cases would lose "free", which
  // sits in the second series. Column 0 holds the field key.
  const auto listing = [&](const std::optional<std::string>& m) {
    return column_texts(
        result_rows(client.execute_client_query(field_keys_statement(false, "db", m), "db"), !m),
        0);
  };
  EXPECT_EQ(listing(std::string("cpu")), (std::vector<std::string>{"usage", "n"}));
  // One statement answers with a series per measurement, and every one is read.
  EXPECT_EQ(listing(std::nullopt), (std::vector<std::string>{"usage", "n", "free"}));
  // Each listing costs one query. The log has no "measurements" entry, so the names are not
  // fetched first and then queried one by one.
  EXPECT_EQ(driver->calls, (std::vector<std::string>{
                               R"(query SHOW FIELD KEYS ON "db" FROM "cpu" @db)",
                               R"(query SHOW FIELD KEYS ON "db" @db)",
                           }));
}

// ---- statements ---------------------------------------------------------------------------

TEST(DatabaseStructure, KeyAndValueStatements) {
  const std::optional<std::string> none;
  auto m = [](std::string s) { return std::optional<std::string>(std::move(s)); };
  struct Case {
    // Holds the finished text, so the builders run while the table is being set up. That is fine
    // only because none of these inputs is refused; the tests with refusals build inside a try
    // block.
    std::string got;
    std::string want;
  };
  // In InfluxQL, names go between double quotes with a backslash before each quote or backslash,
  // so c\" turns into c\\\" and the rest of the name stays inside the quotes. In IoTDB, "d1" and
  // "root.sg.d1" lead to the same path. The listing takes "root.sg1" as a full path because its
  // text begins with "root.sg"; the drop statement is stricter and wants a dot there.
  const std::vector<Case> cases = {
      {field_keys_statement(false, "telegraf", m("cpu")),
       R"(SHOW FIELD KEYS ON "telegraf" FROM "cpu")"},
      {field_keys_statement(false, "telegraf", none), R"(SHOW FIELD KEYS ON "telegraf")"},
      {field_keys_statement(false, R"(d"b)", m(R"(c\"; DROP DATABASE x)")),
       R"(SHOW FIELD KEYS ON "d\"b" FROM "c\\\"; DROP DATABASE x")"},
      {field_keys_statement(false, "db", m("")), R"(SHOW FIELD KEYS ON "db" FROM "")"},
      {field_keys_statement(true, "root.sg", m("root.sg.d1")), "SHOW TIMESERIES root.sg.d1.*"},
      {field_keys_statement(true, "root.sg", m("d1")), "SHOW TIMESERIES root.sg.d1.*"},
      {field_keys_statement(true, "root.sg", m("root.sg1")), "SHOW TIMESERIES root.sg1.*"},
      {field_keys_statement(true, "root.sg", m("root.sg")), "SHOW TIMESERIES root.sg.*"},
      {field_keys_statement(true, "root.sg", none), "SHOW TIMESERIES root.sg.**"},
      {tag_keys_statement("db", m("cpu")), R"(SHOW TAG KEYS ON "db" FROM "cpu")"},
      {tag_keys_statement("db", none), R"(SHOW TAG KEYS ON "db")"},
      {tag_values_statement(false, "db", "host", m("cpu")),
       R"(SHOW TAG VALUES ON "db" FROM "cpu" WITH KEY = "host")"},
      {tag_values_statement(false, "db", R"(h"o)", none),
       R"(SHOW TAG VALUES ON "db" WITH KEY = "h\"o")"},
      {tag_values_statement(true, "root.sg", "ignored", m("d1")), "SHOW DEVICES root.sg.d1"},
      {tag_values_statement(true, "root.sg", "ignored", none), "SHOW DEVICES root.sg.**"},
      {drop_measurement_statement(false, "root.sg", R"(cpu" ; DROP DATABASE "x)"),
       R"(DROP MEASUREMENT "cpu\" ; DROP DATABASE \"x")"},
      {table_fields_statement(true, "root.sg", "d1"), "SHOW TIMESERIES root.sg.d1.*"},
      {table_fields_statement(false, "db", "t"), R"(SHOW FIELD KEYS ON "db" FROM "t")"},
      {drop_retention_policy_statement("d\"b", "one\\year"),
       R"(DROP RETENTION POLICY "one\\year" ON "d\"b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DatabaseStructure, IoTDBListingsTakeOnlyPathsOfTheGrammar) {
  const std::optional<std::string> none;
  auto m = [](std::string s) { return std::optional<std::string>(std::move(s)); };
  struct Case {
    // A function and not a finished string, so that a refusal is thrown inside the loop's try
    // block and not while the table is being built.
    std::function<std::string()> build;
    std::string want;  // the statement, or the refusal
  };
  // A refusal quotes the path after joining, which is why an empty measurement gives "root.sg."
  // with a trailing dot. The message also tells which part failed: one wording for the device
  // path, another for the storage group path. Wildcards are allowed because a listing only reads.
  const std::vector<Case> cases = {
      // Backquoted and non-ASCII nodes, and wildcards, which every one of these listings takes.
      {[&] { return field_keys_statement(true, "root.sg", m("`d.1`")); },
       "SHOW TIMESERIES root.sg.`d.1`.*"},
      {[&] { return field_keys_statement(true, "root.`s g`", none); },
       "SHOW TIMESERIES root.`s g`.**"},
      {[&] { return field_keys_statement(true, "root.*", m("传感器")); },
       "SHOW TIMESERIES root.*.传感器.*"},
      {[&] { return field_keys_statement(true, "root.sg", m("root.sg.**")); },
       "SHOW TIMESERIES root.sg.**.*"},
      {[&] { return tag_values_statement(true, "root.sg", "k", m("*")); },
       "SHOW DEVICES root.sg.*"},
      {[&] { return tag_values_statement(true, "root.sg", "k", m("`a``b`")); },
       "SHOW DEVICES root.sg.`a``b`"},
      {[&] { return tag_values_statement(true, "root.**", "k", none); }, "SHOW DEVICES root.**.**"},
      {[&] { return table_fields_statement(true, "root.sg", "`d-1`"); },
       "SHOW TIMESERIES root.sg.`d-1`.*"},
      {[&] { return table_fields_statement(true, "root.*", "d1"); }, "SHOW TIMESERIES root.*.d1.*"},

      // Names that would change what the statement does, or are no path at all.
      {[&] { return field_keys_statement(true, "root.sg", m("d1 LIMIT 1 --")); },
       "无效的设备路径: root.sg.d1 LIMIT 1 --"},
      {[&] {
         return field_keys_statement(true, "root.sg", m("root.sg.d1;DELETE TIMESERIES root.**"));
       },
       "无效的设备路径: root.sg.d1;DELETE TIMESERIES root.**"},
      {[&] { return field_keys_statement(true, "root.sg", m("")); }, "无效的设备路径: root.sg."},
      {[&] { return field_keys_statement(true, "root.sg --", none); },
       "无效的存储组路径: root.sg --"},
      // The measurement's own prefix does not let the database pass unchecked.
      {[&] { return field_keys_statement(true, "root.sg --", m("root.sg --x")); },
       "无效的存储组路径: root.sg --"},
      {[&] { return field_keys_statement(true, "", none); }, "无效的存储组路径: "},
      {[&] { return tag_values_statement(true, "root.sg", "k", m("d1 WHERE TRUE")); },
       "无效的设备路径: root.sg.d1 WHERE TRUE"},
      {[&] { return tag_values_statement(true, "root.sg", "k", m("`d1")); },
       "无效的设备路径: root.sg.`d1"},
      {[&] { return tag_values_statement(true, "root.sg`", "k", none); },
       "无效的存储组路径: root.sg`"},
      {[&] { return table_fields_statement(true, "root.sg", "d1.* LIMIT 1"); },
       "无效的设备路径: root.sg.d1.* LIMIT 1"},
      {[&] { return table_fields_statement(true, "root..x", "d1"); }, "无效的存储组路径: root..x"},
      {[&] { return table_fields_statement(true, "root.sg", "d1\n"); },
       "无效的设备路径: root.sg.d1\n"},

      // The InfluxQL statements of the same names still quote them.
      {[&] { return field_keys_statement(false, "root.sg", m("d1 LIMIT 1 --")); },
       R"(SHOW FIELD KEYS ON "root.sg" FROM "d1 LIMIT 1 --")"},
      {[&] { return tag_values_statement(false, "root.sg", "k", m("`d1")); },
       R"(SHOW TAG VALUES ON "root.sg" FROM "`d1" WITH KEY = "k")"},
      {[&] { return table_fields_statement(false, "root..x", R"(t" --)"); },
       R"(SHOW FIELD KEYS ON "root..x" FROM "t\" --")"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // Either outcome ends up in the same string, so one comparison covers both kinds of case.
      // Only StructureError is caught; another exception type fails the test.
      got = c.build();
    } catch (const StructureError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DatabaseStructure, IoTDBMeasurementDropDeletesTheOneDevicesTimeseries) {
  struct Case {
    std::string database, measurement;
    std::string want;  // the statement, or the refusal
  };
  // A name that begins with the database and a dot is already a full path, so "root.sg.d1.sub"
  // only gets ".*" added. Other names are joined to the database first: "root.sg1.d1" has no dot
  // after "root.sg" and so becomes root.sg.root.sg1.d1, which keeps the deletion under root.sg.
  const std::vector<Case> cases = {
      {"root.sg", "d1", "DELETE TIMESERIES root.sg.d1.*"},
      {"root.sg", "root.sg.d1", "DELETE TIMESERIES root.sg.d1.*"},
      {"root.sg", "root.sg.d1.sub", "DELETE TIMESERIES root.sg.d1.sub.*"},
      {"root.sg", "`d-1`", "DELETE TIMESERIES root.sg.`d-1`.*"},
      {"root.sg", "传感器", "DELETE TIMESERIES root.sg.传感器.*"},
      // Below the database means below it at a dot: root.sg1 and the database itself are
      // names of a device under root.sg, never another storage group or the whole one.
      {"root.sg", "root.sg1.d1", "DELETE TIMESERIES root.sg.root.sg1.d1.*"},
      {"root.sg", "root.sg", "DELETE TIMESERIES root.sg.root.sg.*"},

      // A wildcard would delete beyond the one device.
      {"root.sg", "*", "无效的设备路径: root.sg.*"},
      {"root.sg", "root.sg.**", "无效的设备路径: root.sg.**"},
      {"root.*", "d1", "无效的存储组路径: root.*"},
      {"root.sg", "d1.** --", "无效的设备路径: root.sg.d1.** --"},
      {"root.sg", "d1;DELETE STORAGE GROUP root.sg",
       "无效的设备路径: root.sg.d1;DELETE STORAGE GROUP root.sg"},
      {"root.sg", "", "无效的设备路径: root.sg."},
      {"root.sg --", "root.sg --.d1", "无效的存储组路径: root.sg --"},
      {"", "d1", "无效的存储组路径: "},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // The first argument selects IoTDB. With false the same function builds a DROP MEASUREMENT
      // statement and quotes the name, wildcards included.
      got = drop_measurement_statement(true, c.database, c.measurement);
    } catch (const StructureError& e) {
      got = e.what();
    }
    // The inputs are added to the failure text because several cases share the beginning of their
    // refusal.
    EXPECT_EQ(got, c.want) << c.database << " " << c.measurement;
  }
}

TEST(DatabaseStructure, RetentionPolicyStatementsKeepTheirPieceOrder) {
  // Sets every option, to fix the order of the pieces. CREATE puts REPLICATION before SHARD
  // DURATION and ALTER puts it after, so the two builders cannot share one tail.
  RetentionPolicyConfig full{"rp\"1", "db", "30d", "1h", 2, true};
  EXPECT_EQ(
      create_retention_policy_statement(full),
      R"(CREATE RETENTION POLICY "rp\"1" ON "db" DURATION 30d REPLICATION 2 SHARD DURATION 1h DEFAULT)");
  EXPECT_EQ(
      alter_retention_policy_statement(full),
      R"(ALTER RETENTION POLICY "rp\"1" ON "db" DURATION 30d SHARD DURATION 1h REPLICATION 2 DEFAULT)");

  // With no replica count, CREATE still writes REPLICATION 1, while ALTER leaves the piece out and
  // so does not touch the existing value. A default flag of false adds nothing, just like an unset
  // one.
  RetentionPolicyConfig bare{"rp", "db", "INF", std::nullopt, std::nullopt, false};
  EXPECT_EQ(create_retention_policy_statement(bare),
            R"(CREATE RETENTION POLICY "rp" ON "db" DURATION INF REPLICATION 1)");
  EXPECT_EQ(alter_retention_policy_statement(bare),
            R"(ALTER RETENTION POLICY "rp" ON "db" DURATION INF)");

  // A replica count of 0 is a given value and is written out; only a missing one turns into 1.
  RetentionPolicyConfig zero{"rp", "db", "168h0m0s", std::nullopt, 0, std::nullopt};
  EXPECT_EQ(create_retention_policy_statement(zero),
            R"(CREATE RETENTION POLICY "rp" ON "db" DURATION 168h0m0s REPLICATION 0)");

  // Durations stand unquoted in the statement, so their form is the only thing that keeps other
  // text out. "d" lacks the number and "30x" has an unknown unit. Each text is tried as the
  // duration and then as the shard duration, where an empty string is refused although a missing
  // value is fine.
  for (std::string bad : {"", "1 d", "1d'", "1d;DROP DATABASE x", "d", "30x"}) {
    RetentionPolicyConfig c{"rp", "db", bad, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_THROW(create_retention_policy_statement(c), StructureError) << bad;
    EXPECT_THROW(alter_retention_policy_statement(c), StructureError) << bad;
    RetentionPolicyConfig s{"rp", "db", "1d", bad, std::nullopt, std::nullopt};
    EXPECT_THROW(create_retention_policy_statement(s), StructureError) << bad;
    EXPECT_THROW(alter_retention_policy_statement(s), StructureError) << bad;
  }
}

TEST(DatabaseStructure, RetentionPolicyConfigReading) {
  // Uses the largest 32-bit unsigned count, an explicit null and an unknown key, which is skipped
  // and not rejected.
  auto c = json::from_value<RetentionPolicyConfig>(json::parse_value(
      R"({"name":"rp","database":"db","duration":"1d","default":null,"extra":[1],"replica_n":4294967295})"));
  EXPECT_EQ(c.replica_n, 4294967295u);
  // The flag is an optional, so this checks that null was read as "not given", not that the flag
  // is false.
  EXPECT_FALSE(c.is_default);
  EXPECT_FALSE(c.shard_duration);
  // In order: the required duration is missing, the count is negative, the count is a fraction,
  // the count is one past the 32-bit limit, and the flag is a string. None of them is rounded,
  // wrapped or converted.
  for (std::string bad : {R"({"name":"rp","database":"db"})",
                          R"({"name":"rp","database":"db","duration":"1d","replica_n":-1})",
                          R"({"name":"rp","database":"db","duration":"1d","replica_n":1.5})",
                          R"({"name":"rp","database":"db","duration":"1d","replica_n":4294967296})",
                          R"({"name":"rp","database":"db","duration":"1d","default":"yes"})"})
    EXPECT_THROW(json::from_value<RetentionPolicyConfig>(json::parse_value(bad)), json::JsonError)
        << bad;
}

TEST(DatabaseStructure, RetentionPolicyLookupIsExact) {
  // Two policies share the name "week", so the lookup below also settles which one wins: the
  // first, with 168h0m0s. Case and trailing blanks count as differences, and an empty list finds
  // nothing.
  std::vector<models::RetentionPolicy> policies = {{"autogen", "0s", "168h0m0s", 1, true},
                                                   {"week", "168h0m0s", "24h0m0s", 1, false},
                                                   {"week", "1h0m0s", "1h0m0s", 2, false}};
  EXPECT_EQ(find_retention_policy(policies, "week")->duration, "168h0m0s");
  EXPECT_FALSE(find_retention_policy(policies, "Week"));
  EXPECT_FALSE(find_retention_policy(policies, "week "));
  EXPECT_FALSE(find_retention_policy({}, "autogen"));
}

TEST(DatabaseStructure, ManagementNodeNames) {
  // Each statement can be reached by two names, one Chinese and one English, and both must give
  // the same text.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"函数管理", "SHOW FUNCTIONS"},       {"function_management", "SHOW FUNCTIONS"},
      {"配置管理", "SHOW VARIABLES"},       {"config_management", "SHOW VARIABLES"},
      {"版本信息", "SHOW VERSION"},         {"version_info", "SHOW VERSION"},
      {"存储组管理", "SHOW STORAGE GROUP"}, {"storage_group_management", "SHOW STORAGE GROUP"},
      {"时间序列管理", "SHOW TIMESERIES"},  {"timeseries_management", "SHOW TIMESERIES"}};
  for (const auto& [name, statement] : names) {
    EXPECT_TRUE(is_management_node_type(name)) << name;
    EXPECT_EQ(management_node_statement(name), statement);
  }
  // The match is on the whole name: a change of case, a blank at either end, an extra character or
  // a mix of two known names is not a management node.
  for (std::string other : {"VERSION_INFO", "Version_Info", " version_info", "version_info ",
                            "version_info2", "function_group", "version_management", ""})
    EXPECT_FALSE(is_management_node_type(other)) << other;
}

// ---- answers ------------------------------------------------------------------------------

QueryResult two_items() {
  QueryResult r;
  // The rows are uneven on purpose: one starts with a number and one has no cells, so reading a
  // column has something to skip.
  models::Series a{"a", {"k", "v"}, {row(R"(["x","1"])"), row(R"([5,"2"])"), row("[]")}, {}};
  models::Series b{"b", {"k", "v"}, {row(R"(["y",3])"), row(R"(["z","4"])")}, {}};
  models::Series c{"c", {"k", "v"}, {row(R"(["w","5"])")}, {}};
  r.results.push_back({std::vector<models::Series>{a, b}, std::nullopt});
  // A result without any series list sits between two that have one, so reading every series has
  // to step over it to reach "w".
  r.results.push_back({std::nullopt, std::nullopt});
  r.results.push_back({std::vector<models::Series>{c}, std::nullopt});
  return r;
}

TEST(DatabaseStructure, RowsOfTheFirstSeriesOrOfEverySeries) {
  const auto r = two_items();
  // Of the three rows, 5 is not a string and the empty row has no cell 0, so only "x" is left.
  // Column 1 gives two texts from the same rows. The position in the list therefore does not tell
  // the row, and two columns must not be paired by index.
  EXPECT_EQ(column_texts(result_rows(r), 0), (std::vector<std::string>{"x"}));
  EXPECT_EQ(column_texts(result_rows(r), 1), (std::vector<std::string>{"1", "2"}));
  // The rows themselves are not filtered, so the empty one still counts. Only column_texts leaves
  // cells out.
  EXPECT_EQ(result_rows(r).size(), 3u);
  // Covers series a and b of the first result and c of the third, in that order. In column 1 the
  // number 3 of row "y" is left out, which is why "4" follows "2".
  EXPECT_EQ(column_texts(result_rows(r, true), 0), (std::vector<std::string>{"x", "y", "z", "w"}));
  EXPECT_EQ(column_texts(result_rows(r, true), 1), (std::vector<std::string>{"1", "2", "4", "5"}));

  QueryResult empty;
  EXPECT_TRUE(result_rows(empty).empty());
  // An empty list of series is a different case from a missing one and from having no results at
  // all, and none of them may fail.
  empty.results.push_back({std::vector<models::Series>{}, std::nullopt});
  EXPECT_TRUE(result_rows(empty).empty());
  EXPECT_TRUE(result_rows(empty, true).empty());
}

TEST(DatabaseStructure, RecordForms) {
  std::vector<models::RetentionPolicy> policies = {{"autogen", "0s", "168h0m0s", 1, true}};
  // Compares the written text, so key names and key order are fixed as well: the policy keys come
  // out as shardGroupDuration, replicaN and default. The measurements are known by name only, so
  // their fields and tags are empty lists and the other values are null.
  EXPECT_EQ(json::write(make_database_info("db", policies, {"cpu", "mem"})),
            R"({"name":"db","retention_policies":[{"name":"autogen","duration":"0s",)"
            R"("shardGroupDuration":"168h0m0s","replicaN":1,"default":true}],"measurements":[)"
            R"({"name":"cpu","fields":[],"tags":[],"last_write":null,"series_count":null},)"
            R"({"name":"mem","fields":[],"tags":[],"last_write":null,"series_count":null}],)"
            R"("created_at":null})");
  EXPECT_EQ(json::write(make_database_info("e", {}, {})),
            R"({"name":"e","retention_policies":[],"measurements":[],"created_at":null})");

  EXPECT_EQ(json::write(tag_cardinality_value(5, "db", "cpu", "host")),
            R"({"cardinality":5,"database":"db","table":"cpu","tag":"host"})");

  // The same fixed result serves for both parts, so this mainly checks the outer form. It counts
  // as a success with no rows: error is null and executionTime is 1.
  EXPECT_EQ(json::write(
                table_structure_value("d1", iotdb_table_tags_result(), iotdb_table_tags_result())),
            R"({"fields":{"columns":[],"error":null,"executionTime":1,"results":[],"rowCount":0},)"
            R"("measurement":"d1",)"
            R"("tags":{"columns":[],"error":null,"executionTime":1,"results":[],"rowCount":0}})");
}

// ---- templates ----------------------------------------------------------------------------

TEST(DatabaseStructure, InsertTemplate) {
  // The time given goes into the sample line digit by digit, in nanoseconds, while the commented
  // example keeps its own fixed time. The string field value has double quotes, as line protocol
  // demands.
  EXPECT_EQ(insert_template("cpu", 1700000000123456789),
            "# Line Protocol 格式插入模板\n"
            "# 格式: measurement,tag1=value1,tag2=value2 field1=value1,field2=value2 timestamp\n"
            "\n"
            "cpu,tag1=value1,tag2=value2 field1=1.0,field2=\"string_value\" 1700000000123456789\n"
            "\n"
            "# 示例:\n"
            "# cpu,host=server01,region=us-west cpu_usage=80.5,memory_usage=65.2 "
            "1609459200000000000\n");
  // Guards the unit: 1.6e18 nanoseconds is a moment in 2020, and the present time in microseconds
  // would be about a thousand times too small to pass.
  const auto now = nanoseconds_since_epoch(time::now());
  EXPECT_GT(now, 1'600'000'000'000'000'000);
}

TEST(DatabaseStructure, MeasurementTemplateKeepsTheCurlLineOneShellWord) {
  // The database name stands inside a single-quoted URL, so a bare quote in it would end the shell
  // word. Percent encoding turns the quote into %27, the blank into %20 and the semicolon into
  // %3B, while "-" and "~" stay as they are. The time 42 appears in the sample line but not in the
  // data of the curl command.
  const std::string text = measurement_template("my db';rm -rf ~;'", 42);
  EXPECT_EQ(text,
            "# 创建新测量的 Line Protocol 模板\n"
            "# 在 InfluxDB 中，测量(measurement)是通过写入数据自动创建的\n"
            "\n"
            "# 格式: measurement_name,tag1=value1,tag2=value2 field1=value1,field2=value2 "
            "timestamp\n"
            "\n"
            "# 示例 - 创建一个名为 'new_measurement' 的测量:\n"
            "new_measurement,host=server01,region=us-west cpu_usage=80.5,memory_usage=65.2 42\n"
            "\n"
            "# 使用以下命令写入数据:\n"
            "# curl -i -XPOST 'http://localhost:8086/write?db=my%20db%27%3Brm%20-rf%20~%3B%27' "
            "--data-binary "
            "'new_measurement,host=server01,region=us-west cpu_usage=80.5,memory_usage=65.2'\n");
  // A plain name is not altered. The closing quote in the searched text also shows that nothing
  // follows the name in the URL.
  EXPECT_NE(measurement_template("mydb", 1).find("/write?db=mydb'"), std::string::npos);
}

}  // namespace
}  // namespace quorvanta::services
