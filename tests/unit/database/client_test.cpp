// The database client's own logic: the language choice, the version rules of the factory, and
// the dispatch to the unified, IoTDB and object-store kinds over small fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/client.hpp"
#include "support/error_of.hpp"
#include "utils/json/record.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::database {
namespace {

using influxdb::QueryLanguage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test_support::error_of;

// Each statement is classified for a driver with SQL and for one without. In this table the flag
// matters just for statements chosen as SQL: without SQL they become InfluxQL, while Flux and
// InfluxQL choices stay the same.
TEST(ClientQueryLanguage, ChoiceByStatementAndDriver) {
  struct Case {
    const char* statement;
    QueryLanguage with_sql;
    QueryLanguage without_sql;
  };
  // A condition on time alone keeps a select in SQL, but GROUP BY time(...) or fill(...) makes it
  // InfluxQL, in either letter case. SELECT 1, having no FROM, is InfluxQL too. The pipe sign
  // counts as Flux even inside a quoted string, so the choice rests on the text and not on a
  // parsed statement.
  const Case cases[] = {
      {"from(bucket: \"b\") |> range(start: -1h)", QueryLanguage::Flux, QueryLanguage::Flux},
      {"  select * from cpu where time > now() - 1h", QueryLanguage::SQL, QueryLanguage::InfluxQL},
      {"SELECT mean(v) FROM cpu GROUP BY time(1m) fill(null)", QueryLanguage::InfluxQL,
       QueryLanguage::InfluxQL},
      {"select * from cpu group by time(5m)", QueryLanguage::InfluxQL, QueryLanguage::InfluxQL},
      {"SELECT mean(v) FROM cpu fill(0)", QueryLanguage::InfluxQL, QueryLanguage::InfluxQL},
      {"SHOW DATABASES", QueryLanguage::InfluxQL, QueryLanguage::InfluxQL},
      {"SELECT 1", QueryLanguage::InfluxQL, QueryLanguage::InfluxQL},
      {"SELECT * FROM cpu", QueryLanguage::SQL, QueryLanguage::InfluxQL},
      {"SELECT * FROM t WHERE note = 'a |> b'", QueryLanguage::Flux, QueryLanguage::Flux},
      {"SHOW MEASUREMENTS WHERE x = 1", QueryLanguage::InfluxQL, QueryLanguage::InfluxQL},
      // Unicode white space is trimmed and the text upper-cased in full.
      {"\u3000\u00a0select straße from cpu\u2003", QueryLanguage::SQL, QueryLanguage::InfluxQL},
      {"import \"array\"\narray.from(rows: [])", QueryLanguage::Flux, QueryLanguage::Flux},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_query_language(c.statement, true), c.with_sql) << c.statement;
    EXPECT_EQ(choose_query_language(c.statement, false), c.without_sql) << c.statement;
  }
}

// v2_config is filled just when v2 is set, and the factory cases turn on that: "2.x" with it is
// settled from the configuration, without it the server is probed.
models::ConnectionConfig influx_config(std::optional<std::string> version, bool v2) {
  models::ConnectionConfig c;
  c.id = "c1";
  c.host = "127.0.0.1";
  c.port = 1;
  c.timeout = 1;
  c.version = std::move(version);
  if (v2) c.v2_config = models::InfluxDBV2Config{"token", "org", std::nullopt, false};
  return c;
}

