// The IoTDB commands through the dispatcher against the fake IoTDB server: what reaches the
// server (statement by statement, as it recorded them), the answers read from its real reply
// layout (a time buffer on every reply, ignoreTimeStamp on SHOW), its refusals, and what of a
// password statement reaches the log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "commands/command_table.hpp"
#include "database/connection.hpp"
#include "integration/iotdb_peers.hpp"
#include "integration/peer_support.hpp"
#include "services/connections/connection_service.hpp"
#include "shell/headless_shell.hpp"
#include "support/command_calls.hpp"
#include "support/log_capture.hpp"
#include "unit/app/call_command.hpp"
#include "utils/encryption.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"

namespace quorvanta {
namespace {

using test_support::LogCapture;

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Sends commands by name with JSON arguments through app::Dispatcher and compares the JSON answer
// or error text with what the fake server recorded. SetUp builds a fresh service registry for each
// test, registers the connection "io" on the shared fake and then creates the dispatcher; ok and
// fails state the expected outcome, call leaves it open. The fake lives for the whole suite, so
// its schema and statement list carry over from test to test. Tests therefore delete the series
// and groups they create, and look at the last statement or at the part of the list added since a
// saved size.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The base class takes the fixture as its template argument and supplies ok, fails and call on top
// of it. The friend line is needed because the members it works with, such as the dispatcher, are
// protected.
class IoTDBCommandChannel : public ::testing::Test,
                            public test_support::CommandCalls<IoTDBCommandChannel> {
  friend class test_support::CommandCalls<IoTDBCommandChannel>;

 protected:
  static void SetUpTestSuite() {
    // The one planned refusal: dropping template t9 fails with status 508 and this message. The
    // key must equal the statement the command builds, or the drop would not meet it.
    peers::FakeIoTDBOptions options;
    options.state =
        json::parse_value(
            R"({"failures":{"DROP SCHEMA TEMPLATE t9":[508,"Template t9 does not exist"]}})")
            .as_object();
    server_ = new peers::FakeIoTDB(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Logging goes to the capture before anything else runs, at debug level, so that the password
    // test can search what the commands wrote about their statements.
    log::install(*log::Filter::parse("debug"), capture);
    app::Application application{runtime, services, shell, encryption, nullptr};
    // This puts the ConnectionService into the registry; asking for it earlier would find nothing.
    app::setup_connection_service(application);
    auto service = services.get<services::ConnectionService>();
    ASSERT_TRUE(service);
    models::ConnectionConfig config = server_->config("root");
    // The commands find their client by this id, which is the connectionId in the JSON arguments.
    config.id = "io";
    service->manager()->add_connection_client(config);
    dispatcher = std::make_unique<app::Dispatcher>(commands::command_table(), services, runtime);
  }
  void TearDown() override {
    // The dispatcher was built on the runtime, so it goes first and the runtime is shut down after
    // it. The log is reset last, so messages written during the shutdown still go to the capture.
    dispatcher.reset();
    runtime.shutdown();
    log::reset();
  }

  // Members are built in this order and destroyed in reverse, so the home is in place before the
  // runtime and services exist and stays until they are gone.
  peers::ScopedHome home;
  base::Runtime runtime{1, 4};
  app::ServiceRegistry services;
  shell::HeadlessShell shell;
  std::shared_ptr<utils::EncryptionService> encryption =
      std::make_shared<utils::EncryptionService>(utils::EncryptionService::create(kKey));
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>(LogCapture::Form::Message);
  std::unique_ptr<app::Dispatcher> dispatcher;

  // Static, because it outlives the single fixture object that each test gets.
  static peers::FakeIoTDB* server_;
};
peers::FakeIoTDB* IoTDBCommandChannel::server_ = nullptr;

TEST_F(IoTDBCommandChannel, SchemaChangesReachTheServerAsBuiltAndShowInItsListings) {
  EXPECT_EQ(ok("create_iotdb_storage_group", R"({"connectionId":"io","storageGroup":"root.qv"})"),
            "null");
  EXPECT_THAT(
      json::parse_value(ok("get_iotdb_storage_groups", R"({"connectionId":"io"})")).as_array(),
      Contains(boost::json::value("root.qv")));
  // The type and encoding are given in lower case on purpose; the statement expected below has
  // them as INT32 and RLE.
  EXPECT_EQ(ok("create_iotdb_timeseries", R"({"connectionId":"io","timeseriesPath":"root.qv.d1.s1",
                   "dataType":"int32","encoding":"rle"})"),
            "null");
  // The answer holds the name below the device, s1, not the full path.
  EXPECT_EQ(
      ok("get_iotdb_timeseries", R"({"connectionId":"io","storageGroup":"root.qv","device":"d1"})"),
      R"(["s1"])");
  // The values arrive as strings and each takes another form in the statement: 42 stays a bare
  // number, it's ok is quoted with its quote doubled, and X'00ff' is kept as a literal instead of
  // being quoted as text.
  EXPECT_EQ(ok("insert_iotdb_data", R"({"connectionId":"io","devicePath":"root.qv.d1",
                   "timestamp":7,"measurements":["s1","s2","s3"],
                   "values":["42","it's ok","X'00ff'"]})"),
            "null");
  // With a wildcard this one command would reach every storage group, so it is refused before a
  // statement is built.
  EXPECT_EQ(
      fails("delete_iotdb_storage_group", R"({"connectionId":"io","storageGroup":"root.**"})"),
      "路径 'root.**' 不能含有通配符 * 或 **");
  // A storage group outside root is refused, not sent nor silently moved under root.
  for (const char* command : {"create_iotdb_storage_group", "delete_iotdb_storage_group"})
    EXPECT_EQ(fails(command, R"({"connectionId":"io","storageGroup":"sg2"})"),
              "存储组路径 'sg2' 必须以 'root.' 开头，如 root.sg2")
        << command;
  EXPECT_EQ(
      ok("delete_iotdb_timeseries", R"({"connectionId":"io","timeseriesPath":"root.qv.d1.s1"})"),
      "null");
  // The group is removed again because the fake is shared, and the listing after it proves that
  // the server really dropped it.
  EXPECT_EQ(ok("delete_iotdb_storage_group", R"({"connectionId":"io","storageGroup":"root.qv"})"),
            "null");
  EXPECT_THAT(
      json::parse_value(ok("get_iotdb_storage_groups", R"({"connectionId":"io"})")).as_array(),
      Not(Contains(boost::json::value("root.qv"))));

