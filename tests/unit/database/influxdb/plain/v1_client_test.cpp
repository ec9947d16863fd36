// Reading InfluxDB 1.x answers: retention-policy rows, tag and field rows, the plain client's
// table walk and parsers, and the bucket record of a 2.x answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "database/influxdb/client.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "support/error_of.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database {
namespace {

using models::FieldType;

// Turns a JSON array of arrays into rows, in order. Both parse and as_array throw on other input,
// so a malformed fixture stops the test instead of yielding fewer rows.
std::vector<models::Row> rows_of(std::string_view json_rows) {
  std::vector<models::Row> rows;
  const boost::json::value parsed = boost::json::parse(json_rows);
  for (const auto& r : parsed.as_array()) rows.push_back(r.as_array());
  return rows;
}

// Writes each row as JSON text, so a comparison covers the kind of a cell as well as its value:
// the number 1 and the text "1" come out differently.
std::vector<std::string> rows_text(const std::vector<models::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(json::write_value(row));
  return out;
}

using test_support::error_of;

// The driver's mapping drops a whole row when a needed cell does not fit. Of nine rows three
// survive: a replica count written as 1.5, 1.0 or -1, a row of four cells, a numeric name and a
// null duration each remove their row. Cells after the fifth are ignored, which is why "extra"
// stays.
TEST(InfluxV1Rows, DriverRetentionPolicies) {
  const auto policies = influxdb::map_retention_policy_rows(rows_of(R"([
    ["autogen","0s","168h0m0s",1,true],
    ["r\"p","720h0m0s","24h0m0s",4294967298,"yes"],
    ["frac","1h0m0s","1h0m0s",1.5,false],
    ["float","1h0m0s","1h0m0s",1.0,false],
    ["neg","1h0m0s","1h0m0s",-1,false],
    ["four","1h0m0s","1h0m0s",1],
    [7,"1h0m0s","1h0m0s",1,false],
    ["x",null,"1h0m0s",1,false],
    ["extra","1h0m0s","1h0m0s",2,false,"more"]
  ])"));
  ASSERT_EQ(policies.size(), 3u);
  EXPECT_EQ(policies[0].name, "autogen");
  EXPECT_EQ(policies[0].duration, "0s");
  EXPECT_EQ(policies[0].shard_group_duration, "168h0m0s");
  EXPECT_EQ(policies[0].replica_n, 1u);
  EXPECT_TRUE(policies[0].is_default);
  EXPECT_EQ(policies[1].name, "r\"p");
  // 4294967298 is 2^32 + 2, so truncation leaves 2.
  EXPECT_EQ(policies[1].replica_n, 2u);  // low 32 bits
  EXPECT_FALSE(policies[1].is_default);  // not a boolean
  EXPECT_EQ(policies[2].name, "extra");
}

// Unlike the driver's mapping above, this one replaces a bad cell by its default and keeps the
// row. Just the row with fewer than five cells gives no policy.
TEST(InfluxV1Rows, PlainClientRetentionPoliciesTakeDefaults) {
  const auto rows = rows_of(R"([
    ["a","1h0m0s","1h0m0s",3,true],
    [null,5,[],"x",1],
    ["b","1h0m0s","1h0m0s",-2,false],
    ["four","1h0m0s","1h0m0s",1]
  ])");
  auto a = retention_policy_from_row(rows[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->replica_n, 3u);
  EXPECT_TRUE(a->is_default);
  // All five cells have the wrong type here, so each assertion below shows one field's default.
  auto d = retention_policy_from_row(rows[1]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "");
  EXPECT_EQ(d->duration, "0s");
  EXPECT_EQ(d->shard_group_duration, "168h0m0s");
  EXPECT_EQ(d->replica_n, 1u);
  EXPECT_FALSE(d->is_default);
  // A negative count falls back to 1; it is not wrapped into a large unsigned number.
  EXPECT_EQ(retention_policy_from_row(rows[2])->replica_n, 1u);
  EXPECT_FALSE(retention_policy_from_row(rows[3]));
}

// Rows whose first cell is missing or not text are left out, and the others keep their order.
TEST(InfluxV1Rows, UnifiedTagAndFieldKeys) {
  const auto tags = tag_infos_from_rows(rows_of(R"([["host"],[],[42],["region"]])"));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].name, "host");
  EXPECT_EQ(tags[1].name, "region");
  // Key rows hold names alone, so the values and the cardinality stay at their empty state.
  EXPECT_TRUE(tags[1].values.empty());
  EXPECT_EQ(tags[1].cardinality, 0u);

  // A row needs a text name, so [5,"integer"] is dropped. The type cell is lenient: a missing,
  // non-text or unrecognised type becomes Float. Matching is case-sensitive, hence "integer" gives
  // Integer but "Integer" gives Float.
  const auto fields = field_infos_from_rows(rows_of(
      R"([["f","float"],["i","integer"],["s","string"],["b","boolean"],["n"],["I","Integer"],)"
      R"([5,"integer"],["u","unsigned"],["x",3]])"));
  std::vector<std::pair<std::string, FieldType>> got;
  for (const auto& f : fields) {
    got.emplace_back(f.name, f.field_type);
    EXPECT_FALSE(f.last_value);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FieldType>>{{"f", FieldType::Float},
                                                                 {"i", FieldType::Integer},
                                                                 {"s", FieldType::String},
                                                                 {"b", FieldType::Boolean},
                                                                 {"n", FieldType::Float},
                                                                 {"I", FieldType::Float},
                                                                 {"u", FieldType::Float},
                                                                 {"x", FieldType::Float}}));
}

