// The write, import and export commands through the dispatcher against a real influxd: every
// write form read back value by value with hostile names, imports through mappings, exports
// compared byte for byte with golden files and written back, the Excel file read by openpyxl,
// and the estimate against real counts. One influxd serves the suite; each test has its own
// databases.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "integration/core.hpp"
#include "integration/influx_peers.hpp"
#include "services/connections/connection_service.hpp"
#include "services/query/performance_stats.hpp"
#include "services/query/query_history.hpp"
#include "services/stores/page_notices.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "unit/app/call_command.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/cancellation.hpp"
#include "utils/http_client.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/paths.hpp"
#include "utils/time.hpp"

namespace quorvanta::app {
namespace {

using namespace std::chrono_literals;
using database::influxdb::encode_query_value;
using database::influxdb::quote_identifier;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Names with every character line protocol and InfluxQL treat specially.
const std::string kMeasurement = "c p,u\"=\\x ✓";
// Space, comma and equals sign separate the parts of a line and need a backslash in a tag key; the
// double quote is an ordinary character there.
const std::string kTagKey = "ho st,=\"";
// Holds a backslash before a letter and a non-ASCII letter besides the separators, so both the
// escaping and the UTF-8 bytes have to come through unchanged.
const std::string kTagValue = "a b,c=d \"q\" \\e ü";
const std::string kFieldKey = "f k,=\\x";
// Ends in a backslash on purpose: written unescaped inside a quoted field value it would swallow
// the closing quote and run on into the rest of the line.
const std::string kText = "say \"hi\" \\ back\\";

// Asks influxd directly and not through the commands, so what a test reads back does not depend on
// the code it tests. The statement travels in the URL of a POST, which also suits statements that
// change something, such as CREATE DATABASE.
boost::json::value influx_get(std::uint16_t port, const std::string& statement,
                              const std::string& db) {
  utils::HttpRequest r;
  r.method = "POST";
  r.url = fmt::format("http://127.0.0.1:{}/query?q={}&db={}", port, encode_query_value(statement),
                      encode_query_value(db));
  const auto answer = utils::build_plain_http_client(10s).send(r);
  EXPECT_EQ(answer.status, 200) << answer.body;
  // influxd answers 200 even when a statement fails and puts the error into the body, so the
  // status alone proves nothing.
  EXPECT_EQ(answer.body.find("\"error\""), std::string::npos) << answer.body;
  return json::parse_value(answer.body);
}

// Column name to value, one map per row of the first series.
std::vector<std::map<std::string, boost::json::value>> rows_of(const boost::json::value& answer) {
  // Looks at the first statement's first series and no further. A statement that matched nothing
  // has no "series" key and gives an empty vector, which the tests use to show that nothing was
  // stored.
  std::vector<std::map<std::string, boost::json::value>> out;
  const auto& result = answer.at("results").at(0).as_object();
  if (!result.contains("series")) return out;
  const auto& series = result.at("series").at(0);
  const auto& columns = series.at("columns").as_array();
  for (const auto& row : series.at("values").as_array()) {
    std::map<std::string, boost::json::value> m;
    // Names and values are parallel arrays. Keying by name frees the tests from the column order
    // and makes size() the number of columns, time included.
    for (std::size_t i = 0; i < columns.size(); ++i)
      m[std::string(columns[i].as_string())] = row.at(i);
    out.push_back(std::move(m));
  }
  return out;
}

// gtest builds a new fixture for each test, so each one gets its own runtime, services and
// dispatcher from Core, while the server behind the static pointer is shared. Data left in a
// database is therefore still there for later tests, which is why they pick different database
// names.
class DataTransferCommands : public ::testing::Test, public test_support::Core {
 protected:
  // Exports inherits this pair, so gtest runs it once around the tests of this fixture and once
  // more around those of Exports. The pointer is cleared in between and holds one server at a
  // time.
  static void SetUpTestSuite() { influxd_ = new peers::Influxd(false); }
  static void TearDownTestSuite() {
    delete influxd_;
    influxd_ = nullptr;
  }

  void SetUp() override {
    // Registered before the first command is called, as Core asks of the services a suite adds.
    services.add(std::make_shared<SettingsStorage>(models::AppSettings{}));
    auto config = influxd_->config();
    // The requests in this file name the connection by this fixed id, so it replaces whatever id
    // the peer's config came with. The config has to be stored before it can be connected by id.
    config.id = "influx";
    connections->store_connection_config(config);
    connections->connect_saved_connection("influx");
  }

  std::filesystem::path home_dir() const { return dir / "home"; }

  // The call as the channel hands over a large request: its argument text unparsed.
  Reply call_with_text(const std::string& name, const std::string& args) {
    // The promise is shared with the reply callback so that it lives as long as either side needs
    // it, whichever thread answers. The test thread blocks on the future until then.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Call c{name, std::nullopt, "main", [promise](Reply r) { promise->set_value(std::move(r)); }};
    // The parsed arguments stay nullopt above and the text goes in here with its size; this is
    // what sets the call apart from one made through call().
    c.text = args;
    c.size = args.size();
    EXPECT_TRUE(dispatcher->dispatch(std::move(c)));
    return future.get();
  }
  // Created straight on the server. The name is quoted as an identifier, so any text can serve as
  // one.
  void create_database(const std::string& db) {
    influx_get(influxd_->port(), "CREATE DATABASE " + quote_identifier(db), "");
  }
  // SELECT * answers tags and fields alike as columns next to time, in time order, so a row's size
  // is the number of its tags and fields plus one. A measurement that does not exist gives no
  // rows.
  std::vector<std::map<std::string, boost::json::value>> select_all(const std::string& db,
                                                                    const std::string& m) {
    return rows_of(influx_get(influxd_->port(), "SELECT * FROM " + quote_identifier(m), db));
  }
  // Gives a complete JSON string, quotes and escapes included, so the placeholder it fills in a
  // request must not stand in quotes of its own.
  static std::string q(const std::string& text) { return json::write(text); }
  // Database, query and path go in as JSON strings made by q(), the format as a bare word that the
  // template quotes, and the options as raw JSON, null by default.
  std::string export_request(const std::string& db, const std::string& query, const char* format,
                             const std::filesystem::path& path,
                             const std::string& options = "null") {
    return fmt::format(
        R"({{"request":{{"connection_id":"influx","database":{},"query":{},"format":"{}",)"
        R"("file_path":{},"options":{}}}}})",
        q(db), q(query), format, q(path.string()), options);
  }

  static peers::Influxd* influxd_;
};

peers::Influxd* DataTransferCommands::influxd_ = nullptr;

TEST_F(DataTransferCommands, PointsWithHostileNamesReadBackValueByValue) {
  create_database("points");
  boost::json::object tags{{kTagKey, kTagValue}};
  // The values cover each field type the request can express. 3.0 is there beside -42 to show that
  // a whole float does not turn into an integer on the way.
  boost::json::object fields{{kFieldKey, kText}, {"i", -42}, {"x", 2.5}, {"b", true}, {"w", 3.0}};
  boost::json::object point{{"measurement", kMeasurement},
                            {"tags", tags},
                            {"fields", fields},
                            {"timestamp", "2024-01-01T00:00:00.000000123Z"}};
  // Signed 64-bit nanoseconds since 1970 end in the year 2262, so this time cannot be expressed.
  // It is sent together with a good point to show that it fails alone.
  boost::json::object far{{"measurement", kMeasurement},
                          {"tags", boost::json::object{}},
                          {"fields", boost::json::object{{"x", 1}}},
                          {"timestamp", "3000-01-01T00:00:00Z"}};
  boost::json::object request{{"connectionId", "influx"},
                              {"database", "points"},
                              {"points", boost::json::array{point, far}}};
  const auto answer =
      value("write_data_points", json::write_value(boost::json::object{{"request", request}}));
  EXPECT_EQ(answer.at("points_written"), 1) << answer;
  ASSERT_EQ(answer.at("errors").as_array().size(), 1u) << answer;
  // Points are counted from 1 in messages: the second element of the array is point 2.
  EXPECT_EQ(answer.at("errors").at(0).at("error"),
            "数据点 2 转换失败: 时间戳超出范围: 3000-01-01T00:00:00Z");

  const auto rows = select_all("points", kMeasurement);
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  // The last digits, 123 nanoseconds, would be lost on the way through a double or through
  // microseconds.
  EXPECT_EQ(row.at("time"), "2024-01-01T00:00:00.000000123Z");
  EXPECT_EQ(row.at(kTagKey), boost::json::value(kTagValue));
  EXPECT_EQ(row.at(kFieldKey), boost::json::value(kText));
  EXPECT_EQ(row.at("i"), -42);
  EXPECT_EQ(row.at("x"), 2.5);
  EXPECT_EQ(row.at("b"), true);
  // influxd prints a whole float without a fraction, so this value looks the same for both types;
  // the field types asked for below tell them apart.
  EXPECT_EQ(row.at("w"), 3);
  // time, one tag and five fields. A separator that slipped through unescaped would show up as a
  // further column.
  EXPECT_EQ(row.size(), 7u);
  // The integer field is stored as an integer, the whole float as a float.
  const auto keys = rows_of(influx_get(
      influxd_->port(), "SHOW FIELD KEYS FROM " + quote_identifier(kMeasurement), "points"));
  // SHOW FIELD KEYS answers one row per field, collected here by name so that the order of the
  // server's answer does not matter.
  std::map<std::string, std::string> types;
  for (const auto& k : keys)
    types[std::string(k.at("fieldKey").as_string())] = k.at("fieldType").as_string();
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"b", "boolean"},
                                                       {kFieldKey, "string"},
                                                       {"i", "integer"},
                                                       {"w", "float"},
                                                       {"x", "float"}}));
}

TEST_F(DataTransferCommands, CsvAndJsonTextCannotAddPointsTagsOrFields) {
  create_database("texts");
  // A cell that looks like line protocol stays one tag value.
  const std::string csv = "time,host,v\n2024-01-01T00:00:00Z,\"x\nv=99 1\",1\n";
  // The quoted cell spans two physical lines but is one CSV cell in row 2, the header being row 1.
  // Written as it stands, its second half would begin a line of its own, so the command refuses it
  // rather than store something else.
  EXPECT_EQ(
      fails(
          "write_data",
          fmt::format(
              R"({{"request":{{"connection_id":"influx","database":"texts","measurement":"m","format":"Csv","data":{}}}}})",
              q(csv))),
      "第 2 行数据无效: 名称和值中不能包含回车或换行符: \"x\\nv=99 1\"");
  // The first cell holds what would be further fields and a time if it were not escaped. The
  // second row gives its time as a nanosecond number, 1704067201000000000, which is one second
  // past midnight on 2024-01-01.
  const std::string csv_ok =
      "time,host,v\n2024-01-01T00:00:00Z,\"x v=99,y=2 1\",1\n1704067201000000000,b,2.5\n";
  auto answer = value(
      "write_data",
      fmt::format(
          R"({{"request":{{"connection_id":"influx","database":"texts","measurement":"m","format":"Csv","data":{}}}}})",
          q(csv_ok)));
  EXPECT_EQ(answer.at("points_written"), 2);
  // The value of v is the text "7" and is stored as the number 7, as the read-back shows. The
  // batch size is spelled in camel case here and in snake case in other tests; both are accepted.
  const std::string js = R"([{"time":"2024-01-01T00:00:02Z","host":"j\" z=1","v":"7"}])";
  answer = value(
      "write_data",
      fmt::format(
          R"({{"request":{{"connection_id":"influx","database":"texts","measurement":"m","format":"Json","data":{},"options":{{"batchSize":1}}}}}})",
          q(js)));
  EXPECT_EQ(answer.at("points_written"), 1);
  // Line protocol names its own measurement, so the point lands in m and not in "ignored". The
  // empty line at the end is passed over and not counted.
  const std::string lp = "m,host=lp v=4 1704067203000000000\n\n";
  answer = value(
      "write_data",
      fmt::format(
          R"({{"request":{{"connection_id":"influx","database":"texts","measurement":"ignored","format":"LineProtocol","data":{}}}}})",
          q(lp)));
  EXPECT_EQ(answer.at("points_written"), 1);

  const auto rows = select_all("texts", "m");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].at("host"), "x v=99,y=2 1");
  EXPECT_EQ(rows[0].at("v"), 1);
  EXPECT_EQ(rows[1].at("time"), "2024-01-01T00:00:01Z");
  EXPECT_EQ(rows[1].at("v"), 2.5);
  EXPECT_EQ(rows[2].at("host"), "j\" z=1");
  EXPECT_EQ(rows[2].at("v"), 7);
  EXPECT_EQ(rows[3].at("host"), "lp");
  // time, host and v and nothing else: had the text `v=99,y=2` been taken for syntax, a column y
  // would appear in the rows.
  for (const auto& r : rows) EXPECT_EQ(r.size(), 3u);
}

