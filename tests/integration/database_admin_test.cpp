// Database statistics, the quick table queries, the table statistics and both exports through
// the dispatcher against a real influxd holding a small known data set.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "commands/command_table.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "integration/core.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "services/connections/connection_service.hpp"
#include "services/data_transfer/table_export.hpp"
#include "shell/headless_shell.hpp"
#include "unit/app/call_command.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/encryption.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The core, its calls taking their arguments as a record and ok() and fails() naming the
// connection and database "adm" unless the arguments do.
struct Core : test_support::Core {
  Core() : test_support::Core(1, 4) {}

  // Hides the base overload that takes text. Nothing is filled in here, so a test using call()
  // directly names the connection and database itself.
  app::Reply call(const std::string& name, const boost::json::object& args) {
    return test_support::Core::call(name, json::write_value(args));
  }
  // The arguments come by value because on_adm() adds keys to them; the base's value() then makes
  // the call and hands back the parsed answer.
  boost::json::value ok(const std::string& name, boost::json::object args) {
    return value(name, on_adm(std::move(args)));
  }
  std::string fails(const std::string& name, boost::json::object args) {
    return test_support::Core::fails(name, on_adm(std::move(args)));
  }
  // emplace() leaves a key that is already present alone, so {"database", "sparse"} stays "sparse"
  // and only the missing connectionId becomes "adm". Assigning with [] instead would overwrite
  // what the test asked for.
  static std::string on_adm(boost::json::object args) {
    args.emplace("connectionId", "adm");
    args.emplace("database", "adm");
    return json::write_value(args);
  }
};

// Binary mode keeps line endings as written, which the byte-for-byte comparisons rely on. A file
// that cannot be opened reads as an empty string, so a missing export shows up as a text mismatch.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The rows of the first series of a result's JSON form.
boost::json::array rows_of(const boost::json::value& result) {
  // at() throws when a level is missing, so a result without a series ends the test instead of
  // passing as zero rows. The array is returned as a copy, which lets callers pass a temporary
  // result.
  return result.at("results").at(0).at("series").at(0).at("values").as_array();
}

// One server is shared by the whole suite while each test gets its own core. Data written by one
// test stays visible to the next, so tests that need other points create their own database and
// leave the counts of "adm" unchanged.
class DatabaseAdmin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Started without authentication, which is why the requests of this fixture carry no
    // credentials.
    influxd_ = std::make_unique<peers::Influxd>(false);
    const auto http = utils::build_plain_http_client(10s);
    // The statement travels in the URL, so it is encoded first; a plain space would break the
    // request line.
    const auto query = [&](const std::string& q) {
      const auto r =
          http.send({"POST", fmt::format("http://127.0.0.1:{}/query?q={}", influxd_->port(),
                                         database::influxdb::encode_query_value(q))});
      ASSERT_EQ(r.status, 200) << r.body;
    };
    query("CREATE DATABASE adm");
    // No precision is given, so the times are nanoseconds: 1704067202500000000 is
    // 2024-01-01T00:00:02.5Z. A number with the suffix i is stored as an integer and one without
    // it as a float, which the metadata test depends on.
    utils::HttpRequest write{"POST",
                             fmt::format("http://127.0.0.1:{}/write?db=adm", influxd_->port())};
    // Two hosts, three points, a string field with a comma and a quote; a field key holding a
    // comma; a measurement whose name holds a double quote.
    write.body =
        "cpu,host=a value=1.5,note=\"x,y\" 1704067200000000000\n"
        "cpu,host=b value=2,note=\"5\\\" screen\" 1704067201000000000\n"
        "cpu,host=a value=-0.25,note=\"\" 1704067202500000000\n"
        "mem,host=a used=10i,ok=true,va\\,l=1 1704067200000000000\n"
        "we\"ird v=1 1704067200000000000\n";
    const auto r = http.send(write);
    ASSERT_EQ(r.status, 204) << r.body;
  }
  // The pointer is static, so without this the server object would live until the program exits.
  static void TearDownTestSuite() { influxd_.reset(); }

  // The id has to be "adm", the name that on_adm() fills in. The connection is added again for
  // each test because each has a new core.
  void SetUp() override {
    auto config = influxd_->config();
    config.id = "adm";
    core.connections->manager()->add_connection_client(config);
  }
  std::filesystem::path out(const std::string& name) const { return core.dir / name; }

  // Built anew with the fixture for each test, so a connection added in one test, such as "dead",
  // is unknown to the others.
  Core core;
  static std::unique_ptr<peers::Influxd> influxd_;
};
std::unique_ptr<peers::Influxd> DatabaseAdmin::influxd_;