// Merges the series of several statements into one grid. The input mixes in a series without
// columns, a column that is not text, rows that are empty or not arrays, and a statement that is a
// bare number.
TEST(InfluxV1PlainParse, ResultOverAllStatements) {
  boost::json::value answer = boost::json::parse(R"({"results":[
    {"statement_id":0,"series":[{"name":"a","values":[[0]]},
                                {"name":"b","columns":["time",5,"v"],"values":[["t1",1],[],"x"]}]},
    {"statement_id":1,"series":[{"name":"c","columns":["other"],"values":[["t2",2,3]]}]},
    7,
    {"statement_id":2}
  ]})");
  // The second argument comes back unchanged as execution_time; it has no link to the four
  // statements or the four rows.
  const auto r = statements_result(answer, 4);
  // One item per statement, every series with its own columns; the grid lines them up.
  ASSERT_EQ(r.results.size(), 4u);
  // The bare 7 still takes a slot among the results, so index 3 is the statement with id 2, which
  // has no series.
  ASSERT_TRUE(r.results[0].series);
  EXPECT_EQ(r.results[0].series->size(), 2u);
  // The column 5 is dropped from the list, so "v" moves up and receives the second cell of each
  // row.
  EXPECT_EQ(r.results[0].series->at(1).columns, (std::vector<std::string>{"time", "v"}));
  EXPECT_FALSE(r.results[3].series);
  // Cells past a series' columns share unnamed columns by their place among them.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"name", "", "time", "v", "other", "_1"}));
  // Series "a" has no columns, so its 0 goes to the unnamed column "". In "b" the empty row stays
  // with nulls while "x" vanishes. Series "c" names one column for three cells: "t2" goes to
  // "other", then 2 takes the first unnamed column, shared with "a", and 3 takes the second, "_1".
  EXPECT_EQ(rows_text(*r.data),
            (std::vector<std::string>{
                R"(["a",0,null,null,null,null])", R"(["b",null,"t1",1,null,null])",
                R"(["b",null,null,null,null,null])", R"(["c",2,null,null,"t2",3])"}));
  EXPECT_EQ(r.row_count, 4u);
  EXPECT_EQ(r.execution_time, 4u);
  EXPECT_FALSE(r.error);
}