TEST_F(DataTransferCommands, ImportThroughMappings) {
  create_database("imports");
  // Row 1 gives its values as text and row 2 mostly as numbers, to go through both forms of each
  // type. Row 3 has a date in a form the import does not read. The note mapping has no data_type.
  const std::string request =
      R"({"request":{"connection_id":"influx","database":"imports","measurement":"imp",
    "field_mappings":[{"source_field":"t","target_field":"time","field_type":"time"},
                      {"source_field":"h","target_field":"host","field_type":"tag"},
                      {"source_field":"v","target_field":"value","field_type":"field","data_type":"number"},
                      {"source_field":"s","target_field":"note","field_type":"field"},
                      {"source_field":"b","target_field":"ok","field_type":"field","data_type":"boolean"}],
    "data":[["2024-01-01 00:00:00","a b,c=d","1.50","he said \"no\"","TRUE"],
            [1704067201000000000,"z",7,42,0],
            ["01/02/2024","bad",1,"x",1]],
    "options":{"batch_size":2,"skip_errors":true}}})";
  // The bad third row is counted as failed and the other two are stored, because skip_errors is
  // set.
  EXPECT_EQ(call("import_data", request).json,
            R"({"imported":2,"failed":1,"rows_at_import_time":0})");
  const auto rows = select_all("imports", "imp");
  ASSERT_EQ(rows.size(), 2u);
  // A date and time without a zone is taken as UTC.
  EXPECT_EQ(rows[0].at("time"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(rows[0].at("host"), "a b,c=d");
  EXPECT_EQ(rows[0].at("value"), 1.5);
  EXPECT_EQ(rows[0].at("note"), "he said \"no\"");
  EXPECT_EQ(rows[0].at("ok"), true);
  // Without a data_type the number 42 is stored as the text "42", matching the text in row 1 of
  // the same field.
  EXPECT_EQ(rows[1].at("note"), "42");
  // The number 0 becomes false, just as the upper-case text TRUE became true in the row before.
  EXPECT_EQ(rows[1].at("ok"), false);

  std::string strict = request;
  // 18 is the length of `"skip_errors":true`, so exactly that pair is swapped and the rest of the
  // request stays the same.
  strict.replace(strict.find("\"skip_errors\":true"), 18, "\"skip_errors\":false");
  // With a batch size of 2, rows 1 and 2 make up a full batch that is written before row 3 is
  // reached. That is why the message reports 2 rows imported and a stop at row 3.
  EXPECT_EQ(fails("import_data", strict),
            "数据转换失败: 无法解析时间戳: 01/02/2024；已导入 2 行，停在第 3 行");
  // No rows and no mappings: the missing time mapping is reported even though there is nothing to
  // import.
  EXPECT_EQ(
      fails(
          "import_data",
          R"({"request":{"connection_id":"influx","database":"imports","measurement":"imp","field_mappings":[],"data":[],"options":{}}})"),
      "未找到时间字段映射");
}

// Epoch times in each unit land at the instant the file means; integers, string fields with
// line feeds, an empty text and numbers around ", " are stored as written; read back from
// influxd.
TEST_F(DataTransferCommands, ImportedValuesLandAsTheFileMeansThem) {
  create_database("epochs");
  // The unit serves twice, as the time_unit of the time column and as the measurement name, so
  // each unit's rows can be read back apart from the others.
  const auto import = [&](const char* unit, const std::string& rows) {
    return call(
        "import_data",
        fmt::format(
            R"({{"request":{{"connection_id":"influx","database":"epochs",)"
            R"("measurement":"{}","field_mappings":[)"
            R"({{"source_field":"t","target_field":"t","field_type":"time","time_unit":"{}"}},)"
            R"({{"source_field":"n","target_field":"n","field_type":"field","data_type":"integer"}},)"
            R"({{"source_field":"v","target_field":"v","field_type":"field","data_type":"number"}},)"
            R"({{"source_field":"s","target_field":"s","field_type":"field","data_type":"string"}}],)"
            R"("data":{},"options":{{}}}}}})",
            unit, unit, rows));
  };
  // The four data sets describe the same two instants, 1700000000 s and half a second later, in
  // different units, and swap between number and text from set to set. The integer is the largest
  // signed 64-bit value, which a detour through a double would change.
  const std::pair<const char*, const char*> units[] = {
      {"s",
       R"([[1700000000," 9223372036854775807"," 2.5","line1\nline2"],["1700000000.5","-3","1e-3",""]])"},
      {"ms",
       R"([[1700000000000,"9223372036854775807",2.5,"line1\nline2"],["1700000000500",-3,0.001,""]])"},
      {"us",
       R"([["1700000000000000",9223372036854775807,"2.5","line1\nline2"],[1700000000500000,"-3","0.001",""]])"},
      {"ns",
       R"([["1700000000000000000",9223372036854775807,2.5,"line1\nline2"],["1700000000500000000",-3,0.001,""]])"},
  };
  for (const auto& [unit, rows] : units) {
    const auto r = import(unit, rows);
    ASSERT_TRUE(r.ok) << unit << ": " << r.json;
    const auto read = influx_get(influxd_->port(),
                                 fmt::format("SELECT * FROM {}", quote_identifier(unit)), "epochs");
    // One expected text serves for the four units because the instants are the same. The columns
    // come back as time, n, s, v, so the text with its line feed stands before the number although
    // the mapping had it last.
    EXPECT_EQ(json::write_value(read.at("results").at(0).at("series").at(0).at("values")),
              R"([["2023-11-14T22:13:20Z",9223372036854775807,"line1\nline2",2.5],)"
              R"(["2023-11-14T22:13:20.5Z",-3,"",0.001]])")
        << unit;
  }
  // The fields are listed as n, s, v, which makes index 0 the integer and index 2 the float.
  const auto keys = rows_of(influx_get(influxd_->port(), "SHOW FIELD KEYS FROM \"s\"", "epochs"));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].at("fieldType"), "integer");
  EXPECT_EQ(keys[2].at("fieldType"), "float");

  // CSV text takes the unit of its epoch numbers from the write's precision.
  const auto written =
      value("write_data",
            fmt::format(
                R"({{"request":{{"connection_id":"influx","database":"epochs","measurement":"csv",)"
                R"("format":"Csv","data":{},"options":{{"precision":"ms"}}}}}})",
                q("time,v\n1700000000000,1\n1700000000001,2\n")));
  EXPECT_EQ(written.at("points_written"), 2) << written;
  const auto csv = select_all("epochs", "csv");
  ASSERT_EQ(csv.size(), 2u);
  EXPECT_EQ(csv[0].at("time"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(csv[1].at("time"), "2023-11-14T22:13:20.001Z");
}

// Points whose times are epoch numbers (JSON numbers or texts of one) land at the instant the
// write's precision means; a time beyond what a unit can hold fails its point alone, echoed as
// it was sent; an unknown precision is refused before anything is written.
TEST_F(DataTransferCommands, PointEpochTimesCountTheWritesPrecision) {
  create_database("point_epochs");
  // The precision goes in as raw JSON, so a case can send null as well as a quoted unit.
  const auto write = [&](const std::string& precision, const std::string& points) {
    return call("write_data_points",
                fmt::format(R"({{"request":{{"connection_id":"influx","database":"point_epochs",)"
                            R"("precision":{},"points":{}}}}})",
                            precision, points));
  };
  struct Case {
    const char* precision;  // JSON: a unit name or null
    const char* first;      // the first point's time, as JSON
    const char* second;
  };
  // Each row names one pair of instants, 22:13:20 and half a second later, in its own unit. Both
  // "u" and "us" mean microseconds and null counts nanoseconds. The forms vary as well: a decimal
  // fraction as text, and 1.7000000005e15 in scientific notation.
  const Case cases[] = {
      {R"("s")", "1700000000", R"("1700000000.5")"},
      {R"("ms")", "1700000000000", "1700000000500"},
      {R"("u")", R"("1700000000000000")", "1.7000000005e15"},
      {R"("us")", "1700000000000000", "1700000000500000"},
      {R"("ns")", "1700000000000000000", R"("1700000000500000000")"},
      {"null", R"("1700000000000000000")", "1700000000500000000"},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    // A measurement for each case, m0 to m5, keeps the cases from overwriting each other's points:
    // they share the same two times and carry no tags.
    const std::string m = fmt::format("m{}", n);
    const auto r = write(
        c.precision,
        fmt::format(R"([{{"measurement":"{0}","tags":{{}},"fields":{{"v":1}},"timestamp":{1}}},)"
                    R"({{"measurement":"{0}","tags":{{}},"fields":{{"v":2}},"timestamp":{2}}}])",
                    m, c.first, c.second));
    ASSERT_TRUE(r.ok) << c.precision << ": " << r.json;
    const auto answer = json::parse_value(r.json);
    EXPECT_EQ(answer.at("points_written"), 2) << c.precision << ": " << r.json;
    // The points brought their own times, so none was given the time of the import.
    EXPECT_EQ(answer.at("rows_at_import_time"), 0) << c.precision;
    const auto rows = select_all("point_epochs", m);
    ASSERT_EQ(rows.size(), 2u) << c.precision;
    EXPECT_EQ(rows[0].at("time"), "2023-11-14T22:13:20Z") << c.precision;
    EXPECT_EQ(rows[1].at("time"), "2023-11-14T22:13:20.5Z") << c.precision;
  }

  // 9300000000 seconds are 9.3e18 nanoseconds, more than the 9.22e18 a signed 64-bit number holds.
  // The third time has ten decimals, one more than nanoseconds can express. Both fail on their own
  // and leave the first point to be written.
  const auto beyond = value(
      "write_data_points",
      R"({"request":{"connection_id":"influx","database":"point_epochs","precision":"s","points":[)"
      R"({"measurement":"far","tags":{},"fields":{"v":1},"timestamp":1700000000},)"
      R"({"measurement":"far","tags":{},"fields":{"v":2},"timestamp":9300000000},)"
      R"({"measurement":"far","tags":{},"fields":{"v":3},"timestamp":"1700000000.0000000001"}]}})");
  EXPECT_EQ(beyond.at("points_written"), 1) << beyond;
  ASSERT_EQ(beyond.at("errors").as_array().size(), 2u) << beyond;
  EXPECT_EQ(beyond.at("errors").at(0).at("error"), "数据点 2 转换失败: 时间戳超出范围: 9300000000");
  // The failed point is echoed in the form it was sent: this time as a number, the next one as
  // text with all its digits.
  EXPECT_EQ(beyond.at("errors").at(0).at("point").at("timestamp"), 9300000000);
  EXPECT_EQ(beyond.at("errors").at(1).at("error"),
            "数据点 3 转换失败: 时间戳精度超过纳秒: 1700000000.0000000001");
  EXPECT_EQ(beyond.at("errors").at(1).at("point").at("timestamp"), "1700000000.0000000001");
  const auto far = select_all("point_epochs", "far");
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].at("time"), "2023-11-14T22:13:20Z");

  EXPECT_EQ(
      fails(
          "write_data_points",
          R"({"request":{"connection_id":"influx","database":"point_epochs","precision":"h","points":[)"
          R"({"measurement":"hours","tags":{},"fields":{"v":1},"timestamp":1}]}})"),
      "未知的时间单位: h（可用 s、ms、us、ns）");
  // The refusal came before any write, so the measurement does not exist at all.
  EXPECT_TRUE(select_all("point_epochs", "hours").empty());
}