TEST_F(DatabaseAdmin, DatabaseStatistics) {
  const auto stats = core.ok("get_database_stats", {});
  // The size is the number of points, 3 in cpu, 1 in mem and 1 in we"ird. The series are cpu with
  // host a, cpu with host b, mem with host a and we"ird without tags, which makes 4. The parsed
  // value is written with its keys in alphabetical order.
  EXPECT_EQ(json::write_value(stats),
            R"({"last_write":null,"measurement_count":3,"name":"adm","retention_policies":)"
            R"([{"default":true,"duration":"0s","name":"autogen","replicaN":1,)"
            R"("shardGroupDuration":"168h0m0s"}],"series_count":4,"size":5})");
  // Key order of the record itself.
  const auto r = core.call("get_database_stats", {{"connectionId", "adm"}, {"database", "adm"}});
  // The raw reply is checked because its keys come in another order than in the parsed value
  // above; the leading keys are enough to show it.
  EXPECT_TRUE(
      r.json.starts_with(R"({"name":"adm","size":5,"series_count":4,"measurement_count":3,)"))
      << r.json;
  // The given "gone" survives on_adm(), so the call fails at the connection lookup.
  EXPECT_EQ(core.fails("get_database_stats", {{"connectionId", "gone"}}),
            "获取连接失败: 连接 'gone' 不存在");
}

// A measurement whose first field is missing from some of its points: its points are counted
// as influx's SELECT COUNT(*) shows them in its largest column, in the table's and the
// database's statistics alike.
TEST_F(DatabaseAdmin, PointCountsMatchTheServersCount) {
  const auto http = utils::build_plain_http_client(10s);
  ASSERT_EQ(http.send({"POST", fmt::format("http://127.0.0.1:{}/query?q=CREATE%20DATABASE%20sparse",
                                           influxd_->port())})
                .status,
            200);
  utils::HttpRequest write{"POST",
                           fmt::format("http://127.0.0.1:{}/write?db=sparse", influxd_->port())};
  // In m the field b is on all three points, a on two and c on one. Counting by the first field a
  // would give 2, while the largest column gives 3.
  write.body =
      "m b=1 1704067200000000000\n"
      "m a=2,b=2 1704067201000000000\n"
      "m a=3,b=3,c=3 1704067202000000000\n"
      "n x=1 1704067200000000000\n";
  ASSERT_EQ(http.send(write).status, 204);
  const auto counted = http.send(
      {"GET", fmt::format("http://127.0.0.1:{}/query?db=sparse&q=SELECT%20COUNT(*)%20FROM%20m",
                          influxd_->port())});
  // The columns follow the field names, so 2, 3, 1 are the counts of a, b and c. The time is the
  // epoch because the query sets no lower time bound. This pins the server's own answer before the
  // application's numbers are compared with it.
  ASSERT_NE(counted.body.find(R"("values":[["1970-01-01T00:00:00Z",2,3,1]])"), std::string::npos)
      << counted.body;
  const auto table = core.ok("get_table_statistics", {{"database", "sparse"}, {"table", "m"}});
  EXPECT_EQ(table.at("totalRecords"), 3) << table;
  const auto stats = core.ok("get_database_stats", {{"database", "sparse"}});
  // The three points of m and the single point of n.
  EXPECT_EQ(stats.at("size"), 4) << stats;
}

