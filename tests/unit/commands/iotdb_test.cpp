// The IoTDB commands through the dispatcher, over an in-test IoTDB client that answers as a
// 1.x server does: its own column names and order, a Time column only where the server sends
// one, nulls. Checks the statements that reach the client and the answers built from them.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "database/connection.hpp"
#include "services/connections/connection_service.hpp"
#include "unit/commands/connection_harness.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::app {
namespace {

using models::QueryResult;

// The statistics statement of a numeric series, as a 1.x server takes it.
std::string statistics_of(const std::string& device, const std::string& m) {
  return "SELECT COUNT(" + m + "), MAX_VALUE(" + m + "), MIN_VALUE(" + m + "), AVG(" + m +
         ") FROM " + device;
}

// A result as the IoTDB client builds it from a reply: one series, the same table once more
// in the flat members.
QueryResult table(std::vector<std::string> columns, std::string rows_json) {
  std::vector<models::Row> rows;
  const boost::json::value parsed = json::parse_value(rows_json);
  for (const auto& r : parsed.as_array()) rows.push_back(r.as_array());
  return models::build_query_result(std::move(columns), std::move(rows), 3);
}

// What the server answers, by statement; statements it does not know answer an empty result.
struct Server {
  std::mutex m;
  std::vector<std::string> statements;
  std::map<std::string, QueryResult> answers;
  std::map<std::string, std::string> refusals;
  std::vector<std::string> devices;
  std::vector<std::string> measurements;

  std::vector<std::string> sent() {
    std::lock_guard lock(m);
    return statements;
  }
};

struct FakeIoTDB : database::IoTDBClient {
  models::ConnectionConfig cfg;
  std::shared_ptr<Server> server;
  explicit FakeIoTDB(std::shared_ptr<Server> s) : server(std::move(s)) {}
  const models::ConnectionConfig& config() const override { return cfg; }
  QueryResult run_iotdb_query(const std::string& statement) override {
    server->statements.push_back(statement);
    if (auto it = server->refusals.find(statement); it != server->refusals.end())
      throw std::runtime_error(it->second);
    if (auto it = server->answers.find(statement); it != server->answers.end()) return it->second;
    return models::build_query_result({}, {}, 1);
  }
  std::vector<std::string> list_iotdb_storage_groups() override {
    server->statements.push_back("<storage groups>");
    return {"root.sg1", "root.sg2"};
  }
  std::vector<std::string> list_iotdb_devices(const std::string& group) override {
    server->statements.push_back("<devices of " + group + ">");
    return server->devices;
  }
  std::vector<std::string> list_iotdb_device_timeseries(const std::string& device) override {
    server->statements.push_back("<timeseries of " + device + ">");
    return server->measurements;
  }
  std::vector<models::TreeNode> get_iotdb_tree_children(
      const std::string&, const std::string&, const std::optional<boost::json::value>&) override {
    return {};
  }
  std::uint64_t test_iotdb_connection() override { return 1; }
};

// An object store that answers one page and records that it was asked.
struct FakeStore : database::S3DatabaseClient {
  std::string id = "s3";
  std::optional<std::string> bucket;
  std::vector<std::string> asked;
  const std::string& connection_id() const override { return id; }
  const std::optional<std::string>& default_bucket() const override { return bucket; }
  std::vector<database::S3BucketInfo> list_s3_buckets() override { return {}; }
  database::S3ObjectPage list_s3_objects(const std::string& b,
                                         const std::optional<std::string>& prefix,
                                         const std::optional<std::string>& delimiter,
                                         const std::optional<std::string>&,
                                         std::optional<std::int32_t> max_keys) override {
    asked.push_back(b + "|" + prefix.value_or("-") + "|" + delimiter.value_or("-") + "|" +
                    std::to_string(max_keys.value_or(0)));
    database::S3ObjectPage page;
    page.common_prefixes = {"a/", "b/"};
    page.objects.resize(1);
    return page;
  }
  void test_s3_connection() override {}
};

struct IoTDBCommands : test_support::ConnectionHarness {
  std::shared_ptr<Server> server = std::make_shared<Server>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();

