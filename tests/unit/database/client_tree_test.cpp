// The tree operations of DatabaseClient over small fakes: the IoTDB and object-store kinds and
// the unified client's levels over a scripted driver.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "database/client.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::database {
namespace {

using models::TreeNode;
using models::TreeNodeType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Keeps the order of the nodes, so an ElementsAre over the result checks the order of the tree as
// well as its content.
std::vector<std::string> ids(const std::vector<TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

// Renders the metadata as JSON text, so one string comparison covers keys, value types and key
// order. The expected strings list their keys alphabetically, and a new key has to be put in its
// place there.
std::string metadata_of(const TreeNode& node) {
  return json::write_value(boost::json::value(node.full_metadata()));
}

// Lets a case write node metadata as JSON text. The return type is the optional that
// get_client_tree_children takes, so std::nullopt stands beside it for a node sent without
// metadata.
std::optional<boost::json::value> meta(std::string_view text) {
  return json::parse_value(text);
}

// WARN lines of every target while alive.
class WarnCapture : public log::Sink {
 public:
  // The logger and the test share the sink: the logger writes into it while the test reads it
  // through the returned pointer. Only lines that pass the "warn" filter arrive here.
  static std::shared_ptr<WarnCapture> install() {
    auto sink = std::make_shared<WarnCapture>();
    log::install(*log::Filter::parse("warn"), sink);
    return sink;
  }
  void write(const log::Record& r) override {
    // The same mutex guards take(), so a line logged from another thread cannot collide with a
    // test that is emptying the list.
    std::lock_guard lock(m_);
    lines_.emplace_back(r.message);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m_);
    // Hands over the lines and leaves an empty list behind, so the next call returns only what was
    // logged in between.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Ties the captured logging to a scope. The destructor resets the logger also when an ASSERT
// returns early or an exception leaves the test, so later tests do not log into this sink.
class LogScope {
 public:
  LogScope() : sink(WarnCapture::install()) {}
  ~LogScope() { log::reset(); }
  std::shared_ptr<WarnCapture> sink;
};

// ---------------------------------------------------------------------------------------------
// IoTDB

class FakeIoTDB : public IoTDBClient {
 public:
  // The slot is kept as a plain pointer because the slot owns this fake through its client member.
  // A shared_ptr back to it would form a cycle, and neither object would be freed.
  explicit FakeIoTDB(IoTDBSlot* slot) : slot_(slot) {}
  const models::ConnectionConfig& config() const override { return config_; }
  models::QueryResult run_iotdb_query(const std::string&) override { return {}; }
  std::vector<std::string> list_iotdb_storage_groups() override {
    // Recorded before the failure switch is looked at, so the state of the lock is known for a
    // listing that throws too.
    lock_was_free = slot_mutex_free();
    // Leaves the fake while the caller still holds the slot's mutex, which is what
    // ListingFailureFailsAndFreesTheLock needs to see whether the lock is released on the way out.
    if (fail_groups) throw std::runtime_error("连接IoTDB服务器失败: refused");
    return groups;
  }
  std::vector<std::string> list_iotdb_devices(const std::string&) override { return {}; }
  std::vector<std::string> list_iotdb_device_timeseries(const std::string&) override { return {}; }
  std::vector<TreeNode> get_iotdb_tree_children(
      const std::string& parent_id, const std::string& node_type,
      const std::optional<boost::json::value>& metadata) override {
    lock_was_free = slot_mutex_free();
    // Joins the three arguments into one string. "none" marks absent metadata, which keeps it
    // apart from an empty object, written as {}.
    seen = parent_id + "|" + node_type + "|" + (metadata ? json::write_value(*metadata) : "none");
    return {TreeNode::make("root.sg.d1", "d1", TreeNodeType::Device)};
  }
  std::uint64_t test_iotdb_connection() override { return 0; }

  std::vector<std::string> groups;
  bool fail_groups = false;
  // Empty until one of the two recording methods has run. Comparing it with false therefore fails
  // both when the mutex was free and when the fake was not reached at all.
  std::optional<bool> lock_was_free;
  std::string seen;

 private:
  // Asked from another thread: the calling thread holds the slot's mutex or not.
  bool slot_mutex_free() {
    bool free = false;
    // The probe gives the mutex back at once, so it leaves the lock as it found it. join() ends
    // the thread before free is read, which is why a plain bool is enough.
    std::thread([&] {
      if (slot_->mutex.try_lock()) {
        free = true;
        slot_->mutex.unlock();
      }
    }).join();
    return free;
  }

  IoTDBSlot* slot_;
  models::ConnectionConfig config_;
};

// Wires a fake into a slot the way DatabaseClient expects to find it. The slot owns the fake, and
// the fake member is a borrowed pointer that stays valid while the slot keeps this client.
struct IoTDBFixture {
  IoTDBFixture() : slot(std::make_shared<IoTDBSlot>()) {
    auto owned = std::make_unique<FakeIoTDB>(slot.get());
    // Taken before the move below, after which owned is null.
    fake = owned.get();
    // The client member is written under the slot's own mutex, the lock that the tree calls hold
    // while they use it.
    utils::LockGuard lock(slot->mutex);
    slot->client = std::move(owned);
  }
  // Each call makes a new DatabaseClient over the same slot, so groups and switches set on the
  // fake hold for the next call as well.
  DatabaseClient client() const { return DatabaseClient(slot); }
  std::shared_ptr<IoTDBSlot> slot;
  FakeIoTDB* fake;
};

TEST(IoTDBTree, TopLevelWithAndWithoutStorageGroups) {
  IoTDBFixture f;
  f.fake->groups = {"root.a", "root.b"};
  const auto nodes = f.client().build_data_source_tree();
  // Three fixed nodes come first, then one node per storage group in listing order, then Functions
  // and Triggers. The group id is "sg_" plus the path, so "root.a" becomes "sg_root.a" while its
  // name stays "root.a".
  EXPECT_THAT(ids(nodes), ElementsAre("SystemInfo", "VersionInfo", "SchemaTemplate", "sg_root.a",
                                      "sg_root.b", "Functions", "Triggers"));
  // False means the probe thread could not take the mutex: the listing ran with the slot locked.
  EXPECT_EQ(f.fake->lock_was_free, false);
  EXPECT_EQ(nodes[3].name, "root.a");
  EXPECT_EQ(nodes[3].node_type, TreeNodeType::StorageGroup);
  EXPECT_EQ(metadata_of(nodes[3]), "{}");
  // Compares the whole node once, which pins the JSON field names, their order, the null parentId
  // and the snake_case nodeType. The other nodes are checked by single fields.
  EXPECT_EQ(json::write(nodes[0]),
            R"({"id":"SystemInfo","name":"System Information","nodeType":"system_info",)"
            R"("parentId":null,"isLeaf":false,"isSystem":true,"isExpandable":true,)"
            R"("isExpanded":false,"isLoading":false,)"
            R"("metadata":{"is_container":true,"node_category":"info_container"}})");
  EXPECT_TRUE(nodes[1].is_system);
  EXPECT_FALSE(nodes[2].is_system);
  EXPECT_EQ(metadata_of(nodes[5]),
            R"({"is_container":true,"node_category":"management_container"})");
  // The rules common to the top level: every node can be opened, none is a leaf, and none has a
  // parent.
  for (const auto& n : nodes) {
    EXPECT_TRUE(n.is_expandable) << n.id;
    EXPECT_FALSE(n.is_leaf) << n.id;
    EXPECT_FALSE(n.parent_id) << n.id;
  }

  // With no groups listed, a single "root" node of the storage group kind stands in for them. It
  // goes to the end of the list, not to the place between SchemaTemplate and Functions where
  // groups would be.
  f.fake->groups.clear();
  const auto bare = f.client().build_data_source_tree();
  EXPECT_THAT(ids(bare), ElementsAre("SystemInfo", "VersionInfo", "SchemaTemplate", "Functions",
                                     "Triggers", "root"));
  EXPECT_EQ(bare.back().node_type, TreeNodeType::StorageGroup);
  EXPECT_EQ(bare.back().name, "root");
}

TEST(IoTDBTree, ListingFailureFailsAndFreesTheLock) {
  IoTDBFixture f;
  f.fake->fail_groups = true;
  // Two checks in one: the inner catch compares the message, and the rethrow lets EXPECT_THROW
  // confirm that an exception really came. Without the rethrow the macro would report that nothing
  // was thrown.
  EXPECT_THROW(
      {
        try {
          f.client().build_data_source_tree();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "连接IoTDB服务器失败: refused");
          throw;
        }
      },
      std::runtime_error);
  // An ASSERT, because the unlock below is only allowed when this thread took the mutex. If the
  // failed listing had kept the lock, the test would end here.
  ASSERT_TRUE(f.slot->mutex.try_lock());
  f.slot->mutex.assert_held();  // the assertion returns unless try_lock took the mutex
  f.slot->mutex.unlock();
}

TEST(IoTDBTree, ChildrenAreForwardedUnderTheLock) {
  IoTDBFixture f;
  // The id goes through with its "sg_" prefix in place and the kind with its spelling unchanged.
  // The client adds the lock around the call and leaves the reading of these values to the IoTDB
  // client.
  const auto nodes =
      f.client().get_client_tree_children("sg_root.sg", "StorageGroup", meta(R"({"a":1})"));
  EXPECT_THAT(ids(nodes), ElementsAre("root.sg.d1"));
  EXPECT_EQ(f.fake->seen, R"(sg_root.sg|StorageGroup|{"a":1})");
  EXPECT_EQ(f.fake->lock_was_free, false);
}

// ---------------------------------------------------------------------------------------------
// Object storage

time::Timestamp at(std::string_view text) {
  return time::parse_rfc3339(text);
}

// Scripted object store. It notes each listing in calls before it answers or fails, so a test can
// check both what was asked and that nothing was asked.
class FakeS3 : public S3DatabaseClient {
 public:
  const std::string& connection_id() const override { return id_; }
  const std::optional<std::string>& default_bucket() const override { return bucket_; }
  std::vector<S3BucketInfo> list_s3_buckets() override {
    calls.push_back("buckets");
    if (fail) throw std::runtime_error("S3 client not found: s3");
    // One date has whole seconds and one a fraction, so both ways of printing a creation date are
    // covered by the same listing.
    return {{"photos", at("2024-01-02T03:04:05Z"), "us-east-1"},
            {"logs", at("2024-01-02T03:04:05.250Z"), "us-east-1"}};
  }
  S3ObjectPage list_s3_objects(const std::string& bucket, const std::optional<std::string>& prefix,
                               const std::optional<std::string>& delimiter,
                               const std::optional<std::string>& token,
                               std::optional<std::int32_t> max_keys) override {
    // A "-" takes the place of an absent argument, so "objects b - / - 1000" reads as bucket b, no
    // prefix, delimiter "/", no token and at most 1000 keys.
    calls.push_back(fmt::format("objects {} {} {} {} {}", bucket, prefix.value_or("-"),
                                delimiter.value_or("-"), token.value_or("-"),
                                max_keys ? std::to_string(*max_keys) : "-"));
    if (fail) throw std::runtime_error("listing failed");
    S3ObjectPage page;
    // Each page claims that more follows and offers a token. A client that went on to the next
    // page would leave a second entry in calls, and the exact list in the first test would then
    // fail.
    page.is_truncated = true;
    page.next_continuation_token = "next";
    const auto object = [](std::string key, std::optional<std::string> etag) {
      S3Object o;
      o.key = key;
      o.name = key;
      o.size = 42;
      o.last_modified = at("2025-06-07T08:09:10.5Z");
      o.etag = std::move(etag);
      o.is_directory = key.ends_with('/');
      return o;
    };
    // Without a prefix the page holds two common prefixes and one object. With one, the first
    // object is the prefix itself, as a store lists a folder's own placeholder, followed by two
    // files below it.
    if (!prefix) {
      page.common_prefixes = {"a/", "a/b//"};
      page.objects = {object("top.txt", "\"abc\"")};
    } else {
      page.objects = {object(*prefix, std::nullopt), object(*prefix + "x.txt", std::nullopt),
                      object(*prefix + "y.txt", "\"e\"")};
    }
    return page;
  }
  void test_s3_connection() override {}

  std::vector<std::string> calls;
  bool fail = false;

 private:
  std::string id_ = "s3";
  std::optional<std::string> bucket_;
};

TEST(ObjectStorageTree, BucketsFoldersAndFiles) {
  auto s3 = std::make_shared<FakeS3>();
  const DatabaseClient client(s3);

  // The parent id "conn" turns up only as parentId. The bucket ids are built from the bucket names
  // alone.
  const auto buckets = client.get_client_tree_children("conn", "Connection", std::nullopt);
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(json::write(buckets[1]),
            R"({"id":"bucket_logs","name":"logs","nodeType":"storage_bucket","parentId":"conn",)"
            R"("isLeaf":false,"isSystem":false,"isExpandable":true,"isExpanded":false,)"
            R"("isLoading":false,"metadata":{"bucket_name":"logs",)"
            R"("creation_date":"2024-01-02T03:04:05.250+00:00"}})");
  // Whole seconds print without a fraction, while the .250 of the other bucket keeps its three
  // digits. Both end in +00:00 although the input ended in Z.
  EXPECT_EQ(metadata_of(buckets[0]),
            R"({"bucket_name":"photos","creation_date":"2024-01-02T03:04:05+00:00"})");

  const auto top =
      client.get_client_tree_children("bucket_b", "StorageBucket", meta(R"({"bucket_name":"b"})"));
  // Trailing slashes are cut from the id and the name: "a/b//" gives the id "folder_b_a/b" and the
  // name "b". Folders come before files.
  EXPECT_THAT(ids(top), ElementsAre("folder_b_a", "folder_b_a/b", "file_b_top.txt"));
  EXPECT_EQ(top[0].name, "a");
  EXPECT_EQ(top[1].name, "b");
  // The metadata keeps the prefix exactly as the store gave it, with both slashes. It is what the
  // next listing is made from, and a shortened prefix would match other keys.
  EXPECT_EQ(metadata_of(top[1]), R"({"bucket_name":"b","prefix":"a/b//"})");
  EXPECT_EQ(top[0].parent_id, "bucket_b");
  EXPECT_TRUE(top[0].is_expandable);
  EXPECT_TRUE(top[2].is_leaf);
  EXPECT_EQ(metadata_of(top[2]), R"({"bucket_name":"b","etag":"\"abc\"","key":"top.txt",)"
                                 R"("last_modified":"2025-06-07T08:09:10.500+00:00","size":42})");

  const auto folder = client.get_client_tree_children("folder_b_a", "Folder",
                                                      meta(R"({"bucket_name":"b","prefix":"a/"})"));
  // The page for "a/" held "a/", "a/x.txt" and "a/y.txt". The placeholder for the folder itself is
  // dropped, since it would otherwise show up as a child of its own folder. Ids keep the full key,
  // names only "x.txt" and "y.txt".
  EXPECT_THAT(ids(folder), ElementsAre("file_b_a/x.txt", "file_b_a/y.txt"));
  EXPECT_EQ(folder[0].name, "x.txt");
  EXPECT_EQ(folder[0].parent_id, "folder_b_a");
  // A missing etag stays in the metadata as null instead of being left out, so a reader can count
  // on the key.
  EXPECT_TRUE(folder[0].metadata.at("etag").is_null());

  // One page only, delimited by "/", at most 1000 keys, no continuation.
  EXPECT_THAT(s3->calls, ElementsAre("buckets", "objects b - / - 1000", "objects b a/ / - 1000"));
}

TEST(ObjectStorageTree, UnknownKindsAndMissingMetadataSendNothing) {
  auto s3 = std::make_shared<FakeS3>();
  const DatabaseClient client(s3);
  struct Case {
    const char* kind;
    std::optional<boost::json::value> metadata;
  };
  // The first cases have a kind the client knows but lack a usable bucket name or prefix: absent,
  // empty, a number, or only one of the two a folder needs. The last three carry a good bucket
  // name, so their kind alone is the reason for the empty answer.
  const std::vector<Case> cases = {
      {"StorageBucket", std::nullopt},
      {"StorageBucket", meta(R"({"bucket_name":""})")},
      {"StorageBucket", meta(R"({"bucket_name":7})")},
      {"Folder", meta(R"({"bucket_name":"b"})")},
      {"Folder", meta(R"({"prefix":"a/"})")},
      {"storage_bucket", std::nullopt},
      {"folder", meta(R"({"bucket_name":"b"})")},
      {"bucket", meta(R"({"bucket_name":"b"})")},
      {"storagebucket", meta(R"({"bucket_name":"b"})")},
      {"", meta(R"({"bucket_name":"b"})")},
  };
  for (const auto& c : cases)
    EXPECT_THAT(client.get_client_tree_children("x", c.kind, c.metadata), IsEmpty()) << c.kind;
  // Checked once after the loop, so it covers all the cases: the empty answers were given without
  // a request to the store.
  EXPECT_THAT(s3->calls, IsEmpty());
}

// A caller that sends a node's own kind back, as its JSON carries it, gets the same children as
// one that sends the kind's display name.
TEST(ObjectStorageTree, TheKindsTheNodesCarryAreTakenBack) {
  auto s3 = std::make_shared<FakeS3>();
  const DatabaseClient client(s3);
  struct Case {
    const char* display;
    const char* carried;
    std::optional<boost::json::value> metadata;
  };
  const std::vector<Case> cases = {
      {"Connection", "connection", std::nullopt},
      {"StorageBucket", "storage_bucket", meta(R"({"bucket_name":"b"})")},
      {"Folder", "folder", meta(R"({"bucket_name":"b","prefix":"a/"})")},
  };
  for (const auto& c : cases) {
    const auto expected = ids(client.get_client_tree_children("x", c.display, c.metadata));
    // Guards the comparison below. Two empty lists would be equal too, and the test would pass
    // with both spellings refused.
    EXPECT_THAT(expected, Not(IsEmpty())) << c.display;
    EXPECT_EQ(ids(client.get_client_tree_children("x", c.carried, c.metadata)), expected)
        << c.carried;
  }
}

TEST(ObjectStorageTree, ListingErrorsPassThroughAndTheTopLevelIsRefused) {
  auto s3 = std::make_shared<FakeS3>();
  s3->fail = true;
  const DatabaseClient client(s3);
  // Turns a call into the text of its error. A call that succeeds gives "no error", which matches
  // none of the expected messages, and an exception of another type fails the test.
  const auto message = [&](auto&& call) {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { client.get_client_tree_children("c", "Connection", std::nullopt); }),
            "S3 client not found: s3");
  EXPECT_EQ(message([&] {
              client.get_client_tree_children("b", "StorageBucket", meta(R"({"bucket_name":"b"})"));
            }),
            "listing failed");
  // The fake is still set to fail, yet the message is neither of its own: the refusal comes from
  // the client and not from a listing.
  EXPECT_EQ(message([&] { client.build_data_source_tree(); }), "此操作暂不支持对象存储");
}

// ---------------------------------------------------------------------------------------------
// Unified client over a scripted driver

class ScriptedDriver : public influxdb::InfluxDBDriver {
 public:
  void write(const std::string&, const influxdb::DriverWriteRequest&) override {}
  influxdb::DriverQueryResult query(const influxdb::DriverQuery& q) override {
    statements.push_back(q.query);
    influxdb::DriverQueryResult r;
    // Tag key rows have one cell, the name. Any other statement gets field rows of two cells, the
    // name and its type.
    if (q.query.starts_with("SHOW TAG KEYS")) {
      if (fail_tags) throw influxdb::DriverError("tags down");
      r.rows = {{boost::json::value("host")}, {boost::json::value("region")}};
    } else {
      if (fail_fields) throw influxdb::DriverError("fields down");
      r.rows = {{boost::json::value("usage"), boost::json::value("float")},
                {boost::json::value("count"), boost::json::value("integer")}};
    }
    return r;
  }
  influxdb::DriverHealth health() override { return {}; }
  const influxdb::DriverCapabilities& capabilities() const override {
    return influxdb::v1_capabilities();
  }
  std::uint64_t test_connection() override { return 0; }
  void close() override {}
  std::vector<std::string> list_databases(std::optional<utils::Deadline> = std::nullopt) override {
    statements.push_back("databases");
    if (fail_lists) throw influxdb::DriverError("databases down");
    // Names chosen for the id rules: one that counts as a system database, a plain one, an empty
    // one, and one with the slash that also separates the segments of an id.
    return {"_internal", "telegraf", "", "a/b"};
  }
  std::vector<std::string> list_measurements(const std::string& database) override {
    statements.push_back("measurements " + database);
    if (fail_lists) throw influxdb::DriverError("tables down");
    return {"cpu"};
  }
  influxdb::MeasurementSchema describe_measurement(const std::string&,
                                                   const std::string&) override {
    return {};
  }
  void create_database(const std::string&) override {}
  void drop_database(const std::string&) override {}
  std::vector<influxdb::DriverRetentionPolicy> list_retention_policies(
      const std::string&) override {
    return {};
  }
  void create_retention_policy(const std::string&, const influxdb::RetentionPolicySpec&) override {}
  void drop_retention_policy(const std::string&, const std::string&) override {}

