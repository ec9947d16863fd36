// The CSV and JSON files of a query's result: their cells and header, several series, empty
// results, and the targets refused before anything is written.

#include "services/data_transfer/table_export.hpp"
#include "support/error_of.hpp"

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
#include "database/influxdb/plain/v1_client.hpp"
#include "unit/utils/refused_targets.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/paths.hpp"

namespace quorvanta::services {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The initializer list only refers to its arguments, which live until the end of the calling
// expression. The returned array holds values of its own, so a row can be kept after that.
boost::json::array row(std::initializer_list<boost::json::value_ref> cells) {
  return boost::json::array(cells);
}

// Builds a result without a series name or tags, so its CSV header is just the given columns.
models::QueryResult table(std::vector<std::string> columns, std::vector<models::Row> rows) {
  return models::build_query_result(std::move(columns), std::move(rows), 1);
}

// Gives each test an empty folder of its own. Tests compare the whole text of a file and then the
// folder's listing, which would show a temporary file left behind.
class ExportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests apart when several run at once in separate
    // processes.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-export-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name; a missing folder is no
    // error here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // GoogleTest calls this even after a fatal failure in the test body, so the folder does not
  // outlive the test.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Binary mode keeps the bytes as written, line feeds included. A file that cannot be opened
  // reads as empty text, the same as an empty file.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lists one level only, in the unspecified order of the directory iterator, so the tests compare
  // it just where a single entry is expected.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    return out;
  }
  static std::string error_of(const std::function<void()>& fn) {
    return test_support::error_of<ExportError>(fn);
  }
  std::filesystem::path dir_;
};

TEST_F(ExportFiles, CsvCellsAndHeader) {
  // The cells cover a comma, a quote and a line break inside text, null beside empty text, and
  // numbers at the edges: 18446744073709551615 fits only an unsigned 64-bit integer.
  const auto result = table(
      {"time", "host", "va,l\"ue", "ok", "n", "tags"},
      {row({"2024-01-01T00:00:00Z", "a,b", nullptr, true, 1.5, boost::json::array{1, "x"}}),
       row({"2024-01-01T00:00:01Z", "5\" screen", -3, false, 1e21, boost::json::object{{"k", 1}}}),
       row({"2024-01-01T00:00:02Z", "line\nbreak", 18446744073709551615ull, nullptr, 0.1, ""})});
  // The message counts rows, not lines: the break inside the third row makes the file five lines
  // long, yet it reports 3.
  EXPECT_EQ(write_table_export(result, "csv", path("out.csv")),
            "成功导出 3 行数据到 " + path("out.csv"));
  // Text cells are quoted whatever they hold, but a header name only when it needs it: time stays
  // bare while va,l"ue is quoted with its quote doubled. A null is an empty cell and an empty text
  // is a pair of quotes, so the two stay distinct.
  EXPECT_EQ(read(path("out.csv")),
            "time,host,\"va,l\"\"ue\",ok,n,tags\n"
            "\"2024-01-01T00:00:00Z\",\"a,b\",,true,1.5,[1,\"x\"]\n"
            "\"2024-01-01T00:00:01Z\",\"5\"\" screen\",-3,false,1e21,{\"k\":1}\n"
            "\"2024-01-01T00:00:02Z\",\"line\nbreak\",18446744073709551615,,0.1,\"\"\n");
  EXPECT_THAT(names(), ElementsAre("out.csv"));
}

// Several series (of one statement or more) are led by their name and tags, in one header.
TEST_F(ExportFiles, CsvOfSeveralSeriesLeadsWithNameAndTags) {
  std::vector<models::QueryResultItem> items(2);
  // Two series of the first statement share a name and differ only in the host tag; the second
  // statement adds one with no tags and another column.
  items[0].series = std::vector<models::Series>{
      {"cpu",
       {"time", "v"},
       {row({"t1", 1}), row({"t2", 2})},
       std::map<std::string, std::string>{{"host", "a"}}},
      {"cpu", {"time", "v"}, {row({"t3", 3})}, std::map<std::string, std::string>{{"host", "b"}}}};
  items[1].series = std::vector<models::Series>{{"mem", {"time", "free"}, {row({"t1", 9})}, {}}};
  const auto result = models::build_statements_result(items, 1);
  // Rows are summed over both statements: 2 + 1 + 1 = 4.
  EXPECT_EQ(write_table_export(result, "csv", path("s.csv")),
            "成功导出 4 行数据到 " + path("s.csv"));
  // After the name and the tag keys comes each column once, in order of first appearance: time, v,
  // free. The mem row has no host and no v, so both cells stay empty and 9 lands under free; the
  // cpu rows end with an empty free cell.
  EXPECT_EQ(read(path("s.csv")),
            "name,host,time,v,free\n"
            "\"cpu\",\"a\",\"t1\",1,\n"
            "\"cpu\",\"a\",\"t2\",2,\n"
            "\"cpu\",\"b\",\"t3\",3,\n"
            "\"mem\",,\"t1\",,9\n");
  EXPECT_THAT(names(), ElementsAre("s.csv"));
}