// What "Check" passes influxd takes, and what it refuses influxd refuses.
TEST_F(DataTransferCommands, TheCheckAgreesWithInfluxd) {
  create_database("checked");
  // Mostly borderline syntax: doubled spaces, missing parts, numbers at the edge of a type,
  // repeated keys and the name time used as a tag or field. No expectation stands beside the
  // lines, because influxd's own verdict is the expectation and a new line needs nothing more than
  // an entry here.
  const char* lines[] = {
      "m v=1",
      "m,t=a v=1.5,i=3i,s=\"x\ny\",b=T 1700000000000000000",
      "m v=.5",
      "m  v=1  5",
      "m",
      "m v",
      "m v=",
      "m v=abc",
      "m v=+1",
      "m v=1e400",
      "m v=\"open",
      "m v=1 12x",
      "m,t v=1",
      "m,t= v=1",
      "m v=1 1 2",
      "m v=9223372036854775808i",
      "m v=1.",
      "m v=-.5",
      "m v=1e-400",
      "m v=01",
      "m,t=a,t=b v=1",
      "m v=1,",
      "m time=1",
      "m,time=a v=1",
      "m v=1u",
      "m v=1 9223372036854775808",
  };
  // The lines go into one database in turn, and the check is given the line but not the database.
  // A new line should keep the field types of those already stored, or influxd may refuse it over
  // a type conflict that the check has no way to see.
  for (const char* line : lines) {
    const auto checked =
        call("validate_data_format",
             fmt::format(R"({{"data":{},"format":"LineProtocol","measurement":"m"}})", q(line)));
    utils::HttpRequest r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/write?db=checked", influxd_->port());
    r.body = line;
    const auto server = utils::build_plain_http_client(10s).send(r);
    // influxd answers a write it has taken with 204, so the two sides agree when both accept the
    // line or both refuse it.
    EXPECT_EQ(checked.ok, server.status == 204)
        << line << ": check " << checked.json << ", influxd " << server.status << " "
        << server.body;
  }
}

// A batch of points the server keeps in part: each point is named kept or refused as the
// server says.
TEST_F(DataTransferCommands, PartlyStoredPointsAreCountedAndNamed) {
  create_database("partial");
  // Written directly to the server: m.v becomes an integer field and n.v a string field before the
  // command runs.
  utils::HttpRequest seed;
  seed.method = "POST";
  seed.url = fmt::format("http://127.0.0.1:{}/write?db=partial", influxd_->port());
  // In the shard of the points below: field types are kept per shard.
  seed.body = "m v=1i 1704067205000000000\nn v=\"s\" 1704067205000000000";
  ASSERT_EQ(utils::build_plain_http_client(10s).send(seed).status, 204);
  // The second point's field conflicts with what the server holds, not with the batch.
  const auto answer = value(
      "write_data_points",
      R"({"request":{"connection_id":"influx","database":"partial","points":[)"
      R"({"measurement":"m","tags":{},"fields":{"v":2},"timestamp":"2024-01-01T00:00:00Z"},)"
      R"({"measurement":"n","tags":{},"fields":{"v":2.5},"timestamp":"2024-01-01T00:00:01Z"},)"
      R"({"measurement":"m","tags":{},"fields":{"v":3},"timestamp":"2024-01-01T00:00:02Z"}]}})");
  // The float 2.5 meets the string field n.v and is dropped by the server, while the two integers
  // fit m.v and stay.
  EXPECT_EQ(answer.at("points_written"), 2) << answer;
  ASSERT_EQ(answer.at("errors").as_array().size(), 1u) << answer;
  // Lines are counted from 1, so this is the point for n, the second in the request.
  EXPECT_EQ(answer.at("errors").at(0).at("line"), 2);
  EXPECT_THAT(std::string(answer.at("errors").at(0).at("error").as_string()),
              HasSubstr("field type conflict"));
  // The seeded point and the two that were kept.
  EXPECT_EQ(select_all("partial", "m").size(), 3u);
}

// Every row is stored, each with its own time, or refused with its place named; a batch the
// server keeps in part is counted as the server says. Each case is read back value by value.
TEST_F(DataTransferCommands, EveryRowKeptOrRefusedAsReadBack) {
  const auto write = [&](const std::string& db, const char* format, const std::string& data,
                         const std::string& options = "null") {
    return call("write_data", fmt::format(R"({{"request":{{"connection_id":"influx","database":{},)"
                                          R"("measurement":"m","format":"{}","data":{},)"
                                          R"("options":{}}}}})",
                                          q(db), format, q(data), options));
  };
  // Values are compared as JSON text and not as numbers: 0 and -0.0 are equal as numbers but
  // differ as text, and the underflow cases depend on that.
  const auto values = [&](const std::string& db) {
    std::vector<std::string> out;
    for (const auto& r : select_all(db, "m")) out.push_back(json::write_value(r.at("v")));
    return out;
  };
  using ::testing::ElementsAre;
  struct TextCase {
    const char* name;
    const char* format;
    std::string data;
    std::vector<std::string> stored;  // v of each point in time order
    // How many rows came without a time and were given the time of the import.
    std::uint64_t at_import_time;
  };
  // The ten rows share one tag and have no time. Given one common time they would be the same
  // point ten times over, and just the last would remain; finding 1 to 10 in order shows that each
  // row got its own, later time.
  std::string ten_csv = "time,host,v\n";
  std::string ten_json = "[";
  for (int i = 1; i <= 10; ++i) {
    ten_csv += fmt::format(",a,{}\n", i);
    ten_json += fmt::format(R"({}{{"time":null,"host":"a","v":{}}})", i > 1 ? "," : "", i);
  }
  ten_json += "]";
  const std::vector<std::string> one_to_ten = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
  // The cases with a byte order mark show that it does not stick to the first header name or upset
  // the JSON. 1e-400 is too small for a double and is stored as zero; from CSV the negative one
  // keeps its sign and reads back as -0.0.
  const TextCase texts[] = {
      {"csv_empty_times", "Csv", ten_csv, one_to_ten, 10},
      {"json_null_times", "Json", ten_json, one_to_ten, 10},
      {"csv_no_time_column", "Csv", "v\n1\n2\n3\n", {"1", "2", "3"}, 3},
      {"csv_bom_crlf",
       "Csv",
       "\xEF\xBB\xBF"
       "time,v\r\n1000,1\r\n2000,2\r\n",
       {"1", "2"},
       0},
      {"json_bom",
       "Json",
       "\xEF\xBB\xBF"
       R"([{"time":1000,"v":1},{"time":2000,"v":2}])",
       {"1", "2"},
       0},
      {"csv_quoted", "Csv", "time,host,v\n1000,\"a,b\",1\n2000,\"c\"\"d\",2\n", {"1", "2"}, 0},
      {"csv_underflow", "Csv", "time,v\n1000,1e-400\n2000,-1e-400\n", {"0", "-0.0"}, 0},
      {"json_underflow",
       "Json",
       R"([{"time":1000,"v":1e-400},{"time":2000,"v":"1e-400"}])",
       {"0", "0"},
       0},
  };
  for (const auto& c : texts) {
    create_database(c.name);
    // The check runs first on the same text, so a text that is then written must also have passed
    // validation.
    const auto validated =
        call("validate_data_format",
             fmt::format(R"({{"data":{},"format":"{}","measurement":"m"}})", q(c.data), c.format));
    EXPECT_TRUE(validated.ok) << c.name << ": " << validated.json;
    const auto r = write(c.name, c.format, c.data);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.json;
    const auto answer = json::parse_value(r.json);
    EXPECT_EQ(answer.at("points_written"), c.stored.size()) << c.name;
    EXPECT_EQ(answer.at("rows_at_import_time"), c.at_import_time) << c.name;
    // The count in the answer could be right while points overwrite each other; the values read
    // back in time order show what is really there.
    EXPECT_EQ(values(c.name), c.stored) << c.name;
  }
  const auto csv_quoted = select_all("csv_quoted", "m");
  ASSERT_EQ(csv_quoted.size(), 2u);
  // The comma inside quotes belongs to the cell, and the doubled quote in the next row stands for
  // a single one.
  EXPECT_EQ(csv_quoted[0].at("host"), "a,b");
  EXPECT_EQ(csv_quoted[1].at("host"), "c\"d");
  // Without a precision the number 2000 counts nanoseconds, which is two millionths of a second
  // after 1970 began.
  EXPECT_EQ(select_all("csv_bom_crlf", "m").at(1).at("time"), "1970-01-01T00:00:00.000002Z");

  // Data points without a time: one point each, in order; one with its own time keeps it.
  std::string ten_points = "[";
  for (int i = 1; i <= 10; ++i)
    ten_points +=
        fmt::format(R"({}{{"measurement":"m","tags":{{"host":"a"}},"fields":{{"v":{}}}}})",
                    i > 1 ? "," : "", i);
  ten_points += "]";
  // The same expectations for write_data_points. In points_mixed the second point has a time in
  // 1970, so it sorts ahead of the two that get the import's time: 2, 1, 3, with 2 counted as
  // timed by the import.
  const struct {
    const char* name;
    std::string points;
    std::vector<std::string> stored;  // v of each point in time order
    std::uint64_t at_import_time;
  } point_cases[] = {
      {"points_no_times", ten_points, one_to_ten, 10},
      {"points_mixed",
       R"([{"measurement":"m","tags":{},"fields":{"v":1}},)"
       R"({"measurement":"m","tags":{},"fields":{"v":2},"timestamp":"1970-01-01T00:00:01Z"},)"
       R"({"measurement":"m","tags":{},"fields":{"v":3}}])",
       {"2", "1", "3"},
       2},
  };
  for (const auto& c : point_cases) {
    create_database(c.name);
    const auto r = call("write_data_points",
                        fmt::format(R"({{"request":{{"connection_id":"influx","database":{},)"
                                    R"("points":{}}}}})",
                                    q(c.name), c.points));
    ASSERT_TRUE(r.ok) << c.name << ": " << r.json;
    const auto answer = json::parse_value(r.json);
    EXPECT_EQ(answer.at("success"), true) << c.name << ": " << answer;
    EXPECT_EQ(answer.at("points_written"), c.stored.size()) << c.name;
    EXPECT_EQ(answer.at("rows_at_import_time"), c.at_import_time) << c.name;
    EXPECT_EQ(values(c.name), c.stored) << c.name;
  }

  // Out of range: refused naming the row and column, nothing written.
  create_database("overflow");
  // A good row stands before the bad one in two of the cases, to show that it is not written
  // either.
  const std::pair<const char*, std::string> refused[] = {
      {"Csv", "time,v\n1000,1\n2000,1e400\n"},
      {"Csv", "time,v\n1000,-1e400\n"},
      {"Json", R"([{"time":1000,"v":1},{"time":2000,"v":"1e400"}])"},
      {"Json", R"([{"time":1000,"v":1e400}])"},
  };
  // The entries run parallel to `refused`. CSV rows count the header, so the second data row is
  // row 3, while JSON objects count from 1 without one. In the last case 1e400 is a bare JSON
  // number, which the JSON reader itself refuses before any row is looked at.
  const char* refusals[] = {"第 3 行 \"v\" 列的数值超出范围: 1e400",
                            "第 2 行 \"v\" 列的数值超出范围: -1e400",
                            "第 2 个对象转换失败: 字段 \"v\" 的数值超出范围: 1e400",
                            "JSON 解析失败: number out of range"};
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    const auto r = write("overflow", refused[i].first, refused[i].second);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(std::string(json::parse_value(r.json).as_string()), StartsWith(refusals[i]));
  }
  EXPECT_TRUE(values("overflow").empty());

  // The import: empty and null times, out-of-range and underflowing numbers.
  const auto import = [&](const std::string& db, const std::string& rows, const char* options) {
    return call("import_data",
                fmt::format(R"({{"request":{{"connection_id":"influx","database":{},)"
                            R"("measurement":"m","field_mappings":[)"
                            R"({{"source_field":"t","target_field":"t","field_type":"time"}},)"
                            R"({{"source_field":"h","target_field":"host","field_type":"tag"}},)"
                            R"({{"source_field":"value","target_field":"v","field_type":"field",)"
                            R"("data_type":"number"}}],"data":{},"options":{}}}}})",
                            q(db), rows, options));
  };
  create_database("import_times");
  std::string fifty = "[";
  // Odd rows have a null time and even rows an empty text; both mean no time.
  for (int i = 1; i <= 50; ++i)
    fifty += fmt::format(R"({}[{},"a","{}"])", i > 1 ? "," : "", i % 2 ? "null" : "\"\"", i);
  fifty += "]";
  // 50 rows in batches of 7 make seven full batches and one of a single row. The times have to
  // keep rising from one batch to the next, or rows of different batches would replace each other
  // or come back out of order.
  auto r = import("import_times", fifty, R"({"batch_size":7})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"imported":50,"failed":0,"rows_at_import_time":50})");
  const auto fifty_back = values("import_times");
  ASSERT_EQ(fifty_back.size(), 50u);
  // Row i carries the value i, so one row lost or out of place shows at its index.
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(fifty_back[i - 1], std::to_string(i));

  create_database("import_numbers");
  r = import("import_numbers", R"([[1000,"a","1e-400"],[2000,"a","-1e-400"],[3000,"a","2.50"]])",
             "{}");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_THAT(values("import_numbers"), ElementsAre("0", "-0.0", "2.5"));
  r = import("import_numbers", R"([[4000,"a","1"],[5000,"a","1e400"]])", "{}");
  // Both rows fall into one batch, so the good first row is not written when the second fails: 0
  // rows imported, stopped at row 2. The column is reported by its source name.
  EXPECT_EQ(json::parse_value(r.json),
            "数据转换失败: 第 2 行 \"value\" 列的数值超出范围: 1e400；已导入 0 行，停在第 2 行");
  r = import("import_numbers", R"([[4000,"a","-1e400"]])", R"({"skip_errors":true})");
  // With skip_errors a bad row is normally just counted, but when no row at all gets through the
  // import fails as a whole.
  EXPECT_EQ(json::parse_value(r.json), "数据导入失败: 全部 1 行均未导入");
  // Still the three rows of the first import; neither failed one added any.
  EXPECT_EQ(values("import_numbers").size(), 3u);

  // A type conflict inside one batch: influxd keeps the other lines and says how many it
  // dropped.
  create_database("conflict");
  // Makes v a number in this shard, so that the text in the middle of the next batch conflicts
  // with it.
  r = write("conflict", "Csv", "time,v\n1000,1\n");
  ASSERT_TRUE(r.ok) << r.json;
  r = call("write_data",
           R"({"request":{"connection_id":"influx","database":"conflict","measurement":"m",)"
           R"("format":"LineProtocol","data":"m v=2 2000\nm v=\"x\" 3000\nm v=4 4000\n"}})");
  ASSERT_TRUE(r.ok) << r.json;
  auto answer = json::parse_value(r.json);
  // A batch kept in part is answered and not refused: the reply is ok, and `success`, the count
  // and the error tell what happened.
  EXPECT_EQ(answer.at("success"), false);
  EXPECT_EQ(answer.at("points_written"), 2) << answer;
  // The server says how many lines it dropped and not which ones, so the message names the batch
  // and the span of points it covers.
  EXPECT_THAT(std::string(answer.at("errors").at(0).as_string()),
              StartsWith("批次写入失败: 第 1 批（第 1 至 3 个数据点）: "));
  EXPECT_THAT(std::string(answer.at("errors").at(0).as_string()), HasSubstr("field type conflict"));
  EXPECT_THAT(values("conflict"), ElementsAre("1", "2", "4"));

  create_database("import_conflict");
  // A number at 1 ns fixes the type of v before the import.
  r = write("import_conflict", "Csv", "time,v\n1,1\n");
  ASSERT_TRUE(r.ok) << r.json;
  // Two columns feed the field v: a number in some rows, a text in others (null where none).
  const auto conflict_import = [&](const char* options) {
    return call(
        "import_data",
        fmt::format(R"({{"request":{{"connection_id":"influx","database":"import_conflict",)"
                    R"("measurement":"m","field_mappings":[)"
                    R"({{"source_field":"t","target_field":"t","field_type":"time"}},)"
                    R"({{"source_field":"n","target_field":"v","field_type":"field",)"
                    R"("data_type":"number"}},)"
                    R"({{"source_field":"s","target_field":"v","field_type":"field"}}],)"
                    R"("data":[[1000,"2",null],[2000,"","x"],[3000,"4",null],[4000,"5",null],)"
                    R"([5000,"","y"]],"options":{}}}}})",
                    options));
  };
  r = conflict_import(R"({"batch_size":5})");
  EXPECT_FALSE(r.ok);
  const std::string strict = json::parse_value(r.json).as_string().c_str();
  EXPECT_THAT(strict, StartsWith("写入数据失败: 第 1 批（第 1 至 5 行）: "));
  // Without skip_errors the import fails, yet the server has already kept part of the batch; the
  // message has to say so, since the caller would otherwise take it that nothing was stored.
  EXPECT_THAT(strict, HasSubstr("服务器已写入该批次中的部分数据"));
  // The seeded 1 and the three numbers of the batch that failed.
  EXPECT_THAT(values("import_conflict"), ElementsAre("1", "2", "4", "5"));
  r = conflict_import(R"({"batch_size":5,"skip_errors":true})");
  // The second run sends the same times again, so the three good rows replace themselves: the
  // count is 3 while the stored values below stay the same.
  EXPECT_EQ(r.json, R"({"imported":3,"failed":2,"rows_at_import_time":0})");
  EXPECT_THAT(values("import_conflict"), ElementsAre("1", "2", "4", "5"));
}

