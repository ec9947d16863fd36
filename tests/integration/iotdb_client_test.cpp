// The IoTDB client against the fake IoTDB server: sessions, whole results over several fetches,
// listings, the tree, time limits and bad replies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/client.hpp"
#include "database/iotdb/official_client.hpp"
#include "integration/iotdb_peers.hpp"
#include "support/error_of.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::database {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Runs the IoTDB client over real connections against fake servers and checks both the answer a
// caller gets and the calls the server recorded. A typical test builds a peers::FakeIoTDB whose
// options set its data, batch size, password or a fault, makes a client from the fake's config,
// runs statements, then reads requests(), methods() or statements(). The IoTDBListings fixture
// shares one fake between its tests, so they compare statement counts taken before and after a
// step. rows_of and names_of flatten answers so that one comparison covers content and order; a
// result without data prints as [].
std::string rows_of(const models::QueryResult& r) {
  boost::json::array all;
  for (const auto& row : r.data.value_or(std::vector<models::Row>{})) all.push_back(row);
  return json::write_value(all);
}

// Order and duplicates are kept, so ElementsAre on the result also checks the order of the nodes.
std::vector<std::string> names_of(const std::vector<models::TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

using test_support::error_of;

TEST(IoTDBClient, OpensOneSessionAndSendsStatementsAsGiven) {
  peers::FakeIoTDB fake;
  {
    // The inner block ends the client's life while the fake still runs, which lets the last check
    // see the closing call.
    const DatabaseClientHandle client = create_unified_client(fake.config());
    EXPECT_TRUE(fake.requests().empty()) << "creating the client connects nowhere";

    const std::string statement = "  show version ";
    // The second argument names a database, yet no extra statement may come of it: the call list
    // below has the query directly after the two id requests.
    const models::QueryResult r = client->execute_client_query(statement, "root.ignored");
    EXPECT_EQ(r.columns, (std::vector<std::string>{"Version", "BuildInfo"}));
    EXPECT_EQ(rows_of(r), R"([["1.3.2","abc1234"]])");
    ASSERT_TRUE(r.results.at(0).series);
    EXPECT_EQ(r.results[0].series->at(0).name, "default");

    client->execute_client_query("COUNT TIMESERIES root.**", std::nullopt);

    const auto calls = fake.requests();
    // Entries 0 to 4 are read by index below, so a shorter list has to stop the test here.
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0].method, "openSession");
    EXPECT_EQ(calls[0].seqid, 1);
    EXPECT_EQ(calls[0].fields.at("client_protocol").to_number<int>(), 2);
    EXPECT_EQ(calls[0].text("zoneId"), "UTC+08:00");
    EXPECT_EQ(calls[0].text("username"), "root");
    EXPECT_EQ(calls[0].text("password"), "") << "an absent password is sent empty";
    EXPECT_EQ(json::write_value(calls[0].fields.at("configuration")), R"({"version":"V_1_0"})");
    // Two id requests come before the first statement: one belongs to opening the session, the
    // next to the statement itself.
    EXPECT_EQ(calls[1].method, "requestStatementId");
    EXPECT_EQ(calls[1].seqid, 2);
    EXPECT_EQ(calls[2].method, "requestStatementId");
    EXPECT_EQ(calls[3].method, "executeQueryStatement");
    EXPECT_EQ(calls[3].text("statement"), statement) << "not trimmed, not upper-cased";
    EXPECT_EQ(calls[3].fields.at("fetchSize").to_number<int>(), 1000);
    EXPECT_TRUE(calls[3].fields.at("statementId").is_number());
    // The statement id must be asked for in the same session that then runs the query.
    EXPECT_EQ(calls[3].fields.at("sessionId"), calls[2].fields.at("sessionId"));
    EXPECT_EQ(calls[4].method, "closeOperation");
    std::vector<std::string> methods;
    // Entries 0 to 4 cover the opening and the whole first query, so whatever follows from index 5
    // belongs to the COUNT statement.
    for (std::size_t i = 5; i < calls.size(); ++i) methods.push_back(calls[i].method);
    EXPECT_THAT(methods, Contains("executeUpdateStatement")) << "COUNT goes the update way";
    for (const auto& c : calls) EXPECT_EQ(c.connection, calls[0].connection) << c.method;
    // One counter numbers the calls of every method on the connection, without gaps or restarts:
    // the call at index 3 carries sequence id 4.
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].seqid, int(i) + 1);
  }
  // The wait allows for the closing call reaching the fake a little after the handle is gone.
  EXPECT_TRUE(fake.wait_for("closeSession")) << "dropping the client closes its session";
}

