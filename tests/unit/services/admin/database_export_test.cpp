// Statements, count cells, export files and the per-kind branches of the database summaries,
// driven through a scripted IoTDB client and an object store that must never be contacted.

#include "support/error_of.hpp"
#include "services/admin/database_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "database/client.hpp"
#include "database/influxdb/client.hpp"
#include "database/influxdb/driver.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "services/admin/influxdb2_admin.hpp"
#include "unit/utils/refused_targets.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/paths.hpp"

namespace quorvanta::services {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Lets a test mix numbers, texts and null in one braced list. The cells are copied into the array
// within this call, while the temporaries they refer to are still alive.
boost::json::array row(std::initializer_list<boost::json::value_ref> cells) {
  return boost::json::array(cells);
}

// Answers statements from a script; a statement without an answer fails.
class ScriptedIoTDB final : public database::IoTDBClient {
 public:
  // Looked up by the exact statement text, so a single differing space makes the statement fail.
  // That turns each scripted answer into a check of the wording as well.
  std::map<std::string, models::QueryResult> answers;
  std::vector<std::string> devices;
  // Holds statements in the order they arrived, including those that failed, because the entry is
  // made before the lookup.
  std::vector<std::string> sent;

  const models::ConnectionConfig& config() const override { return config_; }
  models::QueryResult run_iotdb_query(const std::string& statement) override {
    sent.push_back(statement);
    auto it = answers.find(statement);
    // The text matters: it reappears behind the command's phrase in the expected messages of the
    // metadata and statistics tests.
    if (it == answers.end()) throw std::runtime_error("no such path");
    return it->second;
  }
  std::vector<std::string> list_iotdb_storage_groups() override { return {}; }
  std::vector<std::string> list_iotdb_devices(const std::string&) override { return devices; }
  std::vector<std::string> list_iotdb_device_timeseries(const std::string&) override { return {}; }
  std::vector<models::TreeNode> get_iotdb_tree_children(
      const std::string&, const std::string&, const std::optional<boost::json::value>&) override {
    return {};
  }
  std::uint64_t test_iotdb_connection() override { return 0; }

 private:
  models::ConnectionConfig config_;
};

// Guards the object storage branches, which must answer on their own. Each listing or connection
// call records a test failure through touched; reading the id or the default bucket is allowed.
class UntouchableStore final : public database::S3DatabaseClient {
 public:
  const std::string& connection_id() const override { return id_; }
  const std::optional<std::string>& default_bucket() const override { return bucket_; }
  std::vector<database::S3BucketInfo> list_s3_buckets() override { return touched(); }
  database::S3ObjectPage list_s3_objects(const std::string&, const std::optional<std::string>&,
                                         const std::optional<std::string>&,
                                         const std::optional<std::string>&,
                                         std::optional<std::int32_t>) override {
    touched();
    return {};
  }
  void test_s3_connection() override { touched(); }

 private:
  // ADD_FAILURE does not stop the test, so an empty list is returned and the caller runs on. The
  // return type suits list_s3_buckets directly; the other callers discard it.
  static std::vector<database::S3BucketInfo> touched() {
    ADD_FAILURE() << "the object store was contacted";
    return {};
  }
  std::string id_ = "s3";
  std::optional<std::string> bucket_;
};

// Member order carries weight here. filled_slot runs as the initializer of slot and writes iotdb,
// so iotdb has to be declared first; declared later, its own nullptr would overwrite the pointer.
// client needs a finished slot and therefore comes last.
struct IoTDBFixture {
  ScriptedIoTDB* iotdb = nullptr;
  std::shared_ptr<database::IoTDBSlot> slot = filled_slot();
  database::DatabaseClient client{slot};

 private:
  std::shared_ptr<database::IoTDBSlot> filled_slot() {
    auto c = std::make_unique<ScriptedIoTDB>();
    // The raw pointer is taken before ownership moves into the slot. It does not own the client
    // and is valid only as long as the slot keeps it.
    iotdb = c.get();
    return std::make_shared<database::IoTDBSlot>(std::move(c));
  }
};

// An InfluxQL server behind the unified client, answering statements from a script; a
// statement without an answer fails.
struct ScriptedDriver final : database::influxdb::InfluxDBDriver {
  // Maps a statement to its column names and rows.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<models::Row>>> answers;
  std::vector<std::string> measurements;
  std::vector<std::string> sent;
  database::influxdb::DriverCapabilities caps;