// A write_data request of exactly the channel's body limit is written whole; one byte more is
// refused before anything is parsed or written.
TEST_F(DataTransferCommands, ARequestAtTheChannelBodyLimit) {
  create_database("at_limit");
  shell::BridgeOptions options;
  options.body_limit = 2 * 1024 * 1024;  // above the size read straight into the body
  // The bridge passes its requests to the same dispatcher the other tests call, so the request
  // makes the whole journey over HTTP and still writes through the "influx" connection.
  shell::Bridge bridge(runtime, dispatcher->as_dispatch(), shell, options);
  bridge.start();
  std::string lines;
  std::size_t count = 0;
  // lines.size() + count is the length of the text once it is a JSON string, as each line has one
  // line feed and that grows by one byte. The 1000 bytes left over are room for the rest of the
  // request.
  while (lines.size() + count < options.body_limit - 1000)  // "\n" is two bytes in JSON
    lines += fmt::format("m,host=h{} v={} {}\n", count % 7, count, 1000 + count), ++count;
  std::string body = fmt::format(
      R"({{"request":{{"connection_id":"influx","database":"at_limit","measurement":"m",)"
      R"("format":"LineProtocol","data":{}}}}})",
      q(lines));
  // Checked before the padding, because the subtraction below is unsigned and would wrap to a huge
  // number if the body were already too long.
  ASSERT_LT(body.size(), options.body_limit);
  // Spaces after the closing brace are still valid JSON, so the body reaches the limit to the byte
  // without changing what it says.
  body.append(options.body_limit - body.size(), ' ');
  const auto post = [&](const std::string& text) {
    utils::HttpRequest r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/ipc/write_data", bridge.port());
    r.headers.emplace_back("Authorization", "Bearer " + bridge.token());
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = text;
    return utils::build_plain_http_client(30s).send(r);
  };
  const auto fits = post(body);
  ASSERT_EQ(fits.status, 200) << fits.body;
  // Both the answer and the server have to know every point. The times run from 1000 upward
  // without repeating, so no point replaces another.
  EXPECT_EQ(json::parse_value(fits.body).at("points_written"), count);
  EXPECT_EQ(select_all("at_limit", "m").size(), count);

  // The same body with part of it in the header's packet, the rest a moment later.
  create_database("in_parts");
  {
    std::string parts = body;
    // The new name has 8 characters like at_limit, so the body keeps its length; this is also why
    // the last database is called overlimi.
    parts.replace(parts.find("at_limit"), 8, "in_parts");
    // A bare socket, because here the test decides which bytes go out together.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), bridge.port()});
    // Connection: close makes the server end the connection after its answer, and the read loop
    // below relies on that to finish.
    const std::string head = fmt::format(
        "POST /ipc/write_data HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        bridge.port(), bridge.token(), parts.size());
    boost::asio::write(socket, boost::asio::buffer(head + parts.substr(0, 1000)));
    // The pause keeps the two writes apart, so the server gets the header with the first 1000 body
    // bytes and has to wait for the remainder.
    std::this_thread::sleep_for(50ms);
    boost::asio::write(socket, boost::asio::buffer(parts.substr(1000)));
    std::string answer;
    boost::system::error_code ec;
    char chunk[4096];
    // Reads until the socket reports an error, which includes the ordinary end of the stream. What
    // a read delivered is appended before the error is looked at.
    for (;;) {
      const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
      answer.append(chunk, n);
      if (ec) break;
    }
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200")) << answer.substr(0, 300);
    EXPECT_THAT(answer, HasSubstr(fmt::format("\"points_written\":{}", count)));
  }
  EXPECT_EQ(select_all("in_parts", "m").size(), count);

  create_database("overlimi");
  std::string over = body;
  over.replace(over.find("at_limit"), 8, "overlimi");
  // The extra byte is a space, so the text is still a valid request and its length is the one
  // thing wrong with it.
  over.push_back(' ');
  EXPECT_EQ(post(over).status, 413);
  // The database exists but the measurement does not, so the refusal came before any line was
  // written.
  EXPECT_TRUE(select_all("overlimi", "m").empty());
  bridge.stop();
}

// Imports and writes whose arguments come as text (as the channel hands over a large request)
// answer and store exactly as the same requests parsed whole: batches, skipped and refused rows,
// keys in any order, and the texts that are no JSON or not of the shape.
TEST_F(DataTransferCommands, RequestsReadFromTheirTextAnswerAsParsedOnes) {
  const std::string mappings =
      R"("field_mappings":[{"source_field":"t","target_field":"time","field_type":"time"},)"
      R"({"source_field":"h","target_field":"host","field_type":"tag"},)"
      R"({"source_field":"v","target_field":"v","field_type":"field","data_type":"number"},)"
      R"({"source_field":"s","target_field":"s","field_type":"field"}])";
  // Covers a text with an escaped quote and a line feed, a row with an unreadable date, and a cell
  // holding `[{"]`. Brackets and a quote inside a string must not mislead a reader that looks for
  // the end of a row in the text.
  const std::string rows =
      R"([["2024-01-01 00:00:00","a b,c=d",1.5,"say \"hi\"\n\u00fc"],)"
      R"( [1704067201000000000,"z","7","x"],["01/02/2024","bad",1,"x"],)"
      R"( [1704067203000000000,"q",2,"[{\"]"],[1704067204000000000,"q",3,"y"]])";
  // The measurement, tag key and field key contain escaped separators, and the lines end in CR LF
  // with an empty line after each, so that splitting the text into lines is tested along with the
  // values.
  std::string lines;
  for (int i = 0; i < 7; ++i)
    lines += fmt::format("{},{}={} {}=\"{}\",n={} {}\r\n\n", "c\\ p\\,u", "ho\\ st", i % 3, "f\\ k",
                         "say \\\"hi\\\" \\\\ \u00fc", i, 1704067200000000000 + i);
  // Beside good requests the list has `data` placed before the mappings it depends on, rows that
  // are too short, a 5 where a row should be, a request that breaks off before its last brace and
  // a string with the invalid escape \x.
  struct Case {
    const char* command;
    std::string args;  // {db} stands for the database
  } cases[] = {
      {"import_data",
       R"({"request":{"connection_id":"influx","database":"{db}","measurement":"imp",)" + mappings +
           R"(,"data":)" + rows + R"(,"options":{"batch_size":2,"skip_errors":true}}})"},
      {"import_data", R"({"request":{"options":{"batch_size":2},"data":)" + rows +
                          R"(,"connection_id":"influx","database":"{db}","measurement":"imp",)" +
                          mappings + "}}"},
      // Rows shorter than the mappings.
      {"import_data",
       R"({"request":{"connection_id":"influx","database":"{db}","measurement":"imp",)" + mappings +
           R"(,"data":[[1704067200000000000,"q",1,"x"],[1704067200000000001,"q",2],)" +
           R"([1704067200000000002,"q",3,"y"],[1704067200000000003,"q",4]],)" +
           R"("options":{"batch_size":3,"skip_errors":true}}})"},
      {"import_data",
       R"({"request":{"connection_id":"influx","database":"{db}","measurement":"imp",)" + mappings +
           R"(,"data":[[1704067200000000000,"q",1],[1704067200000000001,"q",2,"x"]],)" +
           R"("options":{"batch_size":1}}})"},
      {"import_data",
       R"({"request":{"connection_id":"influx","database":"{db}","measurement":"imp",)" + mappings +
           R"(,"data":[[1704067200000000000,"q",1,"x"],5],"options":{}}})"},
      {"import_data",
       R"({"request":{"connection_id":"influx","database":"{db}","measurement":"imp",)" + mappings +
           R"(,"data":[[1704067200000000000,"q",1,"x"]],"options":{})"},
      {"write_data", R"({"request":{"connectionId":"influx","database":"{db}","measurement":"m",)"
                     R"("format":"LineProtocol","options":{"batch_size":3},"data":)" +
                         json::write(lines) + "}}"},
      {"write_data",
       R"({"request":{"data":"h,v,time\na,1,1704067200000000000\nb,x,1704067200000000001\n",)"
       R"("connection_id":"influx","database":"{db}","measurement":"m","format":"Csv"}})"},
      {"write_data", R"({"request":{"connection_id":"influx","database":"{db}","measurement":"m",)"
                     R"("format":"LineProtocol","data":"m v=1 1\n\x"}})"},
  };
  // Which of the cases above the command answers rather than refuses.
  const bool answered[] = {true, false, true, true, false, false, true, false, false};
  // The two lists are matched by position, so a case added to one of them needs its entry in the
  // other.
  ASSERT_EQ(std::size(answered), std::size(cases));
  // Puts an answer into comparable form: `duration` is taken out because it differs from run to
  // run, and the ok flag is kept beside the rest so that a refusal cannot equal an answer.
  const auto answer = [](const Reply& r) {
    auto v = json::parse_value(r.json);
    if (v.is_object()) v.as_object().erase("duration");
    return json::write(boost::json::array{r.ok, v});
  };
  int n = 0;
  for (const auto& c : cases) {
    // The two ways of reading write to databases of their own, tree0 and text0 for the first case,
    // so that their contents can be compared afterwards.
    const std::string tree_db = fmt::format("tree{}", n);
    const std::string text_db = fmt::format("text{}", n++);
    for (const auto& db : {tree_db, text_db}) create_database(db);
    std::string tree_args = c.args;
    // Replaced by search and not with fmt::format, which would take the many braces of the JSON
    // for placeholders.
    tree_args.replace(tree_args.find("{db}"), 4, tree_db);
    std::string text_args = c.args;
    text_args.replace(text_args.find("{db}"), 4, text_db);
    std::optional<Reply> tree;
    // call() parses the arguments first and throws on text that is not JSON. The command is then
    // called without parsed arguments, and that refusal is the one the text road has to match.
    try {
      tree = call(c.command, tree_args);
    } catch (const json::JsonError&) {
      // No JSON: the channel hands it over as bytes.
      tree = test_support::call_command(*dispatcher, c.command, std::nullopt);
    }
    const Reply text = call_with_text(c.command, text_args);
    EXPECT_EQ(answer(text), answer(*tree)) << c.args.substr(0, 120);
    // Equality alone would also hold if both roads refused everything, so each case states whether
    // it is to be answered.
    EXPECT_EQ(text.ok, answered[n - 1]) << text.json.substr(0, 300);
    // Imports write to imp. Line protocol brings its own measurement, which reads `c p,u` once
    // unescaped, while the CSV cases use the m of the request; both names are looked up.
    const std::string m = std::string(c.command) == "import_data" ? "imp" : "m";
    const std::string m2 = std::string(c.command) == "import_data" ? "imp" : "c p,u";
    // The stored rows are compared for refused cases too, since a refusal part way may leave
    // earlier batches behind and both roads must leave the same ones.
    for (const auto& measurement : {m, m2})
      EXPECT_EQ(select_all(text_db, measurement), select_all(tree_db, measurement))
          << c.args.substr(0, 120);
  }
}

