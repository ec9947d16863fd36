// The series form's lines: a whole answer's rows cut into values lines at row boundaries, however
// the cells read, and the lines in the order and words the page reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/answer_lines.hpp"
#include "utils/json/answer_parse.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::models {
namespace {

// Keeps the finished lines without their newlines, and counts the output calls apart from them so
// that a test can see buffering.
struct Collected {
  std::vector<std::string> lines;
  std::size_t handed = 0;  // calls of the output
};

// The writer's callback holds a reference to `into`, so the Collected must outlive the writer;
// both tests declare it first.
SeriesLineWriter collecting(Collected& into) {
  return SeriesLineWriter([&into](std::string bytes) {
    ++into.handed;
    std::size_t from = 0;
    for (std::size_t end = bytes.find('\n'); end != std::string::npos;
         end = bytes.find('\n', from)) {
      into.lines.push_back(bytes.substr(from, end - from));
      from = end + 1;
    }
    // After the loop `from` is just past the last newline, which equals the size only if the text
    // handed over ends with a whole line.
    EXPECT_EQ(from, bytes.size()) << "text handed over ends inside a line";
  });
}

// Rows whose cells hold what a cut must not take for the end of a row.
std::string rows_text(std::size_t count, std::size_t filler) {
  json::Writer w;
  w.begin_array();
  for (std::size_t i = 0; i < count; ++i) {
    w.begin_array();
    w.string(fmt::format("t{}", i));
    // In turn the cell looks like the end of one row and the start of the next, holds quotes and
    // backslashes that need escaping, or is empty.
    w.string(i % 3 == 0 ? "],[\"x\"]," : i % 3 == 1 ? "quote \" and \\\" and \\" : "");
    w.number(i % 2 ? -0.0 : 0.1);
    w.string(std::string(filler, i % 2 ? '[' : ']'));
    w.null();
    w.end_array();
  }
  w.end_array();
  return std::move(w).str();
}

TEST(SeriesLines, WholeRowsAreCutIntoValuesLinesAtRowBoundaries) {
  struct Case {
    std::size_t rows;
    std::size_t filler;
    std::size_t lines;  // values lines expected
  };
  const Case cases[] = {
      {1, 0, 1},
      {10000, 0, 1},
      {25001, 0, 3},   // by rows
      {4000, 600, 3},  // by bytes: about 2.5 MiB of rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} rows of {} bytes", c.rows, c.filler));
    const std::string text = rows_text(c.rows, c.filler);
    Collected out;
    SeriesLineWriter lines = collecting(out);
    Series head;
    head.name = "m";
    head.columns = {"a", "b", "c", "d", "e"};
    lines.series(0, head);
    lines.values(text, c.rows);
    QueryResult summary;
    // The summary gets one empty result and no row count here, so the rowCount expected below has
    // to come from the rows passed to values().
    summary.results.emplace_back();
    lines.end(summary);

    // The two extra lines are the series line in front and the end line behind: 25001 rows give 3
    // values lines and 5 lines in all.
    ASSERT_EQ(out.lines.size(), c.lines + 2);
    EXPECT_EQ(
        out.lines.front(),
        R"({"series":{"statement":0,"name":"m","tags":null,"columns":["a","b","c","d","e"]}})");
    boost::json::array joined;
    for (std::size_t i = 1; i + 1 < out.lines.size(); ++i) {
      const auto line = json::parse_answer(out.lines[i]);
      const auto& batch = line.at("values").as_array();
      EXPECT_LE(batch.size(), SeriesLineWriter::kBatchRows);
      // The byte limit may be overrun by about two rows, because a line is cut only between rows;
      // with a filler of 600 the allowance is 1328 bytes.
      EXPECT_LE(out.lines[i].size(), SeriesLineWriter::kBatchBytes + 2 * (c.filler + 64));
      for (const auto& row : batch) joined.push_back(row);
    }
    // Joining the batches must give back the exact input, so no row may be lost, reordered or
    // rewritten, including the -0.0 cells.
    EXPECT_EQ(json::write_value(joined), text);
    EXPECT_EQ(
        out.lines.back(),
        fmt::format(
            R"({{"end":{{"rowCount":{},"executionTime":null,"sqlType":null,"statements":1}}}})",
            c.rows));
  }
}

TEST(SeriesLines, StatementsErrorsAndTheFailedLineReadAsThePageReadsThem) {
  Collected out;
  SeriesLineWriter lines = collecting(out);
  QueryResultItem first;
  Series cpu;
  cpu.name = "cpu";
  cpu.columns = {"time", "v"};
  // The line break in the tag has to come out escaped, or it would split the series line in two.
  cpu.tags = std::map<std::string, std::string>{{"host", "a\nb"}};
  cpu.values.push_back(boost::json::array{"t", 1.5});
  first.series.emplace().push_back(cpu);
  QueryResultItem second;
  second.error = "bad \"x\"";
  // A result with neither series nor error adds no line, so statement 2 doesn't appear in the
  // expected output.
  QueryResultItem empty;
  EXPECT_FALSE(lines.started());
  write_result_lines({first, second, empty}, lines, 0);
  // Small lines wait for more.
  EXPECT_EQ(out.handed, 0u);
  // The failure pushes out everything held back, so all four lines arrive in a single call, and no
  // end line follows.
  lines.failed("停止了", true);
  EXPECT_TRUE(lines.started());
  EXPECT_EQ(out.handed, 1u);
  const std::vector<std::string> expected = {
      R"({"series":{"statement":0,"name":"cpu","tags":{"host":"a\nb"},"columns":["time","v"]}})",
      R"({"values":[["t",1.5]]})",
      R"({"error":{"statement":1,"text":"bad \"x\""}})",
      R"({"failed":{"text":"停止了","stopped":true}})",
  };
  EXPECT_EQ(out.lines, expected);
  EXPECT_EQ(lines.rows(), 1u);
}

}  // namespace
}  // namespace quorvanta::models
