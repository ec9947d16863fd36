// The export writers and their files, the statements an export may run and the size estimate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "services/data_transfer/exporting.hpp"
#include "services/data_transfer/points.hpp"
#include "services/data_transfer/records.hpp"
#include "services/data_transfer/send_ahead.hpp"
#include "services/data_transfer/writing.hpp"
#include "unit/services/data_transfer/transfer_cases.hpp"
#include "unit/utils/refused_targets.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/cancellation.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"
#include "utils/json/text_document.hpp"
#include "utils/line_protocol.hpp"
#include "utils/paths.hpp"

namespace quorvanta::services::data_transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using transfer_cases::error_of;

// ---- export files ---------------------------------------------------------------------------

std::string slurp(const std::filesystem::path& p) {
  // Binary mode keeps line ends as written, so the result compares byte for byte. A file that
  // cannot be opened also gives "".
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The home is a member, so each test starts with a new one. The shared table is uneven: a column
// name holds a comma, the second row has null, quotes and a line break, the third has an array and
// one cell too many, and the fourth has a single cell.
class TransferFiles : public ::testing::Test {
 protected:
  std::filesystem::path file(const char* name) const { return home.home() / name; }
  // Names directly under the home, without descending into directories. They are sorted because
  // directory iteration has no set order.
  std::vector<std::filesystem::path> listing() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(home.home()))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  test_support::TempHome home;
  std::vector<std::string> columns{"time", "v,1", "s"};
  std::vector<models::Row> rows{
      boost::json::array{"2024-01-01T00:00:00Z", 1.5, "a,b"},
      boost::json::array{"t2", nullptr, "say \"hi\"\nthere"},
      boost::json::array{"t3", true, boost::json::array{1, "x"}, "extra"},
      boost::json::array{"t4"},
      boost::json::array{"t5", 2.0, "O'Brien"},
  };
};

TEST_F(TransferFiles, CsvQuotesEveryCellThatNeedsIt) {
  const auto size = write_csv_file(columns, rows, file("out.csv").string(), {});
  // Null and missing cells are both written empty, so the one-cell row becomes "t4,,", and the
  // surplus "extra" is dropped. The array is first turned into JSON text and then quoted like any
  // other cell. An apostrophe alone needs no quotes, and 2.0 keeps its decimal.
  const std::string expected =
      "time,\"v,1\",s\n"
      "2024-01-01T00:00:00Z,1.5,\"a,b\"\n"
      "t2,,\"say \"\"hi\"\"\nthere\"\n"
      "t3,true,\"[1,\"\"x\"\"]\"\n"
      "t4,,\n"
      "t5,2.0,O'Brien\n";
  EXPECT_EQ(slurp(file("out.csv")), expected);
  EXPECT_EQ(size, expected.size());

  ExportOptions options;
  // Quoting follows the delimiter in use: with ";;" the cell "a;;b" is quoted while "a,b" stays
  // bare.
  options.delimiter = ";;";
  options.include_headers = false;
  write_csv_file(columns, {boost::json::array{"a;;b", "a,b", 1}}, file("semi.csv").string(),
                 options);
  EXPECT_EQ(slurp(file("semi.csv")), "\"a;;b\";;a,b;;1\n");
}

TEST_F(TransferFiles, JsonAndSqlForms) {
  write_json_file({boost::json::array{1, "a"}, boost::json::array{2, nullptr}},
                  file("o.json").string());
  // Indented by two spaces a level, with no line break at the end.
  EXPECT_EQ(slurp(file("o.json")),
            "[\n  [\n    1,\n    \"a\"\n  ],\n  [\n    2,\n    null\n  ]\n]");
  write_json_file({}, file("empty.json").string());
  EXPECT_EQ(slurp(file("empty.json")), "[]");

  // Rows are fitted to the two columns: the one-cell row is filled up with NULL and the 9 in the
  // third is dropped. Quotes are doubled in column names and apostrophes in literals, and an
  // object becomes JSON text before that doubling, so "it's" inside it turns into "it''s".
  write_sql_file(
      {"a\"b", "c"},
      {boost::json::array{"O'Brien", true}, boost::json::array{boost::json::object{{"k", "it's"}}},
       boost::json::array{nullptr, 1.5, 9}},
      file("o.sql").string());
  EXPECT_EQ(slurp(file("o.sql")),
            "INSERT INTO measurement (\"a\"\"b\", \"c\") VALUES ('O''Brien', TRUE);\n"
            "INSERT INTO measurement (\"a\"\"b\", \"c\") VALUES ('{\"k\":\"it''s\"}', NULL);\n"
            "INSERT INTO measurement (\"a\"\"b\", \"c\") VALUES (NULL, 1.5);\n");
}