  const auto sent = server_->statements();
  const std::vector<std::string> changes = {
      "CREATE STORAGE GROUP root.qv",
      "CREATE TIMESERIES root.qv.d1.s1 WITH DATATYPE=INT32,ENCODING=RLE",
      // The BLOB literal reaches the server as it was typed.
      "INSERT INTO root.qv.d1(timestamp,s1,s2,s3) VALUES(7,42,'it''s ok',X'00ff')",
      "DELETE TIMESERIES root.qv.d1.s1",
      "DELETE STORAGE GROUP root.qv",
  };
  // The recorded list also holds the listings and whatever earlier tests sent, so it is filtered
  // down to the expected texts. Comparing the filtered list then checks the order, and that each
  // change was sent exactly once.
  std::vector<std::string> seen;
  for (const auto& s : sent)
    if (std::find(changes.begin(), changes.end(), s) != changes.end()) seen.push_back(s);
  EXPECT_EQ(seen, changes);
  // The search covers the whole list, not just the filtered part, so a refused path inside any
  // other statement would show too.
  EXPECT_THAT(sent, Not(Contains(HasSubstr("root.**"))));
  EXPECT_THAT(sent, Not(Contains(HasSubstr("GROUP sg2"))));
}

TEST_F(IoTDBCommandChannel, AnswersAreReadFromTheRealReplyLayout) {
  // Every reply carries a time buffer; none of these answers may show a time as a name.
  EXPECT_EQ(ok("get_iotdb_users", R"({"connectionId":"io"})"),
            R"([{"username":"root","is_admin":true,"privileges":[]}])");
  // The description the server does not give is null, while the triggers below report an unknown
  // path and class name as empty text.
  EXPECT_EQ(ok("get_iotdb_functions", R"({"connectionId":"io"})"),
            R"([{"name":"udf_x","function_type":"external UDTF","class_name":"org.example.Udf",)"
            R"("description":null}])");
  EXPECT_EQ(ok("get_iotdb_triggers", R"({"connectionId":"io"})"),
            R"([{"name":"trig_a","status":"ACTIVE","event":"BEFORE_INSERT","path":"",)"
            R"("class_name":""}])");
  EXPECT_EQ(ok("get_iotdb_templates", R"({"connectionId":"io"})"), R"(["tpl1"])");
  EXPECT_EQ(
      ok("get_iotdb_timeseries_info", R"({"connectionId":"io","timeseriesPath":"root.sg.d1.s1"})"),
      R"({"name":"root.sg.d1.s1","alias":null,"storage_group":"root.sg","data_type":"INT32",)"
      R"("encoding":"PLAIN","compression":"LZ4","tags":null,"attributes":null})");
  EXPECT_EQ(ok("get_iotdb_device_info", R"({"connectionId":"io","devicePath":"root.sg.d1"})"),
            R"({"device":"root.sg.d1","timeseriesCount":3})");
  EXPECT_EQ(
      ok("get_iotdb_timeseries", R"({"connectionId":"io","storageGroup":"root.sg","device":"d1"})"),
      R"(["s1","s2","s3"])");

  // The storage group differs from the one in the query on purpose: it must change neither the
  // statement nor the rows.
  const auto result = json::parse_value(
      ok("execute_iotdb_query",
         R"({"connectionId":"io","query":"SELECT s1 FROM root.sg.d1","storageGroup":"root.ln"})"));
  // s1 has no value at time 2000, but that row still counts: the three rows are 1000, 2000 and
  // 3000.
  EXPECT_EQ(result.at("rowCount"), 3);
  EXPECT_EQ(server_->statements().back(), "SELECT s1 FROM root.sg.d1");
}

TEST_F(IoTDBCommandChannel, StatisticsAreAskedAsARealServerTakesThem) {
  struct Case {
    const char* path;
    const char* answer;
  };
  // s1 holds 1 and 3 with a gap between them, so the count is 2 and the average 2.0. The text
  // series s3 and the boolean status have a count but no number for the rest. The last path does
  // not exist and gives a count of 0 instead of an error.
  const std::vector<Case> cases = {
      {"root.sg.d1.s1", R"({"avg":2.0,"count":2,"max":3,"min":1,"timeseries":"root.sg.d1.s1"})"},
      {"root.sg.d1.s2",
       R"({"avg":2.0,"count":2,"max":2.5,"min":1.5,"timeseries":"root.sg.d1.s2"})"},
      {"root.sg.d1.s3",
       R"({"avg":null,"count":2,"max":null,"min":null,"timeseries":"root.sg.d1.s3"})"},
      {"root.ln.wf01.status",
       R"({"avg":null,"count":2,"max":null,"min":null,"timeseries":"root.ln.wf01.status"})"},
      {"root.sg.d9.s1",
       R"({"avg":null,"count":0,"max":null,"min":null,"timeseries":"root.sg.d9.s1"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ok("get_iotdb_timeseries_statistics",
                 std::string(R"({"connectionId":"io","timeseriesPath":")") + c.path + "\"}"),
              c.answer)
        << c.path;
  // The path is split at its last node: s1 goes into the SELECT clause and root.sg.d1 into FROM,
  // since the server takes no path from root in the SELECT clause.
  EXPECT_THAT(server_->statements(),
              Contains("SELECT COUNT(s1), MAX_VALUE(s1), MIN_VALUE(s1), AVG(s1) FROM root.sg.d1"));
  // For a text series COUNT is asked alone; the other fields of the answer are filled with null
  // without asking for them.
  EXPECT_THAT(server_->statements(), Contains("SELECT COUNT(s3) FROM root.sg.d1"));

  // The server refuses a path from root in the SELECT clause, as every 1.x server does.
  EXPECT_EQ(fails("execute_iotdb_query", R"({"connectionId":"io",
                  "query":"SELECT COUNT(root.sg.d1.s1) FROM root.sg.d1.s1"})"),
            "查询执行失败: 执行查询失败: Path can not start with root in select clause");
}