TEST(ClientFactoryVersion, LeadingNumberDecidesWithV2ConfigWhereNeeded) {
  struct Case {
    std::optional<std::string> version;
    bool v2;
    std::optional<int> generation;  // nothing: the server is probed
  };
  // The major number is compared as a whole: 2.10 is generation 2, and 12.1 is not taken for 1.
  // Generation 1 needs no v2 configuration, whereas 2 and 3 do. Unknown numbers, empty text and a
  // missing version leave the decision to a probe.
  const Case cases[] = {
      {"1.x", false, 1},    {"1.x", true, 1},   {"1.8", false, 1},  {"1.2.0", true, 1},
      {"1.2.0", false, 1},  {"2.x", true, 2},   {"2.x", false, {}}, {"2.10", true, 2},
      {"2.7.4", false, {}}, {"3.x", true, 3},   {"3.1.0", true, 3}, {"3.1.0", false, {}},
      {"4.0", true, {}},    {"x", true, {}},    {"", true, {}},     {std::nullopt, true, {}},
      {"12.1", true, {}},   {" 2.x ", true, 2},
  };
  for (const Case& c : cases) {
    const auto caps = configured_influxdb_version(influx_config(c.version, c.v2));
    const std::string label = c.version.value_or("(none)") + (c.v2 ? " with v2Config" : "");
    // Has to be an ASSERT, since both optionals are dereferenced below once caps is known to be
    // set.
    ASSERT_EQ(caps.has_value(), c.generation.has_value()) << label;
    if (!caps) continue;
    EXPECT_EQ(caps->generation, *c.generation) << label;
    // The version is kept as configured: " 2.x " is recognised as generation 2 but retains its
    // spaces.
    EXPECT_EQ(caps->version, *c.version) << label;
    // A configured 3.x server is never taken to have a reachable Flight SQL port.
    EXPECT_FALSE(caps->supports_flight_sql) << label;
  }
  // The digits may end at a dot, at an x or at the end of the text, and a leading v is skipped.
  EXPECT_EQ(version_major("3.1.0"), 3u);
  EXPECT_EQ(version_major("10x"), 10u);
  // As 2.x servers report their version.
  EXPECT_EQ(version_major("v2.7.12"), 2u);
  EXPECT_EQ(version_major("v2"), 2u);
  // A hyphen straight after the digits makes the whole version unreadable, unlike the x in "10x".
  EXPECT_EQ(version_major("2-beta"), std::nullopt);
  // A number too large to hold gives nothing instead of a wrapped or clamped value.
  EXPECT_EQ(version_major("99999999999999999999"), std::nullopt);
}

TEST(ClientFactory, BuildsTheDriverOfTheConfiguredGenerationWithoutTheServer) {
  // Port 1 answers nothing: these configurations need no request.
  const auto v1 = create_unified_client(influx_config("1.x", true));
  // Stops the test if the client is of another kind, because the next line dereferences the
  // result.
  ASSERT_TRUE(v1->as<UnifiedInfluxDBClient>());
  EXPECT_EQ(v1->as<UnifiedInfluxDBClient>()->capabilities().generation, 1);
  EXPECT_EQ(v1->db_type(), models::DbType::InfluxDB);

  const auto v2 = create_unified_client(influx_config("2.x", true));
  ASSERT_TRUE(v2->as<UnifiedInfluxDBClient>());
  EXPECT_EQ(v2->as<UnifiedInfluxDBClient>()->capabilities().generation, 2);
  // The v2 configuration must survive into the client's own copy of the settings, token included.
  EXPECT_EQ(v2->get_config()->v2_config->api_token, "token");
}