TEST_F(DatabaseAdmin, TableStatisticsUseRealTimes) {
  EXPECT_EQ(json::write_value(core.ok("get_table_statistics", {{"table", "cpu"}})),
            R"({"database":"adm","fieldCount":2,"firstTimestamp":"2024-01-01T00:00:00Z",)"
            R"("lastTimestamp":"2024-01-01T00:00:02.5Z","measurement":"cpu","tagCount":1,)"
            R"("totalRecords":3,"type":"InfluxDB"})");
  // An unknown measurement is not an error: the counts are zero and both times are null.
  EXPECT_EQ(json::write_value(core.ok("get_table_statistics", {{"table", "none"}})),
            R"({"database":"adm","fieldCount":0,"firstTimestamp":null,"lastTimestamp":null,)"
            R"("measurement":"none","tagCount":0,"totalRecords":0,"type":"InfluxDB"})");
  // The double quote has to be escaped inside the quoted identifier; the counts of 1 show that the
  // statement reached the right measurement.
  const auto weird = core.ok("get_table_statistics", {{"table", "we\"ird"}});
  EXPECT_EQ(weird.at("totalRecords"), 1);
  EXPECT_EQ(weird.at("fieldCount"), 1);
}

TEST_F(DatabaseAdmin, CannedQueriesAndPreview) {
  // The limit is below the three stored points, so this shows both that it cuts the result and
  // which end is kept.
  auto select =
      core.ok("execute_table_query", {{"table", "cpu"}, {"queryType", "SELECT"}, {"limit", 2}});
  auto rows = rows_of(select);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at(0), "2024-01-01T00:00:02.5Z");  // newest first
  EXPECT_EQ(
      rows_of(core.ok("execute_table_query", {{"table", "cpu"}, {"queryType", "SELECT"}})).size(),
      3u);
  // Column 0 of the row is the time, so the count is read from column 1.
  EXPECT_EQ(
      rows_of(core.ok("execute_table_query", {{"table", "cpu"}, {"queryType", "COUNT"}}))[0].at(1),
      3);
  // FIRST has to give the oldest point and LAST the newest, here 1.5 at 00:00:00 and -0.25 at
  // 00:00:02.5.
  const auto first =
      rows_of(core.ok("execute_table_query", {{"table", "cpu"}, {"queryType", "FIRST"}}));
  const auto last = rows_of(
      core.ok("execute_table_query", {{"table", "cpu"}, {"queryType", "LAST"}, {"limit", 1}}));
  // Note stands before value in the row, so the searched text also proves that both fields come
  // from the same point. The comma inside "x,y" belongs to the string.
  EXPECT_THAT(json::write_value(first[0]), HasSubstr("\"x,y\",1.5"));
  EXPECT_THAT(json::write_value(last[0]), HasSubstr("\"\",-0.25"));

  // The query type is matched with its case, so "select" is refused although "SELECT" works.
  EXPECT_EQ(core.fails("execute_table_query", {{"table", "cpu"}, {"queryType", "select"}}),
            "不支持的查询类型: select");
  EXPECT_THAT(core.fails("execute_table_query",
                         {{"table", "cpu"}, {"queryType", "COUNT"}, {"database", "nodb"}}),
              HasSubstr("执行表查询失败: "));

  // Without a limit the preview returns all three points, as they are fewer than any cut it makes
  // here.
  EXPECT_EQ(rows_of(core.ok("preview_table_data", {{"table", "cpu"}})).size(), 3u);
  EXPECT_EQ(rows_of(core.ok("preview_table_data", {{"table", "cpu"}, {"limit", 1}})).size(), 1u);
  EXPECT_EQ(rows_of(core.ok("preview_table_data", {{"table", "we\"ird"}})).size(), 1u);
  EXPECT_THAT(
      core.fails("preview_table_data", {{"table", "cpu"}, {"limit", 1}, {"database", "nodb"}}),
      HasSubstr("预览表数据失败: "));
}