// Without a series there are no columns. A series that yields no rows still gives a heading: its
// own text columns, or "name" when it has none. Values that are not arrays count as no rows, and
// r.data is present but empty in each case.
TEST(InfluxV1PlainParse, EmptyAndFallbackResults) {
  struct Case {
    const char* answer;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {R"({"results":[{"statement_id":0}]})", {}},
      {R"({"results":[]})", {}},
      {R"({"other":1})", {}},
      {R"([1,2])", {}},
      {R"({"results":[{"series":[{"name":"m","values":[]}]}]})", {"name"}},
      {R"({"results":[{"series":[{"name":"m","values":[5,"x"]}]}]})", {"name"}},
      {R"({"results":[{"series":[{"name":"m","columns":[1,2],"values":[]}]}]})", {"name"}},
      {R"({"results":[{"series":[{"name":"m","columns":["k"],"values":[]}]}]})", {"k"}},
  };
  for (const auto& c : cases) {
    boost::json::value answer = boost::json::parse(c.answer);
    const auto r = statements_result(answer, 0);
    EXPECT_EQ(r.columns, c.columns) << c.answer;
    EXPECT_TRUE(r.data->empty()) << c.answer;
    EXPECT_EQ(r.row_count, 0u) << c.answer;
  }
}

TEST(InfluxV1PlainParse, StatementErrorAfterRows) {
  const std::string body = R"({"results":[
    {"statement_id":0,"series":[{"name":"m","columns":["name"],"values":[["host"]]}]},
    {"statement_id":1,"error":"database not found: nope"}]})";
  boost::json::value answer = boost::json::parse(body);
  // The rows of the statement that ran, and the other's error.
  const auto r = statements_result(answer, 0);
  EXPECT_EQ(r.error, "database not found: nope");
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[1].error, "database not found: nope");
  // The series name "m" appears nowhere in the grid: the one column is the series' own "name",
  // holding "host".
  EXPECT_EQ(r.columns, std::vector<std::string>{"name"});
  EXPECT_EQ(rows_text(*r.data), std::vector<std::string>{R"(["host"])"});
  // The list parsers still fail on any statement error.
  EXPECT_EQ(error_of([&] { parse_tag_keys_response(body); }),
            "InfluxDB 查询错误: database not found: nope");
  // An error that is an object instead of text still fails the parse, with a fixed wording in
  // place of its contents.
  EXPECT_EQ(error_of([&] { parse_field_keys_response(R"({"results":[{"error":{"code":1}}]})"); }),
            "InfluxDB 查询错误: Unknown error");
}

// Lines end at a newline and lose a trailing carriage return. The last newline adds no extra row,
// but an empty line before it is kept: "a\n\nb" gives three rows and "\n" gives one empty text.
TEST(InfluxV1PlainParse, RawTextLines) {
  struct Case {
    std::string body;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"first\r\nsecond\n", {R"(["first"])", R"(["second"])"}},
      {"a\n\nb", {R"(["a"])", R"([""])", R"(["b"])"}},
      {"\n", {R"([""])"}},
      {"only\r", {R"(["only"])"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> columns;
    std::vector<models::Row> rows;
    raw_text_table(c.body, columns, rows);
    EXPECT_EQ(rows_text(rows), c.rows) << c.body;
    // The "result" heading is set along with the first row, so an empty body leaves both vectors
    // empty.
    EXPECT_EQ(columns,
              c.rows.empty() ? std::vector<std::string>{} : std::vector<std::string>{"result"})
        << c.body;
  }
}

// Names from all series are joined in order with duplicates kept, so "host" comes twice. A body
// that is not JSON gives an empty list, whereas a statement error throws.
TEST(InfluxV1PlainParse, TagAndFieldKeyParsers) {
  EXPECT_EQ(parse_tag_keys_response(R"({"results":[{"series":[
      {"name":"cpu","columns":["tagKey"],"values":[["host"],[],[1],["host"]]},
      {"name":"mem","columns":["tagKey"],"values":[["region"]]}]}]})"),
            (std::vector<std::string>{"host", "host", "region"}));
  EXPECT_TRUE(parse_tag_keys_response("not json").empty());

  // A row needs two text cells, so the last three are dropped. An unknown type keeps its field
  // with no type, where field_infos_from_rows would say Float. A name with two types stays as two
  // entries.
  const auto fields = parse_field_keys_response(R"({"results":[{"series":[{"values":[
      ["usage","float"],["count","integer"],["usage","string"],["u","unsigned"],
      ["one"],[3,"float"],["n",5]]}]}]})");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0],
            (std::pair<std::string, std::optional<FieldType>>{"usage", FieldType::Float}));
  EXPECT_EQ(fields[1].second, FieldType::Integer);
  EXPECT_EQ(fields[2].second, FieldType::String);
  EXPECT_EQ(fields[3].second, std::nullopt);
  EXPECT_TRUE(parse_field_keys_response("<html>").empty());

  EXPECT_EQ(field_info_error(InfluxQueryError("connection error: x")).what(),
            std::string("获取字段信息失败: connection error: x"));
  EXPECT_EQ(tag_info_error(InfluxQueryError("y")).what(), std::string("获取标签信息失败: y"));
}

