/*
 * Checks the query text and description that generate_smart_sql builds from a request, across
 * InfluxQL, IoTDB and the SQL spoken by 3.x tables. Most tests are tables of JSON requests beside
 * the exact statement expected, run through one helper that parses, generates and keeps just the
 * statement. Spacing, quoting and clause order are therefore all pinned, and a change in the
 * generator's output shows up as a failing row. The last two tests build some requests directly to
 * check descriptions and refused kinds, and use value_outcome to see what the JSON reader says
 * about requests it can't read.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/query/smart_sql.hpp"
#include "unit/models/json_outcome.hpp"

namespace quorvanta::services {
namespace {

// The statement for a request given as JSON text.
std::string sql(std::string_view request) {
  // Goes through the JSON reader rather than filling the record by hand, so each row also checks
  // key names, defaults and null handling. The description is dropped here and has its own test.
  // An exception from reading or generating passes straight to the caller.
  return generate_smart_sql(json::read<SqlGenerationRequest>(request)).sql;
}

// Both members point at string literals, so a row owns nothing. The comparison is still by
// content, because sql() returns a std::string.
struct Case {
  const char* request;
  const char* statement;
};

// Without a database_type the dialect follows the names: database "root.sg" with measurement "d1"
// gives root.sg.d1, and a measurement that already starts with the database path doesn't get it
// twice. A given type wins over the path and is matched by exact case, so "IoTDB" yields the
// InfluxQL form while null behaves like an absent key. For tag and field keys a measurement such
// as "root.x" isn't enough to switch to IoTDB.
TEST(SmartSql, StatementsByKindAndDialect) {
  // The raw strings need the j delimiter: text such as "MEAN(usage)" holds a parenthesis followed
  // by a quote, which would end a plain raw string early.
  const Case cases[] = {
      // select_all: defaults, explicit limits, dialect by path or by database_type.
      {R"j({"sql_type":"select_all","measurement":"cpu"})j", R"j(SELECT * FROM "cpu" LIMIT 100)j"},
      {R"j({"sql_type":"select_all","measurement":"cpu","limit":0})j",
       R"j(SELECT * FROM "cpu" LIMIT 0)j"},
      {R"j({"sql_type":"select_all","measurement":"cpu","limit":4294967295})j",
       R"j(SELECT * FROM "cpu" LIMIT 4294967295)j"},
      {R"j({"sql_type":"select_all"})j", R"j(SELECT * FROM "" LIMIT 100)j"},
      {R"j({"sql_type":"select_all","database":"root.sg","measurement":"d1"})j",
       "SELECT * FROM root.sg.d1 LIMIT 100"},
      {R"j({"sql_type":"select_all","database":"root.sg","measurement":"root.sg.d1"})j",
       "SELECT * FROM root.sg.d1 LIMIT 100"},
      {R"j({"sql_type":"select_all","measurement":"root.sg.d1"})j",
       "SELECT * FROM root.sg.d1 LIMIT 100"},
      {R"j({"sql_type":"select_all","database":"sg","measurement":"d1","database_type":"iotdb"})j",
       "SELECT * FROM sg.d1 LIMIT 100"},
      {R"j({"sql_type":"select_all","database":"root.sg","measurement":"d1","database_type":"influxdb"})j",
       R"j(SELECT * FROM "d1" LIMIT 100)j"},
      {R"j({"sql_type":"select_all","database":"root.sg","measurement":"d1","database_type":"IoTDB"})j",
       R"j(SELECT * FROM "d1" LIMIT 100)j"},
      {R"j({"sql_type":"select_all","database":"root.sg","measurement":"d1","database_type":null})j",
       "SELECT * FROM root.sg.d1 LIMIT 100"},
      // select_fields: quoted names, function calls keep their form, empty list.
      {R"j({"sql_type":"select_fields","measurement":"cpu","fields":["a","b"]})j",
       R"j(SELECT "a", "b" FROM "cpu" LIMIT 100)j"},
      {R"j({"sql_type":"select_fields","measurement":"cpu"})j",
       R"j(SELECT * FROM "cpu" LIMIT 100)j"},
      {R"j({"sql_type":"select_fields","measurement":"cpu","fields":[]})j",
       R"j(SELECT  FROM "cpu" LIMIT 100)j"},
      {R"j({"sql_type":"select_fields","measurement":"cpu","fields":["*","MEAN(usage)"],"limit":5})j",
       R"j(SELECT *, MEAN("usage") FROM "cpu" LIMIT 5)j"},
      {R"j({"sql_type":"select_fields","database":"root.sg","measurement":"d1","fields":["s1","temp.x","MAX_VALUE(s2)"]})j",
       "SELECT s1, temp.x, MAX_VALUE(s2) FROM root.sg.d1 LIMIT 100"},
      // count_records carries no limit.
      {R"j({"sql_type":"count_records","measurement":"cpu","limit":7})j",
       R"j(SELECT COUNT(*) FROM "cpu")j"},
      {R"j({"sql_type":"count_records","database":"root.sg","measurement":"d1"})j",
       "SELECT COUNT(*) FROM root.sg.d1"},
      // show_measurements.
      {R"j({"sql_type":"show_measurements","database":"mydb"})j",
       R"j(SHOW MEASUREMENTS ON "mydb")j"},
      {R"j({"sql_type":"show_measurements","database":""})j", "SHOW MEASUREMENTS"},
      {R"j({"sql_type":"show_measurements"})j", "SHOW MEASUREMENTS"},
      // show_tag_keys / show_field_keys: IoTDB only by the database text.
      {R"j({"sql_type":"show_tag_keys","database":"mydb","measurement":"root.x"})j",
       R"j(SHOW TAG KEYS ON "mydb" FROM "root.x")j"},
      {R"j({"sql_type":"show_tag_keys","database":"mydb"})j", R"j(SHOW TAG KEYS ON "mydb")j"},
      {R"j({"sql_type":"show_tag_keys","database":"root.sg","measurement":"d1"})j",
       "SHOW DEVICES root.sg.d1"},
      {R"j({"sql_type":"show_tag_keys","database":"root.sg"})j", "SHOW DEVICES root.sg.**"},
      {R"j({"sql_type":"show_field_keys","database":"mydb","measurement":"cpu"})j",
       R"j(SHOW FIELD KEYS ON "mydb" FROM "cpu")j"},
      {R"j({"sql_type":"show_field_keys","database":"mydb","measurement":""})j",
       R"j(SHOW FIELD KEYS ON "mydb")j"},
      {R"j({"sql_type":"show_field_keys","database":"root.sg","measurement":"d1","database_type":"iotdb"})j",
       "SHOW TIMESERIES root.sg.d1.*"},
      {R"j({"sql_type":"show_field_keys","database":"root.sg"})j", "SHOW TIMESERIES root.sg.**"},
      // show_tag_values: only the first tag is the key.
      {R"j({"sql_type":"show_tag_values","database":"db","measurement":"cpu","tags":["host","region"]})j",
       R"j(SHOW TAG VALUES ON "db" FROM "cpu" WITH KEY = "host")j"},
      {R"j({"sql_type":"show_tag_values","database":"db","tags":["host"]})j",
       R"j(SHOW TAG VALUES ON "db" WITH KEY = "host")j"},
      {R"j({"sql_type":"show_tag_values","database":"db","measurement":"cpu","tags":[]})j",
       R"j(SHOW TAG VALUES ON "db" FROM "cpu")j"},
      {R"j({"sql_type":"show_tag_values","database":"db"})j", R"j(SHOW TAG VALUES ON "db")j"},
      // The kinds without an IoTDB form stay InfluxQL.
      {R"j({"sql_type":"describe_measurement","measurement":"cpu","limit":9,"database_type":"iotdb"})j",
       R"j(SHOW SERIES FROM "cpu" LIMIT 1)j"},
      {R"j({"sql_type":"show_measurements","database":"root.sg","database_type":"iotdb"})j",
       R"j(SHOW MEASUREMENTS ON "root.sg")j"},
      // time_series.
      {R"j({"sql_type":"time_series","measurement":"cpu"})j",
       R"j(SELECT * FROM "cpu" WHERE time >= now() - 1h LIMIT 100)j"},
      {R"j({"sql_type":"time_series","measurement":"cpu","limit":10,"time_range":{"start":"2024-01-01T00:00:00Z","end":"2024-01-02T00:00:00.5Z"}})j",
       R"j(SELECT * FROM "cpu" WHERE time >= '2024-01-01T00:00:00Z' AND time <= '2024-01-02T00:00:00.5Z' LIMIT 10)j"},
      {R"j({"sql_type":"time_series","measurement":"cpu","time_range":{"start":"now() - 1h","end":"now()"}})j",
       R"j(SELECT * FROM "cpu" WHERE time >= now() - 1h AND time <= now() LIMIT 100)j"},
      // aggregation: no limit, group-by terms quoted, time() kept.
      {R"j({"sql_type":"aggregation","measurement":"cpu","limit":5})j",
       R"j(SELECT COUNT(*) FROM "cpu")j"},
      {R"j({"sql_type":"aggregation","measurement":"cpu","fields":["SUM(usage)"],"group_by":["host","time(1m)"]})j",
       R"j(SELECT SUM("usage") FROM "cpu" GROUP BY "host", time(1m))j"},
      {R"j({"sql_type":"aggregation","measurement":"cpu","fields":["PERCENTILE(usage, 95)"],"group_by":[]})j",
       R"j(SELECT PERCENTILE("usage", 95) FROM "cpu")j"},
      // order_by is read but changes nothing.
      {R"j({"sql_type":"select_all","measurement":"cpu","order_by":{"field":"time","direction":"DESC"}})j",
       R"j(SELECT * FROM "cpu" LIMIT 100)j"},
      // Keys outside the record are ignored.
      {R"j({"sql_type":"select_all","measurement":"cpu","extra":[1]})j",
       R"j(SELECT * FROM "cpu" LIMIT 100)j"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed request tells which
  // row failed. A throw from sql() would leave the loop and end the test.
  for (const Case& c : cases) EXPECT_EQ(sql(c.request), c.statement) << c.request;
}

// Names from the server are data: whatever they hold, they stay one identifier, one literal or
// one path node.
// A 3.x table speaks SQL: quoted names, intervals for "now() - 1h", the schema from
// information_schema.
TEST(SmartSql, ThreeXTablesGetSql) {
  // The same request shape gives different text here than in InfluxQL. A quote inside a name is
  // doubled, so c"pu becomes "c""pu", where InfluxQL puts a backslash before it. A relative bound
  // turns its unit into words, 30m into INTERVAL '30 minutes', and an absolute one becomes a
  // TIMESTAMP literal. MEAN is written as AVG. The default limit of 100 still applies to the
  // select and time_series kinds but not to aggregation.
  const Case cases[] = {
      {R"j({"sql_type":"time_series","measurement":"c\"pu","database_type":"influxdb3","time_range":{"start":"now() - 1h","end":"now()"}})j",
       R"j(SELECT * FROM "c""pu" WHERE time >= now() - INTERVAL '1 hour' AND time <= now() LIMIT 100)j"},
      {R"j({"sql_type":"time_series","measurement":"cpu","database_type":"influxdb3","time_range":{"start":"2024-01-01T00:00:00Z","end":"now() - 30m"}})j",
       R"j(SELECT * FROM "cpu" WHERE time >= TIMESTAMP '2024-01-01T00:00:00Z' AND time <= now() - INTERVAL '30 minutes' LIMIT 100)j"},
      {R"j({"sql_type":"select_all","measurement":"cpu","database_type":"influxdb3","limit":5})j",
       R"j(SELECT * FROM "cpu" LIMIT 5)j"},
      {R"j({"sql_type":"select_fields","measurement":"cpu","fields":["us er"],"database_type":"influxdb3"})j",
       R"j(SELECT "us er" FROM "cpu" LIMIT 100)j"},
      {R"j({"sql_type":"aggregation","measurement":"cpu","fields":["MEAN(v)"],"group_by":["host"],"database_type":"influxdb3"})j",
       R"j(SELECT AVG("v") FROM "cpu" GROUP BY "host")j"},
      {R"j({"sql_type":"show_field_keys","measurement":"o'k","database_type":"influxdb3"})j",
       R"j(SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = 'iox' AND table_name = 'o''k' AND column_name <> 'time' AND data_type <> 'Dictionary(Int32, Utf8)')j"},
      {R"j({"sql_type":"show_tag_values","measurement":"cpu","tags":["host"],"database_type":"influxdb3"})j",
       R"j(SELECT DISTINCT "host" FROM "cpu" ORDER BY "host")j"},
  };
  // Rows are independent, as each call builds its statement from its own request and nothing is
  // carried over.
  for (const auto& c : cases) EXPECT_EQ(sql(c.request), c.statement) << c.request;
}

// A field keeps its function form just when the whole text is one call. "MAX(a"b)" becomes
// MAX("a\"b"), but "SUM(x) FROM y; ... MAX(x)" is quoted as a single name although it starts and
// ends like a call. Likewise time(1m) with anything after it is quoted whole, and a bound counts
// as relative only if nothing trails the duration; otherwise it becomes a string literal.
TEST(SmartSql, HostileNamesStayInsideTheirQuotes) {
  // The request column is JSON, so its backslashes are already one layer of escaping: a\"b\\c
  // there is the name a"b\c. InfluxQL escapes quote and backslash the same way, which is why both
  // columns can look alike. IoTDB paths are cut at dots outside backticks: "d 1; DELETE TIMESERIES
  // root.**" becomes two nodes, each put in backticks, and a backtick inside a node is doubled.
  const Case cases[] = {
      {R"j({"sql_type":"select_all","measurement":"a\"b\\c"})j",
       R"j(SELECT * FROM "a\"b\\c" LIMIT 100)j"},
      {R"j({"sql_type":"select_all","measurement":"x\" LIMIT 1; DROP DATABASE \"prod"})j",
       R"j(SELECT * FROM "x\" LIMIT 1; DROP DATABASE \"prod" LIMIT 100)j"},
      {R"j({"sql_type":"show_tag_values","database":"d\\","measurement":"m\"","tags":["k\"; DROP"]})j",
       R"j(SHOW TAG VALUES ON "d\\" FROM "m\"" WITH KEY = "k\"; DROP")j"},
      {R"j({"sql_type":"time_series","measurement":"cpu","time_range":{"start":"x' OR '1'='1","end":"a\\"}})j",
       R"j(SELECT * FROM "cpu" WHERE time >= 'x\' OR \'1\'=\'1' AND time <= 'a\\' LIMIT 100)j"},
      {R"j({"sql_type":"time_series","measurement":"cpu","time_range":{"start":"now() - 1h; DROP DATABASE x","end":"now()-INF"}})j",
       R"j(SELECT * FROM "cpu" WHERE time >= 'now() - 1h; DROP DATABASE x' AND time <= 'now()-INF' LIMIT 100)j"},
      {R"j({"sql_type":"select_fields","measurement":"cpu","fields":["a\" FROM \"b\"; DROP DATABASE \"c"]})j",
       R"j(SELECT "a\" FROM \"b\"; DROP DATABASE \"c" FROM "cpu" LIMIT 100)j"},
      {R"j({"sql_type":"aggregation","measurement":"cpu","fields":["SUM(x) FROM y; DROP DATABASE z; SELECT MAX(x)"]})j",
       R"j(SELECT "SUM(x) FROM y; DROP DATABASE z; SELECT MAX(x)" FROM "cpu")j"},
      {R"j({"sql_type":"aggregation","measurement":"cpu","fields":["MAX(a\"b)"],"group_by":["time(1m); DROP DATABASE x","time(x)"]})j",
       R"j(SELECT MAX("a\"b") FROM "cpu" GROUP BY "time(1m); DROP DATABASE x", time("x"))j"},
      {R"j({"sql_type":"select_all","database":"root.sg","measurement":"d 1; DELETE TIMESERIES root.**"})j",
       "SELECT * FROM root.sg.`d 1; DELETE TIMESERIES root`.`**` LIMIT 100"},
      {R"j({"sql_type":"select_all","database":"root.sg","measurement":"a`b"})j",
       "SELECT * FROM root.sg.`a``b` LIMIT 100"},
      {R"j({"sql_type":"select_all","database":"root.sg","measurement":"`a.b`.温度"})j",
       "SELECT * FROM root.sg.`a.b`.温度 LIMIT 100"},
      {R"j({"sql_type":"show_field_keys","database":"root.sg","measurement":"d-1"})j",
       "SHOW TIMESERIES root.sg.`d-1`.*"},
      {R"j({"sql_type":"select_fields","database":"root.sg","measurement":"d1","fields":["s 1","COUNT(s;2)"]})j",
       "SELECT `s 1`, COUNT(`s;2`) FROM root.sg.d1 LIMIT 100"},
  };
  // The full statement is compared, not just searched for the name, so text that slipped out of
  // its quotes would show as a difference anywhere in the line.
  for (const Case& c : cases) EXPECT_EQ(sql(c.request), c.statement) << c.request;
}

// The description is text shown to people, so these rows pin its exact wording for each kind. A
// new kind needs a row here as well as one in the statement table.
TEST(SmartSql, DescriptionsFollowTheKindNotTheDialect) {
  const std::pair<const char*, const char*> kinds[] = {
      {"select_all", "查询测量中的所有数据"},
      {"select_fields", "查询指定字段的数据"},
      {"count_records", "统计记录总数"},
      {"show_measurements", "显示数据库中的所有测量"},
      {"show_tag_keys", "显示测量中的所有标签键"},
      {"show_tag_values", "显示指定标签的所有值"},
      {"show_field_keys", "显示测量中的所有字段键"},
      {"describe_measurement", "描述测量的结构信息"},
      {"time_series", "查询指定时间范围的时序数据"},
      {"aggregation", "执行聚合查询"},
  };
  for (const auto& [kind, description] : kinds) {
    // The inner loop changes nothing but the type, so a description that depended on the dialect
    // would fail for one of the two values.
    for (const char* type : {"iotdb", "influxdb"}) {
      // A fresh request for each pass keeps values from leaking between kinds. Fields, tags and
      // group_by stay at their defaults, so generation must also succeed for select_fields,
      // show_tag_values and aggregation when those lists are not given.
      SqlGenerationRequest r;
      r.sql_type = kind;
      r.database = "root.sg";
      r.measurement = "d1";
      r.database_type = type;
      // Kind and type are both printed, since the expected text alone would not tell which of the
      // two dialects failed.
      EXPECT_EQ(generate_smart_sql(r).description, description) << kind << " " << type;
    }
  }
  EXPECT_EQ(json::write(SqlGenerationResult{"SHOW MEASUREMENTS", "显示数据库中的所有测量"}),
            R"j({"sql":"SHOW MEASUREMENTS","description":"显示数据库中的所有测量"})j");
}

// Kinds are matched exactly. Another case, a leading space or an empty string is refused just like
// a word that names no kind, so callers must send the lower-case form with underscores.
TEST(SmartSql, UnknownKindsAndUnreadableRequests) {
  for (const char* kind : {"Select_All", "SELECT_ALL", "", " select_all", "drop_database"}) {
    SqlGenerationRequest r;
    r.sql_type = kind;
    // ADD_FAILURE is reached only if nothing was thrown, and without it a generator that accepted
    // the kind would pass unnoticed. An exception of another type isn't caught here and ends the
    // test as a failure.
    try {
      generate_smart_sql(r);
      ADD_FAILURE() << kind;
    } catch (const SmartSqlError& e) {
      // what() returns a C string, so EXPECT_STREQ is needed to compare the text; EXPECT_EQ would
      // compare two pointers. The message is the same for each bad kind and doesn't repeat the
      // kind.
      EXPECT_STREQ(e.what(), "不支持的 SQL 类型");
    }
  }
  using test_support::value_outcome;
  // sql_type has no default, unlike the measurement, whose absence the first table accepts as an
  // empty name.
  EXPECT_EQ(value_outcome<SqlGenerationRequest>(R"j({"measurement":"cpu"})j"),
            "missing field `sql_type`");
  // time_range may be left out, but once given it needs both ends. The reader checks this before
  // any statement is built, and it reports the inner field's name without the outer one.
  EXPECT_EQ(value_outcome<SqlGenerationRequest>(
                R"j({"sql_type":"time_series","time_range":{"start":"now()"}})j"),
            "missing field `end`");
  // The direction is required even though order_by has no effect on the statement, so a request
  // can fail to read over a part that would not have been used.
  EXPECT_EQ(value_outcome<SqlGenerationRequest>(
                R"j({"sql_type":"select_all","order_by":{"field":"time"}})j"),
            "missing field `direction`");
  // Here it is enough that reading fails with some text, as the wording is left open. The limit
  // must be a whole number of zero or more; 4294967295 is accepted in the first table, while -1
  // and 1.5 are not turned into something usable.
  EXPECT_NE(value_outcome<SqlGenerationRequest>(R"j({"sql_type":"select_all","limit":-1})j"), "");
  EXPECT_NE(value_outcome<SqlGenerationRequest>(R"j({"sql_type":"select_all","limit":1.5})j"), "");
  EXPECT_NE(value_outcome<SqlGenerationRequest>(R"j({"sql_type":"select_all","database":3})j"), "");
}

}  // namespace
}  // namespace quorvanta::services