TEST_F(IoTDBCommandChannel, TreeExpansionsFindTheVersionOncePerConnection) {
  auto service = services.get<services::ConnectionService>();
  models::ConnectionConfig config = server_->config("root");
  config.id = "tree";
  // The config is stored, not added as a client the way SetUp does it for "io", so connecting
  // falls to the tree commands and counts towards the statements below.
  service->store_connection_config(config);
  const auto before = server_->statements().size();
  // An unfinished JSON text: each call adds the node id, the node type and the closing brace.
  const std::string args = R"({"connectionId":"tree","parentNodeId":)";
  // Expanding the same node twice must give the same answer, and the second time must not ask for
  // the version again.
  EXPECT_EQ(ok("get_tree_children", args + R"("tree","nodeType":"connection"})"),
            ok("get_tree_children", args + R"("tree","nodeType":"connection"})"));
  ok("get_tree_children", args + R"("sg_root.sg","nodeType":"StorageGroup"})");
  EXPECT_EQ(
      json::parse_value(ok("get_tree_children", args + R"("root_sg_d1","nodeType":"Device"})"))
          .as_array()
          .size(),
      3u);
  ok("get_tree_children", args + R"("VersionInfo","nodeType":"VersionInfo"})");

  const auto sent = server_->statements();
  // Cuts off what was sent before this test, because SHOW VERSION may have been sent for other
  // connections on the same server.
  const std::vector<std::string> mine(sent.begin() + static_cast<std::ptrdiff_t>(before),
                                      sent.end());
  // Five expansions lead to two version statements; asking on each expansion would give a higher
  // count.
  EXPECT_EQ(std::count(mine.begin(), mine.end(), "SHOW VERSION"), 2)
      << "once for the connection, once for the version node's own items";
}

