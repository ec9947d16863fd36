/*
 * Checks how texts are escaped into Flux string literals, how decimal texts and CSV cells become
 * JSON values, and how a whole CSV answer becomes one table with columns, rows and an optional
 * error. The cell tests walk through lists of inputs and compare the JSON text of each result,
 * made by the shown overloads, so a difference in number kind fails as well as a difference in
 * value. The reader tests hand complete answers to read_flux_csv, and some pass its columns and
 * rows on to value_column_texts. Each test builds its own input, so their order does not matter.
 */
#include "database/influxdb/flux.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "utils/json/writer.hpp"

namespace quorvanta::database::influxdb {
namespace {

using boost::json::value;

// The JSON text of a value with its kind visible: 0 (integer) versus 0.0 (double), and a NaN
// or an infinity by its name (JSON has none).
value visible(value v) {
  // The kind is checked before get_double is used. NaN has to be picked out before the sign test,
  // because NaN > 0 is false and it would otherwise be shown as <-inf>.
  if (v.is_double() && !std::isfinite(v.get_double()))
    return std::isnan(v.get_double()) ? "<NaN>" : v.get_double() > 0 ? "<+inf>" : "<-inf>";
  return v;
}

// Comparing text instead of values also makes NaN testable, since a NaN is never equal to itself.
std::string shown(const value& v) {
  return json::write_value(visible(v));
}

// Each cell goes through visible on its own, because that function looks only at a top-level
// double and does not descend into an array.
std::string shown(const models::Row& row) {
  models::Row cells;
  for (const auto& v : row) cells.push_back(visible(v));
  return json::write_value(value(cells));
}

TEST(FluxStringLiteral, EscapesWhatCouldEndOrInterpolate) {
  struct Case {
    std::string in, out;
  };
  // A dollar sign alone is harmless in Flux; only the pair ${ opens an interpolation, so "$x {y}
  // $" stays as it is. For the input \${ the backslash is doubled first and the ${ then gets its
  // own, which makes three backslashes in a row.
  for (const Case& c : std::vector<Case>{
           {"cpu", R"("cpu")"},
           {"", R"("")"},
           {R"(a"b)", R"("a\"b")"},
           {R"(a\b)", R"("a\\b")"},
           {"a${b}", R"("a\${b}")"},
           {"$x {y} $", R"("$x {y} $")"},
           {R"(\${)", R"("\\\${")"},
           {"${${", R"("\${\${")"},
           {"名字", "\"名字\""},
       })
    EXPECT_EQ(flux_string_literal(c.in), c.out) << c.in;
}

TEST(ParseDecimalNumber, FollowsTheDecimalGrammar) {
  EXPECT_EQ(parse_decimal_number("42"), 42.0);
  EXPECT_EQ(parse_decimal_number("+1.5"), 1.5);
  EXPECT_EQ(parse_decimal_number("-2e3"), -2000.0);
  EXPECT_EQ(parse_decimal_number("1."), 1.0);
  EXPECT_EQ(parse_decimal_number(".5"), 0.5);
  EXPECT_EQ(parse_decimal_number("1E-2"), 0.01);
  // Out of range is not a parse failure: too large a number gives infinity, and too small a one,
  // as in the next line, gives 0.0.
  EXPECT_TRUE(std::isinf(*parse_decimal_number("1e400")));
  EXPECT_EQ(parse_decimal_number("1e-400"), 0.0);
  EXPECT_TRUE(std::isinf(*parse_decimal_number("-Infinity")));
  EXPECT_TRUE(std::isinf(*parse_decimal_number("INF")));
  EXPECT_TRUE(std::isnan(*parse_decimal_number("nAn")));
  // The whole text must fit the grammar, so surrounding spaces, trailing letters, hex digits and a
  // decimal comma give no value, and neither does an exponent without digits.
  for (const char* bad : {"", "+", ".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "1,5", "12abc",
                          "nan(1)", "infinit", "--1"})
    EXPECT_FALSE(parse_decimal_number(bad).has_value()) << bad;
}

TEST(FluxCellValue, TypesByContent) {
  struct Case {
    std::string cell, json;
  };
  // Integers are tried before doubles: 9223372036854775807 is the largest signed 64-bit value and
  // stays exact, while one more becomes a rounded double. Booleans match in any letter case here,
  // unlike in csv_cell_value.
  for (const Case& c : std::vector<Case>{
           {"", R"("")"},
           {"   ", R"("   ")"},
           {"0", "0"},
           {"-12", "-12"},
           {" -12 ", R"(" -12 ")"},  // as the server wrote it
           {"+7", "7"},
           {"9223372036854775807", "9223372036854775807"},
           {"9223372036854775808", "9.223372036854776e18"},
           {"42.5", "42.5"},
           {"1e3", "1000.0"},
           {"NaN", R"("<NaN>")"},
           {"-inf", R"("<-inf>")"},
           {"TRUE", "true"},
           {"False", "false"},
           {"12abc", R"("12abc")"},
           {"\"quoted\"", R"("\"quoted\"")"},
           {"2024-01-01T00:00:00Z", R"("2024-01-01T00:00:00Z")"},
       })
    EXPECT_EQ(shown(flux_cell_value(c.cell)), c.json) << c.cell;
}

TEST(FluxTypedCellValue, TypesByDatatypeAnnotation) {
  struct Case {
    std::string cell, datatype, json;
  };
  // The annotation overrides the look of the cell: "1" as double is 1.0 and "123" as string stays
  // text. 18446744073709551615 is the largest unsigned 64-bit value, so it must not pass through a
  // signed integer or a double.
  for (const Case& c : std::vector<Case>{
           {"1", "double", "1.0"},
           {"NaN", "double", R"("<NaN>")"},
           {"+Inf", "double", R"("<+inf>")"},
           {"-Inf", "double", R"("<-inf>")"},
           {"3", "long", "3"},
           {"18446744073709551615", "unsignedLong", "18446744073709551615"},
           {"true", "boolean", "true"},
           {"123", "string", R"("123")"},
           {"true", "string", R"("true")"},
           {"2024-01-01T00:00:00Z", "dateTime:RFC3339", R"("2024-01-01T00:00:00Z")"},
           {"1h", "duration", R"("1h")"},
           // An empty typed cell has no value; an empty text is a text.
           {"", "long", "null"},
           {"", "unsignedLong", "null"},
           {"", "double", "null"},
           {"", "boolean", "null"},
           {"", "dateTime:RFC3339", "null"},
           {"", "duration", "null"},
           {"", "string", R"("")"},
           {"", "base64Binary", R"("")"},
           {"a ", "string", R"("a ")"},
           {"abc", "long", R"("abc")"},  // does not fit: typed by content
           {"7", "whatever", "7"},       // unknown type: typed by content
       })
    EXPECT_EQ(shown(flux_typed_cell_value(c.cell, c.datatype)), c.json)
        << c.cell << " as " << c.datatype;
}

TEST(CsvCellValue, NumbersFirstAndExactBooleans) {
  struct Case {
    std::string cell, json;
  };
  // Every number becomes a double here, so "0" gives 0.0 where flux_cell_value gives 0. Only the
  // exact lower-case spelling is a boolean; "True" stays text.
  for (const Case& c : std::vector<Case>{
           {"0", "0.0"},
           {"1.5", "1.5"},
           {"NaN", R"("<NaN>")"},
           {"inf", R"("<+inf>")"},
           {"true", "true"},
           {"True", R"("True")"},
           {"", R"("")"},
           {" 1", R"(" 1")"},
           {"_result", R"("_result")"},
       })
    EXPECT_EQ(shown(csv_cell_value(c.cell)), c.json) << c.cell;
}

TEST(ReadFluxCsv, PlainAnswerAfterAnAnnotationLine) {
  const FluxTable t = read_flux_csv(
      "#group,false,false,true,false\r\n"
      "result,table,_time,_value\r\n"
      ",0,2024-01-01T00:00:00Z,42.5\r\n");
  EXPECT_THAT(t.columns, ::testing::ElementsAre("result", "table", "_time", "_value"));
  ASSERT_EQ(t.rows.size(), 1u);
  // With no #datatype line the cells are typed by content, so the table number is an integer. The
  // empty result cell stays an empty text, as no #default line supplies a value.
  EXPECT_EQ(shown(t.rows[0]), R"(["",0,"2024-01-01T00:00:00Z",42.5])");
}

TEST(ReadFluxCsv, NothingButAnnotationsAndBlankLines) {
  // The last text mixes annotations with a line of spaces, which counts as blank and must become
  // neither a header nor a row. It also ends its lines with a bare line feed.
  for (const char* text : {"", "\r\n\r\n", "#datatype,string\n  \n#group,false\n"}) {
    const FluxTable t = read_flux_csv(text);
    EXPECT_TRUE(t.columns.empty()) << text;
    EXPECT_TRUE(t.rows.empty()) << text;
  }
}

TEST(ReadFluxCsv, AnnotatedTablesInBlocks) {
  // Two blocks with different value types, as a server writes them, and a quoted cell.
  const std::string text =
      "#datatype,string,long,dateTime:RFC3339,double,string\r\n"
      "#group,false,false,false,false,true\r\n"
      "#default,_result,,,,\r\n"
      ",result,table,_time,_value,_field\r\n"
      ",,0,2024-01-01T00:00:00Z,1,usage\r\n"
      ",,0,2024-01-01T00:00:01Z,NaN,usage\r\n"
      "\r\n"
      "#datatype,string,long,dateTime:RFC3339,string,string\r\n"
      "#group,false,false,false,false,true\r\n"
      "#default,_result,,,,\r\n"
      ",result,table,_time,_value,_field\r\n"
      ",,1,2024-01-01T00:00:00Z,\"a,\"\"b\"\"\",label\r\n"
      ",,1,2024-01-01T00:00:02Z,123,label\r\n"
      "\r\n";
  const FluxTable t = read_flux_csv(text);
  EXPECT_THAT(t.columns,
              ::testing::ElementsAre("", "result", "table", "_time", "_value", "_field"));
  // Two data rows from each block; the second block's annotations and repeated header add none.
  ASSERT_EQ(t.rows.size(), 4u);
  // The #default annotation stands in for the empty result cells.
  EXPECT_EQ(shown(t.rows[0]), R"(["","_result",0,"2024-01-01T00:00:00Z",1.0,"usage"])");
  EXPECT_EQ(shown(t.rows[1]), R"(["","_result",0,"2024-01-01T00:00:01Z","<NaN>","usage"])");
  EXPECT_EQ(shown(t.rows[2]), R"(["","_result",1,"2024-01-01T00:00:00Z","a,\"b\"","label"])");
  // Annotations apply per block: 123 is text because the second block declares _value as string.
  // With the first block's double it would be 123.0.
  EXPECT_EQ(shown(t.rows[3]), R"(["","_result",1,"2024-01-01T00:00:02Z","123","label"])");
}

TEST(ReadFluxCsv, PlainTablesInBlocks) {
  // Without annotations each later block repeats its header, which is not a row.
  const FluxTable t = read_flux_csv(
      ",result,table,_value\r\n,_result,0,1.5\r\n\r\n"
      ",result,table,_value\r\n,_result,1,TRUE\r\n,_result,1,x\r\n\r\n");
  EXPECT_THAT(t.columns, ::testing::ElementsAre("", "result", "table", "_value"));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(shown(t.rows[0]), R"(["","_result",0,1.5])");
  EXPECT_EQ(shown(t.rows[1]), R"(["","_result",1,true])");
  EXPECT_EQ(shown(t.rows[2]), R"(["","_result",1,"x"])");
}

TEST(ReadFluxCsv, RowsKeepTheirLengthAndNamesAsWritten) {
  const FluxTable t = read_flux_csv(" a , b ,\nx\n1,2,3,4\n");
  // The trailing comma in the header makes a third column with an empty name, and the spaces
  // around the other names are kept.
  EXPECT_THAT(t.columns, ::testing::ElementsAre(" a ", " b ", ""));
  ASSERT_EQ(t.rows.size(), 2u);
  // With a single header, rows are neither padded nor cut: one cell stays one cell, and four cells
  // stay four under three columns.
  EXPECT_EQ(shown(t.rows[0]), R"(["x"])");
  EXPECT_EQ(shown(t.rows[1]), "[1,2,3,4]");
}

TEST(ReadFluxCsv, EachTableOfAnotherSchemaSitsUnderItsOwnColumns) {
  // cpu has a host tag, mem a region tag: mem's "eu" must not land under host.
  const FluxTable t = read_flux_csv(
      "#datatype,string,long,double,string,string\r\n"
      "#group,false,false,false,true,true\r\n"
      "#default,_result,,,,\r\n"
      ",result,table,_value,_measurement,host\r\n"
      ",,0,1.5,cpu,a\r\n"
      "\r\n"
      "#datatype,string,long,long,string,string\r\n"
      "#group,false,false,false,true,true\r\n"
      "#default,_result,,,,\r\n"
      ",result,table,_value,_measurement,region\r\n"
      ",,1,7,mem,eu\r\n"
      "\r\n");
  // Columns are matched by name across blocks: the second table reuses the first five, and its
  // region is appended after host.
  EXPECT_THAT(t.columns, ::testing::ElementsAre("", "result", "table", "_value", "_measurement",
                                                "host", "region"));
  ASSERT_EQ(t.rows.size(), 2u);
  // This row was read before region was known, yet it still ends up with a null there, so both
  // rows have seven cells.
  EXPECT_EQ(shown(t.rows[0]), R"(["","_result",0,1.5,"cpu","a",null])");
  EXPECT_EQ(shown(t.rows[1]), R"(["","_result",1,7,"mem",null,"eu"])");
  EXPECT_FALSE(t.error.has_value());
}

TEST(ReadFluxCsv, QuotedCellsStayWhole) {
  // A quoted cell may hold commas, outer spaces and even a line break, so rows cannot be found by
  // splitting the text at line ends first.
  const FluxTable t = read_flux_csv(
      "#datatype,string,long,string\r\n,result,table,_value\r\n"
      ",,0,\"cpu,total\"\r\n,,0,\" padded \"\r\n,,0,\"two\r\nlines\"\r\n,,0,\"say "
      "\"\"hi\"\"\"\r\n");
  EXPECT_THAT(value_column_texts(t.columns, t.rows),
              ::testing::ElementsAre("cpu,total", " padded ", "two\r\nlines", "say \"hi\""));
}

TEST(ReadFluxCsv, AnErrorTableIsAFailureWhereverItComes) {
  const std::string error_table =
      "#datatype,string,string\r\n#group,true,true\r\n#default,,\r\n,error,reference\r\n"
      ",\"runtime error @2:1-2:20: from: bucket \"\"x\"\" not found\",\r\n\r\n";
  const std::string data = "#datatype,string,long,long\r\n,result,table,_value\r\n,,0,1\r\n\r\n";
  // The error table is placed after the data, alone and before the data, since an answer may fail
  // when some rows have already been written.
  for (const std::string& text : {data + error_table, error_table, error_table + data}) {
    const FluxTable t = read_flux_csv(text);
    ASSERT_TRUE(t.error.has_value()) << text;
    EXPECT_EQ(*t.error, "runtime error @2:1-2:20: from: bucket \"x\" not found");
    // The error table's header must not be merged into the data columns either.
    for (const auto& column : t.columns) EXPECT_NE(column, "error");
  }
  // Without a message the failure still stands.
  const FluxTable bare = read_flux_csv(",error,reference\r\n,,\r\n");
  ASSERT_TRUE(bare.error.has_value());
  // Both cells are empty here, so the reader has to supply some message of its own.
  EXPECT_FALSE(bare.error->empty());
  // A table that merely has a column named error is data.
  EXPECT_FALSE(read_flux_csv(",result,table,error\r\n,,0,x\r\n").error.has_value());
}

TEST(ValueColumnTexts, TakesTextsUnderValue) {
  const FluxTable t = read_flux_csv(
      "#datatype,string,long,string\n,result,table,_value\n,,0,cpu\n,,0,\n,,0\n,,0,mem\n");
  // The four rows give three texts: the empty string cell counts as "", but the row ",,0" ends
  // before _value and is skipped.
  EXPECT_THAT(value_column_texts(t.columns, t.rows), ::testing::ElementsAre("cpu", "", "mem"));
  // Without a column named _value there is nothing to take, whatever the rows hold.
  EXPECT_TRUE(value_column_texts({"a", "b"}, t.rows).empty());
}

}  // namespace
}  // namespace quorvanta::database::influxdb