  void SetUp() override {
    ConnectionHarness::SetUp();
    if (HasFatalFailure()) return;
    auto slot = std::make_shared<database::IoTDBSlot>(std::make_unique<FakeIoTDB>(server));
    service->manager()->put_connection_client("c1",
                                              std::make_shared<database::DatabaseClient>(slot));
    service->manager()->put_connection_client("s3",
                                              std::make_shared<database::DatabaseClient>(store));
  }
};

// ---- statements -----------------------------------------------------------------------------

TEST_F(IoTDBCommands, SchemaChangesSendTheirStatementAndRefuseHostileNamesBeforeSending) {
  struct Case {
    std::string command;
    std::string args;       // without connectionId
    std::string statement;  // empty: refused with `error`, nothing sent
    std::string error = {};
  };
  const std::string bad_path = "无效的 IoTDB 路径";
  const std::vector<Case> cases = {
      {"create_iotdb_storage_group", R"("storageGroup":"root.sg1")",
       "CREATE STORAGE GROUP root.sg1"},
      {"create_iotdb_storage_group", R"("storageGroup":"root.sg1","ttl":0)",
       "CREATE STORAGE GROUP root.sg1 WITH TTL 0"},
      {"create_iotdb_storage_group", R"("storageGroup":"root.sg1","ttl":-1)",
       "CREATE STORAGE GROUP root.sg1 WITH TTL -1"},
      {"create_iotdb_storage_group", R"("storageGroup":"root.sg1","ttl":null)",
       "CREATE STORAGE GROUP root.sg1"},
      {"create_iotdb_storage_group", R"("storageGroup":"root.`a.b`.`x``y`.中文")",
       "CREATE STORAGE GROUP root.`a.b`.`x``y`.中文"},
      {"create_iotdb_storage_group", R"("storageGroup":"sg2")", "",
       "存储组路径 'sg2' 必须以 'root.' 开头，如 root.sg2"},
      {"create_iotdb_storage_group", R"("storageGroup":"root.sg1, root.sg2")", "", bad_path},
      {"create_iotdb_storage_group", R"("storageGroup":"root.sg1 WITH TTL 1")", "", bad_path},
      {"create_iotdb_storage_group", R"("storageGroup":"root.**")", "",
       "路径 'root.**' 不能含有通配符 * 或 **"},
      {"create_iotdb_storage_group", R"("storageGroup":"root.`open")", "", bad_path},
      {"create_iotdb_storage_group", R"("storageGroup":"root.`a`b`")", "", bad_path},
      {"create_iotdb_storage_group", R"("storageGroup":"root..sg")", "", bad_path},
      {"create_iotdb_storage_group", R"("storageGroup":"")", "", bad_path},
      {"delete_iotdb_storage_group", R"("storageGroup":"root.sg1")",
       "DELETE STORAGE GROUP root.sg1"},
      {"delete_iotdb_storage_group", R"("storageGroup":"root.*")", "",
       "路径 'root.*' 不能含有通配符 * 或 **"},
      {"delete_iotdb_storage_group", R"("storageGroup":"root.sg1\nDELETE STORAGE GROUP root.x")",
       "", bad_path},
      {"create_iotdb_timeseries",
       R"("timeseriesPath":"root.sg1.d1.s1","dataType":"int32","encoding":"rle","compression":"snappy")",
       "CREATE TIMESERIES root.sg1.d1.s1 WITH DATATYPE=INT32,ENCODING=RLE,COMPRESSION=SNAPPY"},
      {"create_iotdb_timeseries",
       R"("timeseriesPath":"root.sg1.d1.s1","dataType":"Int64","encoding":"gorilla")",
       "CREATE TIMESERIES root.sg1.d1.s1 WITH DATATYPE=INT64,ENCODING=GORILLA"},
      {"create_iotdb_timeseries",
       R"("timeseriesPath":"root.sg1.d1.s1","dataType":"text","compression":"lz4","encoding":null)",
       "CREATE TIMESERIES root.sg1.d1.s1 WITH DATATYPE=TEXT,COMPRESSION=LZ4"},
      {"create_iotdb_timeseries", R"("timeseriesPath":"Root.sg1.d1.s1","dataType":"INT32")", "",
       "时间序列路径必须以 'root.' 开头"},
      {"create_iotdb_timeseries", R"("timeseriesPath":"root.sg1.d1.s1","dataType":"INTEGER")", "",
       R"(无效的数据类型 'INTEGER'. 有效值: ["BOOLEAN", "INT32", "INT64", "FLOAT", "DOUBLE", "TEXT"])"},
      {"create_iotdb_timeseries",
       R"("timeseriesPath":"root.sg1.d1.s1","dataType":"INT32","encoding":"")", "",
       R"(无效的编码类型 ''. 有效值: ["PLAIN", "DICTIONARY", "RLE", "DIFF", "TS_2DIFF", "BITMAP", "GORILLA", "REGULAR", "FREQ", "CHIMP", "SPRINTZ", "RLBE"])"},
      {"create_iotdb_timeseries",
       R"("timeseriesPath":"root.sg1.d1.s1","dataType":"INT32","compression":"LZMA")", "",
       R"(无效的压缩类型 'LZMA'. 有效值: ["UNCOMPRESSED", "SNAPPY", "GZIP", "LZ4", "ZSTD", "LZMA2"])"},
      {"create_iotdb_timeseries",
       R"("timeseriesPath":"root.sg1.d1.s1 WITH DATATYPE=INT32,ENCODING=PLAIN","dataType":"INT32")",
       "", bad_path},
      {"create_iotdb_timeseries", R"("timeseriesPath":"root.sg1.*.s1","dataType":"INT32")", "",
       "路径 'root.sg1.*.s1' 不能含有通配符 * 或 **"},
      {"delete_iotdb_timeseries", R"("timeseriesPath":"root.sg1.d1.`s'1`")",
       "DELETE TIMESERIES root.sg1.d1.`s'1`"},
      {"delete_iotdb_timeseries", R"("timeseriesPath":"root.sg1.**")", "",
       "路径 'root.sg1.**' 不能含有通配符 * 或 **"},
      {"delete_iotdb_timeseries", R"("timeseriesPath":"root.sg1.d1.s1,root.sg2.**")", "", bad_path},
      {"mount_iotdb_template", R"("templateName":"t1","path":"root.sg1.d1")",
       "SET SCHEMA TEMPLATE t1 TO root.sg1.d1"},
      {"mount_iotdb_template", R"("templateName":"t1","path":"")", "", bad_path},
      {"mount_iotdb_template", R"("templateName":"t1","path":"root.**")", "",
       "路径 'root.**' 不能含有通配符 * 或 **"},
      {"mount_iotdb_template", R"("templateName":"t1 TO root.x; DROP","path":"root.sg1")", "",
       "无效的模板名称 't1 TO root.x; DROP'"},
      {"unmount_iotdb_template", R"("templateName":"`my t`","path":"root.sg1")",
       "UNSET SCHEMA TEMPLATE `my t` FROM root.sg1"},
      {"unmount_iotdb_template", R"("templateName":"t1","path":"root.sg1.*")", "",
       "路径 'root.sg1.*' 不能含有通配符 * 或 **"},
      {"drop_iotdb_template", R"("templateName":"t1")", "DROP SCHEMA TEMPLATE t1"},
      {"drop_iotdb_template", R"("templateName":"t.1")", "", "无效的模板名称 't.1'"},
  };
  for (const Case& c : cases) {
    const std::string args = R"({"connectionId":"c1",)" + c.args + "}";
    const std::size_t before = server->sent().size();
    if (c.statement.empty()) {
      EXPECT_EQ(fails(c.command, args).rfind(c.error, 0), 0u) << c.command << " " << c.args;
      EXPECT_EQ(server->sent().size(), before) << "sent for " << c.args;
      // The check comes before the lookup: an unknown connection answers the same refusal.
      const std::string unknown = R"({"connectionId":"nope",)" + c.args + "}";
      EXPECT_EQ(fails(c.command, unknown).rfind(c.error, 0), 0u) << c.command << " " << c.args;
    } else {
      EXPECT_TRUE(value(c.command, args).is_null()) << c.command;
      ASSERT_EQ(server->sent().size(), before + 1) << c.args;
      EXPECT_EQ(server->sent().back(), c.statement);
    }
  }
}

TEST_F(IoTDBCommands, CreateTemplateFillsDefaultsAndChecksEveryMeasurementFirst) {
  EXPECT_TRUE(value("create_iotdb_template", R"({"connectionId":"c1","templateInfo":{
      "name":"t1","measurements":["temperature","status","`a b`"],"data_types":["float"],
      "encodings":["gorilla"],"compressions":[],"extra":1}})")
                  .is_null());
  EXPECT_EQ(server->sent().back(),
            "CREATE SCHEMA TEMPLATE t1 (temperature FLOAT encoding=GORILLA compression=SNAPPY, "
            "status FLOAT encoding=PLAIN compression=SNAPPY, `a b` FLOAT encoding=PLAIN "
            "compression=SNAPPY)");

  struct Case {
    std::string info;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"name":"","measurements":["a"],"data_types":[],"encodings":[],"compressions":[]})",
       "模板名称不能为空"},
      {R"({"name":"t","measurements":[],"data_types":[],"encodings":[],"compressions":[]})",
       "模板必须至少包含一个测量点"},
      {R"({"name":"t","measurements":["a",""],"data_types":[],"encodings":[],"compressions":[]})",
       "第 2 个测量点名称不能为空"},
      {R"({"name":"t","measurements":["a","b","c"],"data_types":["int64","DOUBLE"],"encodings":[],"compressions":["gzip","zstd","lzma"]})",
       R"(无效的压缩类型 'lzma'. 有效值: ["UNCOMPRESSED", "SNAPPY", "GZIP", "LZ4", "ZSTD", "LZMA2"])"},
      {R"({"name":"t","measurements":["a INT32, b"],"data_types":[],"encodings":[],"compressions":[]})",
       "无效的测量点名称 'a INT32, b'"},
      {R"j({"name":"t (x INT32)","measurements":["a"],"data_types":[],"encodings":[],"compressions":[]})j",
       "无效的模板名称 't (x INT32)'"},
      {R"({"name":"t","measurements":["a"],"data_types":[],"encodings":[]})",
       "invalid args `templateInfo` for command `create_iotdb_template`: missing field "
       "`compressions`"},
  };
  const std::size_t before = server->sent().size();
  for (const Case& c : cases) {
    const std::string error =
        fails("create_iotdb_template", R"({"connectionId":"nope","templateInfo":)" + c.info + "}");
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  EXPECT_EQ(server->sent().size(), before);
}