TEST(IoTDBClient, AQueryOverSeveralFetchesIsComplete) {
  boost::json::object state;
  state["data"] = json::parse_value(R"({"root.sg.d1": {"times": [1,2,3,4,5],
      "values": {"s1": [10, null, 30, null, 50], "s2": [0.5, 1.5, null, 3.5, null],
                 "s3": ["a", "b", "c", null, "e"]}}})");
  // Five rows in batches of two make three batches: rows 1-2 come with the reply to the query,
  // rows 3-4 and then row 5 through fetchResults. That is why two fetches are expected below.
  peers::FakeIoTDB fake({.state = state, .batch_rows = 2});
  const DatabaseClientHandle client = create_unified_client(fake.config());

  const models::QueryResult r =
      client->execute_client_query("select s1, s2, s3, s1 from root.sg.d1", std::nullopt);
  // s1 is selected twice and must stay two columns, each with its own values; merging equal names
  // would shift the columns after it.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"Time", "root.sg.d1.s1", "root.sg.d1.s2",
                                                 "root.sg.d1.s3", "root.sg.d1.s1"}));
  // The nulls sit in different rows for each column, and across batch borders. A client that lost
  // its place after a null would move later values to the wrong row, such as 30 from row 3 to row
  // 2.
  EXPECT_EQ(rows_of(r), R"([[1,10,0.5,"a",10],[2,null,1.5,"b",null],[3,30,null,"c",30],)"
                        R"([4,null,3.5,null,null],[5,50,null,"e",50]])");
  EXPECT_EQ(r.row_count, 5u);
  // The list is taken before the second query below, whose own fetches would otherwise double the
  // count.
  const auto methods = fake.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "fetchResults"), 2);
  // The operation is closed after the last fetch, not earlier, since the server still needs it to
  // hand out rows.
  EXPECT_EQ(methods.back(), "closeOperation");

  // The form of a command answer holds the rows once and gives the same answer text.
  const models::QueryResult written =
      client->execute_client_query("select s1, s2, s3, s1 from root.sg.d1", std::nullopt,
                                   std::nullopt, models::RowForm::Written);
  EXPECT_TRUE(written.data_from_series);
  // In this form the rows stay in the series and data is left unset; data_from_series tells the
  // serializer to write the data part from there.
  EXPECT_FALSE(written.data);
  std::string text;
  models::serialize_query_result(written, text);
  models::QueryResult expected = r;
  // Two runs take different times, so the time is copied over before the texts are compared;
  // everything else has to match by itself.
  expected.execution_time = written.execution_time;
  EXPECT_EQ(text, json::write(expected));
}

TEST(IoTDBClient, DatesArriveAsTheServerPacksThem) {
  boost::json::object state;
  state["timeseries"] = json::parse_value(R"([{"path": "root.sg.d2.day", "type": "DATE"}])");
  // A date is packed as year, month and day digits, so 2024-01-15 travels as 20240115. The third
  // value has month 13 and is no calendar date; it must come back as the plain number, neither
  // dropped nor turned into another date.
  state["data"] = json::parse_value(R"({"root.sg.d2": {"times": [1, 2, 3, 4],
      "values": {"day": ["2024-01-15", "1999-12-31", 20241301, null]}}})");
  peers::FakeIoTDB fake({.state = state});
  const DatabaseClientHandle client = create_unified_client(fake.config());
  const models::QueryResult r = client->execute_client_query("SELECT day FROM root.sg.d2", {});
  EXPECT_EQ(rows_of(r), R"([[1,"2024-01-15"],[2,"1999-12-31"],[3,20241301],[4,null]])");
}