TEST_F(TransferFiles, AFailedExportLeavesTheEarlierFileAndNoTemporary) {
  const auto target = file("keep.xlsx");
  { std::ofstream(target) << "earlier"; }
  // More columns than a worksheet holds: the writer fails after the file was begun.
  std::vector<std::string> wide(16385, "c");
  EXPECT_THAT(error_of([&] { write_excel_file(wide, {}, target.string()); }),
              StartsWith("写入列标题失败: "));
  // Opening the target directly for writing would already have emptied it by the time the headings
  // failed.
  EXPECT_EQ(slurp(target), "earlier");
  EXPECT_THAT(listing(), ElementsAre("keep.xlsx"));

  // The parent directories do not exist, and each writer reports that with its own opening words.
  // The workbook writer fails at saving here, not at the headings as above.
  EXPECT_THAT(error_of([&] {
                write_csv_file(columns, rows, (home.home() / "no/such/x.csv").string(), {});
              }),
              StartsWith("创建文件失败: "));
  EXPECT_THAT(error_of([&] { write_json_file(rows, (home.home() / "no/such/x.json").string()); }),
              StartsWith("写入文件失败: "));
  EXPECT_THAT(
      error_of([&] { write_excel_file(columns, rows, (home.home() / "no/x.xlsx").string()); }),
      StartsWith("保存Excel文件失败: "));
}

TEST_F(TransferFiles, ExportAnswersWithTheResultRecord) {
  models::QueryResult result;
  result.results.emplace_back();
  // Two series with different columns: five rows in m and one in n, which makes the six rows
  // counted below.
  result.results[0].series = std::vector<models::Series>{
      {"m", columns, rows, std::nullopt}, {"n", {"x"}, {boost::json::array{1}}, std::nullopt}};
  DataExportRequest request{
      "c", "d", "SELECT * FROM m", ExportFormat::Sql, file("r.sql").string(), std::nullopt};
  // Records what the runner was given, to show that the query and database of the request reach it
  // unchanged.
  std::string sent;
  auto run = [&](const std::string& q, const std::string& db) {
    sent = q + "@" + db;
    return result;
  };
  auto out = export_query_rows(run, request);
  EXPECT_EQ(sent, "SELECT * FROM m@d");
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.row_count, 6u);
  EXPECT_EQ(out.file_size, std::filesystem::file_size(file("r.sql")));
  EXPECT_EQ(out.message, "成功导出 6 行数据到 " + file("r.sql").string());

  // Only the target is bad now. The query still runs, so the six rows are counted, but the failure
  // comes back in the record instead of being thrown.
  request.file_path = (home.home() / "missing" / "r.sql").string();
  out = export_query_rows(run, request);
  EXPECT_FALSE(out.success);
  EXPECT_FALSE(out.file_path);
  EXPECT_EQ(out.file_size, 0u);
  EXPECT_EQ(out.row_count, 6u);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.message, "导出失败: " + out.errors[0]);

  auto failing = [](const std::string&, const std::string&) -> models::QueryResult {
    throw std::runtime_error("bad query");
  };
  // A failing query is thrown, unlike a failing file. The request still names the missing
  // directory, yet the query's error is the one reported.
  EXPECT_EQ(error_of([&] { export_query_rows(failing, request); }), "查询执行失败: bad query");
}