TEST_F(IoTDBCommands, InsertWritesLiteralsAsGivenAndRefusesWhatCouldLeaveThem) {
  struct Case {
    std::string measurements;
    std::string values;
    std::string statement;  // empty: refused with `error`
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {R"(["s1","s2"])", R"(["1.5","'on'"])",
       "INSERT INTO root.sg1.d1(timestamp,s1,s2) VALUES(5,1.5,'on')"},
      {R"(["a","b","c","d","e"])", R"(["-3","1e-3","True","null","on"])",
       "INSERT INTO root.sg1.d1(timestamp,a,b,c,d,e) VALUES(5,-3,1e-3,True,null,'on')"},
      {R"(["s1"])", R"(["it's"])", "INSERT INTO root.sg1.d1(timestamp,s1) VALUES(5,'it''s')"},
      // A literal the server reads goes as it was typed: quoted texts, a BLOB.
      {R"(["s1","s2"])", R"(["'it''s'","X'00ff'"])",
       "INSERT INTO root.sg1.d1(timestamp,s1,s2) VALUES(5,'it''s',X'00ff')"},
      {R"(["s1","s2"])", R"(["x''","'a\\'b'"])",
       "INSERT INTO root.sg1.d1(timestamp,s1,s2) VALUES(5,x'','a\\'b')"},
      {R"(["s1"])", R"(["\"say \"\"hi\"\"\""])",
       "INSERT INTO root.sg1.d1(timestamp,s1) VALUES(5,\"say \"\"hi\"\"\")"},
      {R"(["s1"])", R"(["1.5.3"])", "INSERT INTO root.sg1.d1(timestamp,s1) VALUES(5,'1.5.3')"},
      {R"(["s1"])", R"(["line1\nline2"])",
       "INSERT INTO root.sg1.d1(timestamp,s1) VALUES(5,'line1\nline2')"},
      {R"(["s1"])", R"(["C:\\dir\\x"])",
       "INSERT INTO root.sg1.d1(timestamp,s1) VALUES(5,'C:\\dir\\x')"},
      {R"(["`s.1`"])", R"(["1"])", "INSERT INTO root.sg1.d1(timestamp,`s.1`) VALUES(5,1)"},
      {R"([])", R"([])", "INSERT INTO root.sg1.d1(timestamp) VALUES(5,)"},
      {R"(["s1","s2"])", R"(["1","2","3"])", "", "测量点和值的数量不匹配"},
      {R"(["s1"])", R"(["dir\\"])", "", "值 dir\\ 含有无法写入的反斜杠"},
      {R"(["s1"])", R"(["a\\',1) --"])", "", "值 a\\',1) -- 含有无法写入的反斜杠"},
      // A quoted value whose quotes close before its end would let the rest out.
      {R"(["s1"])", R"(["'a'),(6,'b'"])", "", "值 'a'),(6,'b' 的引号在末尾之前就结束了文本"},
      {R"(["s1"])", R"(["X'0g'"])", "", "值 X'0g' 不是有效的 BLOB 字面量"},
      {R"(["s1"])", R"(["X'abc'"])", "", "值 X'abc' 不是有效的 BLOB 字面量"},
      {R"(["s1) VALUES(1,2); --"])", R"(["1"])", "", "无效的测量点名称"},
      {R"(["s1","*"])", R"(["1","2"])", "", "无效的测量点名称 '*'"},
  };
  for (const Case& c : cases) {
    const std::string args = R"({"connectionId":"c1","devicePath":"root.sg1.d1","timestamp":5,)"
                             R"("measurements":)" +
                             c.measurements + R"(,"values":)" + c.values + "}";
    const std::size_t before = server->sent().size();
    if (c.statement.empty()) {
      EXPECT_EQ(fails("insert_iotdb_data", args).rfind(c.error, 0), 0u) << c.values;
      EXPECT_EQ(server->sent().size(), before);
    } else {
      EXPECT_TRUE(value("insert_iotdb_data", args).is_null()) << c.values;
      ASSERT_EQ(server->sent().size(), before + 1);
      EXPECT_EQ(server->sent().back(), c.statement);
    }
  }
  EXPECT_NE(capture->all().find("INFO Quorvanta::commands::iotdb 数据插入成功: 2 个测量点"),
            std::string::npos);

  // The device path follows the path grammar; a count mismatch is answered before the lookup.
  EXPECT_EQ(
      fails(
          "insert_iotdb_data",
          R"({"connectionId":"c1","devicePath":"root.sg1.d1(timestamp,s9) VALUES(1,1)--","timestamp":5,"measurements":["s1"],"values":["1"]})")
          .rfind("无效的 IoTDB 路径", 0),
      0u);
  EXPECT_EQ(
      fails(
          "insert_iotdb_data",
          R"({"connectionId":"nope","devicePath":"root.d","timestamp":-5,"measurements":["a","b"],"values":["1","2","3"]})"),
      "测量点和值的数量不匹配");
  value(
      "insert_iotdb_data",
      R"({"connectionId":"c1","devicePath":"root.d","timestamp":-5,"measurements":["a"],"values":["1"]})");
  EXPECT_EQ(server->sent().back(), "INSERT INTO root.d(timestamp,a) VALUES(-5,1)");
  for (const char* bad : {R"("timestamp":1.5,"values":["1"])", R"("timestamp":"5","values":["1"])",
                          R"("timestamp":5,"values":[1])"}) {
    const std::string args =
        std::string(R"({"connectionId":"c1","devicePath":"root.d","measurements":["a"],)") + bad +
        "}";
    EXPECT_EQ(fails("insert_iotdb_data", args).rfind("invalid args `", 0), 0u) << bad;
  }
}

