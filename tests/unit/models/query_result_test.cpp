/*
 * Checks the JSON text of query results and the builders that assemble them. Compact text comes
 * from serialize_query_result, which appends to a caller's string and must agree exactly with the
 * general json::write. The value form holds the same data with sorted keys. build_query_result
 * wraps one table as one series, while build_statements_result takes the items of several
 * statements and merges their series into the data and columns tables. Expected strings are exact,
 * so they also fix which absent members become null and which are left out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/query_result.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::models {
namespace {

// Fills all the top-level members, including numbers JSON can't express. The rows and columns at
// the top repeat those of the series, as they would in a result built from one table.
QueryResult every_member() {
  QueryResult r;
  Series s{"cpu",
           {"time", "v"},
           {Row{"2024-05-01T00:00:00Z", 1.5}},
           std::map<std::string, std::string>{{"host", "a"}}};
  r.results.push_back({std::vector{s}, std::nullopt});
  // An item that failed has an error and no series; its error is separate from the one at the top
  // of the record.
  r.results.push_back({std::nullopt, "partial failure"});
  r.execution_time = 12;
  r.row_count = 1;
  r.error = "e";
  r.messages = std::vector{ExecutionMessage{ExecutionMessageType::Success,
                                            time::parse_rfc3339("2024-05-01T08:30:00.250Z"), "ok",
                                            "more", "SELECT 1"}};
  // Six different numbers, so two counters swapped by the writer would show up in the expected
  // text.
  r.statistics = ExecutionStatistics{1, 2, 3, 4, 5, 6};
  // Infinity has no JSON form and is written as null. The empty children list is present and gives
  // [], while the absent details and row estimate leave their keys out.
  r.execution_plan =
      ExecutionPlan{{ExecutionPlanStep{"scan", std::numeric_limits<double>::infinity(), 3,
                                       std::nullopt, std::vector<ExecutionPlanStep>{}}},
                    2.0,
                    std::nullopt};
  // In the written text these are count, sum, avg, max and min. The NaN average becomes null, and
  // the minimum keeps its sign as -0.0.
  r.aggregations = AggregationInfo{-4, 0.1, std::nan(""), 1e300, -0.0};
  r.sql_type = "SELECT";
  r.data = std::vector{Row{"2024-05-01T00:00:00Z", 1.5}};
  r.columns = std::vector<std::string>{"time", "v"};
  return r;
}

// The text already in the string must survive, because the serializer appends and does not clear
// its output.
TEST(QueryResultText, CompactFormAppendsEveryMemberInOrder) {
  std::string out = "prefix:";
  serialize_query_result(every_member(), out);
  EXPECT_EQ(out,
            R"(prefix:{"results":[{"series":[{"name":"cpu","columns":["time","v"],)"
            R"("values":[["2024-05-01T00:00:00Z",1.5]],"tags":{"host":"a"}}],"error":null},)"
            R"({"series":null,"error":"partial failure"}],"executionTime":12,"rowCount":1,)"
            R"("error":"e","messages":[{"type":"success","timestamp":"2024-05-01T08:30:00.250Z",)"
            R"("message":"ok","details":"more","sqlStatement":"SELECT 1"}],)"
            R"("statistics":{"affectedRows":1,"insertedRows":2,"updatedRows":3,"deletedRows":4,)"
            R"("warnings":5,"errors":6},"executionPlan":{"steps":[{"operation":"scan",)"
            R"("cost":null,"rows":3,"children":[]}],"totalCost":2.0},)"
            R"("aggregations":{"count":-4,"sum":0.1,"avg":null,"max":1e300,"min":-0.0},)"
            R"("sqlType":"SELECT","data":[["2024-05-01T00:00:00Z",1.5]],"columns":["time","v"]})");
}

// Shows the two treatments of absent members. Series, the item error, executionTime, rowCount and
// the top error are written as null, whereas messages, data and the other optional members vanish.
// A statistics record that is present but has nothing set still appears, as {}.
TEST(QueryResultText, EmptyRecordsAndAbsentMembers) {
  QueryResult r;
  r.statistics = ExecutionStatistics{};
  r.aggregations = AggregationInfo{};
  r.results.push_back({});
  std::string out;
  serialize_query_result(r, out);
  EXPECT_EQ(out,
            R"({"results":[{"series":null,"error":null}],"executionTime":null,"rowCount":null,)"
            R"("error":null,"statistics":{},"aggregations":{}})");
}

// Tags behave like the null group: a series without them writes "tags": null. Empty columns and
// values stay on one line even in the pretty form.
TEST(QueryResultText, PrettyFormAndValueForm) {
  QueryResult r;
  r.results.push_back({std::vector<Series>{{"s", {}, {}, std::nullopt}}, std::nullopt});
  r.sql_type = "SHOW";
  std::string pretty;
  serialize_query_result_pretty(r, pretty);
  EXPECT_EQ(
      pretty,
      "{\n  \"results\": [\n    {\n      \"series\": [\n        {\n          \"name\": \"s\",\n"
      "          \"columns\": [],\n          \"values\": [],\n          \"tags\": null\n"
      "        }\n      ],\n      \"error\": null\n    }\n  ],\n  \"executionTime\": null,\n"
      "  \"rowCount\": null,\n  \"error\": null,\n  \"sqlType\": \"SHOW\"\n}");

  // The value form lists every key, nested ones too, in byte order.
  const std::string sorted = json::write_value(query_result_to_value(every_member()));
  EXPECT_EQ(sorted.substr(0, 60),
            R"({"aggregations":{"avg":null,"count":-4,"max":1e300,"min":-0.)");
  // Each search starts where the previous key was found, so the keys have to turn up in this
  // order. Byte order puts executionPlan before executionTime because "P" is below "T".
  std::size_t at = 0;
  for (const char* key :
       {"\"columns\"", "\"data\"", "\"error\"", "\"executionPlan\"", "\"executionTime\"",
        "\"messages\"", "\"results\"", "\"rowCount\"", "\"sqlType\"", "\"statistics\""}) {
    const auto found = sorted.find(std::string(key) + ":", at);
    // Stops the test on a miss; otherwise npos would become the start of the next search.
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_NE(sorted.find(R"({"details":"more","message":"ok","sqlStatement":"SELECT 1",)"
                        R"("timestamp":"2024-05-01T08:30:00.250Z","type":"success"})"),
            std::string::npos);
}

TEST(QueryResultText, RepeatedTableTextMatchesTheRecordWriter) {
  // The compact writer copies the series' row text for "data" when both hold the same table;
  // every variant must still give the record writer's exact text.
  std::vector<QueryResult> cases;
  // Rows of uneven length, an empty row, a null and a quote that needs escaping all pass through
  // the repeated table.
  cases.push_back(
      build_query_result({"time", "v"}, {Row{"t1", 1}, Row{}, Row{nullptr, "x\"y", 2.5}}, 7));
  cases.push_back(every_member());
  // Dropping the failed item leaves one item with one series whose rows equal data. The copy made
  // next then loses the top-level columns and the tags, so the table is repeated while the members
  // around it are missing.
  cases.back().results.pop_back();
  cases.push_back(cases.back());
  cases.back().columns.reset();
  cases.back().results.front().series->front().tags.reset();
  cases.push_back(build_query_result({"a"}, {Row{1}}, 1));
  // The series still holds [1] and data now holds [2]; copying the series text here would give the
  // wrong table.
  cases.back().data->front() = Row{2};  // differs: written member by member
  cases.push_back(build_query_result({"a"}, {}, 1));
  for (const auto& r : cases) {
    // Starting from "x" makes positions in the string differ from positions in the record, so row
    // text taken from a wrong offset would be noticed.
    std::string out = "x";
    serialize_query_result(r, out);
    EXPECT_EQ(out, "x" + json::write(r));
  }
}

// Stands for one successful statement: it owns the given series and carries no error.
QueryResultItem item(std::vector<Series> series) {
  return {std::move(series), std::nullopt};
}

// Returns the optional type that Series holds, so the tables below can write tags in place as the
// fourth member.
std::optional<std::map<std::string, std::string>> tags(
    std::initializer_list<std::pair<const std::string, std::string>> list) {
  return std::map<std::string, std::string>(list);
}

// With a single series there is nothing to tell apart, so the table keeps the series' own columns:
// the host tag stays in results and gets no column, and no name column is added.
TEST(StatementsResult, OneSeriesIsTheTableItself) {
  const QueryResult r = build_statements_result(
      {item({{"cpu", {"time", "v"}, {Row{"t1", 1}, Row{"t2", -0.0}}, tags({{"host", "a"}})}})}, 9);
  EXPECT_EQ(json::write(r),
            R"({"results":[{"series":[{"name":"cpu","columns":["time","v"],)"
            R"("values":[["t1",1],["t2",-0.0]],"tags":{"host":"a"}}],"error":null}],)"
            R"("executionTime":9,"rowCount":2,"error":null,"data":[["t1",1],["t2",-0.0]],)"
            R"("columns":["time","v"]})");
  // Statements without series, and none at all, give empty tables.
  const QueryResult none = build_statements_result({QueryResultItem{}, QueryResultItem{}}, 1);
  // Both statements keep their item although neither has series. With no statements at all,
  // results still gets one blank item, as the text below shows.
  EXPECT_EQ(none.results.size(), 2u);
  EXPECT_EQ(none.row_count, 0u);
  EXPECT_TRUE(none.data->empty());
  EXPECT_TRUE(none.columns->empty());
  EXPECT_EQ(json::write(build_statements_result({}, 1)),
            R"({"results":[{"series":null,"error":null}],"executionTime":1,"rowCount":0,)"
            R"("error":null,"data":[],"columns":[]})");
}

// Several series are merged into one grid: a name column first, then the tag keys in sorted order,
// then the series' columns in the order first seen. Cells a series has no value for are null.
TEST(StatementsResult, SeveralSeriesShareOneGrid) {
  // The expected columns and data are compact JSON text, which compares the type of a cell as well
  // as its value.
  struct Case {
    const char* what;
    std::vector<QueryResultItem> items;
    const char* columns;
    const char* data;
  };
  // In the second case mem has the row t1, 10, "b" for time, free, host; its cells move to the
  // shared columns and v is null, giving ["mem","t1","b",null,10]. In the third, "name" is taken
  // by the lead column and becomes name_1. The second v becomes v_1, so the real v_1 becomes
  // v_1_1. The tag host and the other series' column host share one place. A cell beyond the
  // series' columns lands in an extra last column with a blank name. In the fourth, zone precedes
  // time although its series comes last.
  const Case cases[] = {
      {"grouped by two tags, one of them empty or missing",
       {item({{"cpu", {"time", "v"}, {Row{"t1", 1}}, tags({{"host", "a"}, {"region", "x"}})},
              {"cpu", {"time", "v"}, {Row{"t2", 2}, Row{"t3", 3}}, tags({{"host", "b"}})}})},
       R"(["name","host","region","time","v"])",
       R"([["cpu","a","x","t1",1],["cpu","b",null,"t2",2],["cpu","b",null,"t3",3]])"},
      {"two statements with columns of their own",
       {item({{"cpu", {"time", "host", "v"}, {Row{"t1", "a", 1.5}}, std::nullopt}}),
        item({{"mem", {"time", "free", "host"}, {Row{"t1", 10, "b"}}, std::nullopt}})},
       R"(["name","time","host","v","free"])",
       R"([["cpu","t1","a",1.5,null],["mem","t1","b",null,10]])"},
      {"a tag and a column of one name share a column; names clash with the lead and suffixes",
       {item({{"m", {"name", "v", "v", "v_1"}, {Row{"n", 1, 2, 3}}, tags({{"host", "a"}})},
              {"m", {"host", "v"}, {Row{"b", 4, "extra"}}, std::nullopt}})},
       R"(["name","host","name_1","v","v_1","v_1_1",""])",
       R"([["m","a","n",1,2,3,null],["m","b",null,4,null,null,"extra"]])"},
      {"columns seen again after other columns keep their first places",
       {item({{"cpu", {"time", "v"}, {Row{"t1", 1}}, tags({{"host", "a"}})},
              {"mem", {"time", "free"}, {Row{"t1", 5}}, std::nullopt},
              {"cpu", {"time", "v"}, {Row{"t2", 2}}, tags({{"host", "b"}})}}),
        item({{"mem", {"time", "free"}, {Row{"t3", 6, "x"}}, tags({{"zone", "z"}})}})},
       R"(["name","host","zone","time","v","free",""])",
       R"([["cpu","a",null,"t1",1,null,null],["mem",null,null,"t1",null,5,null],)"
       R"(["cpu","b",null,"t2",2,null,null],["mem",null,"z","t3",null,6,"x"]])"},
  };
  for (const auto& c : cases) {
    const QueryResult r = build_statements_result(c.items, 1);
    EXPECT_EQ(json::write(*r.columns), c.columns) << c.what;
    EXPECT_EQ(json::write(*r.data), c.data) << c.what;
    // The count is that of the merged rows, while results keeps one item per statement however the
    // series were merged.
    EXPECT_EQ(r.row_count, r.data->size()) << c.what;
    EXPECT_EQ(r.results.size(), c.items.size()) << c.what;
    std::string out;
    // The merged rows carry the name and tag cells, so they differ from the rows of the individual
    // series, and the compact writer has to give them in full.
    serialize_query_result(r, out);
    EXPECT_EQ(out, json::write(r)) << c.what;
  }
}

// The top-level error is that of the first failing statement; later errors remain with their own
// items. Rows from the statements that worked are kept.
TEST(StatementsResult, TheFirstStatementErrorIsTheResultsError) {
  QueryResultItem failed{std::nullopt, "database not found: a"};
  QueryResultItem later{std::nullopt, "database not found: b"};
  const QueryResult r =
      build_statements_result({item({{"cpu", {"v"}, {Row{1}}, std::nullopt}}), failed, later}, 2);
  EXPECT_EQ(r.error, "database not found: a");
  EXPECT_EQ(r.results[2].error, "database not found: b");
  // Failed statements add no series, so just one exists in total and the table stays [[1]] without
  // a name column.
  EXPECT_EQ(json::write(*r.data), "[[1]]");
  EXPECT_EQ(count_series_rows(r.results), 1u);
}

// The diagnostic text shows optional members as Some(...) or None and gives the number of rows in
// a series, so its length doesn't grow with the table's contents.
TEST(QueryResultText, DiagnosticNamesMembers) {
  const std::string text = describe_query_result(every_member());
  for (const char* part :
       {"QueryResult {", "execution_time: Some(12)", "sql_type: Some(\"SELECT\")",
        "error: Some(\"partial failure\")", "values: 1 rows", "row_count: Some(1)"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  EXPECT_NE(describe_query_result(QueryResult{}).find("results: [], execution_time: None"),
            std::string::npos);
}

// Goes from a blank result through one without a table to one with nested optional records, to fix
// what is written at each level.
TEST(RecordForms, QueryResultForms) {
  QueryResult empty;
  EXPECT_EQ(json::write(empty),
            R"({"results":[],"executionTime":null,"rowCount":null,"error":null})");

  // With neither columns nor rows there is no series, yet data and columns are present and empty.
  // The builder sets the row count to 0, and the caller may replace it with the number of affected
  // rows, here 2.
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
  // One counter set and five absent gives {"deletedRows":3}: absent counters are left out, not
  // written as 0.
  full.statistics->deleted_rows = 3;
  // The NaN cost and the absent row number are both written as null, while absent details and
  // children leave no key.
  ExecutionPlanStep leaf{"scan", std::nan(""), std::nullopt, std::nullopt, std::nullopt};
  full.execution_plan =
      ExecutionPlan{{ExecutionPlanStep{"root", 1.5, 10, "d", std::vector{leaf}}}, std::nullopt, 7};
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
  // In the record's text results comes first and aggregations near the end; the value form turns
  // this round.
  std::string sorted = json::write_value(json::to_value(full));
  EXPECT_LT(sorted.find("\"aggregations\""), sorted.find("\"results\""));
  EXPECT_EQ(json::write_pretty(empty),
            "{\n  \"results\": [],\n  \"executionTime\": null,\n  \"rowCount\": null,\n"
            "  \"error\": null\n}");
}

// Columns or rows alone are enough to create the series; it is missing when both are empty.
TEST(RecordForms, SingleSeriesBuilder) {
  auto none = build_query_result({}, {}, 1);
  EXPECT_EQ(json::write(none),
            R"({"results":[{"series":null,"error":null}],"executionTime":1,"rowCount":0,)"
            R"("error":null,"data":[],"columns":[]})");

  // The table has no name of its own, so the builder calls the series "query_result".
  auto columns_only = build_query_result({"time", "v"}, {}, 2);
  EXPECT_EQ(json::write(columns_only.results[0]),
            R"({"series":[{"name":"query_result","columns":["time","v"],"values":[],"tags":null}],)"
            R"("error":null})");
  EXPECT_EQ(columns_only.row_count, 0u);

  // Ragged rows travel unchanged, twice; the column count plays no part.
  std::vector<Row> rows = {Row{1, "a", nullptr}, Row{}, Row{2.5}};
  // Three rows without any column names: the count comes from the rows, including the empty one,
  // and their lengths 3, 0 and 1 are neither padded nor cut.
  auto ragged = build_query_result({}, rows, 3);
  EXPECT_EQ(ragged.row_count, 3u);
  EXPECT_EQ(json::write(ragged),
            R"({"results":[{"series":[{"name":"query_result","columns":[],"values":[[1,"a",null],)"
            R"([],[2.5]],"tags":null}],"error":null}],"executionTime":3,"rowCount":3,"error":null,)"
            R"("data":[[1,"a",null],[],[2.5]],"columns":[]})");
}

}  // namespace
}  // namespace quorvanta::models
