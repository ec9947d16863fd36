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
#include "services/connection_service.hpp"
#include "shell/headless_shell.hpp"
#include "unit/app/call_command.hpp"
#include "utils/encryption.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"

namespace quorvanta {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct Capture : log::Sink {
  std::mutex m;
  std::string text;
  void write(const log::Record& r) override {
    std::lock_guard lock(m);
    text += std::string(r.message) + "\n";
  }
  std::string all() {
    std::lock_guard lock(m);
    return text;
  }
};

class IoTDBCommandChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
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
    log::install(*log::Filter::parse("debug"), capture);
    app::Application application{runtime, services, shell, encryption, nullptr};
    app::setup_connection_service(application);
    auto service = services.get<services::ConnectionService>();
    ASSERT_TRUE(service);
    models::ConnectionConfig config = server_->config("root");
    config.id = "io";
    service->manager()->add_connection_client(config);
    dispatcher = std::make_unique<app::Dispatcher>(commands::command_table(), services, runtime);
  }
  void TearDown() override {
    dispatcher.reset();
    runtime.shutdown();
    log::reset();
  }

  app::Reply call(const std::string& name, const std::string& args) {
    return test_support::call_command(*dispatcher, name, json::parse_value(args));
  }
  std::string ok(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.json;
    return r.json;
  }
  std::string fails(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << ": " << r.json;
    const auto v = json::parse_value(r.json);
    return v.is_string() ? std::string(v.as_string()) : r.json;
  }

  peers::ScopedHome home;
  base::Runtime runtime{1, 4};
  app::ServiceRegistry services;
  shell::HeadlessShell shell;
  std::shared_ptr<utils::EncryptionService> encryption =
      std::make_shared<utils::EncryptionService>(utils::EncryptionService::create(kKey));
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::unique_ptr<app::Dispatcher> dispatcher;

  static peers::FakeIoTDB* server_;
};
peers::FakeIoTDB* IoTDBCommandChannel::server_ = nullptr;

TEST_F(IoTDBCommandChannel, SchemaChangesReachTheServerAsBuiltAndShowInItsListings) {
  EXPECT_EQ(ok("create_iotdb_storage_group", R"({"connectionId":"io","storageGroup":"root.qv"})"),
            "null");
  EXPECT_THAT(
      json::parse_value(ok("get_iotdb_storage_groups", R"({"connectionId":"io"})")).as_array(),
      Contains(boost::json::value("root.qv")));
  EXPECT_EQ(ok("create_iotdb_timeseries", R"({"connectionId":"io","timeseriesPath":"root.qv.d1.s1",
                   "dataType":"int32","encoding":"rle"})"),
            "null");
  EXPECT_EQ(
      ok("get_iotdb_timeseries", R"({"connectionId":"io","storageGroup":"root.qv","device":"d1"})"),
      R"(["s1"])");
  EXPECT_EQ(ok("insert_iotdb_data", R"({"connectionId":"io","devicePath":"root.qv.d1",
                   "timestamp":7,"measurements":["s1","s2"],"values":["42","it's ok"]})"),
            "null");
  EXPECT_EQ(
      fails("delete_iotdb_storage_group", R"({"connectionId":"io","storageGroup":"root.**"})"),
      "路径 'root.**' 不能含有通配符 * 或 **");
  EXPECT_EQ(
      ok("delete_iotdb_timeseries", R"({"connectionId":"io","timeseriesPath":"root.qv.d1.s1"})"),
      "null");
  EXPECT_EQ(ok("delete_iotdb_storage_group", R"({"connectionId":"io","storageGroup":"root.qv"})"),
            "null");
  EXPECT_THAT(
      json::parse_value(ok("get_iotdb_storage_groups", R"({"connectionId":"io"})")).as_array(),
      Not(Contains(boost::json::value("root.qv"))));

  const auto sent = server_->statements();
  const std::vector<std::string> changes = {
      "CREATE STORAGE GROUP root.qv",
      "CREATE TIMESERIES root.qv.d1.s1 WITH DATATYPE=INT32,ENCODING=RLE",
      "INSERT INTO root.qv.d1(timestamp,s1,s2) VALUES(7,42,'it''s ok')",
      "DELETE TIMESERIES root.qv.d1.s1",
      "DELETE STORAGE GROUP root.qv",
  };
  std::vector<std::string> seen;
  for (const auto& s : sent)
    if (std::find(changes.begin(), changes.end(), s) != changes.end()) seen.push_back(s);
  EXPECT_EQ(seen, changes);
  EXPECT_THAT(sent, Not(Contains(HasSubstr("root.**"))));
}