TEST(IoTDBClient, AReplyAboveSixteenMegabytesIsReadWhole) {
  constexpr std::size_t kRows = 1000;
  // 1000 rows of 20000 bytes make 20,000,000 bytes of text, above 16 MiB (16,777,216) before any
  // framing is counted. The row count equals the fetch size the client sends, so the rows fit one
  // batch.
  constexpr std::size_t kBytes = 20000;
  boost::json::object state;
  state["timeseries"] = json::parse_value(R"([{"path": "root.big.d1.t", "type": "TEXT"}])");
  boost::json::array times;
  boost::json::array texts;
  for (std::size_t k = 0; k < kRows; ++k) {
    times.push_back(static_cast<std::int64_t>(k));
    // The letter changes with the row, so a row read from the wrong offset shows: row 0 is all
    // 'a', row 1 all 'b', and row 999 all 'l' because 999 % 26 is 11.
    texts.push_back(boost::json::string(std::string(kBytes, static_cast<char>('a' + k % 26))));
  }
  boost::json::object device;
  device["times"] = std::move(times);
  device["values"] = boost::json::object{{"t", std::move(texts)}};
  state["data"] = boost::json::object{{"root.big.d1", std::move(device)}};
  peers::FakeIoTDB fake({.state = state});
  const DatabaseClientHandle client = create_unified_client(fake.config());

  const models::QueryResult r = client->execute_client_query("SELECT t FROM root.big.d1", {});
  // This has to stop the test on a short answer, because the rows are then read by index up to
  // kRows - 1.
  ASSERT_EQ(r.row_count, kRows);
  const auto& rows = *r.data;
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, kRows - 1}) {
    ASSERT_TRUE(rows[k][1].is_string()) << k;
    EXPECT_EQ(rows[k][1].as_string(), std::string(kBytes, static_cast<char>('a' + k % 26))) << k;
  }
  const auto methods = fake.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "fetchResults"), 0)
      << "the whole answer came in one frame of more than " << kRows * kBytes << " bytes";
}

// One fake serves every test of this fixture. Its statement list keeps growing across tests, so a
// check that nothing was sent compares the size before and after instead of expecting an empty
// list.
class IoTDBListings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new peers::FakeIoTDB(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  static peers::FakeIoTDB* fake_;
};
peers::FakeIoTDB* IoTDBListings::fake_ = nullptr;

TEST_F(IoTDBListings, NamesArePickedByColumnNotByPosition) {
  const DatabaseClientHandle client = create_unified_client(fake_->config());
  EXPECT_THAT(client->list_client_databases(), ElementsAre("root.ln", "root.sg"));
  EXPECT_THAT(client->list_client_measurements("root.ln"),
              ElementsAre("root.ln.wf01", "root.ln.wf02"));

  // The listings below are not reached through the general handle, so the test takes the IoTDB
  // client out of its slot. That client is used under the slot's mutex, and the lock is held to
  // the end of the test.
  auto slot = client->as<IoTDBSlot>();
  ASSERT_TRUE(slot);
  utils::LockGuard lock(slot->mutex);
  auto& iotdb = *slot->client;
  EXPECT_THAT(iotdb.list_iotdb_device_timeseries("root.sg.d1"), ElementsAre("s1", "s2", "s3"));
  // These words are not paths but the names of tree categories, and each leads to a listing of its
  // own. They must be recognised before the argument is checked as a storage group path.
  EXPECT_THAT(iotdb.list_iotdb_devices("Triggers"), ElementsAre("trig_a"));
  EXPECT_THAT(iotdb.list_iotdb_devices("Functions"), ElementsAre("udf_x"));
  EXPECT_THAT(iotdb.list_iotdb_devices("Schema Templates"), ElementsAre("tpl1"));
  EXPECT_THAT(iotdb.list_iotdb_devices("VersionInfo"),
              ElementsAre("Version: 1.3.2", "Build: abc1234"));
  // A well-formed path without devices is an empty list, not an error.
  EXPECT_THAT(iotdb.list_iotdb_devices("root.nothing"), ::testing::IsEmpty());

  // A storage group that is no path of the grammar reaches no statement.
  const auto sent = fake_->statements().size();
  // One case for each way to break the grammar: a second statement after the path, a wildcard, a
  // backquote that is never closed, and an empty node between two dots.
  for (const char* group : {"root.sg; DELETE DATABASE root.**", "root.*", "root.`a", "root..sg"})
    EXPECT_THROW(iotdb.list_iotdb_devices(group), std::runtime_error) << group;
  EXPECT_EQ(fake_->statements().size(), sent);
}