  std::vector<std::string> statements;
  // Separate switches, so one half of a measurement can fail while the other would still answer.
  bool fail_tags = false, fail_fields = false, fail_lists = false;
};

// The unified client and the test share the driver, so a switch set after construction takes
// effect on the next call. The config id "c1" is the first segment of the node ids built below.
struct UnifiedFixture {
  UnifiedFixture() : driver(std::make_shared<ScriptedDriver>()) {
    models::ConnectionConfig config;
    config.id = "c1";
    unified = std::make_shared<UnifiedInfluxDBClient>(config, driver);
  }
  std::vector<TreeNode> children(const std::string& id, const std::string& kind,
                                 std::optional<boost::json::value> metadata = std::nullopt) {
    return DatabaseClient(unified).get_client_tree_children(id, kind, metadata);
  }
  std::shared_ptr<ScriptedDriver> driver;
  std::shared_ptr<UnifiedInfluxDBClient> unified;
};

TEST(UnifiedTree, TopLevelIsEmptyWithoutRequests) {
  UnifiedFixture f;
  EXPECT_THAT(DatabaseClient(f.unified).build_data_source_tree(), IsEmpty());
  // The listing of databases is recorded in the same list, so the empty tree was not the result of
  // a listing that found nothing.
  EXPECT_THAT(f.driver->statements, IsEmpty());
}

TEST(UnifiedTree, DatabasesAndTables) {
  UnifiedFixture f;
  const auto dbs = f.children("conn-node", "connection");
  // An id is the config id, a slash, "db_" and the name, so "_internal" gives two underscores and
  // the empty name ends right after the prefix. The id passed in, "conn-node", is used only as the
  // parent.
  EXPECT_THAT(ids(dbs), ElementsAre("c1/db__internal", "c1/db_telegraf", "c1/db_", "c1/db_a/b"));
  // The system database is marked by its node type and by is_system in the metadata. The node's
  // own is_system flag stays false, so the two must not be mixed up.
  EXPECT_EQ(dbs[0].node_type, TreeNodeType::SystemDatabase);
  EXPECT_FALSE(dbs[0].is_system);
  EXPECT_EQ(metadata_of(dbs[0]), R"({"database":"_internal","is_system":true})");
  EXPECT_EQ(dbs[2].node_type, TreeNodeType::Database);
  EXPECT_EQ(dbs[1].parent_id, "conn-node");
  EXPECT_TRUE(dbs[1].is_expandable);
  EXPECT_FALSE(dbs[1].is_leaf);

  struct Case {
    const char* id;
    const char* kind;
    std::vector<std::string> expected;
  };
  // The database is read from the last segment of the id, which has to start with "db_". The
  // connection segment may be missing, and "db_" alone names the empty database, hence
  // "measurement__cpu". The kind is matched by exact spelling, so "Database" finds nothing.
  const std::vector<Case> cases = {
      {"c1/db_telegraf", "database", {"c1/measurement_telegraf_cpu"}},
      {"db_telegraf", "system_database", {"c1/measurement_telegraf_cpu"}},
      {"db_", "database", {"c1/measurement__cpu"}},
      {"c1/sysdb_x", "database", {}},
      {"c1/telegraf", "database", {}},
      {"c1/db_a/b", "database", {}},  // the last segment "b" names no database
      {"c1/db_telegraf", "Database", {}},
      {"c1/db_telegraf", "database3x", {}},
      {"c1/db_telegraf", "retention_policy", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(f.children(c.id, c.kind)), c.expected) << c.id << " " << c.kind;

  // Table nodes carry both names under two keys each, so a later request can be resolved from
  // either pair of keys.
  const auto tables = f.children("c1/db_telegraf", "database");
  EXPECT_EQ(
      metadata_of(tables[0]),
      R"({"database":"telegraf","databaseName":"telegraf","measurement":"cpu","tableName":"cpu"})");
  EXPECT_EQ(tables[0].parent_id, "c1/db_telegraf");
}

TEST(UnifiedTree, ListingFailuresOfDatabasesAndTablesAreErrors) {
  UnifiedFixture f;
  f.driver->fail_lists = true;
  // An empty list would look like a server without databases, so the driver's exception has to
  // reach the caller with its type kept.
  EXPECT_THROW(f.children("c", "connection"), influxdb::DriverError);
  EXPECT_THROW(f.children("c1/db_x", "database"), influxdb::DriverError);
}

TEST(UnifiedTree, MeasurementTagsThenFieldsWithQuotedNames) {
  UnifiedFixture f;
  // The names in the metadata are te"le and c\pu. They differ from the "db" and "cpu" in the id,
  // which shows that the queries are built from the metadata and the id serves only as a prefix
  // for the children.
  const auto nodes = f.children("c1/measurement_db_cpu", "measurement",
                                meta(R"({"databaseName":"te\"le","tableName":"c\\pu"})"));
  EXPECT_THAT(
      ids(nodes),
      ElementsAre("c1/measurement_db_cpu/tag_host", "c1/measurement_db_cpu/tag_region",
                  "c1/measurement_db_cpu/field_usage", "c1/measurement_db_cpu/field_count"));
  // Exactly two statements, tags before fields. Inside the quoted names the quote and the
  // backslash are each escaped with a backslash, so they cannot end the name early.
  EXPECT_THAT(f.driver->statements, ElementsAre(R"(SHOW TAG KEYS ON "te\"le" FROM "c\\pu")",
                                                R"(SHOW FIELD KEYS ON "te\"le" FROM "c\\pu")"));
  EXPECT_TRUE(nodes[0].is_leaf);
  EXPECT_FALSE(nodes[0].is_expandable);
  EXPECT_EQ(metadata_of(nodes[0]),
            R"({"database":"te\"le","databaseName":"te\"le","measurement":"c\\pu",)"
            R"("tableName":"c\\pu","tag":"host","tagName":"host"})");
  // A field node adds field_type, taken from the second cell of the driver's row. A tag node has
  // no such key.
  EXPECT_EQ(metadata_of(nodes[3]),
            R"({"database":"te\"le","databaseName":"te\"le","field":"count","fieldName":"count",)"
            R"("field_type":"integer","measurement":"c\\pu","tableName":"c\\pu"})");
}

