// The pieces of IoTDB statements and answers that the commands share: name lists, the path
// grammar, cells as text and ports.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "services/admin/iotdb_admin.hpp"
#include "services/query/smart_sql.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::services {
namespace {

// Gives the message of an IoTDBInputError, or an empty string when fn passes. Other exceptions are
// not caught and fail the test.
template <typename Fn>
std::string refusal(Fn&& fn) {
  try {
    fn();
  } catch (const IoTDBInputError& e) {
    return e.what();
  }
  return {};
}

TEST(IoTDBAdmin, NameChecksCompareTheUpperCasedNameExactly) {
  struct Case {
    void (*check)(std::string_view);
    std::string name;
    bool passes;
  };
  // Case is ignored but nothing is trimmed, so "GORILLA " with its trailing space fails. Near
  // names are no aliases either: "INTEGER" is refused although "int32" passes.
  const std::vector<Case> cases = {
      {validate_iotdb_encoding, "GORILLA", true},  {validate_iotdb_encoding, "gorilla", true},
      {validate_iotdb_encoding, "GoRiLlA", true},  {validate_iotdb_encoding, "GORILLA ", false},
      {validate_iotdb_encoding, "", false},        {validate_iotdb_encoding, "ts_2diff", true},
      {validate_iotdb_data_type, "int32", true},   {validate_iotdb_data_type, "INTEGER", false},
      {validate_iotdb_data_type, "STRING", false}, {validate_iotdb_compression, "lz4", true},
      {validate_iotdb_compression, "LZMA", false}, {validate_iotdb_compression, "lzma2", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal([&] { c.check(c.name); }).empty(), c.passes) << c.name;
  // The message quotes the name as it was given, not in upper case, and lists the valid values in
  // a fixed order.
  EXPECT_EQ(refusal([] { validate_iotdb_encoding("foo"); }),
            R"(无效的编码类型 'foo'. 有效值: ["PLAIN", "DICTIONARY", "RLE", "DIFF", "TS_2DIFF", )"
            R"("BITMAP", "GORILLA", "REGULAR", "FREQ", "CHIMP", "SPRINTZ", "RLBE"])");
}

TEST(IoTDBAdmin, PathsFollowTheNodeGrammar) {
  struct Case {
    std::string path;
    bool exact;    // passes as a path of a schema change
    bool pattern;  // passes as a path of a reading statement
  };
  // Inside backticks a dot belongs to the node and a doubled backtick stands for one, so `x``y` is
  // a single node, while in `a`b` the second backtick closes the node and the rest is invalid. A
  // wildcard must fill its node: * and ** pass for reading, d* and *** never do.
  const std::vector<Case> cases = {
      {"root.sg1.d1", true, true},       {"root.中文.设备_1", true, true},
      {"root.`a.b`.`x``y`", true, true}, {"root.`a`b`", false, false},
      {"root.`unclosed", false, false},  {"root.``", false, false},
      {"root.*", false, true},           {"root.**.s1", false, true},
      {"root.d*", false, false},         {"root.***", false, false},
      {"root.a,root.b", false, false},   {"root.a b", false, false},
      {"root.a\nb", false, false},       {"root.a'b", false, false},
      {"root.a\"b", false, false},       {"root..a", false, false},
      {"root.", false, false},           {"", false, false},
      {"root.a;", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_iotdb_path(c.path, false), c.exact) << c.path;
    EXPECT_EQ(is_iotdb_path(c.path, true), c.pattern) << c.path;
    // The check for a schema change has to agree with the exact form, so that a wildcard can't
    // spread the change over many series.
    EXPECT_EQ(refusal([&] { check_iotdb_path(c.path, PathUse::Change); }).empty(), c.exact);
  }
}

TEST(IoTDBAdmin, StatisticsNameTheLastNodeInSelectAndTheRestInFrom) {
  struct Case {
    std::string path;
    bool numeric;
    std::string statement;  // empty: refused
  };
  // The split falls on the last dot outside backticks: root.sg.`d.1`.`s.2` selects `s.2` from
  // root.sg.`d.1`. A lone "root" leaves no node for one of the two halves and is refused, as is
  // text that would close the COUNT parenthesis early.
  const std::vector<Case> cases = {
      {"root.sg1.d1.s1", true,
       "SELECT COUNT(s1), MAX_VALUE(s1), MIN_VALUE(s1), AVG(s1) FROM root.sg1.d1"},
      {"root.sg1.d1.s1", false, "SELECT COUNT(s1) FROM root.sg1.d1"},
      {"root.sg.`d.1`.`s.2`", false, "SELECT COUNT(`s.2`) FROM root.sg.`d.1`"},
      {"root.sg1.*.s1", true,
       "SELECT COUNT(s1), MAX_VALUE(s1), MIN_VALUE(s1), AVG(s1) FROM root.sg1.*"},
      {"root.x", false, "SELECT COUNT(x) FROM root"},
      {"root", true, ""},
      {"root.sg1.d1.s1 LIMIT 1", true, ""},
      {"root.a),COUNT(root.b", true, ""},
  };
  for (const Case& c : cases) {
    // Stays empty when the call throws, which is what the refused cases expect.
    std::string statement;
    const std::string refused =
        refusal([&] { statement = statistics_statement(c.path, c.numeric); });
    EXPECT_EQ(statement, c.statement) << c.path;
    EXPECT_EQ(refused.empty(), !c.statement.empty()) << c.path;
  }

  // Builds a schema answer with one row per given type, the type in the second column.
  const auto schema = [](const char* types) {
    std::vector<models::Row> rows;
    const boost::json::value parsed = json::parse_value(types);
    for (const auto& t : parsed.as_array()) rows.push_back(boost::json::array{"root.sg.d1.s", t});
    return models::build_query_result({"Timeseries", "DataType"}, std::move(rows), 1);
  };
  // Every listed type has to be numeric, in either case; a single TEXT among them turns the answer
  // to false.
  EXPECT_TRUE(numeric_timeseries(schema(R"(["INT32","int64","FLOAT","DOUBLE"])")));
  EXPECT_FALSE(numeric_timeseries(schema(R"(["INT32","TEXT"])")));
  EXPECT_FALSE(numeric_timeseries(schema(R"(["BOOLEAN"])")));
  EXPECT_FALSE(numeric_timeseries(schema(R"(["DATE"])")));
  EXPECT_FALSE(numeric_timeseries(schema(R"([null])")));
  // An empty schema counts as not numeric, although a plain "all of them" test would be true for
  // no rows.
  EXPECT_FALSE(numeric_timeseries(schema("[]")));
}

TEST(IoTDBAdmin, CellsReadAsTextAndPorts) {
  // A null cell has no text at all, which differs from an empty string, and an array is given as
  // its JSON text.
  const auto row = json::parse_value(R"([null,true,42,1.5,"x",[1,2],-7])").as_array();
  const std::vector<std::optional<std::string>> want = {std::nullopt, "true",  "42", "1.5",
                                                        "x",          "[1,2]", "-7"};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(row_value_text(row, i), want[i]) << i;
  // The row has seven cells, so index 7 is just past the end and reads like a null instead of
  // throwing.
  EXPECT_EQ(row_value_text(row, 7), std::nullopt);

  struct Case {
    std::string cell;
    std::int32_t port;
  };
  // Text must be a whole number with at most a sign in front, otherwise the port is 0, and a
  // floating-point cell gives 0 even when whole. Integer cells keep their low 32 bits: 4294967297
  // is 2^32 + 1 and becomes 1, and 2147483648 wraps to the smallest value. 18446744073709551615
  // lies beyond the signed 64-bit range and gives 0, not the -1 that its low bits would make.
  const std::vector<Case> cases = {
      {R"("6667")", 6667},
      {R"("+6667")", 6667},
      {R"("-1")", -1},
      {R"("")", 0},
      {R"(" 6667")", 0},
      {R"("6667.0")", 0},
      {"6667.0", 0},
      {"6667.5", 0},
      {"null", 0},
      {"4294967297", 1},
      {"2147483648", std::numeric_limits<std::int32_t>::min()},
      {"18446744073709551615", 0},
      {R"("99999999999999999999")", 0},
      {R"("+")", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(port_number(json::parse_value(c.cell)), c.port) << c.cell;
}

}  // namespace
}  // namespace quorvanta::services