TEST_F(IoTDBListings, TreeChildren) {
  const DatabaseClientHandle client = create_unified_client(fake_->config());
  const auto top = client->build_data_source_tree();
  EXPECT_THAT(names_of(top), Contains("root.ln"));

  EXPECT_THAT(names_of(client->get_client_tree_children("conn", "connection", std::nullopt)),
              ElementsAre("root.ln", "root.sg"));
  // The storage group is taken from the node id, by removing the "sg_" in front of root.ln.
  const auto devices = client->get_client_tree_children("sg_root.ln", "StorageGroup", std::nullopt);
  ASSERT_THAT(names_of(devices), ElementsAre("root.ln.wf01", "root.ln.wf02"));
  // A device id is its path with dots turned into underscores, while the name and the metadata
  // keep the real path.
  EXPECT_EQ(devices[0].id, "root_ln_wf01");
  EXPECT_EQ(devices[0].parent_id, "sg_root.ln");

  // Passing the metadata back is what a tree view does on expansion. The type is written "device"
  // here and "Device" below; both spellings must work.
  const auto series = client->get_client_tree_children(devices[0].id, "device",
                                                       boost::json::value(devices[0].metadata));
  ASSERT_THAT(names_of(series), ElementsAre("status", "temperature"));
  EXPECT_EQ(series[0].id, "root_ln_wf01_status");
  EXPECT_EQ(series[0].metadata.at("timeseriesPath"), "root.ln.wf01.status");
  EXPECT_EQ(series[0].metadata.at("storageGroup"), "root.ln");
  EXPECT_TRUE(series[0].is_leaf);

  // Without metadata the path has to be rebuilt from the id: root_ln_wf01 becomes root.ln.wf01.
  const auto without_metadata =
      client->get_client_tree_children("root_ln_wf01", "Device", std::nullopt);
  EXPECT_THAT(names_of(without_metadata), ElementsAre("status", "temperature"));

  // A device path from the node's metadata or id reaches a statement only when it is a path.
  const auto sent = fake_->statements().size();
  for (const char* path : {"root.sg.d1 LIMIT 1 --", "root.sg.d1;DELETE TIMESERIES root.**",
                           "root.sg.`d1", "root..d1", ""}) {
    boost::json::object metadata;
    metadata["devicePath"] = path;
    EXPECT_THROW(client->get_client_tree_children("x", "Device", boost::json::value(metadata)),
                 std::runtime_error)
        << path;
  }
  // The path rebuilt from an id goes through the same check as one from the metadata.
  EXPECT_THROW(client->get_client_tree_children("root_sg_d1 LIMIT 1", "Device", std::nullopt),
               std::runtime_error);
  EXPECT_EQ(fake_->statements().size(), sent);
  boost::json::object quoted;
  quoted["devicePath"] = "root.sg.`d.1`";
  // Inside backquotes a dot belongs to the node name, so this path has three nodes and is valid.
  // The answer is empty because the fake knows no such device, but the statement must be sent with
  // its quotes intact.
  EXPECT_TRUE(client->get_client_tree_children("x", "Device", boost::json::value(quoted)).empty());
  EXPECT_EQ(fake_->statements().back(), "SHOW TIMESERIES root.sg.`d.1`.*");

  const auto triggers = client->get_client_tree_children("triggers", "Trigger", std::nullopt);
  ASSERT_THAT(names_of(triggers), ElementsAre("trig_a"));
  // The id is the parent's id, an underscore and the name, which keeps it apart from equal names
  // in other categories.
  EXPECT_EQ(triggers[0].id, "triggers_trig_a");
  EXPECT_FALSE(triggers[0].parent_id);
  EXPECT_TRUE(client->get_client_tree_children("x", "timeseries", std::nullopt).empty());
}