TEST_F(IoTDBCommandChannel, StructureCommandsSendNoNameOutsideThePathGrammar) {
  EXPECT_EQ(
      ok("get_field_keys", R"({"connectionId":"io","database":"root.sg","measurement":"d1"})"),
      R"(["root.sg.d1.s1","root.sg.d1.s2","root.sg.d1.s3"])");
  EXPECT_EQ(server_->statements().back(), "SHOW TIMESERIES root.sg.d1.*");
  // A hyphen needs backquotes in a node name. The quoted form passes the check and has to reach
  // the server with its quotes.
  ok("get_table_structure", R"({"connectionId":"io","database":"root.sg","table":"`d-1`"})");
  EXPECT_EQ(server_->statements().back(), "SHOW TIMESERIES root.sg.`d-1`.*");
  // The comma would separate two paths in a DELETE statement. Quoted as one node, the name stands
  // for a single group and cannot remove sg1 and sg2.
  ok("drop_database", R"({"connectionId":"io","databaseName":"sg1,sg2"})");
  EXPECT_EQ(server_->statements().back(), "DELETE STORAGE GROUP root.`sg1,sg2`");
  ok("execute_table_query",
     R"({"connectionId":"io","database":"root.sg","table":"d1","queryType":"COUNT"})");
  EXPECT_EQ(server_->statements().back(), "SELECT COUNT(*) FROM root.sg.d1");
  // The table is already a full path below the database, so it is used as it is; joining it again
  // would give root.sg.root.sg.d1.
  ok("get_table_statistics", R"({"connectionId":"io","database":"root.sg","table":"root.sg.d1"})");
  EXPECT_EQ(server_->statements().back(), "SELECT COUNT(*) FROM root.sg.d1");
  // A database that already ends in a wildcard is not extended once more, while a plain root.ln
  // becomes root.ln.** in the next test.
  ok("export_database_metadata", R"({"connectionId":"io","database":"root.sg.**"})");
  EXPECT_EQ(server_->statements().back(), "SHOW TIMESERIES root.sg.**");

  // args is the inside of a JSON object without its braces and connectionId, which the loop adds.
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  // The error shows the path after joining, so d1 LIMIT 1 -- is reported as root.sg.d1 LIMIT 1 --.
  // Both parts are covered: a bad database is named as a storage group path, a bad table or
  // measurement as a device path. The prefix belongs to the command or to the step it failed in,
  // as with get_database_stats, which fails while listing measurements.
  const std::vector<Case> cases = {
      {"get_field_keys", R"("database":"root.sg","measurement":"d1 LIMIT 1 --")",
       "获取字段键失败: 无效的设备路径: root.sg.d1 LIMIT 1 --"},
      {"get_field_keys", R"("database":"root.sg;DELETE TIMESERIES root.**")",
       "获取字段键失败: 无效的存储组路径: root.sg;DELETE TIMESERIES root.**"},
      {"get_tag_values", R"("database":"root.sg","tagKey":"k","measurement":"d1 LIMIT 1 --")",
       "获取标签值失败: 无效的设备路径: root.sg.d1 LIMIT 1 --"},
      {"get_table_structure", R"("database":"root.sg","table":"d1 LIMIT 1 --")",
       "获取字段信息失败: 无效的设备路径: root.sg.d1 LIMIT 1 --"},
      {"get_measurements", R"("database":"root.sg LIMIT 1")",
       "获取测量列表失败: 无效的存储组路径: root.sg LIMIT 1"},
      {"execute_table_query",
       R"("database":"root.sg","table":"d1 LIMIT 1 --","queryType":"SELECT","limit":5)",
       "执行表查询失败: 无效的设备路径: root.sg.d1 LIMIT 1 --"},
      {"execute_table_query", R"("database":"root.sg --","table":"d1","queryType":"COUNT")",
       "执行表查询失败: 无效的存储组路径: root.sg --"},
      {"preview_table_data",
       R"("database":"root.sg","table":"root.sg.d1;DELETE TIMESERIES root.**")",
       "预览表数据失败: 无效的设备路径: root.sg.d1;DELETE TIMESERIES root.**"},
      {"get_table_statistics", R"("database":"root.sg","table":"root.sg.d1 WHERE TRUE")",
       "获取表统计信息失败: 无效的设备路径: root.sg.d1 WHERE TRUE"},
      {"export_database_metadata", R"("database":"root.sg LIMIT 1")",
       "获取时间序列失败: 无效的存储组路径: root.sg LIMIT 1"},
      {"get_database_stats", R"("database":"root.sg LIMIT 1")",
       "获取测量列表失败: 无效的存储组路径: root.sg LIMIT 1"},
      {"drop_database", R"("databaseName":"sg1 --")",
       R"(删除数据库失败: 存储组名称无效: "sg1 --"（必须是 root 下的单个路径节点，不能为空，)"
       "不能包含 .、* 或空白）"},
  };
  // Taken once before the loop: a single statement from any of the cases would make the final
  // comparison fail.
  const auto sent = server_->statements().size();
  for (const Case& c : cases) {
    EXPECT_EQ(fails(c.command, std::string(R"({"connectionId":"io",)") + c.args + "}"), c.answer)
        << c.command;
  }
  EXPECT_EQ(server_->statements().size(), sent);
}