// Only the first bucket and its first retention rule are read, so "b2" and the 9 play no part. A
// period of 0 is a value, distinct from an absent one, and the numeric updatedAt counts as absent.
TEST(InfluxV1Bucket, FirstBucketOfTheAnswer) {
  auto info = bucket_info_from_answer(boost::json::parse(R"({"buckets":[
      {"id":"b1","name":"metrics","orgID":"o1","org":"acme","description":"d",
       "createdAt":"2024-01-01T00:00:00Z","updatedAt":5,
       "retentionRules":[{"type":"expire","everySeconds":0},{"everySeconds":9}]},
      {"id":"b2"}]})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "b1");
  EXPECT_EQ(info->name, "metrics");
  EXPECT_EQ(info->org_id, "o1");
  EXPECT_EQ(info->org_name, "acme");
  EXPECT_EQ(info->retention_period, 0);
  EXPECT_EQ(info->description, "d");
  EXPECT_EQ(info->created_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(info->updated_at, std::nullopt);

  // The period must be an integer that fits in 64 signed bits. 9223372036854775807 passes and one
  // more gives nothing, as does 3600.0, which JSON parsing makes a double. Negative integers pass
  // through.
  struct Case {
    const char* rules;
    std::optional<std::int64_t> period;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {R"(,"retentionRules":[])", std::nullopt},
      {R"(,"retentionRules":[{}])", std::nullopt},
      {R"(,"retentionRules":[{"everySeconds":3600.0}])", std::nullopt},
      {R"(,"retentionRules":[{"everySeconds":9223372036854775808}])", std::nullopt},
      {R"(,"retentionRules":[{"everySeconds":9223372036854775807}])", INT64_MAX},
      {R"(,"retentionRules":[{"everySeconds":-5}])", -5},
      {R"(,"retentionRules":{"everySeconds":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The rules text is spliced in right after the id, so each non-empty case brings its own
    // leading comma.
    auto b = bucket_info_from_answer(
        boost::json::parse(std::string(R"({"buckets":[{"id":7)") + c.rules + "}]}"));
    ASSERT_TRUE(b) << c.rules;
    EXPECT_EQ(b->id, "") << c.rules;  // not a string
    EXPECT_EQ(b->retention_period, c.period) << c.rules;
  }

  for (const char* none : {R"({"buckets":[]})", R"({"buckets":{}})", R"({})", "[]"})
    EXPECT_FALSE(bucket_info_from_answer(boost::json::parse(none))) << none;
  // A first element that is not an object still gives a record, with its texts empty;
  // bucket_info_from_list refuses the same input.
  auto odd = bucket_info_from_answer(boost::json::parse(R"({"buckets":["x"]})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->name, "");
}

}  // namespace
}  // namespace quorvanta::database