TEST(ClientFactory, Refusals) {
  struct Case {
    models::DbType type;
    std::optional<std::string> version;
    const char* error;
  };
  // Version and v2 configuration would be enough for an InfluxDB client, so these refusals come
  // from the database type alone.
  const Case cases[] = {
      {models::DbType::Prometheus, "1.x", "不支持的数据库类型: Prometheus"},
      {models::DbType::Elasticsearch, "1.x", "不支持的数据库类型: Elasticsearch"},
  };
  for (const Case& c : cases) {
    auto config = influx_config(c.version, true);
    config.db_type = c.type;
    EXPECT_EQ(error_of([&] { create_unified_client(config); }), c.error);
  }
  // An IoTDB connection builds its client without connecting anywhere.
  auto iotdb = influx_config("1.x", true);
  iotdb.db_type = models::DbType::IoTDB;
  const auto iotdb_client = create_unified_client(iotdb);
  EXPECT_EQ(iotdb_client->db_type(), models::DbType::IoTDB);
  EXPECT_EQ(iotdb_client->get_config()->host, iotdb.host);
  // An object-storage connection builds its client without a request; a driver part without
  // its S3 member is refused.
  auto store = influx_config("1.x", false);
  store.db_type = models::DbType::ObjectStorage;
  // With no driver part at all the store is still built; the refusal below needs a driver part
  // that is present but empty.
  EXPECT_EQ(create_unified_client(store)->db_type(), models::DbType::ObjectStorage);
  store.driver_config = models::DatabaseDriverConfig{};
  EXPECT_EQ(error_of([&] { create_unified_client(store); }), "缺少S3配置信息");
  // A proxy address that cannot be built fails the factory before any probe.
  auto config = influx_config("1.x", false);
  // The space makes the host unusable in an address. Version 1.x would otherwise be settled
  // without a request, so the exception comes from building the client.
  config.proxy_config =
      models::ProxyConfig{true, "bad host", 3128, {}, {}, models::ProxyType::Http};
  EXPECT_THROW(create_unified_client(config), utils::HttpError);
}

// ---------------------------------------------------------------------------------------------
// Unified client over a recording driver

class RecordingDriver final : public influxdb::InfluxDBDriver {
 public:
  // The flag picks the capabilities of a 3.x or a 1.x server, and with them whether a plain select
  // is sent as SQL or InfluxQL.
  explicit RecordingDriver(bool sql) {
    caps_ = sql ? influxdb::v3_capabilities() : influxdb::v1_capabilities();
  }

  // Holds the calls that succeeded: with fail set, query and write throw before recording
  // anything.
  std::vector<influxdb::DriverQuery> queries;
  std::vector<std::pair<std::string, influxdb::DriverWriteRequest>> writes;
  // Handed back as the execution time of each query; left empty, the result carries no time.
  std::optional<std::uint64_t> reported_time;
  bool fail = false;

  void write(const std::string& lines, const influxdb::DriverWriteRequest& request) override {
    if (fail) throw influxdb::DriverError("写入失败: boom");
    writes.emplace_back(lines, request);
  }
  influxdb::DriverQueryResult query(const influxdb::DriverQuery& q) override {
    if (fail) throw influxdb::DriverError("查询失败: boom");
    queries.push_back(q);
    influxdb::DriverQueryResult r;
    r.columns = {"time", "v"};
    // The same two rows answer any statement, so tests look at the recorded query to learn what
    // was asked.
    r.rows = {models::Row{1, 2.5}, models::Row{2, 3.5}};
    r.row_count = 2;
    r.execution_time = reported_time;
    return r;
  }
  influxdb::DriverHealth health() override { return {}; }
  const influxdb::DriverCapabilities& capabilities() const override { return caps_; }
  std::uint64_t test_connection() override {
    if (fail) throw influxdb::DriverError("连接失败");
    return 42;
  }
  void close() override {}
  std::vector<std::string> list_databases(std::optional<utils::Deadline> = std::nullopt) override {
    return {"a", "b"};
  }
  // The database name is echoed in the result, so a test can see which one was passed down.
  std::vector<std::string> list_measurements(const std::string& db) override { return {db + "-m"}; }
  influxdb::MeasurementSchema describe_measurement(const std::string&,
                                                   const std::string&) override {
    return {};
  }
  void create_database(const std::string&) override {}
  void drop_database(const std::string&) override {}
  std::vector<influxdb::DriverRetentionPolicy> list_retention_policies(
      const std::string&) override {
    return {{"autogen", "0s", "168h0m0s", 1, true}, {"week", "168h0m0s", "24h0m0s", 3, false}};
  }
  void create_retention_policy(const std::string&, const influxdb::RetentionPolicySpec&) override {}
  void drop_retention_policy(const std::string&, const std::string&) override {}

 private:
  // Stored as a member because capabilities() returns a reference that must outlive the call.
  influxdb::DriverCapabilities caps_;
};