// What reaches the server of the database commands, statement by statement, and their answers:
// a QueryResult by its data, the metadata export without its time, anything else as it stands.
TEST_F(IoTDBCommandChannel, DatabaseCommandsSendWhatARealServerTakes) {
  // An empty sent list is a claim of its own: the command must answer or refuse without a word to
  // the server.
  struct Case {
    const char* command;
    const char* args;
    std::vector<std::string> sent;
    const char* answer;  // the JSON seen, or the error text
  };
  // The size in the database stats adds up the counts of all series: 2 + 2 + 2 = 6 for root.sg,
  // and 2 + 1 + 0 = 3 for root.ln. measurement_count is the number of devices. Devices are listed
  // first and then counted one by one, so root.none, which has none, sends no SELECT.
  // get_table_statistics reports 2 for root.ln.wf01, not the sum of 3. LAST ignores the given
  // limit of 9 and asks for one row, newest first.
  const std::vector<Case> cases = {
      {"get_database_stats",
       R"("database":"root.sg")",
       {"COUNT DEVICES root.sg.**", "COUNT TIMESERIES root.sg.**",
        "SHOW DEVICES root.sg.** LIMIT 10", "SELECT COUNT(*) FROM root.sg.d1"},
       R"({"name":"root.sg","size":6,"series_count":3,"measurement_count":1,)"
       R"("retention_policies":[],"last_write":null})"},
      {"get_database_stats",
       R"("database":"root.ln")",
       {"COUNT DEVICES root.ln.**", "COUNT TIMESERIES root.ln.**",
        "SHOW DEVICES root.ln.** LIMIT 10", "SELECT COUNT(*) FROM root.ln.wf01",
        "SELECT COUNT(*) FROM root.ln.wf02"},
       R"({"name":"root.ln","size":3,"series_count":3,"measurement_count":2,)"
       R"("retention_policies":[],"last_write":null})"},
      {"get_database_stats",
       R"("database":"root.none")",
       {"COUNT DEVICES root.none.**", "COUNT TIMESERIES root.none.**",
        "SHOW DEVICES root.none.** LIMIT 10"},
       R"({"name":"root.none","size":0,"series_count":0,"measurement_count":0,)"
       R"("retention_policies":[],"last_write":null})"},
      {"export_database_metadata",
       R"("database":"root.ln")",
       {"SHOW TIMESERIES root.ln.**"},
       R"({"storageGroup":"root.ln","timeseries":[)"
       R"({"alias":"","dataType":"BOOLEAN","database":"root.ln","encoding":"PLAIN",)"
       R"("name":"root.ln.wf01.status"},)"
       R"({"alias":"","dataType":"FLOAT","database":"root.ln","encoding":"PLAIN",)"
       R"("name":"root.ln.wf01.temperature"},)"
       R"({"alias":"","dataType":"TEXT","database":"root.ln","encoding":"PLAIN",)"
       R"("name":"root.ln.wf02.hardware"}],"type":"IoTDB"})"},
      {"preview_table_data",
       R"("database":"root.sg","table":"root.sg.d1","limit":2)",
       {"SELECT * FROM root.sg.d1 LIMIT 2"},
       R"([[1000,1,1.5,"a"],[2000,null,2.5,null]])"},
      {"preview_table_data",
       R"("database":"root.ln","table":"root.ln.**")",
       {"SELECT * FROM root.ln.** LIMIT 100"},
       R"([[10,true,20.5,null],[20,false,null,null]])"},
      {"preview_table_data",
       R"("database":"root.sg","table":"root.sg.d1","limit":0)",
       {"SELECT * FROM root.sg.d1 LIMIT 0"},
       "预览表数据失败: 执行查询失败: LIMIT <N>: N should be greater than 0."},
      {"execute_table_query",
       R"("database":"root.sg","table":"d1","queryType":"SELECT","limit":1)",
       {"SELECT * FROM root.sg.d1 LIMIT 1"},
       R"([[1000,1,1.5,"a"]])"},
      {"execute_table_query",
       R"("database":"root.sg","table":"d1","queryType":"LAST","limit":9)",
       {"SELECT * FROM root.sg.d1 ORDER BY time DESC LIMIT 1"},
       R"([[3000,3,null,"ccc"]])"},
      {"execute_table_query",
       R"("database":"root.sg","table":"d1","queryType":"COUNT")",
       {"SELECT COUNT(*) FROM root.sg.d1"},
       "[[2,2,2]]"},
      {"get_table_statistics",
       R"("database":"root.ln","table":"root.ln.wf01")",
       {"SELECT COUNT(*) FROM root.ln.wf01"},
       R"({"timeseries":"root.ln.wf01","totalRecords":2,"type":"IoTDB"})"},
      // The fake reads paths, ORDER BY, LIMIT and OFFSET as a real server does.
      {"execute_iotdb_query",
       R"("query":"SELECT s1 FROM root.sg.d1 ORDER BY TIME DESC OFFSET 1 LIMIT 1")",
       {"SELECT s1 FROM root.sg.d1 ORDER BY TIME DESC OFFSET 1 LIMIT 1"},
       "[[2000,null]]"},
      {"execute_iotdb_query",
       R"("query":"SHOW DEVICES root.ln.** OFFSET 1")",
       {"SHOW DEVICES root.ln.** OFFSET 1"},
       R"([["root.ln.wf02","false"]])"},
      {"execute_iotdb_query",
       R"("query":"SHOW TIMESERIES root.sg")",
       {"SHOW TIMESERIES root.sg"},
       "[]"},
      {"execute_iotdb_query",
       R"("query":"COUNT TIMESERIES root.*.*.s1")",
       {"COUNT TIMESERIES root.*.*.s1"},
       "[[1]]"},
      {"get_tag_cardinality",
       R"("database":"root.sg","table":"d1","tag":"host")",
       {},
       "获取标签值失败: 此操作暂不支持 IoTDB"},
      {"get_retention_policies", R"("database":"root.sg")", {}, "[]"},
      {"create_retention_policy",
       R"("config":{"name":"p","database":"root.sg","duration":"30d"})",
       {},
       "创建保留策略失败: 此操作暂不支持 IoTDB"},
      {"alter_retention_policy",
       R"("config":{"name":"p","database":"root.sg","duration":"30d"})",
       {},
       "修改保留策略失败: 此操作暂不支持 IoTDB"},
      {"drop_retention_policy",
       R"("database":"root.sg","policyName":"p")",
       {},
       "删除保留策略失败: 此操作暂不支持 IoTDB"},
      {"drop_measurement",
       R"("database":"root.sg","measurement":"**")",
       {},
       "删除测量失败: 无效的设备路径: root.sg.**"},
      {"export_table_data",
       R"("database":"root.sg","table":"d1 LIMIT 1 --","format":"csv","filePath":"/nonexistent/x.csv")",
       {},
       "查询数据失败: 无效的设备路径: root.sg.d1 LIMIT 1 --"},
  };
  for (const Case& c : cases) {
    const auto before = server_->statements().size();
    // call accepts either outcome, so successes and refusals can share one table; the outcome
    // itself is checked at the end of the loop.
    const auto reply = call(c.command, std::string(R"({"connectionId":"io",)") + c.args + "}");
    const auto sent = server_->statements();
    // Compares the complete list of new statements in order, so an extra, missing or swapped
    // statement fails as well as a wrong one.
    EXPECT_EQ(
        std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
        c.sent)
        << c.command << " " << c.args;
    boost::json::value v = json::parse_value(reply.json);
    std::string seen;
    // An error reply is a JSON string. It is compared without its quotes and escapes, so the table
    // can hold the plain text.
    if (v.is_string()) {
      seen = v.as_string();
    } else if (v.is_object() && v.as_object().contains("results")) {
      // A query answer also carries its execution time, which differs from run to run, so just the
      // rows are compared.
      seen = json::write_value(v.at("data"));
    } else if (v.is_object() && v.as_object().contains("exportedAt")) {
      // The export time changes with each run; the rest of the object must match exactly.
      v.as_object().erase("exportedAt");
      seen = json::write_value(v);
    } else {
      seen = reply.json;
    }
    EXPECT_EQ(seen, c.answer) << c.command << " " << c.args;
    // Exactly one of the two must hold: a success whose answer is not a string, or a failure whose
    // answer is. This keeps an error text from passing as a successful answer.
    EXPECT_NE(reply.ok, v.is_string()) << c.command << " " << c.args;
  }
}