TEST_F(IoTDBCommands, ReadingStatementsTakeWildcardsButNoOtherStatementText) {
  struct Case {
    std::string command;
    std::string args;
    std::string statement;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"get_iotdb_device_info", R"("devicePath":"root.sg1.d1")", "SHOW TIMESERIES root.sg1.d1.* "},
      {"get_iotdb_device_info", R"("devicePath":"root.sg1.**")", "SHOW TIMESERIES root.sg1.**.* "},
      {"get_iotdb_device_info", R"("devicePath":"root.sg1.d1 LIMIT 1")", ""},
      {"get_iotdb_timeseries_info", R"("timeseriesPath":"root.sg1.*.s1")",
       "SHOW TIMESERIES root.sg1.*.s1"},
      {"get_iotdb_timeseries_info", R"("timeseriesPath":"root.sg1.d1.s1 WHERE a='b'")", ""},
      {"get_iotdb_timeseries_statistics", R"("timeseriesPath":"root.sg1.d1.s1")",
       "SHOW TIMESERIES root.sg1.d1.s1"},
      {"get_iotdb_timeseries_statistics", R"("timeseriesPath":"root.a),COUNT(root.b")", ""},
      {"get_iotdb_timeseries_statistics", R"("timeseriesPath":"root")", ""},
      {"get_iotdb_template_info", R"("templateName":"t1")", "SHOW NODES IN SCHEMA TEMPLATE t1"},
      {"get_iotdb_template_info", R"("templateName":"t1\n")", ""},
  };
  for (const Case& c : cases) {
    const std::size_t before = server->sent().size();
    const std::string args = R"({"connectionId":"c1",)" + c.args + "}";
    if (c.statement.empty()) {
      fails(c.command, args);
      EXPECT_EQ(server->sent().size(), before) << c.args;
    } else {
      auto r = call(c.command, args);
      ASSERT_EQ(server->sent().size(), before + 1) << c.args << r.json;
      EXPECT_EQ(server->sent().back(), c.statement);
    }
  }
}