  void write(const std::string&, const database::influxdb::DriverWriteRequest&) override {}
  database::influxdb::DriverQueryResult query(const database::influxdb::DriverQuery& q) override {
    // Recorded before the lookup, so a statement that fails still counts as sent; the tests rely
    // on that when they count statements.
    sent.push_back(q.query);
    const auto it = answers.find(q.query);
    if (it == answers.end()) throw database::influxdb::DriverError("measurement not found");
    database::influxdb::DriverQueryResult r;
    r.columns = it->second.first;
    r.rows = it->second.second;
    r.row_count = r.rows.size();
    return r;
  }
  database::influxdb::DriverHealth health() override { return {}; }
  const database::influxdb::DriverCapabilities& capabilities() const override { return caps; }
  std::uint64_t test_connection() override { return 1; }
  void close() override {}
  std::vector<std::string> list_databases(std::optional<utils::Deadline>) override { return {}; }
  // Gives the same list whatever database is asked for, so a test only has to fill measurements.
  std::vector<std::string> list_measurements(const std::string&) override { return measurements; }
  database::influxdb::MeasurementSchema describe_measurement(const std::string&,
                                                             const std::string&) override {
    return {};
  }
  void create_database(const std::string&) override {}
  void drop_database(const std::string&) override {}
  std::vector<database::influxdb::DriverRetentionPolicy> list_retention_policies(
      const std::string&) override {
    return {};
  }
  void create_retention_policy(const std::string&,
                               const database::influxdb::RetentionPolicySpec&) override {}
  void drop_retention_policy(const std::string&, const std::string&) override {}
};

database::DatabaseClient object_store() {
  return database::DatabaseClient(std::make_shared<UntouchableStore>());
}

models::QueryResult table(std::vector<std::string> columns, std::vector<models::Row> rows) {
  return models::build_query_result(std::move(columns), std::move(rows), 1);
}

TEST(TableStatements, ByKindAndQueryType) {
  struct Case {
    bool iotdb;
    std::string table, type;
    std::optional<std::uint32_t> limit;
    std::string statement;
  };
  // InfluxQL quotes the name and escapes inside it, so a"b\c becomes "a\"b\\c". IoTDB puts the
  // database in front unless the table already starts with it: d1 and root.sg.d1 both give
  // root.sg.d1. The limit is used by SELECT alone, as COUNT with 50 and LAST with 9 show. IoTDB
  // has its own form for the other kinds: FIRST becomes LIMIT 1 and LAST becomes a descending
  // order with LIMIT 1.
  const std::vector<Case> cases = {
      {false, "cpu", "SELECT", std::nullopt, R"(SELECT * FROM "cpu" ORDER BY time DESC)"},
      {false, "cpu", "SELECT", 50, R"(SELECT * FROM "cpu" ORDER BY time DESC LIMIT 50)"},
      {false, "cpu", "COUNT", 50, R"(SELECT COUNT(*) FROM "cpu")"},
      {false, "cpu", "FIRST", std::nullopt, R"(SELECT FIRST(*) FROM "cpu")"},
      {false, "cpu", "LAST", 9, R"(SELECT LAST(*) FROM "cpu")"},
      {false, R"(a"b\c)", "COUNT", std::nullopt, R"(SELECT COUNT(*) FROM "a\"b\\c")"},
      {true, "d1", "LAST", std::nullopt, "SELECT * FROM root.sg.d1 ORDER BY time DESC LIMIT 1"},
      {true, "root.sg.d1", "LAST", std::nullopt,
       "SELECT * FROM root.sg.d1 ORDER BY time DESC LIMIT 1"},
      {true, "d1", "SELECT", std::nullopt, "SELECT * FROM root.sg.d1"},
      {true, "d1", "SELECT", 5, "SELECT * FROM root.sg.d1 LIMIT 5"},
      {true, "d1", "FIRST", std::nullopt, "SELECT * FROM root.sg.d1 LIMIT 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(table_query_statement(c.iotdb, "root.sg", c.table, c.type, c.limit), c.statement)
        << c.table << " " << c.type;

  // The kind is matched with its case. ADD_FAILURE in the try block catches the case where nothing
  // is thrown, which would otherwise pass unnoticed.
  try {
    table_query_statement(false, "db", "cpu", "select", std::nullopt);
    ADD_FAILURE() << "lower-case kind accepted";
  } catch (const ExportError& e) {
    EXPECT_STREQ(e.what(), "不支持的查询类型: select");
  }
  // A preview takes the name without a database and, unlike an export, sets no order.
  EXPECT_EQ(preview_statement(false, R"(m"x)", 100), R"(SELECT * FROM "m\"x" LIMIT 100)");
  EXPECT_EQ(preview_statement(true, "root.sg.d1", -3), "SELECT * FROM root.sg.d1 LIMIT -3");
  EXPECT_EQ(export_statement(false, "db", "cpu", 1000),
            R"(SELECT * FROM "cpu" ORDER BY time DESC LIMIT 1000)");
  EXPECT_EQ(export_statement(false, "db", R"(a"b)", std::nullopt),
            R"(SELECT * FROM "a\"b" ORDER BY time DESC)");
  // An IoTDB export is ordered by time, newest first, while the plain IoTDB SELECT above has no
  // ORDER BY. The prefix rule for the device is the same in both.
  EXPECT_EQ(export_statement(true, "root.sg", "d1", std::nullopt),
            "SELECT * FROM root.sg.d1 ORDER BY time DESC");
  EXPECT_EQ(export_statement(true, "root.sg", "root.sg.d1", 1000),
            "SELECT * FROM root.sg.d1 ORDER BY time DESC LIMIT 1000");
}

TEST(IoTDBStatements, DescendantsAndCounts) {
  struct Case {
    std::string database;
    std::string want;  // the pattern, or the refusal
  };
  // The pattern is the path plus ".**", unless its last node already is a bare **. Inside
  // backquotes ** is an ordinary name, so root.`**` still gets the suffix, and root.* becomes
  // root.*.**. Spaces and semicolons outside backquotes, an unclosed backquote and the empty path
  // are refused, which keeps a database name from adding clauses or a second statement.
  const std::vector<Case> cases = {
      {"root.sg", "root.sg.**"},
      {"root", "root.**"},
      {"root.`s g`", "root.`s g`.**"},
      {"root.*", "root.*.**"},
      {"root.sg.**", "root.sg.**"},
      {"root.`**`", "root.`**`.**"},
      {"root.sg LIMIT 1", "无效的存储组路径: root.sg LIMIT 1"},
      {"root.sg;DELETE TIMESERIES root.**", "无效的存储组路径: root.sg;DELETE TIMESERIES root.**"},
      {"root.`sg", "无效的存储组路径: root.`sg"},
      {"", "无效的存储组路径: "},
  };
  for (const auto& c : cases) {
    // Pattern and refusal share one variable, so a path wrongly accepted and a path wrongly
    // refused both show up as a plain text difference.
    std::string got;
    try {
      got = iotdb_descendants(c.database);
    } catch (const IoTDBPathError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.database;
  }

  // One count per column named count(...), in column order, whatever else the row holds.
  EXPECT_THAT(iotdb_counts(table({"count(devices)"}, {row({4})})), ElementsAre(4u));
  // Only the first row is read, so the nines are ignored, and Device is skipped because its name
  // has no count( form.
  EXPECT_THAT(iotdb_counts(table({"count(root.sg.d1.s1)", "count(root.sg.d1.s2)", "Device"},
                                 {row({2, 3, "root.sg.d1"}), row({9, 9, "x"})})),
              ElementsAre(2u, 3u));
  // The column name matches in any case. "+7" reads as 7, and -1 cannot be a count and reads as 0.
  // The empty second row changes nothing.
  EXPECT_THAT(iotdb_counts(table({"Time", "COUNT(root.sg.d1.s1)", "count(root.sg.d1.s2)"},
                                 {row({0, "+7", -1}), row({})})),
              ElementsAre(7u, 0u));
  // A fraction reads as 0, and so does the cell the short row lacks: two count columns still give
  // two numbers.
  EXPECT_THAT(iotdb_counts(table({"count(root.sg.d1.s1)", "count(root.sg.d1.s2)"}, {row({1.5})})),
              ElementsAre(0u, 0u));
  // Without a row there is nothing to read, which gives an empty list and not a zero per column.
  EXPECT_THAT(iotdb_counts(table({"count(timeseries)"}, {})), IsEmpty());
  EXPECT_THAT(iotdb_counts(models::QueryResult{}), IsEmpty());
}

// The same cell is read by two functions with different rules: points are unsigned and may come as
// text, records are signed and must be integers.
TEST(CountCells, UnsignedAndSignedReadings) {
  struct Case {
    boost::json::value cell;
    std::uint64_t points;
    std::int64_t records;
  };
  // Text may carry one leading plus, so "+7" is 7 points but "++7" is 0. 18446744073709551616 is
  // 2^64, one past the largest u64, and falls to 0 instead of wrapping. 2^63 fits the unsigned
  // reading but is one too large for the signed one. A floating-point 42.0 is refused by both, and
  // -4 survives only as records.
  const std::vector<Case> cases = {
      {120, 120, 120},
      {"+7", 7, 0},
      {"42", 42, 0},
      {"-2", 0, 0},
      {"++7", 0, 0},
      {"", 0, 0},
      {"18446744073709551616", 0, 0},
      {3.5, 0, 0},
      {42.0, 0, 0},
      {-4, 0, -4},
      {std::uint64_t(1) << 63, std::uint64_t(1) << 63, 0},
      {nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    // The first cell is the time column and is passed over; counts start at the second.
    const std::vector<models::Row> rows = {row({"1970-01-01T00:00:00Z", c.cell})};
    EXPECT_EQ(point_count_cell(rows), c.points) << json::write_value(c.cell);
    EXPECT_EQ(signed_count_cell(rows), c.records) << json::write_value(c.cell);
  }
  // No rows at all is a valid answer and means no points.
  EXPECT_EQ(point_count_cell({}), 0u);
  // A point holds at least one field: the points are the largest per-field count.
  EXPECT_EQ(point_count_cell({row({"1970-01-01T00:00:00Z", 91205, 91206, "12"})}), 91206u);
  // The largest integer wins here too, but the text "91207" is not considered, so the answer is
  // 91206.
  EXPECT_EQ(signed_count_cell({row({"1970-01-01T00:00:00Z", 91205, 91206, "91207"})}), 91206);
  // A lone cell sits in the time position, so there is no count to read even though it is a
  // number.
  EXPECT_EQ(signed_count_cell({row({9})}), 0);
}

// Gives each test an empty directory of its own, so that names can prove which files an export
// left behind.
class ExportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-export-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, before the directory
    // is made anew.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Opened as binary so that the comparison sees the exact bytes written.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Directory order is unspecified. The callers expect a single entry, so they can compare without
  // sorting.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    return out;
  }
  static std::string error_of(const std::function<void()>& fn) { return test_support::error_of<ExportError>(fn); }
  std::filesystem::path dir_;
};

TEST_F(ExportFiles, CsvCellsAndHeader) {
  // Text cells are quoted whether they need it or not, with inner quotes doubled: 5" screen
  // becomes "5"" screen". That keeps null, an empty cell, apart from the empty text, written as
  // "". Header names are quoted only when they hold a special character, as va,l"ue does. The
  // largest u64 must come out in full, without passing through a floating-point number.
  const auto result = table(
      {"time", "host", "va,l\"ue", "ok", "n", "tags"},
      {row({"2024-01-01T00:00:00Z", "a,b", nullptr, true, 1.5, boost::json::array{1, "x"}}),
       row({"2024-01-01T00:00:01Z", "5\" screen", -3, false, 1e21, boost::json::object{{"k", 1}}}),
       row({"2024-01-01T00:00:02Z", "line\nbreak", 18446744073709551615ull, nullptr, 0.1, ""})});
  EXPECT_EQ(write_table_export(result, "csv", path("out.csv")),
            "成功导出 3 行数据到 " + path("out.csv"));
  EXPECT_EQ(read(path("out.csv")),
            "time,host,\"va,l\"\"ue\",ok,n,tags\n"
            "\"2024-01-01T00:00:00Z\",\"a,b\",,true,1.5,[1,\"x\"]\n"
            "\"2024-01-01T00:00:01Z\",\"5\"\" screen\",-3,false,1e21,{\"k\":1}\n"
            "\"2024-01-01T00:00:02Z\",\"line\nbreak\",18446744073709551615,,0.1,\"\"\n");
  // Nothing but the target may remain, so any temporary file used on the way has to be gone.
  EXPECT_THAT(names(), ElementsAre("out.csv"));
}

// Several series (of one statement or more) are led by their name and tags, in one header.
TEST_F(ExportFiles, CsvOfSeveralSeriesLeadsWithNameAndTags) {
  // The header is name, then the tag keys, then the columns of all series in order of first
  // appearance: time, v, free. A series leaves empty what it lacks: mem has no host and no v, so
  // its row reads "mem",,"t1",,9. The count is taken over all series, 2 + 1 + 1 = 4.
  std::vector<models::QueryResultItem> items(2);
  items[0].series = std::vector<models::Series>{
      {"cpu",
       {"time", "v"},
       {row({"t1", 1}), row({"t2", 2})},
       std::map<std::string, std::string>{{"host", "a"}}},
      {"cpu", {"time", "v"}, {row({"t3", 3})}, std::map<std::string, std::string>{{"host", "b"}}}};
  items[1].series = std::vector<models::Series>{{"mem", {"time", "free"}, {row({"t1", 9})}, {}}};
  const auto result = models::build_statements_result(items, 1);
  EXPECT_EQ(write_table_export(result, "csv", path("s.csv")),
            "成功导出 4 行数据到 " + path("s.csv"));
  EXPECT_EQ(read(path("s.csv")),
            "name,host,time,v,free\n"
            "\"cpu\",\"a\",\"t1\",1,\n"
            "\"cpu\",\"a\",\"t2\",2,\n"
            "\"cpu\",\"b\",\"t3\",3,\n"
            "\"mem\",,\"t1\",,9\n");
  EXPECT_THAT(names(), ElementsAre("s.csv"));
}

TEST_F(ExportFiles, EmptyResultsAndJson) {
  // Has no columns either, so the CSV header is empty and the file consists of its line end alone.
  models::QueryResult empty;
  empty.row_count = 0;
  EXPECT_EQ(write_table_export(empty, "csv", path("e.csv")),
            "成功导出 0 行数据到 " + path("e.csv"));
  EXPECT_EQ(read(path("e.csv")), "\n");

  EXPECT_EQ(write_table_export(empty, "json", path("e.json")),
            "成功导出 0 行数据到 " + path("e.json"));
  // The JSON export must match the shared pretty serializer exactly. The two checks after it make
  // sure that text is a complete object with no newline at the end and with the row count in it.
  std::string expected;
  models::serialize_query_result_pretty(empty, expected);
  EXPECT_EQ(read(path("e.json")), expected);
  EXPECT_EQ(expected.back(), '}');
  EXPECT_NE(expected.find("\n  \"rowCount\": 0"), std::string::npos) << expected;
}

TEST_F(ExportFiles, RefusalsLeaveNoFile) {
  const auto result = table({"time"}, {row({"t"})});
  // The format name is matched with its case, and the refusal comes without x.csv being created.
  EXPECT_EQ(error_of([&] { write_table_export(result, "CSV", path("x.csv")); }),
            "不支持的导出格式: CSV");
  // Missing parent directories are not created; the system's own reason is passed on.
  EXPECT_EQ(error_of([&] { write_table_export(result, "csv", path("no/such/x.csv")); }),
            "创建文件失败: No such file or directory");
  // A folder where the file should be: the earlier content stays and no temporary is left.
  std::filesystem::create_directories(dir_ / "taken" / "inner");
  EXPECT_EQ(error_of([&] { write_table_export(result, "json", path("taken")); }),
            "创建文件失败: Is a directory");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "taken" / "inner"));
  // Covers all three refusals at once: "taken" is the only entry the test itself made.
  EXPECT_THAT(names(), ElementsAre("taken"));

  // An existing file is replaced whole.
  std::ofstream(path("old.csv")) << "a much longer earlier content\n";
  write_table_export(result, "csv", path("old.csv"));
  EXPECT_EQ(read(path("old.csv")), "time\n\"t\"\n");
}

// The table export meets the guard of the file commands: no path holding U+0000, no special
// file, never the core's secret files through a link or a hard link. The target is left as it
// was and no temporary file stays; a regular file and a link to one are written.
TEST(ExportTargets, RefusedAsTheFileCommandsRefuseThem) {
  namespace fs = std::filesystem;
  test_support::TempHome home;
  // Asked for after TempHome is in place, so that the path belongs to the temporary home and not
  // to the user's.
  const fs::path config = *paths::config_dir();
  const auto file = [&](const char* name) { return home.home() / name; };
  const auto targets = test_support::make_refused_targets(home.home());
  // Sorted, because directory order is unspecified and two listings have to compare equal when
  // nothing changed.
  const auto listing = [&](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Taken once the targets exist and before the first write, so a later difference can only come
  // from the writers.
  const auto before = listing(home.home());
  const auto error_of = [](const std::function<void()>& fn) { return test_support::error_of<ExportError>(fn); };
  const auto result = table({"time", "v"}, {row({"t", 1})});

  // The streamed CSV export is refused before anything is sent: nothing listens at the port.
  models::ConnectionConfig config_of_server;
  config_of_server.host = "127.0.0.1";
  config_of_server.port = 9;
  const database::DatabaseClient streaming(std::make_shared<database::InfluxDB1xClient>(
      database::create_influxdb_client(config_of_server)));
  // All three ways to write a table are held to the same rules. They share one signature so that
  // each can be run against each target.
  const std::function<void(const std::string&)> writers[] = {
      [&](const std::string& p) { write_table_export(result, "csv", p); },
      [&](const std::string& p) { write_table_export(result, "json", p); },
      [&](const std::string& p) { stream_csv_export(streaming, "d", "SELECT * FROM m", p); },
  };
  for (const auto& t : targets) {
    // The index goes into the failure message, telling which writer misbehaved: 0 is CSV, 1 is
    // JSON, 2 is the streamed CSV.
    for (std::size_t w = 0; w < std::size(writers); ++w) {
      const std::string error = error_of([&] { writers[w](t.path); });
      EXPECT_THAT(error, ::testing::StartsWith("创建文件失败: ")) << t.name << " " << w;
      // The phrase alone would also match an unrelated failure, such as a missing directory; the
      // reason shows that the target was refused for what it is.
      EXPECT_THAT(error, HasSubstr(t.reason)) << t.name << " " << w;
    }
  }
  // The files behind the links must keep their contents: a refusal that came after opening for
  // writing would already have emptied them.
  EXPECT_EQ(test_support::read_file(config / "connections.json"), "[]");
  EXPECT_EQ(test_support::read_file(config / "encryption.key"), "secret");
  struct stat st {};
  // lstat looks at the entry itself without following links or opening the pipe. The assertion is
  // fatal because st means nothing if the call failed.
  ASSERT_EQ(::lstat(file("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Replacing a link by a regular file would leave its target intact and still be wrong, so the
  // links themselves are checked.
  for (const char* link : {"pipe.csv", "link.csv", "key.csv"})
    EXPECT_TRUE(fs::is_symlink(file(link))) << link;
  EXPECT_EQ(listing(home.home()), before);
  EXPECT_THAT(listing(config), ElementsAre("connections.json", "encryption.key"));

  // The other side of the rule: an ordinary file, reached directly or through a link, is still
  // written, so the guard does not simply refuse whatever exists.
  test_support::write_file(file("old.csv"), "old");
  fs::create_symlink(file("old.csv"), file("old-link.csv"));
  for (const char* name : {"old.csv", "old-link.csv"}) {
    EXPECT_EQ(write_table_export(result, "csv", file(name).string()),
              "成功导出 1 行数据到 " + file(name).string());
    EXPECT_EQ(test_support::read_file(file(name)), "time,v\n\"t\",1\n") << name;
  }
}

TEST(IoTDBBranches, StatisticsAndMetadata) {
  IoTDBFixture f;
  // A server answers one count per series and no time: the first count is the table's.
  f.iotdb->answers["SELECT COUNT(*) FROM root.sg.d1"] =
      table({"count(root.sg.d1.s1)", "count(root.sg.d1.s2)"}, {row({42, 7})});
  EXPECT_EQ(json::write_value(collect_table_statistics(f.client, "root.sg", "root.sg.d1")),
            R"({"timeseries":"root.sg.d1","totalRecords":42,"type":"IoTDB"})");
  f.iotdb->answers["SELECT COUNT(*) FROM root.sg.d3"] = table({"count(root.sg.d3.s1)"}, {row({5})});
  EXPECT_EQ(json::write_value(collect_table_statistics(f.client, "root.sg", "root.sg.d3")),
            R"({"timeseries":"root.sg.d3","totalRecords":5,"type":"IoTDB"})");
  // No answer is scripted for d2, so its statement throws. The statistics swallow that and report
  // 0 records.
  EXPECT_EQ(json::write_value(collect_table_statistics(f.client, "root.sg", "root.sg.d2")),
            R"({"timeseries":"root.sg.d2","totalRecords":0,"type":"IoTDB"})");

  // The rows probe incomplete answers. A null alias and the cells missing from the short second
  // row become empty texts, and the third row is dropped because its name is a number. Columns
  // come out under fixed keys in sorted order, not in the order of the answer.
  f.iotdb->answers["SHOW TIMESERIES root.sg.**"] =
      table({"timeseries", "alias", "database", "dataType", "encoding"},
            {row({"root.sg.d1.s1", nullptr, "root.sg", "FLOAT", "GORILLA"}), row({"root.sg.d1.s2"}),
             row({1, "skipped"})});
  // The time is passed in, which keeps the output repeatable. The trailing Z is written back as
  // +00:00, with the milliseconds kept.
  const auto stamp = time::parse_rfc3339("2025-03-01T08:15:30.123Z");
  EXPECT_EQ(json::write_value(collect_database_metadata(f.client, "root.sg", stamp)),
            R"({"exportedAt":"2025-03-01T08:15:30.123+00:00","storageGroup":"root.sg",)"
            R"("timeseries":[{"alias":"","dataType":"FLOAT","database":"root.sg",)"
            R"("encoding":"GORILLA","name":"root.sg.d1.s1"},{"alias":"","dataType":"",)"
            R"("database":"","encoding":"","name":"root.sg.d1.s2"}],"type":"IoTDB"})");
  // Unlike the statistics, the metadata does not hide a failing statement: the client's message is
  // put behind the command's phrase.
  try {
    collect_database_metadata(f.client, "root.none", stamp);
    ADD_FAILURE();
  } catch (const ExportError& e) {
    EXPECT_STREQ(e.what(), "获取时间序列失败: no such path");
  }
  EXPECT_THAT(f.iotdb->sent, Contains("SHOW TIMESERIES root.none.**"));
}

TEST(IoTDBBranches, NamesOutsideThePathGrammarAreRefusedUnsent) {
  IoTDBFixture f;
  const auto stamp = time::parse_rfc3339("2025-03-01T08:15:30Z");
  // Returns a function so that the statement is built later, inside the try block. The names are
  // captured by value because the parameters are gone by then. COUNT and a limit of 5 serve where
  // a case does not care.
  auto query = [](std::string database, std::string table, std::string type = "COUNT") {
    return [=] { return table_query_statement(true, database, table, type, 5); };
  };
  struct Case {
    std::function<std::string()> build;
    std::string want;  // the statement, the answer, or the refusal
  };
  // The database is checked before the device, and both before the kind of query, so the first
  // fault in that order decides the message. A refused device is quoted with the database already
  // in front: "d1 " is reported as "root.sg.d1 ", its trailing space included.
  const std::vector<Case> cases = {
      // Backquoted and non-ASCII nodes, and wildcards, which a server takes in a FROM clause.
      {query("root.sg", "`d-1`", "SELECT"), "SELECT * FROM root.sg.`d-1` LIMIT 5"},
      {query("root.`s g`", "root.`s g`.d1"), "SELECT COUNT(*) FROM root.`s g`.d1"},
      {query("root.sg", "**", "LAST"), "SELECT * FROM root.sg.** ORDER BY time DESC LIMIT 1"},
      {query("root.*", "传感器", "FIRST"), "SELECT * FROM root.*.传感器 LIMIT 1"},
      {[] { return preview_statement(true, "root.sg.`a``b`", 10); },
       "SELECT * FROM root.sg.`a``b` LIMIT 10"},

      // Names that would change what the statement does, or are no path at all.
      {query("root.sg", "d1 LIMIT 1 --"), "无效的设备路径: root.sg.d1 LIMIT 1 --"},
      {query("root.sg", "root.sg.d1;DELETE TIMESERIES root.**"),
       "无效的设备路径: root.sg.d1;DELETE TIMESERIES root.**"},
      {query("root.sg", "d1 ", "SELECT"), "无效的设备路径: root.sg.d1 "},
      {query("root.sg", ""), "无效的设备路径: root.sg."},
      {query("root.sg --", "d1"), "无效的存储组路径: root.sg --"},
      // The table's own prefix does not let the database pass unchecked.
      {query("root.sg --", "root.sg --.d1"), "无效的存储组路径: root.sg --"},
      {query("", "root.sg.d1"), "无效的存储组路径: "},
      // A path is refused before the kind of query is looked at.
      {query("root.sg", "`d1", "select"), "无效的设备路径: root.sg.`d1"},
      {query("root.sg", "d1", "select"), "不支持的查询类型: select"},
      {[] { return preview_statement(true, "root.sg.d1 WHERE TRUE", 10); },
       "无效的设备路径: root.sg.d1 WHERE TRUE"},
      {[] { return preview_statement(true, "root.sg.d1\n", 10); }, "无效的设备路径: root.sg.d1\n"},
      {[] { return export_statement(true, "root.sg", "d1 LIMIT 1 --", 5); },
       "无效的设备路径: root.sg.d1 LIMIT 1 --"},
      {[] { return export_statement(true, "root.sg --", "d1", std::nullopt); },
       "无效的存储组路径: root.sg --"},
      {[&] {
         return json::write_value(collect_table_statistics(f.client, "root.sg", "root.sg.d1,x"));
       },
       "无效的设备路径: root.sg.d1,x"},
      {[&] { return json::write_value(collect_table_statistics(f.client, "root.sg", "")); },
       "无效的设备路径: "},
      {[&] {
         return json::write_value(collect_database_metadata(f.client, "root.sg LIMIT 1", stamp));
       },
       "获取时间序列失败: 无效的存储组路径: root.sg LIMIT 1"},
      {[&] { return json::write_value(collect_database_metadata(f.client, "root.`sg", stamp)); },
       "获取时间序列失败: 无效的存储组路径: root.`sg"},

      // The InfluxQL statements of the same names still quote them.
      {[] { return table_query_statement(false, "root.sg --", "d1 LIMIT 1 --", "COUNT", 5); },
       R"(SELECT COUNT(*) FROM "d1 LIMIT 1 --")"},
      {[] { return preview_statement(false, R"(`d1" --)", 10); },
       R"(SELECT * FROM "`d1\" --" LIMIT 10)"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // IoTDBPathError is caught here as well, being a kind of ExportError, so one handler serves
      // refused paths and the unknown query type.
      got = c.build();
    } catch (const ExportError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
  // The collecting cases hold a live client, so an empty list proves that their names were checked
  // before any statement went out.
  EXPECT_THAT(f.iotdb->sent, IsEmpty());

  // The refusals of a name are told apart from the other refusals, to be answered behind the
  // command's phrase.
  EXPECT_THROW(query("root.sg", "d1 --")(), IoTDBPathError);
  EXPECT_THROW(preview_statement(true, "d1 --", 1), IoTDBPathError);
  EXPECT_THROW(collect_table_statistics(f.client, "root.sg", "d1 --"), IoTDBPathError);
}

TEST(DatabaseStatsCounts, FirstTenMeasurementsAndFailures) {
  auto driver = std::make_shared<ScriptedDriver>();
  const database::DatabaseClient client(
      std::make_shared<database::UnifiedInfluxDBClient>(models::ConnectionConfig{}, driver));
  // Two more than the ten measurements whose points are counted, so that the cut-off shows.
  for (int i = 0; i < 12; ++i) driver->measurements.push_back("m" + std::to_string(i));
  for (int i = 0; i < 12; ++i)
    driver->answers[R"(SELECT COUNT(*) FROM "m)" + std::to_string(i) + R"(")"] = {
        {"time", "count"}, {row({"t", 100 + i})}};
  // Replaces three of the regular answers: m1 gives its count as text, which is read as 7; m2
  // gives a fraction, which counts as 0; m3 has no answer and fails. None of them may stop the
  // others from being counted.
  driver->answers[R"(SELECT COUNT(*) FROM "m1")"] = {{"time", "c"}, {row({"t", "+7"})}};
  driver->answers[R"(SELECT COUNT(*) FROM "m2")"] = {{"time", "c"}, {row({"t", 3.5})}};
  driver->answers.erase(R"(SELECT COUNT(*) FROM "m3")");
  driver->answers[R"(SHOW SERIES ON "db")"] = {{"key"}, {row({"a"}), row({"b"})}};

  const DatabaseStats stats = collect_database_stats(client, "db");
  // m0 and m4..m9 count; m1 adds 7; m2 and m3 add nothing; m10 and m11 are not asked.
  EXPECT_EQ(stats.size, 100u + 7 + 104 + 105 + 106 + 107 + 108 + 109);
  // The limit of ten applies to counting points; the number of measurements is that of the whole
  // list.
  EXPECT_EQ(stats.measurement_count, 12u);
  EXPECT_EQ(stats.series_count, 2u);
  EXPECT_EQ(json::write(stats).substr(json::write(stats).find("\"retention_policies\"")),
            R"("retention_policies":[],"last_write":null})");
  // One SHOW SERIES and ten counts, with the failed one for m3 included because the script records
  // a statement before answering it.
  EXPECT_EQ(driver->sent.size(), 11u);
  EXPECT_EQ(driver->sent.back(), R"(SELECT COUNT(*) FROM "m9")");

  auto empty = std::make_shared<ScriptedDriver>();
  const database::DatabaseClient none(
      std::make_shared<database::UnifiedInfluxDBClient>(models::ConnectionConfig{}, empty));
  // With no measurements there is nothing to count, and the series statement, which has no answer
  // here, fails without failing the command.
  EXPECT_EQ(collect_database_stats(none, "db").size, 0u);
  EXPECT_THAT(empty->sent, ElementsAre(R"(SHOW SERIES ON "db")"));
}

TEST(DatabaseStatsCounts, IoTDBCountsAreTheServersOwn) {
  IoTDBFixture f;
  auto& answers = f.iotdb->answers;
  // The two totals come from COUNT statements, so they do not depend on how many devices the
  // listing returns.
  answers["COUNT DEVICES root.sg.**"] = table({"count(devices)"}, {row({12})});
  answers["COUNT TIMESERIES root.sg.**"] = table({"count(timeseries)"}, {row({30})});
  std::vector<models::Row> devices;
  // The script returns twelve devices although the statement asks for ten, so the collector has to
  // stop at ten by itself.
  for (int i = 0; i < 12; ++i) devices.push_back(row({"root.sg.d" + std::to_string(i), "false"}));
  // Not a valid path, so it must be skipped. Its neighbour d5 is given in backquotes, which is
  // valid and has to be sent exactly as listed.
  devices[4] = row({"root.sg.d4 --", "false"});
  devices[5] = row({"root.sg.`d-5`", "false"});
  answers["SHOW DEVICES root.sg.** LIMIT 10"] = table({"Device", "IsAligned"}, devices);
  // Two series per device, i and 100 points: d6 must add 106, not just its first count as in the
  // table statistics. The backquoted d5 gets its own answer of 5 below.
  for (int i = 0; i < 12; ++i)
    answers["SELECT COUNT(*) FROM root.sg.d" + std::to_string(i)] =
        table({"count(root.sg.d.s1)", "count(root.sg.d.s2)"}, {row({i, 100})});
  answers["SELECT COUNT(*) FROM root.sg.`d-5`"] = table({"count(root.sg.`d-5`.s1)"}, {row({5})});
  answers.erase("SELECT COUNT(*) FROM root.sg.d3");

  const DatabaseStats stats = collect_database_stats(f.client, "root.sg");
  EXPECT_EQ(stats.measurement_count, 12u);
  EXPECT_EQ(stats.series_count, 30u);
  // d0..d9 as listed, but for d3 (its count fails) and "root.sg.d4 --" (never sent): each adds
  // the counts of all its series.
  EXPECT_EQ(stats.size,
            (0u + 100) + (1 + 100) + (2 + 100) + 5 + (6 + 100) + (7 + 100) + (8 + 100) + (9 + 100));
  EXPECT_EQ(json::write(stats).substr(json::write(stats).find("\"retention_policies\"")),
            R"("retention_policies":[],"last_write":null})");
  EXPECT_THAT(f.iotdb->sent, Not(Contains(HasSubstr("--"))));
  EXPECT_THAT(f.iotdb->sent, Not(Contains(HasSubstr("SHOW SERIES"))));
  // The last statement asks for d9, so d10 and d11 were left out although they were listed and
  // have answers.
  EXPECT_EQ(f.iotdb->sent.back(), "SELECT COUNT(*) FROM root.sg.d9");

  // A failing device count fails the command as the measurement listing would; failing series
  // and device listings only leave their numbers at 0.
  IoTDBFixture partial;
  // Only the first of the three statements gets an answer, which separates the failure that
  // matters from the two that do not.
  partial.iotdb->answers["COUNT DEVICES root.*.**"] = table({"count(devices)"}, {row({3})});
  const DatabaseStats some = collect_database_stats(partial.client, "root.*");
  EXPECT_EQ(some.measurement_count, 3u);
  EXPECT_EQ(some.series_count, 0u);
  EXPECT_EQ(some.size, 0u);
  // Gives the order of work: devices first, as their failure ends the command, then series, then
  // the listing. With no device listed, no point count follows.
  EXPECT_THAT(partial.iotdb->sent,
              ElementsAre("COUNT DEVICES root.*.**", "COUNT TIMESERIES root.*.**",
                          "SHOW DEVICES root.*.** LIMIT 10"));
  for (const auto& [database, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"root.none", "获取测量列表失败: no such path"},
           {"root.sg LIMIT 1", "获取测量列表失败: 无效的存储组路径: root.sg LIMIT 1"}}) {
    try {
      collect_database_stats(partial.client, database);
      ADD_FAILURE() << database;
    } catch (const ExportError& e) {
      EXPECT_EQ(e.what(), refusal);
    }
  }
  // The refused name was the second of the pair, so the last statement still belongs to root.none:
  // the refusal came before sending.
  EXPECT_EQ(partial.iotdb->sent.back(), "COUNT DEVICES root.none.**");
}

TEST(ObjectStorageBranches, AnsweredWithoutTheStore) {
  const auto client = object_store();
  // Statistics and metadata answer with a fixed message and the names passed in. Any call to the
  // store would fail the test from within UntouchableStore.
  EXPECT_EQ(
      json::write_value(collect_table_statistics(client, "db", "obj")),
      R"({"message":"Statistics not yet implemented","object":"obj","type":"ObjectStorage"})");
  EXPECT_EQ(json::write_value(collect_database_metadata(
                client, "b", time::parse_rfc3339("2025-03-01T08:15:30Z"))),
            R"({"bucket":"b","exportedAt":"2025-03-01T08:15:30+00:00","message":)"
            R"("Object storage metadata export not yet implemented","type":"ObjectStorage"})");
  // The database statistics have no such answer for object storage and end with an error about
  // retention policies, again without a call to the store.
  try {
    collect_database_stats(client, "b");
    ADD_FAILURE();
  } catch (const ExportError& e) {
    EXPECT_STREQ(e.what(), "获取保留策略失败: S3客户端不支持保留策略");
  }
}

TEST(InfluxDB2Gate, RefusedKindsSendNothing) {
  IoTDBFixture iotdb;
  const auto store = object_store();
  // Turns the outcome into a text, so that a call which wrongly succeeds fails the comparison with
  // "(no error)" instead of passing unseen.
  const auto refusal = [](const database::DatabaseClient& c) {
    try {
      list_influxdb2_buckets(c, std::nullopt);
    } catch (const AdminError& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  // The refusal depends on the kind of client, and object storage has a wording of its own.
  EXPECT_EQ(refusal(iotdb.client), "此操作仅支持 InfluxDB 2.x/3.x");
  EXPECT_EQ(refusal(store), "此操作暂不支持对象存储");
  EXPECT_THAT(iotdb.iotdb->sent, IsEmpty());
}

TEST(InfluxDB2Bodies, KeysInByteOrder) {
  // Optional members that are not given are left out of the body altogether, not sent as null.
  EXPECT_EQ(create_bucket_body({"b", "0123", std::nullopt, std::nullopt}),
            R"({"name":"b","orgID":"0123"})");
  // Byte order puts description before name, orgID and retentionRules. The period of -1 is passed
  // on unchanged inside a single rule of type expire.
  EXPECT_EQ(
      create_bucket_body({"b", "0123", -1, std::string("q\"")}),
      R"({"description":"q\"","name":"b","orgID":"0123","retentionRules":[{"everySeconds":-1,"type":"expire"}]})");
  // The request spells the key orgId, while the body built from it uses orgID. A null period reads
  // as absent and the unknown key is skipped, but a fractional period is refused.
  const auto request = json::read<CreateBucketRequest>(
      R"({"name":"n","orgId":"o","retentionPeriod":null,"extra":1})");
  EXPECT_EQ(request.name, "n");
  EXPECT_FALSE(request.retention_period);
  EXPECT_THROW(json::read<CreateBucketRequest>(R"({"name":"n","orgId":"o","retentionPeriod":1.5})"),
               json::JsonError);
}

}  // namespace
}  // namespace quorvanta::services