// An import stopped part way answers what influxd holds of it and the row it stopped at: a bad
// value at row 15,001 of 20,000, with the default batches of 1,000, leaves 15,000 rows; as the
// channel hands over a small request (a tree) and a large one (its text).
TEST_F(DataTransferCommands, AnImportStoppedAtARowSaysWhatInfluxdHolds) {
  std::string rows = "[";
  // Row numbers in messages start at 1, so index 15000 is row 15,001. The times differ by one
  // nanosecond each, which keeps rows with the same tag apart.
  for (int i = 0; i < 20000; ++i)
    rows += fmt::format(R"({}[{},"h{}","{}"])", i ? "," : "", 1704067200000000000 + i, i % 5,
                        i == 15000 ? "abc" : std::to_string(i));
  rows += "]";
  for (const bool as_text : {false, true}) {
    const std::string db = as_text ? "stop_text" : "stop_tree";
    create_database(db);
    const std::string args = fmt::format(
        R"({{"request":{{"connection_id":"influx","database":"{}","measurement":"m",)"
        R"("field_mappings":[{{"source_field":"t","target_field":"t","field_type":"time"}},)"
        R"({{"source_field":"h","target_field":"host","field_type":"tag"}},)"
        R"({{"source_field":"v","target_field":"v","field_type":"field","data_type":"number"}}],)"
        R"("data":{},"options":{{}}}}}})",
        db, rows);
    const Reply r = as_text ? call_with_text("import_data", args) : call("import_data", args);
    EXPECT_FALSE(r.ok);
    // Rows 1 to 15,000 are fifteen full batches, written before the batch that starts with the bad
    // row is converted.
    EXPECT_EQ(json::parse_value(r.json),
              "数据转换失败: 无效的数字值: abc；已导入 15000 行，停在第 15001 行");
    // Counted by the server itself, so the number in the message is checked against what is
    // stored.
    const auto count = rows_of(influx_get(influxd_->port(), "SELECT count(v) FROM m", db));
    ASSERT_EQ(count.size(), 1u) << db;
    EXPECT_EQ(count[0].at("count"), 15000) << db;
  }
}

// An import or a write whose caller goes away stops at the next batch; the backend log keeps
// what it wrote and where it stopped, and the next page is told once, when it takes the
// notices. The counts are what influxd holds.
TEST_F(DataTransferCommands, AStopWhoseCallerLeftIsLoggedAndToldToTheNextPage) {
  // Kept by the test as well as registered, so that it can take the notices the way a page would.
  auto page = std::make_shared<quorvanta::services::PageNotices>();
  services.alias(page);
  test_support::ScopedLogCapture log(test_support::LogCapture::Form::LevelMessage, "warn");
  // Small batches, so that the command is still under way however late the caller goes.
  constexpr int kRows = 200000;
  // 200,000 rows in batches of 20 are 10,000 separate writes, which leaves the caller plenty of
  // time to go in the middle.
  constexpr int kBatch = 20;
  std::string rows = "[";
  std::string lines;
  for (int i = 0; i < kRows; ++i) {
    rows += fmt::format(R"({}[{},"{}"])", i ? "," : "", 1704067200000000000 + i, i);
    lines += fmt::format("m v={} {}\n", i, 1704067200000000000 + i);
  }
  rows += "]";
  // Answers 0 while the measurement does not exist yet, so it can be polled before the first batch
  // has arrived.
  const auto count = [&](const std::string& db) -> std::int64_t {
    const auto r = rows_of(influx_get(influxd_->port(), "SELECT count(v) FROM m", db));
    return r.empty() ? 0 : r[0].at("count").to_number<std::int64_t>();
  };
  for (const std::string command : {"import_data", "write_data"}) {
    SCOPED_TRACE(command);
    const std::string db = command == "import_data" ? "left_import" : "left_write";
    create_database(db);
    const std::string args =
        command == "import_data"
            ? fmt::format(
                  R"({{"request":{{"connection_id":"influx","database":"{}","measurement":"m",)"
                  R"("field_mappings":[{{"source_field":"t","target_field":"t","field_type":"time"}},)"
                  R"({{"source_field":"v","target_field":"v","field_type":"field",)"
                  R"("data_type":"number"}}],"data":{},"options":{{"batch_size":{}}}}}}})",
                  db, rows, kBatch)
            : fmt::format(
                  R"({{"request":{{"connection_id":"influx","database":"{}","measurement":"m",)"
                  R"("format":"LineProtocol","data":{},"options":{{"batch_size":{}}}}}}})",
                  db, q(lines), kBatch);
    // Stands for the caller: its token travels with the call, and request_stop() below is the
    // caller going away.
    utils::CancelSource caller;
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Call c{command, std::nullopt, "main", [promise](Reply r) { promise->set_value(std::move(r)); }};
    c.text = args;
    c.size = args.size();
    c.cancel = caller.get_token();
    ASSERT_TRUE(dispatcher->dispatch(std::move(c)));
    // The caller goes once the server holds part of it.
    ASSERT_TRUE(test_support::wait_until([&] { return count(db) > 0; }));
    caller.request_stop();
    // The command still answers after the stop, and waiting for that answer ensures that it has
    // ended before the server is asked for the final count.
    const Reply r = future.get();
    ASSERT_FALSE(r.ok) << r.json.substr(0, 300);
    const std::string text(json::parse_value(r.json).as_string());
    // The two groups capture the number written and the position of the stop. The open end of the
    // pattern leaves room for the extra words about a batch that was cut off while being sent.
    const std::regex form(command == "import_data"
                              ? "导入已停止：已导入 (\\d+) 行，停在第 (\\d+) 行.*"
                              : "写入已停止：已写入 (\\d+) 个数据点，停在第 (\\d+) 个.*");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, form)) << text;
    const std::int64_t written = std::stoll(m[1]);
    // The position is the first row not known to be stored: after 400 written rows it is 401.
    EXPECT_EQ(std::stoll(m[2]), written + 1);
    EXPECT_LT(written, kRows);
    // Full batches alone are counted, so the number is a multiple of 20.
    EXPECT_EQ(written % kBatch, 0);
    // A batch cut off on the wire may have been stored or not; the text says so.
    const bool in_flight = text.find("在写入时停止") != std::string::npos;
    const std::int64_t held = count(db);
    // With 400 reported, the server must hold at least 400. If the text says the stop came during
    // a write, up to 420 may be there, as the batch on the wire may have arrived; otherwise it is
    // exactly 400.
    EXPECT_GE(held, written);
    EXPECT_LE(held, in_flight ? written + kBatch : written) << text;

    const std::string logged =
        command == "import_data"
            ? fmt::format("WARN 导入的请求方已离开: 连接 influx 数据库 {} 测量 m: {}", db, text)
            : fmt::format("WARN 写入的请求方已离开: 连接 influx 数据库 {}: {}", db, text);
    // The log line carries the same text the caller would have had, with the connection and
    // database in front of it.
    EXPECT_TRUE(log->has(logged)) << log->all();

    // Taken once by the next page.
    const auto notices = page->take();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title,
              command == "import_data" ? "页面离开后，导入已停止" : "页面离开后，写入已停止");
    EXPECT_EQ(notices[0].message, command == "import_data"
                                      ? fmt::format("数据库 {} 的测量 m：{}", db, text)
                                      : fmt::format("数据库 {}：{}", db, text));
    EXPECT_EQ(notices[0].notification_type, "warning");
    // Taking the notices empties the store, so a second page is not told again.
    EXPECT_TRUE(page->take().empty());
  }
}