TEST_F(ExportFiles, EmptyResultsAndJson) {
  models::QueryResult empty;
  empty.row_count = 0;
  EXPECT_EQ(write_table_export(empty, "csv", path("e.csv")),
            "成功导出 0 行数据到 " + path("e.csv"));
  // The header line is written even with no columns, which leaves a lone line feed.
  EXPECT_EQ(read(path("e.csv")), "\n");

  EXPECT_EQ(write_table_export(empty, "json", path("e.json")),
            "成功导出 0 行数据到 " + path("e.json"));
  std::string expected;
  // The expected text comes from the serializer itself, so the two checks after the comparison pin
  // its shape separately: no line feed at the end and an indent of two spaces.
  models::serialize_query_result_pretty(empty, expected);
  EXPECT_EQ(read(path("e.json")), expected);
  EXPECT_EQ(expected.back(), '}');
  EXPECT_NE(expected.find("\n  \"rowCount\": 0"), std::string::npos) << expected;
}

TEST_F(ExportFiles, RefusalsLeaveNoFile) {
  const auto result = table({"time"}, {row({"t"})});
  // Format names are matched by case, so "CSV" is unknown although "csv" is written.
  EXPECT_EQ(error_of([&] { write_table_export(result, "CSV", path("x.csv")); }),
            "不支持的导出格式: CSV");
  // Missing parent folders are not created; the system's reason ends the message.
  EXPECT_EQ(error_of([&] { write_table_export(result, "csv", path("no/such/x.csv")); }),
            "创建文件失败: No such file or directory");
  // A folder where the file should be: the earlier content stays and no temporary is left.
  std::filesystem::create_directories(dir_ / "taken" / "inner");
  EXPECT_EQ(error_of([&] { write_table_export(result, "json", path("taken")); }),
            "创建文件失败: Is a directory");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "taken" / "inner"));
  // This also shows that neither refused x.csv was created.
  EXPECT_THAT(names(), ElementsAre("taken"));

  // An existing file is replaced whole.
  std::ofstream(path("old.csv")) << "a much longer earlier content\n";
  // The new content is shorter than the old, so a file merely overwritten from its start would
  // still show the old tail.
  write_table_export(result, "csv", path("old.csv"));
  EXPECT_EQ(read(path("old.csv")), "time\n\"t\"\n");
}

// The table export meets the guard of the file commands: no path holding U+0000, no special
// file, never the core's secret files through a link or a hard link. The target is left as it
// was and no temporary file stays; a regular file and a link to one are written.
TEST(ExportTargets, RefusedAsTheFileCommandsRefuseThem) {
  namespace fs = std::filesystem;
  // The temporary home is set up before config_dir() is asked, so the folder checked below is the
  // test's own and not the user's.
  test_support::TempHome home;
  const fs::path config = *paths::config_dir();
  const auto file = [&](const char* name) { return home.home() / name; };
  const auto targets = test_support::make_refused_targets(home.home());
  // Sorted, because the iterator's order is unspecified and two listings are compared.
  const auto listing = [&](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Taken once the targets exist and before any attempt, so a file added or removed by a refused
  // export shows up in the later comparison.
  const auto before = listing(home.home());
  const auto error_of = [](const std::function<void()>& fn) {
    return test_support::error_of<ExportError>(fn);
  };
  const auto result = table({"time", "v"}, {row({"t", 1})});

  // The streamed CSV export is refused before anything is sent: nothing listens at the port.
  models::ConnectionConfig config_of_server;
  config_of_server.host = "127.0.0.1";
  config_of_server.port = 9;
  const database::DatabaseClient streaming(std::make_shared<database::InfluxDB1xClient>(
      database::create_influxdb_client(config_of_server)));
  // If the streaming writer queried first, it would fail on the connection, without the
  // file-creation prefix expected of all three.
  const std::function<void(const std::string&)> writers[] = {
      [&](const std::string& p) { write_table_export(result, "csv", p); },
      [&](const std::string& p) { write_table_export(result, "json", p); },
      [&](const std::string& p) { stream_csv_export(streaming, "d", "SELECT * FROM m", p); },
  };
  for (const auto& t : targets) {
    for (std::size_t w = 0; w < std::size(writers); ++w) {
      const std::string error = error_of([&] { writers[w](t.path); });
      EXPECT_THAT(error, ::testing::StartsWith("创建文件失败: ")) << t.name << " " << w;
      EXPECT_THAT(error, HasSubstr(t.reason)) << t.name << " " << w;
    }
  }
  // Contents are checked as well as names, since a write through a link or hard link would change
  // the file but not the listing.
  EXPECT_EQ(test_support::read_file(config / "connections.json"), "[]");
  EXPECT_EQ(test_support::read_file(config / "encryption.key"), "secret");
  struct stat st {};
  // lstat looks at the entry itself. The pipe is not read, as opening one without a writer would
  // block.
  ASSERT_EQ(::lstat(file("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A finished file renamed onto the path would replace the link, so each must still be a link,
  // not merely exist.
  for (const char* link : {"pipe.csv", "link.csv", "key.csv"})
    EXPECT_TRUE(fs::is_symlink(file(link))) << link;
  EXPECT_EQ(listing(home.home()), before);
  EXPECT_THAT(listing(config), ElementsAre("connections.json", "encryption.key"));

  test_support::write_file(file("old.csv"), "old");
  fs::create_symlink(file("old.csv"), file("old-link.csv"));
  for (const char* name : {"old.csv", "old-link.csv"}) {
    // The message names the path as given, even when it is a link to the file written.
    EXPECT_EQ(write_table_export(result, "csv", file(name).string()),
              "成功导出 1 行数据到 " + file(name).string());
    EXPECT_EQ(test_support::read_file(file(name)), "time,v\n\"t\",1\n") << name;
  }
}

}  // namespace
}  // namespace quorvanta::services
