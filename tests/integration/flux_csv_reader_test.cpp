// The Flux CSV reader against the published client library's reader, run by Node on the same
// bytes: every cell of every table must agree, long and unsigned values as exact digits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "database/influxdb/flux.hpp"
#include "integration/peer_support.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database::influxdb {
namespace {

using namespace std::chrono_literals;

// The tables the library reads from the text, as tests/peers/flux/read_flux_csv.js prints them.
boost::json::array library_tables(const std::string& text) {
  // Holds both the CSV and the captured output. It is declared before the child process, so it is
  // destroyed after it and the files stay in place while Node runs.
  peers::TempDir dir;
  peers::write_file(dir / "answer.csv", text);
  const std::string helper = std::string(QV_SOURCE_DIR) + "/tests/peers/flux/read_flux_csv.js";
  // The child's output lands in out.json, and log_text() serves below both as the failure message
  // and as the JSON to parse, so the script must print nothing but its JSON.
  peers::ChildProcess node({"/usr/bin/node", helper, (dir / "answer.csv").string()}, {},
                           dir / "out.json");
  const auto status = node.wait_exit(60s);
  // ASSERT macros work only in functions returning void, so a bad exit is recorded here and
  // parsing is still tried.
  if (status != 0) ADD_FAILURE() << "the library could not read the text: " << node.log_text();
  return json::parse_value(node.log_text()).as_array();
}

// A missing key and a value that is not a string both give an empty text, so a column without a
// dataType looks the same as one whose dataType is empty.
std::string text_of(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string shown(const boost::json::value& v) {
  return json::write_value(v);
}

// Our cell against the library's, by the column's type: the same text, number or boolean
// (NaN and the infinities too, which the library hands over by name), and null where the
// library has no value (an empty typed cell).
void expect_same_cell(const boost::json::value& ours, const boost::json::object& column,
                      const boost::json::value& raw, const boost::json::value& theirs,
                      FluxCells cells, const std::string& where) {
  const std::string type = text_of(column, "dataType");
  // What our cell must say: the raw text, or the column's #default where the raw text is empty. An
  // empty result cell under "#default,_result" is thus expected to be "_result", while "my-result"
  // stays as it is.
  std::string expected = raw.as_string().c_str();
  if (expected.empty()) expected = text_of(column, "defaultValue");
  if (type.empty() && cells == FluxCells::Annotated) {
    // Without a #datatype the content decides; the text must still be the library's.
    EXPECT_EQ(shown(ours), shown(flux_cell_value(expected))) << where;
    return;
  }
  // Under FluxCells::Text a cell of any type must be a string: a double 1.5 is expected as the
  // text "1.5" and an empty cell as "", not null. The library's converted value is therefore
  // compared only for typed cells.
  if (cells == FluxCells::Text || type.empty() || type == "string" || type == "base64Binary") {
    ASSERT_TRUE(ours.is_string()) << where << ": " << shown(ours);
    EXPECT_EQ(ours.get_string(), expected) << where;
    if (cells != FluxCells::Text && theirs.is_string()) {
      EXPECT_EQ(ours, theirs) << where;
    }
    return;
  }
  // Has to come after the string types, which have already returned: an empty string cell is "",
  // whereas an empty long, double or dateTime cell must be null.
  if (theirs.is_null()) {
    EXPECT_TRUE(ours.is_null()) << where << ": " << shown(ours);
    return;
  }
  if (type.starts_with("dateTime") || type == "duration") {
    ASSERT_TRUE(ours.is_string()) << where << ": " << shown(ours);
    EXPECT_EQ(ours, theirs) << where;
  } else if (type == "long") {
    // Checked against the raw digits, not the library's value: a JavaScript number cannot hold
    // 9007199254740993 (2^53 + 1) and would round it to 9007199254740992.
    ASSERT_TRUE(ours.is_int64()) << where << ": " << shown(ours);
    EXPECT_EQ(std::to_string(ours.get_int64()), expected) << where;
  } else if (type == "unsignedLong") {
    // Either integer kind will do as long as the value is not negative: 0 fits both,
    // 18446744073709551615 only the unsigned one.
    ASSERT_TRUE(ours.is_uint64() || (ours.is_int64() && ours.get_int64() >= 0))
        << where << ": " << shown(ours);
    EXPECT_EQ(
        ours.is_uint64() ? std::to_string(ours.get_uint64()) : std::to_string(ours.get_int64()),
        expected)
        << where;
  } else if (type == "double") {
    if (theirs.is_string()) {  // NaN or an infinity
      ASSERT_TRUE(ours.is_double()) << where << ": " << shown(ours);
      // Compared by name because NaN is not equal to itself. The raw "+Inf" must be read as
      // positive infinity and so gives "Infinity".
      const double v = ours.get_double();
      const std::string name = std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity";
      EXPECT_EQ(name, theirs.as_string().c_str()) << where;
    } else {
      ASSERT_TRUE(ours.is_double()) << where << ": " << shown(ours);
      // Exact equality without a tolerance, so 0.30000000000000004 must not come back as 0.3. The
      // conversion is needed because a whole number such as 3 is parsed from JSON as an integer. A
      // -0 equals 0 here.
      EXPECT_EQ(ours.get_double(), theirs.to_number<double>()) << where;
    }
  } else if (type == "boolean") {
    ASSERT_TRUE(ours.is_bool()) << where << ": " << shown(ours);
    EXPECT_EQ(ours.get_bool(), theirs.as_bool()) << where;
  } else {
    // A fixture with a type not handled above fails instead of passing unchecked.
    ADD_FAILURE() << where << ": unknown type " << type;
  }
}

// Matches exactly two columns, error then reference, which is how a Flux answer reports a failure
// after its data.
bool is_error_table(const boost::json::array& columns) {
  return columns.size() == 2 && text_of(columns[0].as_object(), "label") == "error" &&
         text_of(columns[1].as_object(), "label") == "reference";
}

// Reads the text both ways and compares table by table, row by row, cell by cell.
void expect_same_tables(const std::string& name, const std::string& text, FluxCells cells) {
  SCOPED_TRACE(name);
  const boost::json::array theirs = library_tables(text);
  const FluxTable ours = read_flux_csv(text, cells);
  // Our reader returns one flat table while the library returns several, so this index runs on
  // across table borders and is not reset for a new table.
  std::size_t row = 0;
  std::optional<std::string> their_error;
  for (const auto& table_value : theirs) {
    const auto& table = table_value.as_object();
    const auto& columns = table.at("columns").as_array();
    if (is_error_table(columns)) {
      // Only the first error is kept, and its rows do not advance the row index, because our
      // reader reports the text in its error field and not as a row.
      if (!their_error)
        their_error = std::string(
            table.at("rows").as_array()[0].as_object().at("value").as_array()[0].as_string());
      continue;
    }
    for (const auto& row_value : table.at("rows").as_array()) {
      ASSERT_LT(row, ours.rows.size()) << "we read fewer rows than the library";
      const auto& raw = row_value.as_object().at("raw").as_array();
      const auto& value = row_value.as_object().at("value").as_array();
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const auto& column = columns[c].as_object();
        const std::string label = text_of(column, "label");
        // Found by label because our columns cover all schemas: in "two schemas" region comes from
        // the second table only, so its position differs from the library's. Our cells in columns
        // the library's table lacks are not looked at.
        const auto at = std::find(ours.columns.begin(), ours.columns.end(), label);
        ASSERT_NE(at, ours.columns.end()) << "no column " << label;
        const auto index = static_cast<std::size_t>(at - ours.columns.begin());
        ASSERT_LT(index, ours.rows[row].size()) << "row " << row << " has no " << label;
        // A failed ASSERT inside returns from that call only, so the remaining cells are still
        // compared.
        expect_same_cell(ours.rows[row][index], column, raw[c], value[c], cells,
                         fmt::format("row {} column {}", row, label));
      }
      ++row;
    }
  }
  EXPECT_EQ(row, ours.rows.size()) << "we read more rows than the library";
  // Without an error table their_error stays empty, and then our reader must not report an error
  // either.
  EXPECT_EQ(ours.error, their_error);
}

// One CSV answer, with the name that labels its failures. Each entry runs in both cell modes.
struct Fixture {
  const char* name;
  std::string text;
};

// Answers laid out as a 2.x server writes them: CRLF, the three annotations, a blank line and
// new annotations before every table of another schema.
std::vector<Fixture> fixtures() {
  const std::string stamps = "2024-01-01T00:00:00Z,2024-01-02T00:00:00Z";
  // Within a table the annotation lines, the header and the rows must keep the same number of
  // fields, each starting with the empty annotation column. The values sit on the edges: the
  // smallest int64, the largest uint64, 2^53 + 1, and quoted commas, quotes and line breaks.
  // "plain, two results" has no annotations and so reaches the untyped branch.
  return {
      {"two schemas",
       "#datatype,string,long,dateTime:RFC3339,dateTime:RFC3339,dateTime:RFC3339,double,string,"
       "string,string\r\n"
       "#group,false,false,true,true,false,false,true,true,true\r\n"
       "#default,_result,,,,,,,,\r\n"
       ",result,table,_start,_stop,_time,_value,_field,_measurement,host\r\n"
       ",,0," +
           stamps +
           ",2024-01-01T00:00:05Z,1.5,usage,cpu,\"server,01\"\r\n"
           ",,0," +
           stamps +
           ",2024-01-01T00:00:06.123456789Z,2.25e-7,usage,cpu,\"server,01\"\r\n"
           ",,1," +
           stamps +
           ",2024-01-01T00:00:05Z,-0.1,usage,cpu,\"say \"\"hi\"\"\"\r\n"
           "\r\n"
           "#datatype,string,long,dateTime:RFC3339,dateTime:RFC3339,dateTime:RFC3339,long,string,"
           "string,string\r\n"
           "#group,false,false,true,true,false,false,true,true,true\r\n"
           "#default,_result,,,,,,,,\r\n"
           ",result,table,_start,_stop,_time,_value,_field,_measurement,region\r\n"
           ",,2," +
           stamps +
           ",2024-01-01T00:00:05Z,9007199254740993,used,mem,eu\r\n"
           ",,2," +
           stamps +
           ",2024-01-01T00:00:06Z,-9223372036854775808,used,mem,eu\r\n"
           "\r\n"},
      {"every type",
       "#datatype,string,long,unsignedLong,boolean,double,double,string,duration,base64Binary,"
       "long\r\n"
       "#group,false,false,false,false,false,false,false,false,false,false\r\n"
       "#default,_result,,,,,,,,,\r\n"
       ",result,table,u,b,d,nan,s,dur,bin,empty\r\n"
       ",,0,18446744073709551615,true,1e308,NaN,\" padded \",1h30m,aGVsbG8=,\r\n"
       ",,0,0,false,-0,+Inf,\"two\r\nlines\",-5s,,\r\n"
       ",my-result,1,9007199254740993,true,0.30000000000000004,-Inf,,0s,,42\r\n"
       "\r\n"},
      {"error after the data",
       "#datatype,string,long,dateTime:RFC3339,double\r\n"
       "#group,false,false,false,false\r\n"
       "#default,_result,,,\r\n"
       ",result,table,_time,_value\r\n"
       ",,0,2024-01-01T00:00:00Z,3\r\n"
       "\r\n"
       "#datatype,string,string\r\n"
       "#group,true,true\r\n"
       "#default,,\r\n"
       ",error,reference\r\n"
       ",\"panic: runtime error: index out of range, line \"\"7\"\"\",897\r\n"
       "\r\n"},
      {"schema listing",
       "#datatype,string,long,string\r\n"
       "#group,false,false,false\r\n"
       "#default,_result,,\r\n"
       ",result,table,_value\r\n"
       ",,0,\"cpu,total\"\r\n"
       ",,0,disk\r\n"
       ",,0,\"a \"\"quoted\"\" name\"\r\n"
       "\r\n"},
      {"typed empties, NaN and spaces",
       "#datatype,string,long,dateTime:RFC3339,double,long,unsignedLong,boolean,string,string,"
       "duration\r\n"
       "#group,false,false,false,false,false,false,false,true,false,false\r\n"
       "#default,_result,,,,,,,,,\r\n"
       ",result,table,_time,_value,count,total,ok,host,note,took\r\n"
       ",,0,2024-01-01T00:00:00Z,NaN,,,,server01 ,,\r\n"
       ",,0,,+Inf,1,2,true,\" lead\",tail ,1s\r\n"
       ",,0,2024-01-01T00:00:02Z,-Inf,-3,,false,a b,,\r\n"
       ",,0,2024-01-01T00:00:03Z,,4,5,,,x,\r\n"
       "\r\n"},
      {"plain, two results",
       ",result,table,_value,host\r\n"
       ",_result,0,1,a\r\n"
       "\r\n"
       ",result,table,_value,region\r\n"
       ",second,0,2,\"eu,west\"\r\n"
       "\r\n"},
  };
}

// Cells are converted by their #datatype, or by their content where there is none.
TEST(FluxCsvAgainstTheLibrary, TypedCellsOfTheDriver) {
  for (const auto& f : fixtures()) expect_same_tables(f.name, f.text, FluxCells::Annotated);
}

// Cells are compared with the raw text or default alone; row counts, column names and the error
// text are checked as in the typed run.
TEST(FluxCsvAgainstTheLibrary, TextCellsOfThePlainClient) {
  for (const auto& f : fixtures()) expect_same_tables(f.name, f.text, FluxCells::Text);
}

}  // namespace
}  // namespace quorvanta::database::influxdb