DatabaseClient unified(std::shared_ptr<RecordingDriver> driver) {
  auto config = influx_config("3.x", true);
  // An unusual number, so that finding 17 in a recorded query proves it came from this
  // configuration.
  config.query_timeout = 17;
  return DatabaseClient(std::make_shared<UnifiedInfluxDBClient>(config, std::move(driver)));
}

TEST(ClientUnified, QueryGoesToTheDriverUnchangedWithTheChosenLanguage) {
  auto driver = std::make_shared<RecordingDriver>(true);
  const DatabaseClient client = unified(driver);

  // The leading spaces and the final newline must reach the driver: trimming serves the language
  // choice and not the statement sent.
  const std::string statement = "  select * from cpu where v > 1\n";
  driver->reported_time = 7;
  const models::QueryResult r = client.execute_client_query(statement, "db1");
  client.execute_client_query("SHOW DATABASES", std::nullopt);

  // Checked first because the lines below index both recorded queries.
  ASSERT_EQ(driver->queries.size(), 2u);
  EXPECT_EQ(driver->queries[0].query, statement);
  EXPECT_EQ(driver->queries[0].language, QueryLanguage::SQL);
  EXPECT_EQ(driver->queries[0].database, "db1");
  EXPECT_EQ(driver->queries[0].timeout, 17u);
  EXPECT_EQ(driver->queries[1].language, QueryLanguage::InfluxQL);
  // A missing database stays missing and is not replaced by a default.
  EXPECT_EQ(driver->queries[1].database, std::nullopt);

  EXPECT_EQ(r.execution_time, 7u);
  EXPECT_EQ(r.row_count, 2u);
  EXPECT_THAT(*r.columns, ElementsAre("time", "v"));
  ASSERT_EQ(r.results.size(), 1u);

  // Switched on after the successful calls. From here the driver's messages must arrive word for
  // word, with no prefix added by the client layer.
  driver->fail = true;
  EXPECT_EQ(error_of([&] { client.execute_client_query("SELECT 1", std::nullopt); }),
            "查询失败: boom");
  EXPECT_EQ(error_of([&] { client.write_client_line_protocol("db", "m v=1"); }), "写入失败: boom");
  EXPECT_EQ(error_of([&] { client.test_client_connection(); }), "连接失败");
}

TEST(ClientUnified, WritesListsRetentionPoliciesAndTest) {
  auto driver = std::make_shared<RecordingDriver>(false);
  const DatabaseClient client = unified(driver);

  client.write_client_line_protocol("db1", "m v=1\nm v=2\n");
  ASSERT_EQ(driver->writes.size(), 1u);
  // Both lines go down in a single write, final newline included.
  EXPECT_EQ(driver->writes[0].first, "m v=1\nm v=2\n");
  EXPECT_EQ(driver->writes[0].second.database, "db1");
  // Precision and retention policy are left unset, so the choice stays with the driver.
  EXPECT_EQ(driver->writes[0].second.precision, std::nullopt);
  EXPECT_EQ(driver->writes[0].second.retention_policy, std::nullopt);

  EXPECT_THAT(client.list_client_databases(), ElementsAre("a", "b"));
  EXPECT_THAT(client.list_client_measurements("x"), ElementsAre("x-m"));
  const auto policies = client.list_client_retention_policies("db1");
  ASSERT_EQ(policies.size(), 2u);
  // Comparing the JSON covers all written fields at once and pins how the driver's policies map
  // onto the model's.
  EXPECT_EQ(json::write(policies), json::write(std::vector<models::RetentionPolicy>{
                                       {"autogen", "0s", "168h0m0s", 1, true},
                                       {"week", "168h0m0s", "24h0m0s", 3, false}}));
  EXPECT_EQ(client.test_client_connection(), 42u);
  EXPECT_EQ(client.get_config()->query_timeout, 17u);
}

// ---------------------------------------------------------------------------------------------
// IoTDB kind: every forwarded operation runs under the slot's mutex.