TEST_F(DatabaseAdmin, CsvAndJsonExports) {
  const auto csv = out("cpu.csv");
  // The message counts data rows only: the file has four lines, one of them the header.
  EXPECT_EQ(
      json::write_value(core.ok("export_table_data",
                                {{"table", "cpu"}, {"format", "csv"}, {"filePath", csv.string()}})),
      "\"成功导出 3 行数据到 " + csv.string() + "\"");
  // Strings are quoted and numbers are not, and a quote within a string is doubled, so 5" screen
  // becomes "5"" screen". The empty note is written as "" and the rows run from newest to oldest.
  EXPECT_EQ(read_file(csv),
            "time,host,note,value\n"
            "\"2024-01-01T00:00:02.5Z\",\"a\",\"\",-0.25\n"
            "\"2024-01-01T00:00:01Z\",\"b\",\"5\"\" screen\",2\n"
            "\"2024-01-01T00:00:00Z\",\"a\",\"x,y\",1.5\n");

  const auto mem = out("mem.csv");
  core.ok("export_table_data",
          {{"table", "mem"}, {"format", "csv"}, {"limit", 1}, {"filePath", mem.string()}});
  // A header name is quoted only when it needs it, as va,l does for its comma. The boolean is bare
  // and the integer loses its i suffix, so 10i is written as 10.
  EXPECT_EQ(read_file(mem),
            "time,host,ok,used,\"va,l\"\n"
            "\"2024-01-01T00:00:00Z\",\"a\",true,10,1\n");

  const auto js = out("cpu.json");
  core.ok("export_table_data",
          {{"table", "cpu"}, {"format", "json"}, {"limit", 1}, {"filePath", js.string()}});
  // The execution time differs from run to run, so its digits are replaced before the exact
  // comparison.
  const std::string text = std::regex_replace(
      read_file(js), std::regex("\"executionTime\": [0-9]+"), "\"executionTime\": T");
  // The one row appears twice, nested under results and flat under data beside columns. Key order,
  // indentation, explicit nulls and the absence of a final newline are all part of the comparison.
  EXPECT_EQ(text,
            "{\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"series\": [\n"
            "        {\n"
            "          \"name\": \"cpu\",\n"
            "          \"columns\": [\n"
            "            \"time\",\n"
            "            \"host\",\n"
            "            \"note\",\n"
            "            \"value\"\n"
            "          ],\n"
            "          \"values\": [\n"
            "            [\n"
            "              \"2024-01-01T00:00:02.5Z\",\n"
            "              \"a\",\n"
            "              \"\",\n"
            "              -0.25\n"
            "            ]\n"
            "          ],\n"
            "          \"tags\": null\n"
            "        }\n"
            "      ],\n"
            "      \"error\": null\n"
            "    }\n"
            "  ],\n"
            "  \"executionTime\": T,\n"
            "  \"rowCount\": 1,\n"
            "  \"error\": null,\n"
            "  \"data\": [\n"
            "    [\n"
            "      \"2024-01-01T00:00:02.5Z\",\n"
            "      \"a\",\n"
            "      \"\",\n"
            "      -0.25\n"
            "    ]\n"
            "  ],\n"
            "  \"columns\": [\n"
            "    \"time\",\n"
            "    \"host\",\n"
            "    \"note\",\n"
            "    \"value\"\n"
            "  ]\n"
            "}")
      << text;

  // The statement runs before the format is judged; no file is made.
  EXPECT_EQ(core.fails("export_table_data",
                       {{"table", "cpu"}, {"format", "CSV"}, {"filePath", out("x.csv").string()}}),
            "不支持的导出格式: CSV");
  EXPECT_FALSE(std::filesystem::exists(out("x.csv")));
  // The directory "no" does not exist and the export does not create it, so opening the file fails
  // with the system's own text.
  EXPECT_EQ(
      core.fails("export_table_data",
                 {{"table", "cpu"}, {"format", "csv"}, {"filePath", out("no/x.csv").string()}}),
      "创建文件失败: No such file or directory");
  EXPECT_EQ(core.fails("export_table_data", {{"table", "cpu"},
                                             {"format", "csv"},
                                             {"database", "nodb"},
                                             {"filePath", out("y.csv").string()}}),
            "查询数据失败: database not found: nodb");
  EXPECT_THAT(core.fails("export_table_data", {{"table", "cpu"},
                                               {"format", "json"},
                                               {"database", "nodb"},
                                               {"filePath", out("y.json").string()}}),
              HasSubstr("查询数据失败: "));
  // A failed query must leave nothing at the target path in either format.
  EXPECT_FALSE(std::filesystem::exists(out("y.csv")));
  EXPECT_FALSE(std::filesystem::exists(out("y.json")));
  // The arguments are complete because call() adds none. Only the refusal of the negative limit is
  // checked, not its wording.
  EXPECT_FALSE(core.call("export_table_data", {{"connectionId", "adm"},
                                               {"database", "adm"},
                                               {"table", "cpu"},
                                               {"format", "csv"},
                                               {"limit", -1},
                                               {"filePath", out("z.csv").string()}})
                   .ok);
}