TEST_F(IoTDBCommandChannel, TableExportAndMeasurementDropReachTheDeviceOnly) {
  peers::TempDir dir;
  const std::string file = (dir / "d1.csv").string();
  // The success message counts the rows written, which is the limit of 2 although the device has
  // three.
  EXPECT_EQ(ok("export_table_data", R"({"connectionId":"io","database":"root.sg","table":"d1",)"
                                    R"("format":"csv","limit":2,"filePath":")" +
                                        file + "\"}"),
            "\"成功导出 2 行数据到 " + file + "\"");
  EXPECT_EQ(server_->statements().back(), "SELECT * FROM root.sg.d1 ORDER BY time DESC LIMIT 2");
  // With the newest row first the limit keeps 3000 and 2000 and drops 1000. A null becomes an
  // empty field, as s2 in the first row, and text is put in quotes.
  EXPECT_EQ(peers::read_file(file),
            "Time,root.sg.d1.s1,root.sg.d1.s2,root.sg.d1.s3\n3000,3,,\"ccc\"\n2000,,2.5,\n");

  // A device below the dropped one is another measurement of the storage group and stays.
  for (const char* path : {"root.qd.d1.s1", "root.qd.d1.s2", "root.qd.d1.sub.s1", "root.qd.d2.s1"})
    ok("create_iotdb_timeseries", std::string(R"({"connectionId":"io","timeseriesPath":")") + path +
                                      R"(","dataType":"INT64"})");
  EXPECT_EQ(ok("drop_measurement",
               R"({"connectionId":"io","database":"root.qd","measurement":"root.qd.d1"})"),
            "null");
  // A single * stands for exactly one node, so it matches root.qd.d1.s1 but not root.qd.d1.sub.s1;
  // ** would have taken the lower device as well.
  EXPECT_EQ(server_->statements().back(), "DELETE TIMESERIES root.qd.d1.*");
  // The export lists every series left below root.qd, which shows the effect on the server and not
  // just the statement sent.
  const auto left = json::parse_value(
      ok("export_database_metadata", R"({"connectionId":"io","database":"root.qd"})"));
  std::vector<std::string> names;
  for (const auto& ts : left.at("timeseries").as_array())
    names.emplace_back(ts.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"root.qd.d1.sub.s1", "root.qd.d2.s1"}));
  // The measurement may be the short name too; d2 is joined to the database and leads to the same
  // form of statement.
  EXPECT_EQ(
      ok("drop_measurement", R"({"connectionId":"io","database":"root.qd","measurement":"d2"})"),
      "null");
  EXPECT_EQ(server_->statements().back(), "DELETE TIMESERIES root.qd.d2.*");
  // Removes the last series this test made, so that it does not turn up in listings of the shared
  // fake later.
  ok("delete_iotdb_timeseries", R"({"connectionId":"io","timeseriesPath":"root.qd.d1.sub.s1"})");
}