// influxd's own range of times, to its last nanosecond at either end, is written by every road;
// the instants it keeps for itself (the two lowest, the highest) reach it and are refused in its
// words.
TEST_F(DataTransferCommands, InfluxdsEdgeTimesOnEveryWriteRoad) {
  // Each instant is given as text and as nanoseconds, so that every format below can use its own
  // form and be checked against the same list. The ends of a signed 64-bit number are ...807 and
  // -...808; the first and third entries stop just inside the instants influxd reserves.
  const std::vector<std::pair<std::string, std::int64_t>> times = {
      {"2262-04-11T23:47:16.854775806Z", 9223372036854775806},
      {"2262-04-11T23:00:00Z", 9223369200000000000},
      {"1677-09-21T00:12:43.145224194Z", -9223372036854775806},
      {"1677-09-21T00:13:00Z", -9223372020000000000},
  };
  const auto stored = [&](const std::string& db) {
    std::vector<std::string> out;
    for (const auto& r : select_all(db, "m")) out.emplace_back(r.at("time").as_string());
    return out;
  };
  std::vector<std::string> expected;
  for (const auto& [text, nanos] : times) expected.push_back(text);
  // influxd answers in time order and the list is not in that order. The sort looks up the
  // nanoseconds belonging to each text; the lookup cannot fail, because the texts were copied from
  // the same list.
  std::sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
    const auto at = [&](const std::string& t) {
      return std::find_if(times.begin(), times.end(), [&](const auto& p) { return p.first == t; })
          ->second;
    };
    return at(a) < at(b);
  });

  // write_data_points
  create_database("edge_points");
  boost::json::array points;
  for (const auto& [text, nanos] : times)
    points.push_back(boost::json::object{{"measurement", "m"},
                                         {"tags", boost::json::object{}},
                                         {"fields", boost::json::object{{"v", 1}}},
                                         {"timestamp", text}});
  auto answer =
      value("write_data_points", json::write_value(boost::json::object{
                                     {"request", boost::json::object{{"connection_id", "influx"},
                                                                     {"database", "edge_points"},
                                                                     {"points", points}}}}));
  // The four points differ in nothing but their time, so a time rounded or clipped onto another
  // would also cost a point.
  EXPECT_EQ(answer.at("points_written"), times.size()) << answer;
  EXPECT_EQ(stored("edge_points"), expected);

  // write_data: line protocol, CSV and JSON
  std::string lp;
  std::string csv = "time,v\n";
  std::string json_rows = "[";
  for (const auto& [text, nanos] : times) {
    // Line protocol takes the time as a number; the CSV and JSON rows take it as text, so both
    // notations have to reach the same instants.
    lp += fmt::format("m v=1 {}\n", nanos);
    csv += fmt::format("{},1\n", text);
    json_rows += fmt::format(R"({}{{"time":"{}","v":1}})", json_rows.size() > 1 ? "," : "", text);
  }
  json_rows += "]";
  for (const auto& [format, data] : std::vector<std::pair<std::string, std::string>>{
           {"LineProtocol", lp}, {"Csv", csv}, {"Json", json_rows}}) {
    // One database for each format, since the points of the three formats are identical and would
    // hide one another.
    const std::string db = "edge_" + format;
    create_database(db);
    answer = value("write_data", fmt::format(R"({{"request":{{"connection_id":"influx",)"
                                             R"("database":"{}","measurement":"m","format":"{}",)"
                                             R"("data":{}}}}})",
                                             db, format, q(data)));
    EXPECT_EQ(answer.at("success"), true) << format << ": " << answer;
    EXPECT_EQ(stored(db), expected) << format;
  }

  // import_data, the times as texts of both forms and as numbers
  create_database("edge_import");
  std::string import_rows = "[";
  // Times at even positions go in as text and those at odd positions as numbers.
  for (std::size_t i = 0; i < times.size(); ++i)
    import_rows += fmt::format("{}[{},1]", i ? "," : "",
                               i % 2 ? std::to_string(times[i].second) : q(times[i].first));
  // A fifth row in the form without a zone or fraction, in the same second as the latest time of
  // the list.
  import_rows += R"(,["2262-04-11 23:47:16",2]])";
  const Reply imported =
      call("import_data",
           fmt::format(R"({{"request":{{"connection_id":"influx","database":"edge_import",)"
                       R"("measurement":"m","field_mappings":[)"
                       R"({{"source_field":"t","target_field":"t","field_type":"time"}},)"
                       R"({{"source_field":"v","target_field":"v","field_type":"field",)"
                       R"("data_type":"number"}}],"data":{},"options":{{}}}}}})",
                       import_rows));
  ASSERT_TRUE(imported.ok) << imported.json;
  EXPECT_EQ(imported.json, R"({"imported":5,"failed":0,"rows_at_import_time":0})");
  auto with_plain = expected;
  // 23:47:16 lies 0.85 s before the latest time and after 23:00:00, so its place in time order is
  // next to last.
  with_plain.insert(with_plain.end() - 1, "2262-04-11T23:47:16Z");
  EXPECT_EQ(stored("edge_import"), with_plain);

  // The three instants influxd keeps for itself are sent and refused by it.
  create_database("edge_refused");
  // The highest value and the two lowest. All three fit into 64 bits, so the conversion lets them
  // through and the refusal has to come from the server.
  for (const char* beyond : {"2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z",
                             "1677-09-21T00:12:43.145224193Z"}) {
    answer =
        value("write_data_points",
              fmt::format(R"({{"request":{{"connection_id":"influx","database":"edge_refused",)"
                          R"("points":[{{"measurement":"m","tags":{{}},"fields":{{"v":1}},)"
                          R"("timestamp":"{}"}}]}}}})",
                          beyond));
    EXPECT_EQ(answer.at("points_written"), 0) << answer;
    ASSERT_EQ(answer.at("errors").as_array().size(), 1u) << answer;
    const std::string error(answer.at("errors").at(0).at("error").as_string());
    EXPECT_THAT(error, StartsWith("批量写入失败: ")) << beyond;
    // That wording belongs to the command's own conversion; finding it here would mean the point
    // never got as far as influxd.
    EXPECT_THAT(error, ::testing::Not(HasSubstr("时间戳超出范围"))) << beyond;
  }
}

// A request that names `data` twice is refused naming it, as the channel hands over a large
// one: a whole parse would keep one of the two and import it as if nothing were wrong.
TEST_F(DataTransferCommands, ARequestWithAKeyTwiceIsRefused) {
  create_database("twice");
  // In the import the second `data` is empty and in the write it holds another line, so keeping
  // either of the two silently would lose what the other one says.
  const std::pair<const char*, std::string> cases[] = {
      {"import_data",
       R"({"request":{"connection_id":"influx","database":"twice","measurement":"m",)"
       R"("field_mappings":[{"source_field":"t","target_field":"t","field_type":"time"},)"
       R"({"source_field":"v","target_field":"v","field_type":"field"}],)"
       R"("data":[[1,"a"],[2,"b"]],"data":[],"options":{}}})"},
      {"write_data", R"({"request":{"connection_id":"influx","database":"twice","measurement":"m",)"
                     R"("format":"LineProtocol","data":"m v=1 1","data":"m v=2 2"}})"},
  };
  for (const auto& [command, args] : cases) {
    const Reply r = call_with_text(command, args);
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(
        json::parse_value(r.json).as_string(),
        fmt::format("invalid args `request` for command `{}`: duplicate field `data`", command));
  }
  // The lines of the write carried a valid point each, so an empty measurement shows that neither
  // was sent.
  EXPECT_TRUE(select_all("twice", "m").empty());
}

// Adds a small database with known contents to the fixture: two points in m, whose host tags need
// quoting or hold a space, and one in `other`. Every test here writes the same points at the same
// times again, so the shared server keeps exactly these three.
class Exports : public DataTransferCommands {
 protected:
  void SetUp() override {
    // The base part comes first: it connects "influx", which the exports go through.
    DataTransferCommands::SetUp();
    create_database("exports");
    utils::HttpRequest r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/write?db=exports", influxd_->port());
    r.body =
        "m,host=a\\,b s=\"x \\\"y\\\"\",v=1.5 1000000000\nm,host=c\\ d s=\"plain\",v=2 2000000000\n"
        "other v=1 1000000000\n";
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without
    // its data.
    ASSERT_EQ(utils::build_plain_http_client(10s).send(r).status, 204);
  }
  std::filesystem::path out(const char* name) const { return home_dir() / name; }
  // The expected files are read from the source tree and not from the build folder.
  static std::string golden(const char* name) {
    return peers::read_file(std::filesystem::path(QV_SOURCE_DIR) / "tests/integration/golden" /
                            name);
  }
};

TEST_F(Exports, FilesMatchTheGoldenFilesAndCsvWritesBack) {
  for (const auto& [format, name] : {std::pair{"Csv", "data_export.csv"},
                                     {"Json", "data_export.json"},
                                     {"Sql", "data_export.sql"}}) {
    const auto result =
        value("export_query_data", export_request("exports", "SELECT * FROM m", format, out(name)));
    EXPECT_EQ(result.at("success"), true) << result;
    EXPECT_EQ(result.at("row_count"), 2);
    EXPECT_EQ(peers::read_file(out(name)), golden(name)) << name;
    // The size in the answer is compared with the file on disk, so it has to be the final one,
    // with everything flushed.
    EXPECT_EQ(result.at("file_size"), std::filesystem::file_size(out(name)));
  }
  // The CSV export written back and exported again gives the same bytes.
  create_database("exports_back");
  // The golden file serves as the input here, so this step does not depend on the export just
  // made.
  const auto written = value(
      "write_data",
      fmt::format(
          R"({{"request":{{"connection_id":"influx","database":"exports_back","measurement":"m","format":"Csv","data":{}}}}})",
          q(golden("data_export.csv"))));
  EXPECT_EQ(written.at("points_written"), 2) << written;
  value("export_query_data",
        export_request("exports_back", "SELECT * FROM m", "Csv", out("again.csv")));
  EXPECT_EQ(peers::read_file(out("again.csv")), golden("data_export.csv"));
}