// Every writer of an export meets the guard of the file commands: no path holding U+0000, no
// special file, never the core's secret files through a link or a hard link. The target is left
// as it was, no temporary file stays, and a refused export runs no query.
TEST_F(TransferFiles, TargetsTheFileCommandsRefuseAreRefusedByEveryWriter) {
  namespace fs = std::filesystem;
  const fs::path config = *paths::config_dir();
  const auto targets = test_support::make_refused_targets(home.home());
  // Taken after the targets are made, so they belong to the expected listing.
  const auto before = listing();

  // Pairs each format with its direct writer and the opening words of its error, so that direct
  // calls, open_row_writer and whole exports are held to the same text.
  const struct {
    ExportFormat format;
    const char* phrase;
    std::function<void(const std::string&)> write;
  } writers[] = {
      {ExportFormat::Csv,
       "创建文件失败: ", [&](const std::string& p) { write_csv_file(columns, rows, p, {}); }},
      {ExportFormat::Json,
       "写入文件失败: ", [&](const std::string& p) { write_json_file(rows, p); }},
      {ExportFormat::Sql,
       "创建文件失败: ", [&](const std::string& p) { write_sql_file(columns, rows, p); }},
      {ExportFormat::Excel,
       "保存Excel文件失败: ", [&](const std::string& p) { write_excel_file(columns, rows, p); }},
  };
  // Counted by both the plain runner and the streamer below, so a single zero at the end covers
  // both ways of exporting.
  int queries = 0;
  const auto run = [&](const std::string&, const std::string&) {
    ++queries;
    return models::QueryResult{};
  };
  const RowStreamer stream = [&](const std::string&, const std::string&, const std::string&,
                                 QueryRowVisitor&) -> std::optional<std::uint64_t> {
    ++queries;
    return 0;
  };
  for (const auto& t : targets) {
    for (const auto& w : writers) {
      const std::string where = fmt::format("{} / {}", t.name, w.phrase);
      const std::string error = error_of([&] { w.write(t.path); });
      EXPECT_THAT(error, StartsWith(w.phrase)) << where;
      EXPECT_THAT(error, HasSubstr(t.reason)) << where;
      // The refusal has to come on opening, before a row is handed over.
      EXPECT_THAT(error_of([&] { open_row_writer(w.format, t.path, {}); }), StartsWith(w.phrase))
          << where;

      const DataExportRequest request{"c", "d", "SELECT * FROM m", w.format, t.path, std::nullopt};
      // The null pointer stands for the overload without a streamer, so each target and format is
      // tried through both overloads.
      for (const auto* streamer : {static_cast<const RowStreamer*>(nullptr), &stream}) {
        const auto out =
            streamer ? export_query_rows(run, request, *streamer) : export_query_rows(run, request);
        EXPECT_FALSE(out.success) << where;
        EXPECT_FALSE(out.file_path) << where;
        ASSERT_EQ(out.errors.size(), 1u) << where;
        EXPECT_THAT(out.errors[0], StartsWith(w.phrase)) << where;
        EXPECT_THAT(out.errors[0], HasSubstr(t.reason)) << where;
      }
    }
  }
  // Zero means the target was judged before the query on either path; a check made only when
  // writing would have run it first.
  EXPECT_EQ(queries, 0);
  EXPECT_EQ(slurp(config / "connections.json"), "[]");
  EXPECT_EQ(slurp(config / "encryption.key"), "secret");
  struct stat st {};
  // lstat looks at the entry itself. Opening the pipe to inspect it could block, as nothing is at
  // its other end.
  ASSERT_EQ(::lstat(file("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Renaming a finished file over the link would have put a regular file in its place.
  EXPECT_TRUE(fs::is_symlink(file("link.csv")));
  EXPECT_EQ(listing(), before);
  // The listing above does not reach into the config directory, so its two files are counted
  // separately to catch a temporary left there.
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 2);

  // A regular file and a link to one are written as before.
  test_support::write_file(file("old.csv"), "old");
  fs::create_symlink(file("old.csv"), file("old-link.csv"));
  // The earlier content is three bytes long, so a size above 3 can only be that of the new table.
  EXPECT_GT(write_csv_file(columns, rows, file("old.csv").string(), {}), 3u);
  EXPECT_GT(write_csv_file(columns, rows, file("old-link.csv").string(), {}), 3u);
}

// A whole answer gives the rows the query path shows: one series as it is, several in the grid
// led by name and tags (as built with the result, or flattened when only the series are there),
// a table without series (Flux) as it is. A failed statement fails the export without a file.
TEST_F(TransferFiles, WholeAnswersGiveTheRowsTheQueryShows) {
  using models::Row;
  // Two statements: the first gives two cpu series told apart by the host tag, the second a mem
  // series without tags. Each call builds a new value, so a case can cut its own down.
  const auto series = [] {
    return std::vector<models::QueryResultItem>{
        {std::vector<models::Series>{{"cpu",
                                      {"time", "v"},
                                      {Row{"t1", 1}},
                                      std::map<std::string, std::string>{{"host", "a"}}},
                                     {"cpu",
                                      {"time", "v"},
                                      {Row{"t2", 2}},
                                      std::map<std::string, std::string>{{"host", "b,c"}}}},
         std::nullopt},
        {std::vector<models::Series>{{"mem", {"time", "free"}, {Row{"t1", 7}}, std::nullopt}},
         std::nullopt}};
  };
  // After name and host come the columns of all series in the order first met: time, v, free. A
  // row leaves empty what its series lacks, so mem has no host and no v.
  const std::string grid = "name,host,time,v,free\ncpu,a,t1,1,\ncpu,\"b,c\",t2,2,\nmem,,t1,,7\n";
  models::QueryResult bare;
  bare.results = series();
  models::QueryResult flux;  // a Flux answer: a table without series
  flux.columns = std::vector<std::string>{"a", "b"};
  flux.data = std::vector<Row>{Row{1, "x"}};
  models::QueryResult one;
  one.results = series();
  // Cut down to one statement with one series, which must come out with its own columns and no
  // name or host.
  one.results.resize(1);
  one.results[0].series->resize(1);
  // The first two cases must give the same text, whether the grid was built beforehand or only the
  // series are present. An answer with no statements gives an empty file, without even a heading
  // line.
  const std::pair<models::QueryResult, std::string> cases[] = {
      {models::build_statements_result(series(), 1), grid},
      {bare, grid},
      {flux, "a,b\n1,x\n"},
      {one, "time,v\nt1,1\n"},
      {models::build_statements_result({}, 1), ""},
  };
  DataExportRequest request{"c", "d", "q", ExportFormat::Csv, file("w.csv").string(), std::nullopt};
  for (const auto& [answer, csv] : cases) {
    // The init-capture gives the lambda a reference to the structured binding, which cannot be
    // captured by a plain default capture before C++20.
    const auto out =
        export_query_rows([&answer = answer](const auto&, const auto&) { return answer; }, request);
    EXPECT_TRUE(out.success) << csv;
    EXPECT_EQ(slurp(file("w.csv")), csv);
    // No cell here holds a line break, so rows are lines less the heading: the grid has four lines
    // and three rows. The empty text has no heading to take off.
    EXPECT_EQ(out.row_count, static_cast<std::uint64_t>(std::count(csv.begin(), csv.end(), '\n') -
                                                        (csv.empty() ? 0 : 1)));
  }

  // A third statement with an error and no series is added and the result built again. The two
  // good statements before it must not turn the export into a partial success.
  auto failed = models::build_statements_result(series(), 1);
  failed.results.push_back({std::nullopt, "GROUP BY requires at least one aggregate function"});
  failed = models::build_statements_result(failed.results, 1);
  request.file_path = file("failed.csv").string();
  EXPECT_EQ(error_of([&] {
              export_query_rows([&](const auto&, const auto&) { return failed; }, request);
            }),
            "查询执行失败: GROUP BY requires at least one aggregate function");
  EXPECT_FALSE(std::filesystem::exists(file("failed.csv")));
}

// ---- statements and the estimate ------------------------------------------------------------

TEST(ExportStatements, OnlyReadingStatementsPass) {
  const models::ControllerSettings rules{};
  // Leading blanks and lower case are accepted, and "into" in double quotes is a measurement name,
  // not the keyword.
  for (const char* ok :
       {"SELECT * FROM cpu", "  select mean(v) from cpu group by time(1m)", "SHOW MEASUREMENTS",
        "SELECT * FROM \"into\"", "from(bucket:\"b\") |> range(start:-1h)"})
    EXPECT_NO_THROW(check_read_only(ok, rules)) << ok;
  // Starting with a reading word is not enough: INTO and the Flux to() write, and a second
  // statement may follow the semicolon. Empty text is refused as well.
  for (const char* refused : {"DROP DATABASE x", "SELECT * INTO other FROM cpu", "DELETE FROM cpu",
                              "SELECT * FROM cpu; DROP MEASUREMENT cpu", "INSERT cpu v=1",
                              "from(bucket:\"b\") |> range(start:-1h) |> to(bucket:\"c\")", ""})
    EXPECT_THAT(error_of([&rules, refused] { check_read_only(refused, rules); }),
                StartsWith("查询验证失败: "))
        << refused;
}

TEST(Estimate, CountStatementAndAnswer) {
  const models::ControllerSettings rules{};
  // A select is trimmed and wrapped as a subquery; text that is not a query is taken as a
  // measurement name and quoted.
  EXPECT_EQ(count_statement("  select mean(v) from cpu", rules),
            "SELECT COUNT(*) FROM (select mean(v) from cpu)");
  EXPECT_EQ(count_statement("cpu", rules), "SELECT COUNT(*) FROM \"cpu\"");
  // Quotes inside the name are escaped with a backslash, so the whole text stays one identifier
  // and its semicolons separate nothing.
  EXPECT_EQ(count_statement("a\" ; DROP DATABASE x; \"", rules),
            R"(SELECT COUNT(*) FROM "a\" ; DROP DATABASE x; \"")");
  // The third text would close the bracket of the wrapping subquery early and go on with
  // statements of its own.
  for (const char* refused : {"SELECT * FROM a; SELECT * FROM b", "SELECT * INTO x FROM y",
                              "SELECT * FROM a); DROP DATABASE x; (SELECT 1"})
    EXPECT_THAT(error_of([&rules, refused] { count_statement(refused, rules); }),
                StartsWith("查询验证失败: "))
        << refused;

  // Builds an answer of one statement with one series and one row, the shape in which a count
  // comes back.
  auto count_of = [](std::vector<std::string> columns, boost::json::array row) {
    models::QueryResult r;
    r.results.emplace_back();
    r.results[0].series =
        std::vector<models::Series>{{"m", std::move(columns), {std::move(row)}, std::nullopt}};
    return r;
  };
  // 1200 rows at 100 bytes each make 120000 bytes, and 120000 / 1024 = 117.1875 is shown as 117.19
  // KB.
  EXPECT_EQ(
      json::write_value(
          estimate_answer(count_of({"time", "count"}, {"t", 1200}), ExportFormat::Csv)),
      R"({"estimatedDuration":1,"estimatedSize":120000,"estimatedSizeFormatted":"117.19 KB","rowCount":1200})");
  // SQL is reckoned at 250 bytes a row: 30000 rows make 7500000 bytes, which is 7.15 MB after
  // dividing by 1024 twice.
  EXPECT_EQ(
      json::write_value(
          estimate_answer(count_of({"time", "count_value"}, {"t", 30000}), ExportFormat::Sql)),
      R"({"estimatedDuration":10,"estimatedSize":7500000,"estimatedSizeFormatted":"7.15 MB","rowCount":30000})");
  // The count column of any server, the largest of InfluxQL's per-field counts; an answer
  // without an exact count is refused rather than guessed.
  const std::tuple<std::vector<std::string>, boost::json::array, std::uint64_t> counts[] = {
      {{"count(*)"}, {9}, 9},
      {{"COUNT(*)"}, {"9007199254740993"}, 9007199254740993u},
      {{"time", "count_a", "count_b"}, {"t", 3, 5}, 5},
      {{"count"}, {18446744073709551615u}, 18446744073709551615u},
  };
  // Two of the counts show that no double is used on the way: 2^53 + 1, given as text, would lose
  // its last digit, and 2^64 - 1 is the largest value the type holds.
  for (const auto& [columns, row, count] : counts)
    EXPECT_EQ(estimate_answer(count_of(columns, row), ExportFormat::Csv)
                  .at("rowCount")
                  .to_number<std::uint64_t>(),
              count);
  // In order: no count column, a fraction, a negative number, a row too short to reach its count
  // column, and 2^53 as a double, which 2^53 + 1 would also round to.
  const std::pair<std::vector<std::string>, boost::json::array> refused[] = {
      {{"a", "b"}, {7, 8}},
      {{"count"}, {12.7}},
      {{"count"}, {-5}},
      {{"x", "count"}, {1}},
      {{"count"}, {9007199254740992.0}},
  };
  for (const auto& [columns, row] : refused)
    EXPECT_EQ(
        error_of([&, c = columns, r = row] { estimate_answer(count_of(c, r), ExportFormat::Csv); }),
        "无法预估导出大小：统计查询的结果中没有行数")
        << json::write_value(row);
  // An answer without any statement counts as zero rows and is not refused; the duration still
  // does not go below 1.
  EXPECT_EQ(
      json::write_value(estimate_answer(models::QueryResult{}, ExportFormat::Json)),
      R"({"estimatedDuration":1,"estimatedSize":0,"estimatedSizeFormatted":"0.00 B","rowCount":0})");

  // The unit is chosen before rounding, so 1048575 bytes, just under 1024 KB, reads "1024.00 KB"
  // and not "1.00 MB". TB is the last unit, which is why 2^50 bytes stay at 1024 of them.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {512, "512.00 B"},       {1023, "1023.00 B"},  {1024, "1.00 KB"},          {1536, "1.50 KB"},
      {1048575, "1024.00 KB"}, {1048576, "1.00 MB"}, {1ull << 50, "1024.00 TB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace quorvanta::services::data_transfer