TEST_F(IoTDBCommandChannel, RefusalsAndPasswords) {
  const std::string refused =
      fails("drop_iotdb_template", R"({"connectionId":"io","templateName":"t9"})");
  // The command's prefix and the server's message are checked apart, so the text between them is
  // left open.
  EXPECT_THAT(refused, ::testing::StartsWith("删除模板失败: "));
  EXPECT_THAT(refused, HasSubstr("Template t9 does not exist"));
  // An unknown connection id fails while the client is looked up, before anything is asked of a
  // server.
  EXPECT_EQ(fails("get_iotdb_users", R"({"connectionId":"nope"})"),
            "获取连接失败: 连接 'nope' 不存在");

  ok("execute_iotdb_query", R"({"connectionId":"io","query":"CREATE USER ann 'pw-secret-1'"})");
  ok("execute_iotdb_query",
     R"({"connectionId":"io","query":"ALTER USER ann SET PASSWORD 'pw-secret-2'"})");
  // The server must get the real password; the masking applies to the log text and must not touch
  // the statement.
  EXPECT_EQ(server_->statements().back(), "ALTER USER ann SET PASSWORD 'pw-secret-2'");
  // Read after both statements have run, so the checks cover the two of them.
  const std::string log = capture->all();
  EXPECT_THAT(log, HasSubstr("CREATE USER ann '********'"));
  // Both passwords begin with this text, so one search covers CREATE USER and ALTER USER. The
  // check above proves that the statement was logged at all; without it an empty log would pass
  // here.
  EXPECT_THAT(log, Not(HasSubstr("pw-secret")));
}

}  // namespace
}  // namespace quorvanta