// A float -0 keeps its sign in the table query, the preview and both exports.
TEST_F(DatabaseAdmin, NegativeZeroKeepsItsSign) {
  const auto http = utils::build_plain_http_client(10s);
  http.send({"POST", fmt::format("http://127.0.0.1:{}/query?q=CREATE%20DATABASE%20zeros",
                                 influxd_->port())});
  utils::HttpRequest write{"POST",
                           fmt::format("http://127.0.0.1:{}/write?db=zeros", influxd_->port())};
  // Both fields are floats; w is the plain zero beside v, showing that only the negative one is
  // written with a sign and a fraction.
  write.body = "z v=-0,w=0 1704067200000000000\n";
  ASSERT_EQ(http.send(write).status, 204);

  // Both commands get the same arguments, so the preview also receives a queryType and must
  // tolerate it.
  for (const char* command : {"execute_table_query", "preview_table_data"}) {
    const auto reply = core.call(
        command,
        {{"connectionId", "adm"}, {"database", "zeros"}, {"table", "z"}, {"queryType", "SELECT"}});
    ASSERT_TRUE(reply.ok) << reply.json;
    // The raw reply text is searched, so no parsing and rewriting comes between the command's
    // output and the check.
    EXPECT_THAT(reply.json, HasSubstr(R"(["2024-01-01T00:00:00Z",-0.0,0])")) << command;
  }
  const auto csv = out("z.csv");
  core.ok("export_table_data",
          {{"database", "zeros"}, {"table", "z"}, {"format", "csv"}, {"filePath", csv.string()}});
  EXPECT_EQ(read_file(csv), "time,v,w\n\"2024-01-01T00:00:00Z\",-0.0,0\n");
  const auto js = out("z.json");
  core.ok("export_table_data",
          {{"database", "zeros"}, {"table", "z"}, {"format", "json"}, {"filePath", js.string()}});
  // The fourteen spaces are the indentation of a row nested under results; the flat copy under
  // data is indented by six, so this match comes from the nested one.
  EXPECT_THAT(read_file(js), HasSubstr("\"2024-01-01T00:00:00Z\",\n              -0.0,\n"));
}