class FakeIoTDB final : public IoTDBClient {
 public:
  // The slot owns both the mutex and this fake, so the raw pointer stays good for as long as the
  // fake sits in its slot.
  explicit FakeIoTDB(utils::Mutex* slot_mutex) : slot_mutex_(slot_mutex) {
    config_.db_type = models::DbType::IoTDB;
    config_.host = "iotdb.local";
  }
  bool fail = false;
  // Counts the calls that arrive while the mutex is taken; a call made without the lock leaves it
  // unchanged.
  int locked_calls = 0;

  const models::ConnectionConfig& config() const override { return config_; }
  models::QueryResult run_iotdb_query(const std::string& statement) override {
    check();
    models::QueryResult r;
    // Returns the statement in the result so that the test can see what was forwarded.
    r.sql_type = statement;
    return r;
  }
  std::vector<std::string> list_iotdb_storage_groups() override {
    check();
    return {"root.sg1", "root.sg2"};
  }
  std::vector<std::string> list_iotdb_devices(const std::string& group) override {
    check();
    return {group + ".d1"};
  }
  std::vector<std::string> list_iotdb_device_timeseries(const std::string& path) override {
    check();
    return {path + ".s1"};
  }
  std::vector<models::TreeNode> get_iotdb_tree_children(
      const std::string&, const std::string&, const std::optional<boost::json::value>&) override {
    // Makes no check() call, so a tree request would not show in locked_calls.
    return {};
  }
  std::uint64_t test_iotdb_connection() override {
    check();
    return 5;
  }

 private:
  // A failed try_lock counts as a locked call. If it succeeds, the mutex is released at once, so
  // that a missing lock shows as a low count and not as a later deadlock.
  void check() {
    // The client layer holds the slot's mutex: another user cannot take it now.
    if (!slot_mutex_->try_lock())
      ++locked_calls;
    else
      slot_mutex_->unlock();
    // Thrown after the count, while the caller's lock is still in force, which is what the
    // release-on-error checks rely on.
    if (fail) throw std::runtime_error("IoTDB客户端未连接");
  }
  utils::Mutex* slot_mutex_;
  models::ConnectionConfig config_;
};

TEST(ClientIoTDB, OperationsHoldTheSlotLockAndReleaseItOnError) {
  auto slot = std::make_shared<IoTDBSlot>();
  auto fake = std::make_unique<FakeIoTDB>(&slot->mutex);
  // Taken before the pointer is moved into the slot; the object itself does not move, so the
  // reference stays usable while the slot keeps it.
  FakeIoTDB& iotdb = *fake;
  {
    // The slot's client is guarded by its mutex, so even the setup takes the lock.
    utils::LockGuard lock(slot->mutex);
    slot->client = std::move(fake);
  }
  const DatabaseClient client(slot);

  EXPECT_EQ(client.db_type(), models::DbType::IoTDB);
  EXPECT_EQ(client.execute_client_query("SHOW VERSION", "ignored").sql_type, "SHOW VERSION");
  EXPECT_THAT(client.list_client_databases(), ElementsAre("root.sg1", "root.sg2"));
  EXPECT_THAT(client.list_client_measurements("root.sg1"), ElementsAre("root.sg1.d1"));
  EXPECT_EQ(client.test_client_connection(), 5u);
  // The four are the statement, both listings and the connection test.
  EXPECT_EQ(iotdb.locked_calls, 4);

  // Retention policies come back empty for this kind instead of raising an error, whereas a line
  // protocol write is refused.
  EXPECT_TRUE(client.list_client_retention_policies("root.sg1").empty());
  EXPECT_EQ(error_of([&] { client.write_client_line_protocol("db", "m v=1"); }),
            "IoTDB 多协议客户端暂不支持行协议写入");
  EXPECT_EQ(client.get_config()->host, "iotdb.local");

  iotdb.fail = true;
  EXPECT_EQ(error_of([&] { client.list_client_databases(); }), "IoTDB客户端未连接");
  // Succeeds just because the exception above gave the lock back; a lock left behind would fail
  // here.
  ASSERT_TRUE(slot->mutex.try_lock());
  slot->mutex.assert_held();  // the assertion returns unless try_lock took the mutex
  slot->mutex.unlock();
}

