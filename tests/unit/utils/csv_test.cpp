/*
 * Pins down the CSV dialect of the reader and the writer. A table of texts and expected records
 * goes through read_csv, and CsvReader is stepped by hand where empty lines or line numbers
 * matter. The writer tests compare exact output, and two of them feed it back to read_csv to show
 * that the two sides agree.
 */
#include "utils/csv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvanta::utils {
namespace {

using Records = std::vector<std::vector<std::string>>;
using ::testing::ElementsAre;

struct ReadCase {
  const char* name;
  std::string text;
  Records expected;
};

class CsvReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CsvReadTest, ReadsRecords) {
  EXPECT_EQ(read_csv(GetParam().text), GetParam().expected);
}

// The reader is lenient: stray quotes, text after a closing quote and an unclosed quote give data,
// not errors. The lambda turns each case's name into the test name, so names must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvReadTest,
    ::testing::Values(
        ReadCase{"lf", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        ReadCase{"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        ReadCase{"lone_cr", "a,b\r1,2", {{"a", "b"}, {"1", "2"}}},
        ReadCase{"no_final_break", "a", {{"a"}}},
        ReadCase{"empty_fields", ",a,,\n", {{"", "a", "", ""}}},
        ReadCase{"quoted_delimiter", "\"x,y\",z\n", {{"x,y", "z"}}},
        ReadCase{"doubled_quote", "\"say \"\"hi\"\"\",2\n", {{"say \"hi\"", "2"}}},
        ReadCase{"embedded_crlf", "\"l1\r\nl2\",b\r\nc,d\r\n", {{"l1\r\nl2", "b"}, {"c", "d"}}},
        ReadCase{"quoted_empty", "\"\",x\n", {{"", "x"}}},
        ReadCase{"blank_lines_skipped", "\r\na\r\n\r\n\nb\n\n", {{"a"}, {"b"}}},
        ReadCase{"spaces_kept", " a , b \n", {{" a ", " b "}}},
        ReadCase{"quote_inside_unquoted", "ab\"c,d\n", {{"ab\"c", "d"}}},
        ReadCase{"text_after_closing_quote", "\"ab\"cd,e\n", {{"abcd", "e"}}},
        ReadCase{"unclosed_quote_runs_to_end", "\"abc,def\nx", {{"abc,def\nx"}}},
        ReadCase{"whitespace_line_is_a_record", "a\n \nb\n", {{"a"}, {" "}, {"b"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// With the last option false, an empty line comes back as a record with no fields, unlike a line
// holding one empty field.
TEST(CsvReader, ReportsEmptyLinesWhenAsked) {
  CsvReader reader("a,b\r\n\r\nc\r\n", CsvOptions{',', false});
  std::vector<std::string> fields;
  ASSERT_TRUE(reader.next(fields));
  EXPECT_THAT(fields, ElementsAre("a", "b"));
  ASSERT_TRUE(reader.next(fields));
  EXPECT_TRUE(fields.empty());
  EXPECT_EQ(reader.line(), 2u);
  ASSERT_TRUE(reader.next(fields));
  EXPECT_THAT(fields, ElementsAre("c"));
  EXPECT_FALSE(reader.next(fields));
}

TEST(CsvReader, LineNumbersCountBreaksInsideQuotes) {
  CsvReader reader("h\n\"a\nb\nc\"\n\nlast\n");
  std::vector<std::string> fields;
  ASSERT_TRUE(reader.next(fields));
  EXPECT_EQ(reader.line(), 1u);
  ASSERT_TRUE(reader.next(fields));
  EXPECT_EQ(reader.line(), 2u);
  ASSERT_TRUE(reader.next(fields));
  EXPECT_EQ(fields, std::vector<std::string>{"last"});
  EXPECT_EQ(reader.line(), 6u);
}

TEST(CsvReader, OtherDelimiter) {
  EXPECT_EQ(read_csv("a;\"b;c\";d,e\n", CsvOptions{';'}), (Records{{"a", "b;c", "d,e"}}));
}

TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
  CsvWriter w;
  // A delimiter, a quote, a line feed or a carriage return calls for quotes; an empty field among
  // others does not.
  w.write_record({"name", "with,comma", "say \"hi\"", "two\nlines", "cr\r", ""});
  EXPECT_EQ(w.str(), "name,\"with,comma\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\",\n");
}

TEST(CsvWriter, HeaderNamesAreQuotedLikeCells) {
  CsvWriter w(',', "\r\n");
  const std::vector<std::string> header = {"time", "value,1", "\"q\""};
  w.write_record(std::span<const std::string>(header));
  w.write_record({"1", "2", "3"});
  EXPECT_EQ(w.str(), "time,\"value,1\",\"\"\"q\"\"\"\r\n1,2,3\r\n");
}

// An unquoted lone empty field would be a blank line, which read_csv skips, so the writer has to
// put quotes around it.
TEST(CsvWriter, SingleEmptyFieldSurvivesTheRoundTrip) {
  CsvWriter w;
  w.write_record({""});
  w.write_record({"x"});
  EXPECT_EQ(w.str(), "\"\"\nx\n");
  EXPECT_EQ(read_csv(w.str()), (Records{{""}, {"x"}}));
}

TEST(CsvWriter, RoundTripsAwkwardCells) {
  // The cells hold the characters that the format itself uses, and the record separator also
  // occurs inside a cell.
  const Records records = {{"a", "", "b,c"}, {"\"", "\r\n", " lead"}, {"x\ny", "z\"\"", ","}};
  CsvWriter w(',', "\r\n");
  for (const auto& r : records) w.write_record(std::span<const std::string>(r));
  EXPECT_EQ(read_csv(w.str()), records);
}

// Quoting follows the chosen delimiter, so the comma is plain text here.
TEST(CsvWriter, OtherDelimiterQuotesThatDelimiter) {
  CsvWriter w(';');
  w.write_record({"a;b", "c,d"});
  EXPECT_EQ(w.str(), "\"a;b\";c,d\n");
}

}  // namespace
}  // namespace quorvanta::utils