// More rows than one chunk of the streamed answer: every row once, in order, newest first.
TEST_F(DatabaseAdmin, LargeCsvExportAcrossChunks) {
  constexpr int kRows = 25001;
  std::string lines;
  // Points are one second apart, so i also gives their order in time, and the tag cycles through
  // t0, t1 and t2. Rows in time order therefore have to be merged from three series. The LL factor
  // keeps i * 1000000000 from overflowing an int.
  for (int i = 0; i < kRows; ++i)
    lines +=
        fmt::format("big,k=t{} v={}i {}\n", i % 3, i, 1600000000000000000LL + i * 1000000000LL);
  // Only prepared here: it is sent after the database has been created, since a write to an
  // unknown database is refused.
  utils::HttpRequest write{"POST",
                           fmt::format("http://127.0.0.1:{}/write?db=adm2", influxd_->port())};
  write.body = lines;
  const auto http = utils::build_plain_http_client(120s);
  http.send({"POST", fmt::format("http://127.0.0.1:{}/query?q=CREATE%20DATABASE%20adm2",
                                 influxd_->port())});
  const auto written = http.send(write);
  ASSERT_EQ(written.status, 204) << written.body;
  // A loaded server may answer the write before every point is readable.
  std::string count_answer;
  // Polls until the count equals kRows, as exporting earlier could give fewer rows than the checks
  // expect. The last answer is printed if the wait runs out.
  ASSERT_TRUE(test_support::wait_until([&] {
    count_answer = http.send({"GET", fmt::format("http://127.0.0.1:{}/query?db=adm2&q=SELECT%20"
                                                 "count(v)%20AS%20%22count%22%20FROM%20big",
                                                 influxd_->port())})
                       .body;
    return count_answer.find(fmt::format("[\"1970-01-01T00:00:00Z\",{}]", kRows)) !=
           std::string::npos;
  })) << count_answer;

  const auto csv = out("big.csv");
  EXPECT_EQ(core.ok("export_table_data", {{"database", "adm2"},
                                          {"table", "big"},
                                          {"format", "csv"},
                                          {"filePath", csv.string()}})
                .as_string(),
            fmt::format("成功导出 {} 行数据到 {}", kRows, csv.string()));
  std::istringstream in(read_file(csv));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "time,k,v");
  // Newest first means the values count down from 25000. As 25000 % 3 is 1, the first data line
  // must end in "t1",25000.
  int expected = kRows - 1;
  while (std::getline(in, line)) {
    // The expected ending starts with the quote that closes the time. A lost, repeated or
    // misplaced row breaks the countdown, and the assertion stops there instead of reporting
    // thousands of later lines.
    ASSERT_TRUE(line.ends_with(fmt::format("\",\"t{}\",{}", expected % 3, expected))) << line;
    --expected;
  }
  // Reaching -1 means that row 0 was the last one read; a file cut short would leave a higher
  // number.
  EXPECT_EQ(expected, -1);
  // The finished export may not leave its temporary file in the directory.
  for (const auto& e : std::filesystem::directory_iterator(core.dir.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// The streamed CSV of the table export keeps every series of every statement, led by the name
// and tag columns; a failing later statement leaves no file and nothing temporary.
TEST_F(DatabaseAdmin, StreamedCsvKeepsEverySeries) {
  // The client is taken directly so that statements of the test's own can be streamed, where the
  // command takes only a table name.
  const auto client = core.connections->manager()->get_connection_client("adm");
  // With GROUP BY the tag becomes a column after the name, and rows stay grouped by series, so
  // host b at 00:00:01 follows host a at 00:00:02.5. With two statements the header joins the
  // columns of both, and a row leaves the column it lacks empty.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT value FROM cpu GROUP BY host",
       "name,host,time,value\n"
       "\"cpu\",\"a\",\"2024-01-01T00:00:00Z\",1.5\n"
       "\"cpu\",\"a\",\"2024-01-01T00:00:02.5Z\",-0.25\n"
       "\"cpu\",\"b\",\"2024-01-01T00:00:01Z\",2\n"},
      {"SELECT value FROM cpu WHERE host = 'b'; SELECT used FROM mem",
       "name,time,value,used\n"
       "\"cpu\",\"2024-01-01T00:00:01Z\",2,\n"
       "\"mem\",\"2024-01-01T00:00:00Z\",,10\n"},
  };
  // Both cases write to this path, so the second also shows that an existing file is replaced and
  // not appended to.
  const auto csv = out("series.csv");
  for (const auto& [statement, expected] : cases) {
    const auto done = services::stream_csv_export(*client, "adm", statement, csv.string());
    ASSERT_TRUE(done) << statement;
    // The row count is taken from the expected text as its line ends less the header: 4 - 1 = 3
    // for the first case and 3 - 1 = 2 for the second.
    EXPECT_EQ(*done, fmt::format("成功导出 {} 行数据到 {}",
                                 std::count(expected, expected + std::strlen(expected), '\n') - 1,
                                 csv.string()));
    EXPECT_EQ(read_file(csv), expected) << statement;
  }

  // The file of the last case has to go first, or the check that the failed export leaves none
  // would find it.
  std::filesystem::remove(csv);
  try {
    // The first statement is valid and the error comes from the second, so a good beginning must
    // not be kept as a partial export.
    services::stream_csv_export(
        *client, "adm", "SELECT value FROM cpu; SELECT * FROM cpu GROUP BY time(1h)", csv.string());
    ADD_FAILURE() << "the export succeeded";
  } catch (const services::ExportError& e) {
    EXPECT_STREQ(e.what(), "查询数据失败: GROUP BY requires at least one aggregate function");
  }
  EXPECT_FALSE(std::filesystem::exists(csv));
  // Temporary files are looked for by the dotted form of the target name, which the target itself
  // does not match.
  for (const auto& e : std::filesystem::directory_iterator(core.dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".series.csv")) << e.path();
}

