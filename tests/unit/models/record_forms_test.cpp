/*
 * Checks the JSON forms of several model records against fixed texts, a saved fixture and Python's
 * json module. The connections fixture is read into a small record defined here and must be
 * written back byte for byte. Query results, connection statuses, field type names and error
 * messages are compared with literal strings. The last test generates random values, writes them
 * to a temporary file and lets a Python script print its own rendering for comparison, so python3
 * must be available to the shell.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "models/connection.hpp"
#include "models/connection_status.hpp"
#include "models/database_error.hpp"
#include "models/field_type.hpp"
#include "models/query_result.hpp"
#include "utils/json/record.hpp"

namespace {

// The file form of the saved connections, for the byte-for-byte round trip.
struct ConnectionsFile {
  // The file's single top-level key; the list keeps the file's order, which the round trip relies
  // on.
  std::vector<quorvanta::models::ConnectionConfig> connections;
};
// Pairs the JSON key with the member that holds it. The record macro below takes this table, so it
// has to be defined first.
constexpr auto kFileFields =
    std::make_tuple(quorvanta::json::field("connections", &ConnectionsFile::connections));

}  // namespace

// The macros stand at global scope, outside the unnamed namespace, and come before the first test
// that reads or writes a ConnectionsFile.
QV_JSON_RECORD(ConnectionsFile);
QV_JSON_RECORD_IMPL(ConnectionsFile, "ConnectionsFile", kFileFields)

namespace quorvanta::models {
namespace {

// Binary mode keeps line ends as they are on disk, which a byte comparison needs. A file that
// can't be opened gives an empty string, not an error at this point.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RecordForms, ConnectionsFileRoundTripsByteForByte) {
  // QV_SOURCE_DIR has to be a string literal, as it is joined with the path at compile time.
  // Newlines at the end are dropped next, because the pretty writer doesn't end its text with one.
  std::string text = read_file(QV_SOURCE_DIR "/tests/unit/fixtures/connections.json");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto file = json::read<ConnectionsFile>(text);
  // Stops here on a wrong count, since the next lines index both connections. The first one must
  // also have a proxy, as its optional is dereferenced directly.
  ASSERT_EQ(file.connections.size(), 2u);
  EXPECT_EQ(file.connections[0].proxy_config->proxy_type, ProxyType::Socks5);
  // This is 2^64 - 1, the largest unsigned 64-bit number; passing it through a signed integer or a
  // double would change it.
  EXPECT_EQ(file.connections[1].connection_timeout, 18446744073709551615u);
  EXPECT_EQ(json::write_pretty(file), text);
  // The compact form holds the same members.
  EXPECT_EQ(json::write_value_pretty(json::parse_value(json::write(file))),
            json::write_value_pretty(json::parse_value(text)));
}

// Covers which absent members are written as null and which lose their key, from a blank result up
// to a plan with a nested step.
TEST(RecordForms, QueryResultForms) {
  QueryResult empty;
  EXPECT_EQ(json::write(empty), R"({"results":[],"executionTime":null,"rowCount":null,"error":null})");

  // An insert has no table: the item's series is null while data and columns are empty lists. The
  // row count is set by hand and need not match the empty data.
  auto insert = build_query_result({}, {}, 5);
  insert.row_count = 2;
  insert.sql_type = "INSERT";
  EXPECT_EQ(json::write(insert),
            R"({"results":[{"series":null,"error":null}],"executionTime":5,"rowCount":2,)"
            R"("error":null,"sqlType":"INSERT","data":[],"columns":[]})");

  QueryResult full;
  full.results.push_back({});
  full.aggregations = AggregationInfo{};
  full.statistics = ExecutionStatistics{};
  full.statistics->deleted_rows = 3;
  // NaN becomes null, the same text as the missing row number beside it; the missing details and
  // children are left out.
  ExecutionPlanStep leaf{"scan", std::nan(""), std::nullopt, std::nullopt, std::nullopt};
  full.execution_plan = ExecutionPlan{{ExecutionPlanStep{"root", 1.5, 10, "d", std::vector{leaf}}},
                                      std::nullopt, 7};
  full.messages = std::vector{ExecutionMessage{ExecutionMessageType::Warning,
                                               time::parse_rfc3339("2024-05-01T08:30:00Z"), "m",
                                               std::nullopt, std::nullopt}};
  full.sql_type = "SELECT";
  EXPECT_EQ(json::write(full),
            R"({"results":[{"series":null,"error":null}],"executionTime":null,"rowCount":null,)"
            R"("error":null,"messages":[{"type":"warning","timestamp":"2024-05-01T08:30:00Z",)"
            R"("message":"m"}],"statistics":{"deletedRows":3},"executionPlan":{"steps":[)"
            R"({"operation":"root","cost":1.5,"rows":10,"details":"d","children":[)"
            R"({"operation":"scan","cost":null,"rows":null}]}],"estimatedRows":7},)"
            R"("aggregations":{},"sqlType":"SELECT"})");
  // Turning the record into a value sorts its keys, so aggregations moves ahead of results.
  std::string sorted = json::write_value(json::to_value(full));
  EXPECT_LT(sorted.find("\"aggregations\""), sorted.find("\"results\""));
  EXPECT_EQ(json::write_pretty(empty),
            "{\n  \"results\": [],\n  \"executionTime\": null,\n  \"rowCount\": null,\n"
            "  \"error\": null\n}");
}

// The series exists as soon as there are columns or rows, and is null when there are neither.
TEST(RecordForms, SingleSeriesBuilder) {
  auto none = build_query_result({}, {}, 1);
  EXPECT_EQ(json::write(none),
            R"({"results":[{"series":null,"error":null}],"executionTime":1,"rowCount":0,)"
            R"("error":null,"data":[],"columns":[]})");

  auto columns_only = build_query_result({"time", "v"}, {}, 2);
  EXPECT_EQ(json::write(columns_only.results[0]),
            R"({"series":[{"name":"query_result","columns":["time","v"],"values":[],"tags":null}],)"
            R"("error":null})");
  EXPECT_EQ(columns_only.row_count, 0u);

  // Ragged rows travel unchanged, twice; the column count plays no part.
  std::vector<Row> rows = {Row{1, "a", nullptr}, Row{}, Row{2.5}};
  // The rows appear both in the series and in data, with their uneven lengths kept; the count of 3
  // includes the empty row.
  auto ragged = build_query_result({}, rows, 3);
  EXPECT_EQ(ragged.row_count, 3u);
  EXPECT_EQ(json::write(ragged),
            R"({"results":[{"series":[{"name":"query_result","columns":[],"values":[[1,"a",null],)"
            R"([],[2.5]],"tags":null}],"error":null}],"executionTime":3,"rowCount":3,"error":null,)"
            R"("data":[[1,"a",null],[],[2.5]],"columns":[]})");
}

// Both records write absent members as null instead of leaving them out, so their set of keys
// stays the same.
TEST(RecordForms, StatusAndTestResult) {
  ConnectionStatus fresh{"c1", ConnectionState::Disconnected, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write(fresh),
            R"({"id":"c1","status":"disconnected","last_connected":null,"error":null,"latency":null})");
  // A latency of 0 is a measured value and must not turn into null. The fraction .25 is written
  // with three digits, as .250.
  ConnectionStatus ok{"c1", ConnectionState::Connected, time::parse_rfc3339("2024-05-01T08:30:00.25Z"),
                      std::nullopt, 0};
  EXPECT_EQ(json::write_value(json::to_value(ok)),
            R"({"error":null,"id":"c1","last_connected":"2024-05-01T08:30:00.250Z","latency":0,)"
            R"("status":"connected"})");
  EXPECT_EQ(json::write(ConnectionTestResult{false, std::nullopt, "认证错误", std::nullopt}),
            R"({"success":false,"latency":null,"error":"认证错误","server_version":null})");
}

// Type names match without regard to case, and several names lead to one type: Double gives Float,
// long gives Integer. There is no trimming and no guessing, so " float" and "int64" give no type.
TEST(RecordForms, FieldTypesAndDatabaseErrors) {
  const std::pair<const char*, std::optional<FieldType>> names[] = {
      {"FLOAT", FieldType::Float},    {"Double", FieldType::Float},   {"INTEGER", FieldType::Integer},
      {"long", FieldType::Integer},   {"TEXT", FieldType::String},    {"Bool", FieldType::Boolean},
      {"boolean", FieldType::Boolean}, {"int64", std::nullopt},       {" float", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, type] : names) EXPECT_EQ(parse_field_type(name), type) << name;
  EXPECT_EQ(json::write(FieldType::Integer), "\"Integer\"");

  // The timeout message is fixed text, while the other kinds put their label and a colon before
  // the caller's detail.
  EXPECT_STREQ(DatabaseError::timeout().what(), "超时错误");
  EXPECT_STREQ(DatabaseError::query("").what(), "查询错误: ");
  EXPECT_STREQ(DatabaseError::connection("x").what(), "连接错误: x");
  EXPECT_STREQ(DatabaseError::internal("y").what(), "内部错误: y");
}

// Random free values written by our writer must equal Python's json.dumps of the same data.
TEST(RecordForms, WriterAgreesWithPythonJson) {
  // A fixed seed makes mt19937 give the same sequence on each run, so a failing value can be
  // produced again.
  std::mt19937 rng(7);
  // Quotes, backslashes, control characters and characters of two to four UTF-8 bytes. Whole
  // pieces are joined, so the strings remain valid UTF-8.
  const char* pieces[] = {"a", "Z", "中文", "\"", "\\", "\n", "\t", "\x01", "\x1f", "/", "é", "😀", " "};
  auto random_string = [&] {
    std::string s;
    for (int n = rng() % 6; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  // A std::function, because the lambda has to call itself for nested arrays and objects.
  std::function<boost::json::value(int)> gen = [&](int depth) -> boost::json::value {
    // Values 5 and 6 make containers. Below depth 3 the draw is limited to 0 to 4, the plain
    // values, so nesting ends at depth 4 at the latest.
    switch (depth > 3 ? rng() % 5 : rng() % 7) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      // Shifts the 32-bit draw to the range -2147483648 to 2147483647, so negative integers are
      // covered.
      case 2: return static_cast<std::int64_t>(rng()) - 2147483648LL;
      // A number from 1 to 100000 is divided by a power of two up to 2048. The result lies between
      // about 0.0006 and 100000.0001, a range Python prints without an exponent.
      case 3: return std::ldexp(static_cast<double>(rng() % 100000 + 1), -static_cast<int>(rng() % 12)) + 1e-4;
      case 4: return boost::json::string(random_string());
      case 5: {
        boost::json::array a;
        for (int n = rng() % 4; n > 0; --n) a.push_back(gen(depth + 1));
        return a;
      }
      default: {
        boost::json::object o;
        // Random keys can repeat; the later value then replaces the earlier one, so the object may
        // end up with fewer members than drawn.
        for (int n = rng() % 4; n > 0; --n) o[random_string()] = gen(depth + 1);
        return o;
      }
    }
  };
  std::string path = ::testing::TempDir() + "/writer_oracle.txt";
  std::vector<std::string> compact, pretty;
  {
    // The stream lives in its own block so that it is flushed and closed before Python opens the
    // file. One value per line works because newlines inside strings are written as escapes.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 300; ++i) {
      auto v = gen(0);
      compact.push_back(json::write_value(v));
      pretty.push_back(json::write_value_pretty(v));
      out << compact.back() << "\n";
    }
  }
  // For each input line the script prints two lines: the compact text, and the indented text
  // encoded once more as a JSON string, so that its line breaks don't split it. Keys are sorted by
  // code point, which agrees with the byte order of UTF-8. The script sits in double quotes for
  // the shell and therefore uses single quotes itself.
  std::string cmd =
      "python3 -c \"import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "  v = json.loads(line)\n"
      "  print(json.dumps(v, separators=(',', ':'), ensure_ascii=False, sort_keys=True))\n"
      "  print(json.dumps(json.dumps(v, indent=2, separators=(',', ': '), ensure_ascii=False, sort_keys=True), ensure_ascii=True))\n"
      "\" " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // All output has been read by now, so the child can't be waiting on a full pipe. A status other
  // than 0 means the script failed, and its lines aren't compared.
  ASSERT_EQ(pclose(p), 0);
  std::istringstream lines(output);
  // Output lines come in pairs in input order. The assertions end the test if Python printed fewer
  // than expected.
  for (std::size_t i = 0; i < compact.size(); ++i) {
    std::string c, q;
    ASSERT_TRUE(std::getline(lines, c));
    ASSERT_TRUE(std::getline(lines, q));
    EXPECT_EQ(compact[i], c);
    // Parsing the second line undoes the extra encoding and restores the real line breaks before
    // the comparison.
    EXPECT_EQ(pretty[i], json::from_value<std::string>(json::parse_value(q)));
  }
}

}  // namespace
}  // namespace quorvanta::models