TEST_F(IoTDBCommandChannel, AnswersAreReadFromTheRealReplyLayout) {
  // Every reply carries a time buffer; none of these answers may show a time as a name.
  EXPECT_EQ(ok("get_iotdb_users", R"({"connectionId":"io"})"),
            R"([{"username":"root","is_admin":true,"privileges":[]}])");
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

  const auto result = json::parse_value(
      ok("execute_iotdb_query",
         R"({"connectionId":"io","query":"SELECT s1 FROM root.sg.d1","storageGroup":"root.ln"})"));
  EXPECT_EQ(result.at("rowCount"), 3);
  EXPECT_EQ(server_->statements().back(), "SELECT s1 FROM root.sg.d1");
}

TEST_F(IoTDBCommandChannel, StatisticsAreAskedAsARealServerTakesThem) {
  struct Case {
    const char* path;
    const char* answer;
  };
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
  EXPECT_THAT(server_->statements(),
              Contains("SELECT COUNT(s1), MAX_VALUE(s1), MIN_VALUE(s1), AVG(s1) FROM root.sg.d1"));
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
  service->store_connection_config(config);
  const auto before = server_->statements().size();
  const std::string args = R"({"connectionId":"tree","parentNodeId":)";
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
  const std::vector<std::string> mine(sent.begin() + static_cast<std::ptrdiff_t>(before),
                                      sent.end());
  EXPECT_EQ(std::count(mine.begin(), mine.end(), "SHOW VERSION"), 2)
      << "once for the connection, once for the version node's own items";
}

TEST_F(IoTDBCommandChannel, StructureCommandsSendNoNameOutsideThePathGrammar) {
  EXPECT_EQ(
      ok("get_field_keys", R"({"connectionId":"io","database":"root.sg","measurement":"d1"})"),
      R"(["root.sg.d1.s1","root.sg.d1.s2","root.sg.d1.s3"])");
  EXPECT_EQ(server_->statements().back(), "SHOW TIMESERIES root.sg.d1.*");
  ok("get_table_structure", R"({"connectionId":"io","database":"root.sg","table":"`d-1`"})");
  EXPECT_EQ(server_->statements().back(), "SHOW TIMESERIES root.sg.`d-1`.*");
  ok("drop_database", R"({"connectionId":"io","databaseName":"sg1,sg2"})");
  EXPECT_EQ(server_->statements().back(), "DELETE STORAGE GROUP root.`sg1,sg2`");
  ok("execute_table_query",
     R"({"connectionId":"io","database":"root.sg","table":"d1","queryType":"COUNT"})");
  EXPECT_EQ(server_->statements().back(), "SELECT COUNT(*) FROM root.sg.d1");
  ok("get_table_statistics", R"({"connectionId":"io","database":"root.sg","table":"root.sg.d1"})");
  EXPECT_EQ(server_->statements().back(), "SELECT COUNT(*) FROM root.sg.d1");
  ok("export_database_metadata", R"({"connectionId":"io","database":"root.sg.**"})");
  EXPECT_EQ(server_->statements().back(), "SHOW TIMESERIES root.sg.**");

  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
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
  const auto sent = server_->statements().size();
  for (const Case& c : cases) {
    EXPECT_EQ(fails(c.command, std::string(R"({"connectionId":"io",)") + c.args + "}"), c.answer)
        << c.command;
  }
  EXPECT_EQ(server_->statements().size(), sent);
}

TEST_F(IoTDBCommandChannel, RefusalsAndPasswords) {
  const std::string refused =
      fails("drop_iotdb_template", R"({"connectionId":"io","templateName":"t9"})");
  EXPECT_THAT(refused, ::testing::StartsWith("删除模板失败: "));
  EXPECT_THAT(refused, HasSubstr("Template t9 does not exist"));
  EXPECT_EQ(fails("get_iotdb_users", R"({"connectionId":"nope"})"),
            "获取连接失败: 连接 'nope' 不存在");

  ok("execute_iotdb_query", R"({"connectionId":"io","query":"CREATE USER ann 'pw-secret-1'"})");
  ok("execute_iotdb_query",
     R"({"connectionId":"io","query":"ALTER USER ann SET PASSWORD 'pw-secret-2'"})");
  EXPECT_EQ(server_->statements().back(), "ALTER USER ann SET PASSWORD 'pw-secret-2'");
  const std::string log = capture->all();
  EXPECT_THAT(log, HasSubstr("CREATE USER ann '***'"));
  EXPECT_THAT(log, Not(HasSubstr("pw-secret")));
}

}  // namespace
}  // namespace quorvanta