TEST(IoTDBClient, ServerFailuresAreReportedInTheirOwnWords) {
  boost::json::object state;
  // Each key is a full statement text, and the value is the status code and message the fake
  // refuses it with.
  state["failures"] =
      json::parse_value(R"({"SELECT * FROM root.bad": [411, "Path root.bad does not exist"]})");
  peers::FakeIoTDB fake({.state = state, .password = std::string("right")});

  EXPECT_EQ(error_of([&] {
              // The wrong password shows at the first statement, since making the client does not
              // connect. Each layer adds its prefix and the server's own words stay last.
              create_unified_client(fake.config("wrong"))->execute_client_query("SHOW VERSION", {});
            }),
            "打开IoTDB会话失败: 打开会话失败: Authentication failed.");

  const DatabaseClientHandle client = create_unified_client(fake.config("right"));
  EXPECT_EQ(error_of([&] { client->execute_client_query("SELECT * FROM root.bad", {}); }),
            "执行查询失败: Path root.bad does not exist");
  // A statement whose first word is not known as a query goes the update way, which is why the
  // prefix speaks of an update here.
  EXPECT_EQ(error_of([&] { client->execute_client_query("FROB root", {}); }),
            "执行更新失败: Error occurred while parsing SQL to physical plan: FROB root");
  // A refused statement must not cost the session: the same client goes on working.
  EXPECT_NO_THROW(client->execute_client_query("SHOW VERSION", {}));
}

TEST(IoTDBClient, TimeLimitsEndCallsToSilentServers) {
  {
    peers::SilentListener silent;
    auto config = peers::FakeIoTDB::config_for(silent.port());
    // The limit is one second and the bound checked below is five, which leaves room for a slow
    // machine yet still fails if the call hangs.
    config.query_timeout = 1;
    const DatabaseClientHandle client = create_unified_client(config);
    const auto start = Clock::now();
    EXPECT_EQ(error_of([&] { client->execute_client_query("SHOW VERSION", {}); }),
              "打开IoTDB会话失败: Thrift RPC调用失败: timed out");
    EXPECT_LT(Clock::now() - start, 5s);

    // A listing gives up at the first connection failure instead of trying every statement.
    const auto listing = Clock::now();
    // Listings turn a connection failure into an empty list instead of throwing. Two of them at
    // about one second each stay under the six seconds allowed.
    EXPECT_TRUE(client->list_client_databases().empty());
    EXPECT_TRUE(client->list_client_measurements("root.sg").empty());
    EXPECT_LT(Clock::now() - listing, 6s);
  }
  {
    // Here the connection itself is never completed, so connection_timeout has to end the wait;
    // query_timeout covers a server that connects and then stays silent.
    peers::FullBacklogListener full;
    auto config = peers::FakeIoTDB::config_for(full.port());
    config.connection_timeout = 1;
    const DatabaseClientHandle client = create_unified_client(config);
    const auto start = Clock::now();
    EXPECT_EQ(error_of([&] { client->test_client_connection(); }),
              "连接IoTDB服务器失败: 无法连接到IoTDB服务器");
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST(IoTDBClient, AConnectionTestAsksForTheVersionOnceAndReconnectsALostSession) {
  // The third statement id request, the second test's, meets a reset connection.
  peers::FakeIoTDB fake({.fault = "reset", .fault_method = "requestStatementId", .fault_after = 2});
  const DatabaseClientHandle client = create_unified_client(fake.config());
  client->test_client_connection();
  EXPECT_NO_THROW(client->test_client_connection());
  EXPECT_NO_THROW(client->test_client_connection());
  EXPECT_THAT(client->list_client_databases(), ElementsAre("root.ln", "root.sg"));

  std::vector<std::string> versions;
  for (const auto& s : fake.statements())
    if (s == "SHOW VERSION") versions.push_back(s);
  EXPECT_EQ(versions.size(), 2u) << "the first test's, and the one after the reconnect";
  const auto calls = fake.requests();
  // The difference of exactly one shows that a single reconnect served the remaining calls,
  // including the listing.
  EXPECT_EQ(calls.back().connection, calls.front().connection + 1)
      << "the lost session was replaced on a new connection";
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const auto& c) { return c.method == "openSession"; }),
            2);
}