TEST(ClientIoTDB, ListingsAndDatabaseChangesHoldTheSlotLock) {
  auto slot = std::make_shared<IoTDBSlot>();
  auto fake = std::make_unique<FakeIoTDB>(&slot->mutex);
  FakeIoTDB& iotdb = *fake;
  {
    utils::LockGuard lock(slot->mutex);
    slot->client = std::move(fake);
  }
  const DatabaseClient client(slot);
  // Holds the wording for one kind of change: action, log, success and failure texts, then the
  // refusals for a 2.x client, an object store and a slot without a session. The {} marks where a
  // text is filled in.
  const DatabaseChange change{
      "CREATE",     "创建数据库: {}", "数据库 '{}' 创建成功", "创建数据库失败: {}", "2.x refuses",
      "S3 refuses", "no session"};

  EXPECT_THAT(client.list_client_devices("root.sg1"), ElementsAre("root.sg1.d1"));
  // The listing path is the caller's, whatever the group and device say.
  EXPECT_THAT(client.list_client_timeseries("root.sg1", "d1", "root.sg1.`d-1`"),
              ElementsAre("root.sg1.`d-1`.s1"));
  client.change_client_database("sg", change, "CREATE STORAGE GROUP root.sg");
  // Devices, timeseries and the database change make three; the change runs as an ordinary
  // statement through run_iotdb_query.
  EXPECT_EQ(iotdb.locked_calls, 3);
  // Describing a table gives an empty field list here and no error.
  EXPECT_TRUE(client.describe_client_table("root.sg1", "d1").fields.empty());

  iotdb.fail = true;
  EXPECT_EQ(error_of([&] { client.list_client_devices("root.sg1"); }), "IoTDB客户端未连接");
  ASSERT_TRUE(slot->mutex.try_lock());
  slot->mutex.assert_held();  // the assertion returns unless try_lock took the mutex
  slot->mutex.unlock();

  // Without its session client the slot refuses in the caller's words, or the layer's own.
  {
    utils::LockGuard lock(slot->mutex);
    // Destroys the fake, so the iotdb reference above must not be used after this line.
    slot->client.reset();
  }
  EXPECT_THROW(client.change_client_database("sg", change, "CREATE STORAGE GROUP root.sg"),
               ClientRefusal);
  // The refusal uses the last text of the change, while a listing, which has no such texts, falls
  // back to the layer's own message.
  EXPECT_EQ(error_of([&] { client.change_client_database("sg", change, "x"); }), "no session");
  EXPECT_EQ(error_of([&] { client.list_client_devices("root.sg1"); }), "IoTDB客户端未创建");
}

// ---------------------------------------------------------------------------------------------
// Object-store kind

class FakeS3 final : public S3DatabaseClient {
 public:
  std::string id = "s3-conn";
  std::optional<std::string> bucket;
  // Returned for each listing whatever the arguments, so tests set it before they run a statement.
  S3ObjectPage page;
  struct Call {
    std::string bucket;
    std::optional<std::string> prefix, delimiter, token;
    std::optional<std::int32_t> max_keys;
  };
  // Keeps the arguments of each listing in call order, which also shows when no request was made.
  std::vector<Call> calls;
  bool fail_test = false;

  const std::string& connection_id() const override { return id; }
  const std::optional<std::string>& default_bucket() const override { return bucket; }
  std::vector<S3BucketInfo> list_s3_buckets() override {
    // Deliberately not in alphabetical order, so a sort in the client layer would be noticed.
    return {{"zeta", {}, "us-east-1"}, {"alpha", {}, "eu-west-1"}};
  }
  S3ObjectPage list_s3_objects(const std::string& b, const std::optional<std::string>& prefix,
                               const std::optional<std::string>& delimiter,
                               const std::optional<std::string>& token,
                               std::optional<std::int32_t> max_keys) override {
    calls.push_back({b, prefix, delimiter, token, max_keys});
    return page;
  }
  void test_s3_connection() override {
    // The method returns no duration, so on success the client has to supply the elapsed time
    // itself.
    if (fail_test) throw std::runtime_error("连接测试失败: denied");
  }
};