TEST_F(DatabaseAdmin, MetadataExport) {
  auto doc = core.ok("export_database_metadata", {});
  const std::string stamp(doc.at("exportedAt").as_string());
  // The fraction may be absent or have 3, 6 or 9 digits, and the offset must be UTC. The stamp
  // changes with each run, so it is checked alone and then erased before the exact comparison.
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << stamp;
  doc.as_object().erase("exportedAt");
  // Field types follow the written points: used=10i is an integer, while v=1 and va,l=1 are
  // floats. A measurement without tags has an empty list, not null.
  EXPECT_EQ(
      json::write_value(doc),
      R"({"database":"adm","measurements":[)"
      R"({"fields":[{"name":"note","type":"string"},{"name":"value","type":"float"}],"name":"cpu","tags":["host"]},)"
      R"({"fields":[{"name":"ok","type":"boolean"},{"name":"used","type":"integer"},{"name":"va,l","type":"float"}],"name":"mem","tags":["host"]},)"
      R"({"fields":[{"name":"v","type":"float"}],"name":"we\"ird","tags":[]}],)"
      R"("retentionPolicies":[{"default":true,"duration":"0s","name":"autogen","replicaN":1,"shardGroupDuration":"168h0m0s"}],)"
      R"("type":"InfluxDB"})");
  // A server that does not answer fails the measurement listing.
  auto dead = influxd_->config();
  dead.id = "dead";
  dead.port = peers::free_loopback_port();
  core.connections->manager()->add_connection_client(dead);
  EXPECT_THAT(core.fails("export_database_metadata", {{"connectionId", "dead"}}),
              HasSubstr("获取测量值失败: "));
}

// The streamed export on a server with authentication: the connection's credentials go with
// the request, and a refusal is named.
TEST(DatabaseAdminAuth, StreamedExportCarriesTheCredentials) {
  // A server of its own, because the shared one of the fixture runs without authentication. It is
  // declared before the core and so outlives it.
  peers::Influxd influxd(true);
  const auto http = utils::build_plain_http_client(10s);
  utils::HttpRequest setup{
      "POST", fmt::format("http://127.0.0.1:{}/query?q=CREATE%20DATABASE%20s", influxd.port())};
  setup.basic_auth.emplace("admin", peers::kInfluxAdminPassword);
  ASSERT_EQ(http.send(setup).status, 200);
  utils::HttpRequest write{"POST", fmt::format("http://127.0.0.1:{}/write?db=s", influxd.port())};
  write.basic_auth.emplace("admin", peers::kInfluxAdminPassword);
  // 1000000000 nanoseconds are one second, which gives the 1970-01-01T00:00:01Z expected in the
  // file.
  write.body = "m v=1 1000000000\n";
  ASSERT_EQ(http.send(write).status, 204);

  Core core;
  auto good = influxd.config("admin", peers::kInfluxAdminPassword);
  good.id = "good";
  core.connections->manager()->add_connection_client(good);
  // The password is the only setting that differs from the good connection apart from the id, so a
  // refusal can come only from the credentials.
  auto bad = influxd.config("admin", "wrong");
  bad.id = "bad";
  core.connections->manager()->add_connection_client(bad);

  const auto file = core.dir / "m.csv";
  // The connection is left out and set before each call, so both exports are otherwise identical,
  // down to the target file.
  boost::json::object args{
      {"database", "s"}, {"table", "m"}, {"format", "csv"}, {"filePath", file.string()}};
  args["connectionId"] = "good";
  const auto r = core.call("export_table_data", args);
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(read_file(file), "time,v\n\"1970-01-01T00:00:01Z\",1\n");

  // Removes the successful export, so that a file found after the refused one could only come from
  // it.
  std::filesystem::remove(file);
  args["connectionId"] = "bad";
  const auto refused = core.call("export_table_data", args);
  EXPECT_FALSE(refused.ok);
  // The reply is JSON text, so the surrounding quotes are part of the compared string. The
  // server's reason follows the export's own prefix.
  EXPECT_EQ(refused.json, R"("查询数据失败: authentication error. No or incorrect credentials")");
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace quorvanta::app