// Every series of every statement, as the query path flattens them; one series in all keeps its
// own columns. The JSON file holds exactly the rows the query answers with.
TEST_F(Exports, EverySeriesOfEveryStatementAsTheQueryShowsThem) {
  // With more than one series in the whole answer a `name` column comes first and tags become
  // columns; a column that a series lacks stays empty. A single series is written as it is, even
  // if another statement matched nothing, and no series at all gives an empty file.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT v FROM m GROUP BY host",
       "name,host,time,v\n"
       "m,\"a,b\",1970-01-01T00:00:01Z,1.5\n"
       "m,c d,1970-01-01T00:00:02Z,2\n"},
      {"SELECT v FROM m; SELECT v FROM other",
       "name,time,v\n"
       "m,1970-01-01T00:00:01Z,1.5\n"
       "m,1970-01-01T00:00:02Z,2\n"
       "other,1970-01-01T00:00:01Z,1\n"},
      // A tag only some series have, and statements whose series differ in columns.
      {"SELECT v FROM m GROUP BY host; SELECT * FROM other; SELECT s FROM m",
       "name,host,time,v,s\n"
       "m,\"a,b\",1970-01-01T00:00:01Z,1.5,\n"
       "m,c d,1970-01-01T00:00:02Z,2,\n"
       "other,,1970-01-01T00:00:01Z,1,\n"
       "m,,1970-01-01T00:00:01Z,,\"x \"\"y\"\"\"\n"
       "m,,1970-01-01T00:00:02Z,,plain\n"},
      {"SELECT * FROM m, other",
       "name,time,host,s,v\n"
       "m,1970-01-01T00:00:01Z,\"a,b\",\"x \"\"y\"\"\",1.5\n"
       "m,1970-01-01T00:00:02Z,c d,plain,2\n"
       "other,1970-01-01T00:00:01Z,,,1\n"},
      // Two statements but one series in all: that series' own columns.
      {"SELECT v FROM m WHERE host = 'c d'; SELECT v FROM nothing_here",
       "time,v\n1970-01-01T00:00:02Z,2\n"},
      {"SELECT v FROM nothing_here", ""},
  };
  // Runs the statement through the same client the query path uses, which gives the rows the JSON
  // export is compared with.
  const auto client = connections->manager()->get_connection_client("influx");
  for (const auto& [statement, csv] : cases) {
    const auto result =
        value("export_query_data", export_request("exports", statement, "Csv", out("s.csv")));
    EXPECT_EQ(result.at("success"), true) << statement << result;
    EXPECT_EQ(peers::read_file(out("s.csv")), csv) << statement;
    // One line feed per line, less the header; the empty file has no header to subtract. The first
    // case has 3 line feeds and so 2 rows. This holds as long as no expected cell contains a line
    // feed.
    const auto rows = std::count(csv, csv + std::strlen(csv), '\n') - (*csv ? 1 : 0);
    EXPECT_EQ(result.at("row_count"), rows) << statement;
    EXPECT_EQ(result.at("message").as_string(),
              fmt::format("成功导出 {} 行数据到 {}", rows, out("s.csv").string()));

    const auto json =
        value("export_query_data", export_request("exports", statement, "Json", out("s.json")));
    EXPECT_EQ(json.at("row_count"), rows) << statement;
    const models::QueryResult shown = client->execute_client_query(statement, "exports");
    const boost::json::array answered(shown.data->begin(), shown.data->end());
    // The file is parsed and compared row by row, so its layout is free but its values, columns
    // and order are not.
    EXPECT_EQ(json::parse_value(peers::read_file(out("s.json"))), answered) << statement;
  }

  value("export_query_data",
        export_request("exports", "SELECT v FROM m GROUP BY host; SELECT v FROM other", "Sql",
                       out("s.sql")));
  // A tag that a series does not have becomes NULL and not an empty text. Numbers stand without
  // quotes, texts and times with them.
  EXPECT_EQ(peers::read_file(out("s.sql")),
            "INSERT INTO measurement (\"name\", \"host\", \"time\", \"v\") VALUES ('m', 'a,b', "
            "'1970-01-01T00:00:01Z', 1.5);\n"
            "INSERT INTO measurement (\"name\", \"host\", \"time\", \"v\") VALUES ('m', 'c d', "
            "'1970-01-01T00:00:02Z', 2);\n"
            "INSERT INTO measurement (\"name\", \"host\", \"time\", \"v\") VALUES ('other', NULL, "
            "'1970-01-01T00:00:01Z', 1);\n");
  // Exports go through a temporary file; none may be left in the folder once the command has
  // answered.
  for (const auto& e : std::filesystem::directory_iterator(home_dir()))
    EXPECT_FALSE(paths::is_temp_name(e.path().filename().string())) << e.path();
}

// Two series of more rows than one chunk each: the first has gone to the file before the second
// shows, so the answer is kept aside and written again from there, every row once, in order.
TEST_F(Exports, SeveralSeriesLargerThanAChunk) {
  constexpr int kPerHost = 10500;
  create_database("exports_big");
  std::string lines;
  // The points of x and y are sent alternately, while the answer lists one series after the other;
  // the expected rows below are therefore built host by host.
  for (int i = 0; i < kPerHost; ++i)
    for (const char* host : {"x", "y"})
      lines +=
          fmt::format("big,h={} v={}i {}\n", host, i, 1600000000000000000LL + i * 1000000000LL);
  utils::HttpRequest write;
  write.method = "POST";
  write.url = fmt::format("http://127.0.0.1:{}/write?db=exports_big", influxd_->port());
  write.body = lines;
  const auto http = utils::build_plain_http_client(120s);
  ASSERT_EQ(http.send(write).status, 204);
  // A loaded server may answer the write before every point is readable.
  ASSERT_TRUE(test_support::wait_until([&] {
    const auto counted = influx_get(influxd_->port(), "SELECT count(v) FROM big", "exports_big");
    // The count row reads [time,21000], so the text searched for is `,21000]`, with the comma and
    // bracket keeping a longer number from matching.
    return json::write_value(counted).find(fmt::format(",{}]", 2 * kPerHost)) != std::string::npos;
  }));

  std::string csv = "name,h,time,v\n";
  boost::json::array rows;
  for (const char* host : {"x", "y"})
    for (int i = 0; i < kPerHost; ++i) {
      const std::string time =
          time::format_rfc3339(time::Timestamp(std::chrono::seconds(1600000000 + i)));
      csv += fmt::format("big,{},{},{}\n", host, time, i);
      rows.push_back(boost::json::array{"big", host, time, i});
    }
  const std::string statement = "SELECT v FROM big GROUP BY h";
  const auto result =
      value("export_query_data", export_request("exports_big", statement, "Csv", out("big.csv")));
  EXPECT_EQ(result.at("row_count"), 2 * kPerHost) << result;
  // A plain comparison inside EXPECT_TRUE, so that a mismatch does not print two texts of 21,000
  // lines.
  EXPECT_TRUE(peers::read_file(out("big.csv")) == csv);

  value("export_query_data", export_request("exports_big", statement, "Json", out("big.json")));
  EXPECT_EQ(json::parse_value(peers::read_file(out("big.json"))), rows);
  for (const auto& e : std::filesystem::directory_iterator(home_dir()))
    EXPECT_FALSE(paths::is_temp_name(e.path().filename().string())) << e.path();
}

// A statement that fails after an earlier one has answered fails the export in every format:
// no file is made, an earlier one stays, nothing temporary is left.
TEST_F(Exports, AFailedLaterStatementFailsTheExport) {
  // The first statement is good and delivers rows; the second groups by time without an aggregate
  // function, which influxd refuses.
  const std::string statement = "SELECT v FROM m; SELECT * FROM m GROUP BY time(1h)";
  // The CSV export aims at a file that already exists and the other formats at new names, so one
  // loop covers both halves of the rule.
  peers::write_file(out("kept.csv"), "earlier");
  for (const auto& [format, name] :
       {std::pair{"Csv", "kept.csv"}, {"Json", "f.json"}, {"Sql", "f.sql"}, {"Excel", "f.xlsx"}}) {
    EXPECT_EQ(fails("export_query_data", export_request("exports", statement, format, out(name))),
              "查询执行失败: GROUP BY requires at least one aggregate function")
        << format;
  }
  // The old contents are still whole, so the export did not open the target for writing before it
  // knew the outcome.
  EXPECT_EQ(peers::read_file(out("kept.csv")), "earlier");
  for (const auto& e : std::filesystem::directory_iterator(home_dir())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(paths::is_temp_name(name)) << name;
    EXPECT_FALSE(name.starts_with("f.")) << name;
  }
}