TEST_F(IoTDBCommands, ExecuteQueryRunsItsTextAsGivenAndKeepsPasswordsOutOfTheLog) {
  server->answers["SELECT s1 FROM root.sg1.d1"] =
      table({"Time", "root.sg1.d1.s1"}, R"([[1,1.5],[2,null]])");
  for (const char* group : {R"(,"storageGroup":"root.sg1")", R"(,"storageGroup":null)", ""}) {
    const auto v = ok(
        "execute_iotdb_query",
        std::string(R"({"connectionId":"c1","query":"SELECT s1 FROM root.sg1.d1")") + group + "}");
    EXPECT_EQ(server->sent().back(), "SELECT s1 FROM root.sg1.d1");
    std::string want;
    models::serialize_query_result(server->answers["SELECT s1 FROM root.sg1.d1"], want);
    EXPECT_EQ(v, want);
  }
  value("execute_iotdb_query", R"({"connectionId":"c1","query":"CREATE USER `ann` 'Sec''ret1'"})");
  value("execute_iotdb_query",
        R"({"connectionId":"c1","query":"alter user ann set password \"Other2\""})");
  EXPECT_EQ(server->sent().back(), R"(alter user ann set password "Other2")");
  const std::string log = capture->all();
  EXPECT_EQ(log.find("Sec"), std::string::npos) << log;
  EXPECT_EQ(log.find("Other2"), std::string::npos) << log;
  EXPECT_NE(log.find("执行 IoTDB 查询: c1 - CREATE USER `ann` '********'"), std::string::npos)
      << log;

  server->refusals["SELECT bad"] = "执行查询失败: 401: syntax error";
  EXPECT_EQ(fails("execute_iotdb_query", R"({"connectionId":"c1","query":"SELECT bad"})"),
            "查询执行失败: 执行查询失败: 401: syntax error");
}

// ---- answers --------------------------------------------------------------------------------