S3Object object(std::string key, std::int64_t size, std::int64_t seconds, std::int64_t nanos) {
  S3Object o;
  // The search starts one character before the last, which skips a directory's closing slash:
  // "2024/sub/" gives "sub/" and "2024/a.jpg" gives "a.jpg". Without a slash, rfind returns npos,
  // and adding 1 wraps to 0, so the whole key is the name.
  o.name = key.substr(key.rfind('/', key.size() - 2) + 1);
  o.is_directory = key.ends_with('/');
  // Moved after the name and the directory flag are taken, as both read the key.
  o.key = std::move(key);
  o.size = size;
  o.last_modified =
      time::Timestamp(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
  return o;
}

TEST(ClientObjectStore, StatementListsOnePageOfTheDefaultBucket) {
  auto s3 = std::make_shared<FakeS3>();
  const DatabaseClient client(s3);
  EXPECT_EQ(client.db_type(), models::DbType::ObjectStorage);

  EXPECT_EQ(error_of([&] { client.execute_client_query("anything", std::nullopt); }),
            "未指定存储桶");
  // An empty bucket name is refused just like a missing one.
  s3->bucket = "";
  EXPECT_EQ(error_of([&] { client.execute_client_query("anything", std::nullopt); }),
            "未指定存储桶");

  s3->bucket = "photos";
  // Neither the statement nor the database argument has any effect: the listing below goes to
  // "photos" and not to "other".
  models::QueryResult empty = client.execute_client_query("ignored", "other");
  // An empty page still names its four columns, so a table can be drawn without rows.
  EXPECT_EQ(json::write(empty),
            R"({"results":[],"executionTime":0,"rowCount":0,"error":null,"data":[],)"
            R"("columns":["name","size","last_modified","type"]})");
  // One call in total: the two refusals above were raised before any listing was requested.
  ASSERT_EQ(s3->calls.size(), 1u);
  EXPECT_EQ(s3->calls[0].bucket, "photos");
  EXPECT_EQ(s3->calls[0].prefix, std::nullopt);
  EXPECT_EQ(s3->calls[0].delimiter, std::nullopt);
  EXPECT_EQ(s3->calls[0].token, std::nullopt);
  // Caps the page at 100 objects; prefix, delimiter and token stay unset, so the listing starts at
  // the top of the bucket.
  EXPECT_EQ(s3->calls[0].max_keys, 100);

  s3->page.objects = {object("2024/a.jpg", 1234, 1700000000, 0),
                      object("2024/sub/", 0, 1700000001, 500000000)};
  // Marks that more objects exist, yet the result below is expected to hold just the two of this
  // page.
  s3->page.is_truncated = true;
  const models::QueryResult listed = client.execute_client_query("", std::nullopt);
  EXPECT_EQ(listed.row_count, 2u);
  // 1700000000 seconds is 22:13:20 on 14 November 2023, written without a fraction. The second
  // object is one second and 500000000 nanoseconds later, which is written as 21.500. The type
  // column follows is_directory.
  EXPECT_EQ(json::write(*listed.data),
            R"([["a.jpg",1234,"2023-11-14T22:13:20+00:00","file"],)"
            R"(["sub/",0,"2023-11-14T22:13:21.500+00:00","directory"]])");
}

TEST(ClientObjectStore, BucketsRefusalsAndTest) {
  auto s3 = std::make_shared<FakeS3>();
  const DatabaseClient client(s3);
  EXPECT_THAT(client.list_client_databases(), ElementsAre("zeta", "alpha"));
  EXPECT_EQ(error_of([&] { client.list_client_measurements("b"); }), "此操作暂不支持对象存储");
  EXPECT_EQ(error_of([&] { client.write_client_line_protocol("b", "m v=1"); }),
            "此操作暂不支持对象存储");
  EXPECT_EQ(error_of([&] { client.list_client_retention_policies("b"); }),
            "S3客户端不支持保留策略");
  // This kind carries no connection configuration, so callers must check the optional before using
  // it.
  EXPECT_FALSE(client.get_config().has_value());
  // The elapsed time is measured and not fixed, so the test can set just an upper bound for a fake
  // that answers at once.
  EXPECT_LT(client.test_client_connection(), 1000u);
  s3->fail_test = true;
  EXPECT_EQ(error_of([&] { client.test_client_connection(); }), "连接测试失败: denied");
}

// Puts all client kinds through the same capability questions, so callers can branch on the
// answers and not on the kind itself.
TEST(ClientKinds, WhatACallerMayAskOfEachKind) {
  auto v1_config = influx_config("1.x", false);
  auto v2_config = influx_config("2.x", true);
  struct Case {
    const char* label;
    DatabaseClient client;
    // Whether the client speaks 1.x InfluxQL; the same answer is expected for having a 1.x
    // endpoint.
    bool influxql_v1;
    std::optional<bool> v2_api_unified;  // nothing: no 2.x API
    // True for the unified client over an SQL driver alone, not for the plain clients.
    bool keys_by_sql;
  };
  // The order matters: the refusal checks at the end pick the plain 2.x client as index 1 and the
  // object store as index 5. Both unified rows share a configuration with v2 settings, which is
  // why even the one over a 1.x driver is expected to offer the 2.x API.
  const Case cases[] = {
      {"plain 1.x",
       DatabaseClient(std::make_shared<InfluxDB1xClient>(create_influxdb_client(v1_config))), true,
       std::nullopt, false},
      {"plain 2.x",
       DatabaseClient(std::make_shared<InfluxDB2xClient>(create_influxdb2x_client(v2_config))),
       false, false, false},
      {"unified 1.x", unified(std::make_shared<RecordingDriver>(false)), true, true, false},
      {"unified 3.x", unified(std::make_shared<RecordingDriver>(true)), false, true, true},
      {"IoTDB", DatabaseClient(std::make_shared<IoTDBSlot>()), false, std::nullopt, false},
      {"object store", DatabaseClient(std::make_shared<FakeS3>()), false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.client.speaks_influxql_v1(), c.influxql_v1) << c.label;
    EXPECT_EQ(c.client.influxql_v1_endpoint().has_value(), c.influxql_v1) << c.label;
    const auto api = c.client.influxdb2_api();
    // Presence is compared first; the details are read afterwards, when both optionals are set.
    EXPECT_EQ(api.has_value(), c.v2_api_unified.has_value()) << c.label;
    if (api && c.v2_api_unified) {
      EXPECT_EQ(api->unified, *c.v2_api_unified) << c.label;
      EXPECT_EQ(api->config->host, "127.0.0.1") << c.label;
    }
    EXPECT_EQ(c.client.lists_keys_by_sql(), c.keys_by_sql) << c.label;
  }
  // The plain 2.x client refuses a database change; an object store refuses a table too.
  const DatabaseChange change{"DROP", "删除数据库: {}", "", "", "2.x refuses", "S3 refuses", ""};
  // The message comes from the change itself, so callers control the wording, and an empty
  // statement is enough as nothing is run.
  EXPECT_EQ(error_of([&] { cases[1].client.change_client_database("b", change, ""); }),
            "2.x refuses");
  EXPECT_EQ(error_of([&] { cases[5].client.change_client_database("b", change, ""); }),
            "S3 refuses");
  // No change is passed here, so the refusal is the client layer's own text.
  EXPECT_EQ(error_of([&] { cases[5].client.describe_client_table("b", "m"); }),
            "S3客户端不支持获取表结构");
}

}  // namespace
}  // namespace quorvanta::database