TEST(IoTDBClient, AStoppedServerGivesAnErrorNotTheEndOfTheProcess) {
  // The fake is held by pointer so that it can be destroyed while the client still holds its open
  // session.
  auto fake = std::make_unique<peers::FakeIoTDB>();
  const auto config = fake->config();
  const DatabaseClientHandle client = create_unified_client(config);
  client->execute_client_query("SHOW VERSION", {});
  // Writing to a socket the peer has closed raises SIGPIPE by default on POSIX systems, which
  // would end the whole test process. The client must turn it into an ordinary error.
  fake.reset();
  // The first write may still reach the closed socket; the ones after it meet a reset.
  for (int i = 0; i < 3; ++i)
    EXPECT_THAT(error_of([&] { client->execute_client_query("SHOW VERSION", {}); }),
                ::testing::Not("(no error)"));
}

// One broken reply: the fault the fake plays, with an optional number after a colon, the method
// whose reply it spoils, and a text the client's error must contain.
struct BadReply {
  const char* fault;
  const char* method;
  const char* error;
};

TEST(IoTDBClient, BadRepliesGiveClearErrorsAndTheNextStatementWorks) {
  // The prefix tells the stage that failed: opening the session, running the query or fetching
  // more rows. For "reset" just the prefix is expected, because the rest is not fixed here.
  const std::vector<BadReply> cases = {
      {"wrong-seqid", "executeQueryStatement", "Thrift查询RPC调用失败: out of order sequence id"},
      {"wrong-method", "executeQueryStatement",
       "Thrift查询RPC调用失败: unknown method reply received"},
      {"exception:6", "executeQueryStatement",
       "Thrift查询RPC调用失败: remote service threw exception"},
      {"exception:42", "executeQueryStatement", "Thrift查询RPC调用失败: service error"},
      {"non-strict", "executeQueryStatement", "Thrift查询RPC调用失败: invalid thrift version"},
      {"missing-field", "executeQueryStatement", "Thrift查询RPC调用失败: protocol error"},
      {"no-result", "executeQueryStatement", "Thrift查询RPC调用失败: missing method result"},
      {"zero-frame", "executeQueryStatement", "Thrift查询RPC调用失败: end of file"},
      {"huge-frame", "executeQueryStatement", "Thrift查询RPC调用失败: message too long"},
      {"huge-frame:536870913", "executeQueryStatement", "Thrift查询RPC调用失败: message too long"},
      {"reset", "executeQueryStatement", "Thrift查询RPC调用失败: "},
      {"unknown-enum", "openSession", "打开IoTDB会话失败: Thrift RPC调用失败: bad data"},
      {"missing-field", "fetchResults", "获取查询结果失败: protocol error"},
  };
  for (const BadReply& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " on " + c.method);
    // SHOW DATABASES answers two rows, so batches of one force a fetchResults call; without it the
    // last case would never meet its fault.
    peers::FakeIoTDB fake({.batch_rows = 1, .fault = c.fault, .fault_method = c.method});
    const DatabaseClientHandle client = create_unified_client(fake.config());
    EXPECT_THAT(error_of([&] { client->execute_client_query("SHOW DATABASES", {}); }),
                HasSubstr(c.error));
    // The same client has to recover, with or without a new connection, and return both rows.
    // Leftover bytes of the bad reply must not be read as the answer to this statement.
    const models::QueryResult again = client->execute_client_query("SHOW DATABASES", {});
    EXPECT_EQ(rows_of(again), R"([["root.ln",null,1,1,604800000],["root.sg",null,1,1,604800000]])");
  }
}

}  // namespace
}  // namespace quorvanta::database