TEST_F(IoTDBCommands, ListingsReadCellsByColumnNameWhereverTheServerPutsThem) {
  server->answers["LIST USER"] =
      table({"Time", "User"}, R"([[0,"root"],[0,"sysadmin"],[0,"Admin"],[0,"rooted"],[0,null]])");
  server->answers["SHOW FUNCTIONS"] = table(
      {"FunctionName", "FunctionType", "ClassName(UDF)", "State"},
      R"([["AVG","built-in aggregate function","",""],["myudf",null,"org.x.My","AVAILABLE"],["short","x"]])");
  server->answers["SHOW TRIGGERS"] = table(
      {"TriggerName", "Event", "Type", "State", "PathPattern", "ClassName", "NodeId"},
      R"([["t1","AFTER_INSERT","STATEFUL","ACTIVE","root.sg.**","org.x.T","ALL"],["t2","BEFORE_INSERT","STATELESS",null,"root.a.*","org.x.U","1"]])");
  server->answers["SHOW CLUSTER"] = table(
      {"NodeID", "NodeType", "Status", "InternalAddress", "InternalPort", "Version", "BuildInfo"},
      R"([[0,"ConfigNode","Running","127.0.0.1",10710,"1.3.2","abc"],[1,"DataNode","Unknown","127.0.0.2","10730","1.3.2","abc"],[2,"DataNode"]])");
  server->answers["SHOW SCHEMA TEMPLATES"] = table({"TemplateName"}, R"([["t1"],[7],["t2"]])");
  server->answers["SHOW NODES IN SCHEMA TEMPLATE t1"] =
      table({"ChildNodes", "DataType", "Encoding", "Compression"},
            R"([["temperature","FLOAT","GORILLA","SNAPPY"],["status",null,"RLE","LZ4"]])");

  EXPECT_EQ(ok("get_iotdb_users", R"({"connectionId":"c1"})"),
            R"([{"username":"root","is_admin":true,"privileges":[]},)"
            R"({"username":"sysadmin","is_admin":true,"privileges":[]},)"
            R"({"username":"Admin","is_admin":false,"privileges":[]},)"
            R"({"username":"rooted","is_admin":false,"privileges":[]}])");
  EXPECT_EQ(
      ok("get_iotdb_functions", R"({"connectionId":"c1"})"),
      R"([{"name":"AVG","function_type":"built-in aggregate function","class_name":"","description":null},)"
      R"({"name":"myudf","function_type":"UDF","class_name":"org.x.My","description":null}])");
  EXPECT_EQ(
      ok("get_iotdb_triggers", R"({"connectionId":"c1"})"),
      R"([{"name":"t1","status":"ACTIVE","event":"AFTER_INSERT","path":"root.sg.**","class_name":"org.x.T"},)"
      R"({"name":"t2","status":"UNKNOWN","event":"BEFORE_INSERT","path":"root.a.*","class_name":"org.x.U"}])");
  EXPECT_EQ(
      ok("get_iotdb_cluster_info", R"({"connectionId":"c1"})"),
      R"([{"node_id":"0","node_type":"ConfigNode","host":"127.0.0.1","port":10710,"status":"Running"},)"
      R"({"node_id":"1","node_type":"DataNode","host":"127.0.0.2","port":10730,"status":"Unknown"}])");
  EXPECT_EQ(ok("get_iotdb_templates", R"({"connectionId":"c1"})"), R"(["t1","t2"])");
  EXPECT_EQ(ok("get_iotdb_template_info", R"({"connectionId":"c1","templateName":"t1"})"),
            R"({"name":"t1","measurements":["temperature","status"],"data_types":["FLOAT"],)"
            R"("encodings":["GORILLA","RLE"],"compressions":["SNAPPY","LZ4"]})");
  const std::string log = capture->all();
  EXPECT_NE(
      log.find(
          "WARN Quorvanta::commands::iotdb IoTDB 函数数据格式不正确，期望至少 4 列，实际 2 列"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          "WARN Quorvanta::commands::iotdb IoTDB 集群节点数据格式不正确，期望至少 7 列，实际 2 列"),
      std::string::npos);

  // A server that answers nothing gives empty lists.
  server->answers.clear();
  for (const char* command : {"get_iotdb_users", "get_iotdb_functions", "get_iotdb_triggers",
                              "get_iotdb_cluster_info", "get_iotdb_templates"})
    EXPECT_EQ(ok(command, R"({"connectionId":"c1"})"), "[]") << command;
}