// A 2.x connection answers a Flux query whole, as one table without series: the export holds
// every row the query shows.
TEST_F(DataTransferCommands, FluxExportHoldsTheRowsTheQueryShows) {
  peers::FakeInflux fake;
  // The two points are put in through the peer's own write interface, with the tag host telling
  // them apart.
  const auto written =
      fake.send("POST",
                fmt::format("/api/v2/write?org={}&bucket={}&precision=ns",
                            encode_query_value(peers::kFakeOrg), peers::kFakeBucket),
                "cpu,host=a usage=1 1700000000000000000\ncpu,host=b usage=2.5 1700000001000000000",
                {{"Authorization", fmt::format("Token {}", peers::kFakeToken)}});
  ASSERT_EQ(written.status, 204) << written.body;
  const models::ConnectionConfig config = fake.connection("v2");
  connections->store_connection_config(config);
  connections->connect_saved_connection("v2");

  const std::string flux =
      fmt::format(R"(from(bucket: "{}") |> range(start: 0))", peers::kFakeBucket);
  // Asked before the export, this is the answer the file has to match.
  const auto shown = connections->manager()->get_connection_client("v2")->execute_client_query(
      flux, peers::kFakeBucket);
  ASSERT_EQ(shown.data->size(), 2u);
  // export_request() is bound to the "influx" connection, so this request is built separately for
  // v2.
  const auto request = [&](const char* format, const std::filesystem::path& path) {
    return fmt::format(
        R"({{"request":{{"connection_id":"v2","database":{},"query":{},"format":"{}",)"
        R"("file_path":{},"options":null}}}})",
        q(peers::kFakeBucket), q(flux), format, q(path.string()));
  };
  const auto path = home_dir() / "flux.json";
  const auto result = value("export_query_data", request("Json", path));
  EXPECT_EQ(result.at("row_count"), 2) << result;
  // The range's end is the time of each query.
  const auto stop = static_cast<std::size_t>(
      std::find(shown.columns->begin(), shown.columns->end(), "_stop") - shown.columns->begin());
  // Takes its rows by value and blanks the one column in the copy, so both sides are compared in
  // their remaining columns.
  const auto without_stop = [&](boost::json::array rows) {
    for (auto& row : rows)
      if (stop < row.as_array().size()) row.as_array()[stop] = nullptr;
    return rows;
  };
  EXPECT_EQ(without_stop(json::parse_value(peers::read_file(path)).as_array()),
            without_stop(boost::json::array(shown.data->begin(), shown.data->end())));

  const auto csv = home_dir() / "flux.csv";
  value("export_query_data", request("Csv", csv));
  const std::string text = peers::read_file(csv);
  std::string header;
  for (std::size_t i = 0; i < shown.columns->size(); ++i)
    header += (i == 0 ? "" : ",") + (*shown.columns)[i];
  EXPECT_TRUE(text.starts_with(header + "\n")) << text;
  // The header and two rows, each closed by a line feed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

TEST_F(Exports, ExcelFileReadByOpenpyxl) {
  const auto result = value("export_query_data",
                            export_request("exports", "SELECT * FROM m", "Excel", out("m.xlsx")));
  EXPECT_EQ(result.at("success"), true) << result;
  EXPECT_EQ(result.at("file_size"), std::filesystem::file_size(out("m.xlsx")));
  // Read by an independent library, so the file has to be a real workbook and not just one this
  // program can read. The cells are expected as text, 1.5 included. Colours are compared by their
  // last six digits because openpyxl puts the alpha value in front.
  const std::string script =
      "import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "assert len(wb.worksheets) == 1, wb.sheetnames\n"
      "ws = wb.worksheets[0]\n"
      "rows = [[c.value for c in r] for r in ws.iter_rows()]\n"
      "assert rows == [['time','host','s','v'], ['1970-01-01T00:00:01Z','a,b','x \"y\"','1.5'],"
      " ['1970-01-01T00:00:02Z','c d','plain','2']], rows\n"
      "assert all(c.data_type == 's' for r in ws.iter_rows(min_row=2) for c in r)\n"
      "h = ws['A1']\n"
      "assert h.font.b, 'bold'\n"
      "assert h.font.color.rgb.endswith('FFFFFF'), h.font.color.rgb\n"
      "assert h.fill.fgColor.rgb.endswith('4472C4'), h.fill.fgColor.rgb\n"
      "assert not ws['A2'].font.b\n"
      "print('excel ok')\n";
  peers::write_file(out("check.py"), script);
  peers::ChildProcess python({"/usr/bin/python3", out("check.py").string(), out("m.xlsx").string()},
                             {}, out("check.log"));
  // A failed assert ends Python with a non-zero code, and its message is in the log that is
  // printed here.
  EXPECT_EQ(python.wait_exit(60s), 0) << python.log_text();
  // The marker shows that the script ran through to its last line.
  EXPECT_NE(python.log_text().find("excel ok"), std::string::npos) << python.log_text();
}

// 20,000 doubles of every magnitude (random bits, and decimals of everyday sizes, where a last
// digit off shows most) read through execute_query and the CSV and JSON exports: each one the
// double of influxd's own answer as Python's json module reads it.
TEST_F(Exports, EveryDoubleAsTheServerAnswersIt) {
  create_database("doubles");
  // The fixed seed makes the same 20,000 numbers in each run, so a failure can be repeated.
  std::mt19937_64 random(20005);
  std::string lines;
  for (int i = 0; i < 20000; ++i) {
    double v = 0;
    if (i % 2 == 0) {
      // Random bits can also form infinity or NaN, which a field cannot hold, so the draw is
      // repeated until the number is finite.
      do v = std::bit_cast<double>(random());
      while (!std::isfinite(v));
    } else {
      // Up to 17 significant digits between 1e-4 and 1e12.
      v = static_cast<double>(random() % 100'000'000'000'000'000ull) *
          std::pow(10.0, -static_cast<int>(random() % 21) - 4);
    }
    char text[32];
    // std::to_chars without a format writes the shortest text that reads back as the same double,
    // so nothing is lost on the way in.
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    // The times 1, 2, 3 and so on are distinct, so no value replaces another, and they keep the
    // order in which the values were drawn.
    lines += fmt::format("d v={} {}\n", std::string_view(text, end - text), i + 1);
  }
  utils::HttpRequest write;
  write.method = "POST";
  write.url = fmt::format("http://127.0.0.1:{}/write?db=doubles", influxd_->port());
  write.body = lines;
  ASSERT_EQ(utils::build_plain_http_client(30s).send(write).status, 204);

  const std::string statement = "SELECT v FROM d";
  // execute_query keeps its statistics and history.
  services.add(std::make_shared<services::PerformanceStats>());
  services.add(std::make_shared<services::QueryHistoryStore>());
  app::register_query_executor(services);
  utils::HttpRequest read;
  read.method = "POST";
  read.url = fmt::format("http://127.0.0.1:{}/query?db=doubles&q={}", influxd_->port(),
                         encode_query_value(statement));
  const auto server = utils::build_plain_http_client(30s).send(read);
  ASSERT_EQ(server.status, 200);
  // The server's raw answer is the reference. It is stored unparsed, so that no JSON reader of
  // this program stands between influxd and the comparison.
  peers::write_file(out("server.json"), server.body);
  const auto queried = call(
      "execute_query",
      fmt::format(R"({{"request":{{"connectionId":"influx","database":"doubles","query":{}}}}})",
                  q(statement)));
  ASSERT_TRUE(queried.ok) << queried.json.substr(0, 300);
  peers::write_file(out("query.json"), queried.json);
  for (const auto& [format, name] : {std::pair{"Csv", "d.csv"}, {"Json", "d.json"}})
    ASSERT_EQ(value("export_query_data", export_request("doubles", statement, format, out(name)))
                  .at("row_count"),
              20000);

  // In the raw answer, the query result and the JSON export a row is [time, v], hence r[1]; the
  // CSV is read by column name. zip stops at the shorter list, so the script also checks the
  // length of each one.
  const std::string script =
      "import csv, json, sys\n"
      "d = sys.argv[1]\n"
      "server = [r[1] for r in json.load(open(d + '/server.json'))['results'][0]['series'][0]"
      "['values']]\n"
      "assert len(server) == 20000, len(server)\n"
      "roads = {\n"
      "  'execute_query': [r[1] for r in json.load(open(d + '/query.json'))['data']],\n"
      "  'csv': [float(r['v']) for r in csv.DictReader(open(d + '/d.csv', newline=''))],\n"
      "  'json': [r[1] for r in json.load(open(d + '/d.json'))],\n"
      "}\n"
      "for road, values in roads.items():\n"
      "  wrong = [(a, b) for a, b in zip(server, values) if float(a) != float(b)]\n"
      "  assert len(values) == 20000 and not wrong, (road, len(values), len(wrong), wrong[:3])\n"
      "print('doubles ok')\n";
  peers::write_file(out("doubles.py"), script);
  peers::ChildProcess python({"/usr/bin/python3", out("doubles.py").string(), home_dir().string()},
                             {}, out("doubles.log"));
  EXPECT_EQ(python.wait_exit(120s), 0) << python.log_text();
  EXPECT_NE(python.log_text().find("doubles ok"), std::string::npos) << python.log_text();
}

TEST_F(Exports, RefusalsAndFailuresKeepTheEarlierFile) {
  const auto path = out("keep.csv");
  peers::write_file(path, "earlier");
  // Statements that change data, one of them behind a harmless SELECT: looking at the first
  // statement alone would let the last one through.
  for (const char* statement : {"SELECT * INTO copy FROM m", "DROP MEASUREMENT m", "DELETE FROM m",
                                "SELECT * FROM m; DROP DATABASE exports"})
    EXPECT_THAT(fails("export_query_data", export_request("exports", statement, "Csv", path)),
                StartsWith("查询验证失败: "))
        << statement;
  // The answer could be a refusal and the data gone all the same, so the points are counted again.
  EXPECT_EQ(select_all("exports", "m").size(), 2u);
  EXPECT_EQ(peers::read_file(path), "earlier");

  // The incomplete WHERE passes the validation and fails at the server, which shows in the
  // different beginning of the message.
  EXPECT_THAT(fails("export_query_data",
                    export_request("exports", "SELECT * FROM nowhere WHERE", "Csv", path)),
              StartsWith("查询执行失败: "));
  // A file that cannot be made is answered with success false and a null path and is not a
  // refusal. The query had already run by then, so the row count is still 2.
  const auto missing = value("export_query_data", export_request("exports", "SELECT * FROM m",
                                                                 "Json", out("no/such/x.json")));
  EXPECT_EQ(missing.at("success"), false);
  EXPECT_EQ(missing.at("file_path"), nullptr);
  EXPECT_EQ(missing.at("row_count"), 2);
  EXPECT_EQ(peers::read_file(path), "earlier");
  // The missing folder is not created on the way to the failure.
  EXPECT_FALSE(std::filesystem::exists(out("no")));
}

TEST_F(Exports, EstimateAgainstRealCounts) {
  auto estimate = [&](const std::string& query, const char* format) {
    return value(
        "estimate_export_size",
        fmt::format(R"({{"connectionId":"influx","database":"exports","query":{},"format":"{}"}})",
                    q(query), format));
  };
  // The query may be a bare measurement name as well as a statement.
  EXPECT_EQ(estimate("m", "Csv").at("rowCount"), 2);
  // Leading spaces and lower case are still recognised as a statement and not taken for a
  // measurement name.
  EXPECT_EQ(
      json::write_value(estimate("  select * from m", "Sql")),
      R"({"estimatedDuration":1,"estimatedSize":500,"estimatedSizeFormatted":"500.00 B","rowCount":2})");
  EXPECT_EQ(estimate("SELECT * FROM other", "Json").at("rowCount"), 1);
  // Taken as a measurement name, this has to be quoted and escaped to make a valid count; no such
  // measurement exists, so the count is 0.
  EXPECT_EQ(estimate("no \"such\" m", "Csv").at("rowCount"), 0);
  // The estimate runs a query of its own on the server, so it refuses changing statements as the
  // export does.
  EXPECT_THAT(
      fails(
          "estimate_export_size",
          R"({"connectionId":"influx","database":"exports","query":"SELECT * FROM m; DROP DATABASE exports","format":"Csv"})"),
      StartsWith("查询验证失败: "));
  EXPECT_EQ(select_all("exports", "m").size(), 2u);
}

TEST_F(DataTransferCommands, TextCommandsAndUnknownConnections) {
  EXPECT_EQ(value("get_export_formats", "{}").as_array().size(), 4u);
  EXPECT_EQ(value("validate_data_format",
                  R"({"data":"cpu v=1","format":"LineProtocol","measurement":"m"})"),
            true);
  // The measurement is required even for line protocol, whose lines name their own.
  EXPECT_THAT(fails("validate_data_format", R"({"data":"cpu","format":"LineProtocol"})"),
              HasSubstr("missing required key measurement"));
  // Rows without a time show the one they would be written with.
  const auto preview =
      value("preview_data_conversion",
            R"({"data":"h,v\na,1\nb,2\nc,3","format":"Csv","measurement":"m","limit":2})");
  // The expression has to match the whole text, so two lines for three rows show that the limit
  // holds. The times are left open as digits because they depend on the moment of the call.
  EXPECT_THAT(std::string(preview.as_string()),
              ::testing::MatchesRegex("m,h=a v=1 [0-9]+\nm,h=b v=2 [0-9]+"));
  // An empty list of points is a success and not an error, even though no database d is created
  // here.
  const auto empty = value("write_data_points",
                           R"({"request":{"connection_id":"influx","database":"d","points":[]}})");
  EXPECT_EQ(empty.at("success"), true) << empty;
  // Shared beginning of the requests to a connection that does not exist.
  const std::string none = R"("connection_id":"nope","database":"d")";
  EXPECT_EQ(fails("write_data",
                  "{\"request\":{" + none + R"(,"measurement":"m","format":"Csv","data":""}})"),
            "获取连接失败: 连接 'nope' 不存在");
  EXPECT_EQ(fails("write_data_points", "{\"request\":{" + none + R"(,"points":[]}})"),
            "获取连接失败: 连接 'nope' 不存在");
  // The empty mappings would be an error of their own, as seen in ImportThroughMappings; the
  // answer names the connection, so that is looked up first.
  EXPECT_EQ(fails("import_data",
                  "{\"request\":{" + none +
                      R"(,"measurement":"m","field_mappings":[],"data":[],"options":{}}})"),
            "获取连接失败: 连接 'nope' 不存在");
  EXPECT_EQ(fails("export_query_data",
                  "{\"request\":{" + none +
                      R"(,"query":"SELECT * FROM m","format":"Csv","file_path":"/tmp/x"}})"),
            "获取连接失败: 连接 'nope' 不存在");
  EXPECT_EQ(fails("estimate_export_size",
                  R"({"connectionId":"nope","database":"d","query":"m","format":"Csv"})"),
            "获取连接失败: 连接 'nope' 不存在");
}

}  // namespace
}  // namespace quorvanta::app