TEST(UnifiedTree, MetadataRulesAndPartialFailures) {
  LogScope logs;
  UnifiedFixture f;
  // An empty warning means that the case must log nothing. Otherwise exactly that one line is
  // expected.
  struct Case {
    const char* label;
    const char* kind;
    std::optional<boost::json::value> metadata;
    std::size_t count;
    std::string warning;
  };
  // Names may come under database or databaseName, and measurement or tableName. The fallback is
  // used only when the first key is absent: with database set to 5, the good databaseName is not
  // consulted. The log text shows the metadata with its value types.
  const std::vector<Case> cases = {
      {"no metadata", "measurement", std::nullopt, 0, "measurement 节点缺少 metadata: p"},
      {"a number hides the fallback", "measurement",
       meta(R"({"database":5,"databaseName":"db","measurement":"m"})"), 0,
       R"(无法从 metadata 获取数据库名或测量名: Object {"database": Number(5), "databaseName": String("db"), "measurement": String("m")})"},
      {"empty text is missing", "tag_group", meta(R"({"database":"","measurement":"m"})"), 0,
       "Tags 分组节点缺少必要的元数据"},
      {"not an object", "field_group", meta("[1]"), 0, "Fields 分组节点缺少必要的元数据"},
      {"group without metadata", "field_group", std::nullopt, 0, "Fields 分组节点没有元数据"},
      {"tag group", "tag_group", meta(R"({"database":"db","tableName":"m"})"), 2, ""},
      {"field group", "field_group", meta(R"({"databaseName":"db","measurement":"m"})"), 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops what earlier cases logged, so the check below sees the lines of this case alone.
    logs.sink->take();
    EXPECT_EQ(f.children("p", c.kind, c.metadata).size(), c.count);
    const auto warnings = logs.sink->take();
    if (c.warning.empty())
      EXPECT_THAT(warnings, IsEmpty());
    else
      EXPECT_THAT(warnings, ElementsAre(c.warning));
  }

  // A listing that fails is the node's answer, as its error, never a node with less under it.
  const auto m = meta(R"({"database":"db","measurement":"m"})");
  // Gives the error text of a node's listing, or "(no error)" when the children came back, so both
  // outcomes fit one comparison.
  const auto failure = [&](const char* kind) {
    try {
      f.children("p", kind, m);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  // The fields would still answer here, but the measurement fails as a whole with the tag error,
  // and the failure is logged as well. The field group asks for no tags and is not affected.
  f.driver->fail_tags = true;
  EXPECT_EQ(failure("measurement"), "tags down");
  EXPECT_THAT(logs.sink->take(), ElementsAre("获取标签列表失败: tags down"));
  EXPECT_THAT(ids(f.children("p", "field_group", m)),
              ElementsAre("p/field_usage", "p/field_count"));
  f.driver->fail_fields = true;
  EXPECT_EQ(failure("field_group"), "fields down");
  logs.sink->take();
  // Both queries are set to fail now, so an empty answer without an exception shows that the
  // capitalised kind was turned away before any query ran.
  EXPECT_THAT(f.children("p", "Measurement", m), IsEmpty());
  EXPECT_THAT(logs.sink->take(), ElementsAre("不支持的节点类型: Measurement"));
}

}  // namespace
}  // namespace quorvanta::database