TEST_F(IoTDBCommands, InformationCommandsReadTheirAnswersByColumnName) {
  const std::vector<std::string> timeseries_columns = {
      "Timeseries", "Alias",      "Database", "DataType",           "Encoding", "Compression",
      "Tags",       "Attributes", "Deadband", "DeadbandParameters", "ViewType"};
  server->answers["SHOW TIMESERIES root.sg1.d1.* "] = table(timeseries_columns, R"([
      ["root.sg1.d1.s1",null,"root.sg1","FLOAT","GORILLA","LZ4",null,null,null,null,"BASE"],
      ["root.sg1.d1.s2","temp","root.sg1","INT64","TS_2DIFF","SNAPPY",null,null,null,null,"BASE"]])");
  server->answers["SHOW TIMESERIES root.sg1.d1.s2"] = table(
      timeseries_columns,
      R"([["root.sg1.d1.s2","temp","root.sg1","INT64","TS_2DIFF","SNAPPY",null,null,null,null,"BASE"],["root.sg1.d1.s3",null,"root.sg1","TEXT","PLAIN","LZ4",null,null,null,null,"BASE"]])");
  server->answers["SHOW TIMESERIES root.sg1.d1.s9"] =
      table({"Time", "Timeseries", "DataType"}, R"([[0,"root.sg1.d1.s9",null]])");
  server->answers["SHOW TIMESERIES root.sg1.d1.s0"] = table({"Timeseries"}, R"([[null]])");
  server->answers["SHOW TIMESERIES root.sg1.d1.s1"] = table(
      timeseries_columns,
      R"([["root.sg1.d1.s1",null,"root.sg1","FLOAT","GORILLA","LZ4",null,null,null,null,"BASE"]])");
  server->answers[statistics_of("root.sg1.d1", "s1")] =
      table({"count(root.sg1.d1.s1)", "max_value(root.sg1.d1.s1)", "min_value(root.sg1.d1.s1)",
             "avg(root.sg1.d1.s1)"},
            R"([[10,5.5,1.0,3.2]])");
  server->answers["SELECT COUNT(s2) FROM root.sg1.d1"] =
      table({"count(root.sg1.d1.s2)"}, R"([[2]])");
  server->answers["SHOW TIMESERIES root.sg1.d1.s4"] = table(
      timeseries_columns,
      R"([["root.sg1.d1.s4",null,"root.sg1","int64","PLAIN","LZ4",null,null,null,null,"BASE"]])");
  server->answers[statistics_of("root.sg1.d1", "s4")] =
      table({"Time", "avg(root.sg1.d1.s4)", "count(root.sg1.d1.s4)", "max_value(root.sg1.d1.s4)",
             "min_value(root.sg1.d1.s4)"},
            R"([[0,null,10.0,"z","a"]])");

  EXPECT_EQ(ok("get_iotdb_device_info", R"({"connectionId":"c1","devicePath":"root.sg1.d1"})"),
            R"({"device":"root.sg1.d1","timeseriesCount":2})");
  EXPECT_EQ(ok("get_iotdb_device_info", R"({"connectionId":"c1","devicePath":"root.sg1.d2"})"),
            R"({"device":"root.sg1.d2","timeseriesCount":0})");
  EXPECT_EQ(
      ok("get_iotdb_timeseries_info", R"({"connectionId":"c1","timeseriesPath":"root.sg1.d1.s2"})"),
      R"({"name":"root.sg1.d1.s2","alias":"temp","storage_group":"root.sg1","data_type":"INT64",)"
      R"("encoding":"TS_2DIFF","compression":"SNAPPY","tags":null,"attributes":null})");
  EXPECT_EQ(
      ok("get_iotdb_timeseries_info", R"({"connectionId":"c1","timeseriesPath":"root.sg1.d1.s9"})"),
      R"({"name":"root.sg1.d1.s9","alias":null,"storage_group":"","data_type":"UNKNOWN",)"
      R"("encoding":"PLAIN","compression":"UNCOMPRESSED","tags":null,"attributes":null})");
  EXPECT_EQ(fails("get_iotdb_timeseries_info",
                  R"({"connectionId":"c1","timeseriesPath":"root.sg1.d1.s0"})"),
            "时间序列名称不存在");
  EXPECT_EQ(
      fails("get_iotdb_timeseries_info", R"({"connectionId":"c1","timeseriesPath":"root.none"})"),
      "时间序列不存在");
  EXPECT_EQ(ok("get_iotdb_timeseries_statistics",
               R"({"connectionId":"c1","timeseriesPath":"root.sg1.d1.s1"})"),
            R"({"avg":3.2,"count":10,"max":5.5,"min":1.0,"timeseries":"root.sg1.d1.s1"})");
  EXPECT_EQ(ok("get_iotdb_timeseries_statistics",
               R"({"connectionId":"c1","timeseriesPath":"root.sg1.d1.s4"})"),
            R"({"avg":null,"count":0,"max":"z","min":"a","timeseries":"root.sg1.d1.s4"})");

  // A path whose series are not all numeric asks for the count alone; one that names no
  // series asks for nothing more.
  const std::size_t before = server->sent().size();
  EXPECT_EQ(ok("get_iotdb_timeseries_statistics",
               R"({"connectionId":"c1","timeseriesPath":"root.sg1.d1.s2"})"),
            R"({"avg":null,"count":2,"max":null,"min":null,"timeseries":"root.sg1.d1.s2"})");
  EXPECT_EQ(
      ok("get_iotdb_timeseries_statistics", R"({"connectionId":"c1","timeseriesPath":"root.x"})"),
      R"({"avg":null,"count":0,"max":null,"min":null,"timeseries":"root.x"})");
  const auto sent = server->sent();
  EXPECT_EQ(
      std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
      (std::vector<std::string>{"SHOW TIMESERIES root.sg1.d1.s2",
                                "SELECT COUNT(s2) FROM root.sg1.d1", "SHOW TIMESERIES root.x"}));
}

TEST_F(IoTDBCommands, ServerInfoCountsWhatTheServerReportsAndStopsAtTheFirstFailure) {
  server->answers["SHOW VERSION"] = table({"Version", "BuildInfo"}, R"([["1.3.2","d3bd1f7"]])");
  server->answers["COUNT STORAGE GROUP"] = table({"count"}, R"([[3]])");
  server->answers["COUNT TIMESERIES"] = table({"Time", "count(timeseries)"}, R"([[0,"42"]])");
  EXPECT_EQ(
      ok("get_iotdb_server_info", R"({"connectionId":"c1"})"),
      R"({"connection_id":"c1","storage_group_count":3,"timeseries_count":42,"version":[["1.3.2","d3bd1f7"]]})");

  server->answers["COUNT STORAGE GROUP"] = table({"count"}, R"([[-4]])");
  server->answers["COUNT TIMESERIES"] = table({}, "[]");
  EXPECT_EQ(
      ok("get_iotdb_server_info", R"({"connectionId":"c1"})"),
      R"({"connection_id":"c1","storage_group_count":0,"timeseries_count":0,"version":[["1.3.2","d3bd1f7"]]})");

  struct Case {
    std::string refused;
    std::string error;
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"SHOW VERSION", "查询版本信息失败: 连接断开", 1},
      {"COUNT STORAGE GROUP", "查询存储组数量失败: 连接断开", 2},
      {"COUNT TIMESERIES", "查询时间序列数量失败: 连接断开", 3},
  };
  for (const Case& c : cases) {
    server->refusals = {{c.refused, "连接断开"}};
    const std::size_t before = server->sent().size();
    EXPECT_EQ(fails("get_iotdb_server_info", R"({"connectionId":"c1"})"), c.error);
    EXPECT_EQ(server->sent().size(), before + c.sent) << c.refused;
  }
}

TEST_F(IoTDBCommands, DevicesAndTimeseriesAreListedByTheKindOfTheConnection) {
  server->devices = {"root.sg1.d1", "root.sg1.d2"};
  server->measurements = {"s1", "s2"};
  EXPECT_EQ(ok("get_iotdb_storage_groups", R"({"connectionId":"c1"})"),
            R"(["root.sg1","root.sg2"])");
  EXPECT_EQ(ok("get_iotdb_devices", R"({"connectionId":"c1","storageGroup":"root.sg1"})"),
            R"(["root.sg1.d1","root.sg1.d2"])");
  EXPECT_EQ(server->sent().back(), "<devices of root.sg1>");
  struct Case {
    std::string group, device, statement;
  };
  for (const Case& c :
       std::vector<Case>{{"root.sg1", "d1", "<timeseries of root.sg1.d1>"},
                         {"root.sg1", "root.sg1.d1", "<timeseries of root.sg1.d1>"},
                         {"root.sg1", "", "<timeseries of root.sg1>"},
                         {"root.sg1", "root.other.d2", "<timeseries of root.other.d2>"}}) {
    value("get_iotdb_timeseries", R"({"connectionId":"c1","storageGroup":")" + c.group +
                                      R"(","device":")" + c.device + R"("})");
    EXPECT_EQ(server->sent().back(), c.statement);
  }
  EXPECT_EQ(ok("get_iotdb_timeseries",
               R"({"connectionId":"c1","storageGroup":"root.sg1","device":"d1"})"),
            R"(["s1","s2"])");
  const std::size_t before = server->sent().size();
  EXPECT_EQ(fails("get_iotdb_timeseries",
                  R"({"connectionId":"c1","storageGroup":"root.sg1","device":"d1 WHERE x"})")
                .rfind("获取时间序列列表失败: 无效的 IoTDB 路径", 0),
            0u);
  EXPECT_EQ(server->sent().size(), before);

  // An object store lists its top-level prefixes and has no timeseries.
  EXPECT_EQ(fails("get_iotdb_devices", R"({"connectionId":"s3","storageGroup":""})"),
            "获取设备列表失败: 未指定存储桶");
  EXPECT_TRUE(store->asked.empty());
  EXPECT_EQ(ok("get_iotdb_devices", R"({"connectionId":"s3","storageGroup":"photos"})"),
            R"(["a/","b/"])");
  EXPECT_EQ(store->asked, std::vector<std::string>{"photos|-|/|1000"});
  EXPECT_EQ(
      ok("get_iotdb_timeseries", R"({"connectionId":"s3","storageGroup":"photos","device":"x"})"),
      "[]");
  EXPECT_EQ(store->asked.size(), 1u);
}

TEST_F(IoTDBCommands, LookupAndServerFailuresAnswerTheCommandsOwnText) {
  struct Case {
    std::string command;
    std::string args;
    std::string statement;
    std::string phrase;
  };
  const std::vector<Case> cases = {
      {"get_iotdb_templates", "", "SHOW SCHEMA TEMPLATES", "获取模板列表失败"},
      {"get_iotdb_template_info", R"(,"templateName":"t1")", "SHOW NODES IN SCHEMA TEMPLATE t1",
       "获取模板信息失败"},
      {"drop_iotdb_template", R"(,"templateName":"t1")", "DROP SCHEMA TEMPLATE t1", "删除模板失败"},
      {"mount_iotdb_template", R"(,"templateName":"t1","path":"root.a")",
       "SET SCHEMA TEMPLATE t1 TO root.a", "挂载模板失败"},
      {"unmount_iotdb_template", R"(,"templateName":"t1","path":"root.a")",
       "UNSET SCHEMA TEMPLATE t1 FROM root.a", "卸载模板失败"},
      {"create_iotdb_storage_group", R"(,"storageGroup":"root.a")", "CREATE STORAGE GROUP root.a",
       "创建存储组失败"},
      {"delete_iotdb_storage_group", R"(,"storageGroup":"root.a")", "DELETE STORAGE GROUP root.a",
       "删除存储组失败"},
      {"delete_iotdb_timeseries", R"(,"timeseriesPath":"root.a.b")", "DELETE TIMESERIES root.a.b",
       "删除时间序列失败"},
      {"get_iotdb_device_info", R"(,"devicePath":"root.a")", "SHOW TIMESERIES root.a.* ",
       "获取设备信息失败"},
      {"get_iotdb_timeseries_info", R"(,"timeseriesPath":"root.a")", "SHOW TIMESERIES root.a",
       "获取时间序列信息失败"},
      {"get_iotdb_timeseries_statistics", R"(,"timeseriesPath":"root.a.b")",
       "SHOW TIMESERIES root.a.b", "获取统计信息失败"},
      {"get_iotdb_cluster_info", "", "SHOW CLUSTER", "获取集群信息失败"},
      {"get_iotdb_users", "", "LIST USER", "获取用户列表失败"},
      {"get_iotdb_functions", "", "SHOW FUNCTIONS", "获取函数列表失败"},
      {"get_iotdb_triggers", "", "SHOW TRIGGERS", "获取触发器列表失败"},
  };
  for (const Case& c : cases) {
    server->refusals = {{c.statement, "301: no such thing"}};
    EXPECT_EQ(fails(c.command, R"({"connectionId":"c1")" + c.args + "}"),
              c.phrase + ": 301: no such thing");
    const std::size_t before = server->sent().size();
    EXPECT_EQ(fails(c.command, R"({"connectionId":"nope")" + c.args + "}"),
              "获取连接失败: 连接 'nope' 不存在");
    EXPECT_EQ(server->sent().size(), before);
  }
}

}  // namespace
}  // namespace quorvanta::app
