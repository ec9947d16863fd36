/*
 * Pins the JSON form of the dashboard, widget, variable, workspace tab and request records in both
 * directions. The writing tests compare complete output strings, so key order, null for absent
 * values and number formatting are all fixed. The reading tests push tables of JSON texts through
 * value_outcome, which gives an empty string on success and the reader's message otherwise, so
 * error wording is part of the contract too. The last test covers a lenient path, where a tab
 * element with badly typed members falls back to defaults or is skipped instead of raising an
 * error.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "models/dashboard.hpp"
#include "models/workspace.hpp"
#include "unit/models/json_outcome.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::models {
namespace {

using test_support::value_outcome;

time::Timestamp at(const char* text) {
  return time::parse_rfc3339(text);
}

// Parses to a generic JSON value first and converts that to the record, so a repeated key has
// already collapsed to its last value before the record reader runs. The duplicate `columns` check
// further down depends on this route.
template <typename T>
T read(std::string_view text) {
  return json::from_value<T>(json::parse_value(text));
}

// Both members are views, so the text behind them must outlive the loop that reads them. Cases
// built by string concatenation inside the braces are fine, because those temporaries live until
// the whole expect_outcomes call ends.
struct ReadCase {
  std::string_view json;
  std::string_view error;  // empty: the value reads
};

template <typename T>
void expect_outcomes(std::initializer_list<ReadCase> cases) {
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed JSON
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(value_outcome<T>(c.json), c.error) << c.json;
}

TEST(DashboardJson, FullDashboardGolden) {
  Dashboard d;
  d.id = "d-1";
  d.name = "运维";
  d.description = "desc";
  d.layout = {12, 8, 16};
  WidgetConfig config;
  config.chart_type = "line";
  config.color_scheme = "default";
  config.show_legend = true;
  config.show_grid = false;
  config.y_axis_label = "%";
  config.x_axis_label = "time";
  // Threshold values are floating point, so the integer 80 comes out as 80.0 while 0.5 keeps its
  // form.
  config.thresholds = std::vector<Threshold>{{80, "#f5222d", "高"}, {0.5, "#fff", "low"}};
  config.aggregation = "mean";
  config.group_by = std::vector<std::string>{"host"};
  // The braces fill the widget by member order, so reordering its fields would shift these values.
  // The trailing 30 is the widget's own refresh interval, separate from the dashboard's 60.
  d.widgets.push_back(
      {"w-1", "chart", "CPU", {0, 1, 6, 4}, config, "SELECT mean(usage) FROM cpu", "telegraf", 30});
  d.refresh_interval = 60;
  d.time_range = {"now-1h", "now", RelativeTime{15, "minutes"}};
  // The free-form default value has its keys out of order at two depths, b before a and d before
  // c. They are expected back sorted at both, while the record's own members keep their field
  // order.
  d.variables.push_back(
      {"host", "query", "主机", json::parse_value(R"({"b":1,"a":[{"d":null,"c":true}]})"),
       std::vector<VariableOption>{{"a", nullptr}, {"b", 2.5}}, "SHOW TAG VALUES"});
  d.created_at = at("2025-01-15T08:30:45Z");
  // A whole second is written without a fraction, as for created_at, and a microsecond stamp keeps
  // its six digits.
  d.updated_at = at("2025-01-15T08:30:45.123456Z");
  EXPECT_EQ(
      json::write(d),
      R"({"id":"d-1","name":"运维","description":"desc","layout":{"columns":12,"rows":8,"gap":16},)"
      R"("widgets":[{"id":"w-1","widget_type":"chart","title":"CPU",)"
      R"("position":{"x":0,"y":1,"width":6,"height":4},"config":{"chart_type":"line",)"
      R"("color_scheme":"default","show_legend":true,"show_grid":false,"y_axis_label":"%",)"
      R"("x_axis_label":"time","thresholds":[{"value":80.0,"color":"#f5222d","label":"高"},)"
      R"({"value":0.5,"color":"#fff","label":"low"}],"aggregation":"mean","group_by":["host"]},)"
      R"("query":"SELECT mean(usage) FROM cpu","database":"telegraf","refresh_interval":30}],)"
      R"("refresh_interval":60,"time_range":{"start":"now-1h","end":"now",)"
      R"("relative":{"amount":15,"unit":"minutes"}},"variables":[{"name":"host",)"
      R"("var_type":"query","label":"主机","default_value":{"a":[{"c":true,"d":null}],"b":1},)"
      R"("options":[{"label":"a","value":null},{"label":"b","value":2.5}],)"
      R"("query":"SHOW TAG VALUES"}],"created_at":"2025-01-15T08:30:45Z",)"
      R"("updated_at":"2025-01-15T08:30:45.123456Z"})");
}

// Default-constructed records show how unset members look: plain strings become "", plain numbers
// 0, and optional members null. No key is dropped from the output.
TEST(DashboardJson, AbsentValuesAreWrittenAsNull) {
  Dashboard d;
  d.id = "d-2";
  d.widgets.push_back({});
  d.widgets[0].id = "w";
  // The largest unsigned 32-bit number must be written in full and not wrap to a negative one.
  d.refresh_interval = 4294967295u;
  d.variables.push_back({});
  d.variables[0].name = "v";
  // The two-digit fraction .12 is padded to milliseconds, .120. created_at is left unset and so
  // shows the epoch.
  d.updated_at = at("2025-01-15T08:30:45.12Z");
  EXPECT_EQ(json::write(d),
            R"({"id":"d-2","name":"","description":null,"layout":{"columns":0,"rows":0,"gap":0},)"
            R"("widgets":[{"id":"w","widget_type":"","title":"",)"
            R"("position":{"x":0,"y":0,"width":0,"height":0},"config":{"chart_type":null,)"
            R"("color_scheme":null,"show_legend":null,"show_grid":null,"y_axis_label":null,)"
            R"("x_axis_label":null,"thresholds":null,"aggregation":null,"group_by":null},)"
            R"("query":"","database":"","refresh_interval":null}],"refresh_interval":4294967295,)"
            R"("time_range":{"start":"","end":"","relative":null},"variables":[{"name":"v",)"
            R"("var_type":"","label":"","default_value":null,"options":null,"query":null}],)"
            R"("created_at":"1970-01-01T00:00:00Z","updated_at":"2025-01-15T08:30:45.120Z"})");

  // JSON has no notation for NaN, so the number is written as null even though the field is not
  // optional.
  WidgetConfig empty_marks;
  empty_marks.thresholds = std::vector<Threshold>{{std::nan(""), "", ""}};
  EXPECT_EQ(json::write(empty_marks.thresholds), R"([{"value":null,"color":"","label":""}])");
  // This empties the vector but leaves the optional engaged, so the list must be written as [] and
  // survive a read and rewrite. Turning it into null would lose the difference between no marks
  // and marks not set.
  empty_marks.thresholds->clear();
  EXPECT_EQ(json::write(read<WidgetConfig>(json::write(empty_marks))), json::write(empty_marks));
  EXPECT_NE(json::write(empty_marks).find(R"("thresholds":[])"), std::string::npos);
}

// Covers a nanosecond fraction, which keeps its nine digits, and the difference between an unset
// database (null) and an empty table name (""). The braces follow the tab's member order, with the
// two stamps between the type and the database.
TEST(DashboardJson, WorkspaceTabGolden) {
  WorkspaceTab tab{"t1",
                   "查询 1",
                   "SELECT \"v\"\n",
                   "query",
                   at("2025-01-15T08:30:45.123456789Z"),
                   at("2025-01-15T08:30:46Z"),
                   std::nullopt,
                   "c-1",
                   ""};
  EXPECT_EQ(json::write(tab),
            R"({"id":"t1","title":"查询 1","content":"SELECT \"v\"\n","tab_type":"query",)"
            R"("created_at":"2025-01-15T08:30:45.123456789Z","updated_at":"2025-01-15T08:30:46Z",)"
            R"("database":null,"connection_id":"c-1","table_name":""})");
}

// A record reads either from an object or from an array holding its fields in order. These tables
// fix what strict means in both forms: required keys must be present and numbers must have the
// right kind and range, while unknown keys are ignored.
TEST(DashboardJson, NestedRecordsReadStrictly) {
  // Too short an array reports the struct and its field count, but too long a one has a different
  // message. When several keys are absent, the earliest field is named, so {"gap":16} complains of
  // `columns`. A number written with a point or exponent is a float even if whole: 1e1 is refused
  // as `10.0`. 4294967295 is the last accepted value, and one more is out of range. Key case
  // matters, so `Columns` counts as unknown and `columns` as missing.
  expect_outcomes<DashboardLayout>({
      {R"({"columns":12,"rows":8,"gap":16})", ""},
      {"[12,8,16]", ""},
      {"[12,8]", "invalid length 2, expected struct DashboardLayout with 3 elements"},
      {"[12,8,16,4]", "invalid length 4, expected fewer elements in array"},
      {R"({"columns":12,"rows":8,"gap":16,"extra":true})", ""},
      {R"({"columns":12,"gap":16})", "missing field `rows`"},
      {R"({"gap":16})", "missing field `columns`"},
      {R"({"columns":12.0,"rows":8,"gap":16})",
       "invalid type: floating point `12.0`, expected u32"},
      {R"({"columns":1e1,"rows":8,"gap":16})", "invalid type: floating point `10.0`, expected u32"},
      {R"({"columns":-1,"rows":8,"gap":16})", "invalid value: integer `-1`, expected u32"},
      {R"({"columns":4294967296,"rows":8,"gap":16})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"columns":4294967295,"rows":8,"gap":16})", ""},
      {R"({"columns":"12","rows":8,"gap":16})", R"(invalid type: string "12", expected u32)"},
      {R"({"Columns":12,"rows":8,"gap":16})", "missing field `columns`"},
      {"null", "invalid type: null, expected struct DashboardLayout"},
      {"12", "invalid type: integer `12`, expected struct DashboardLayout"},
  });
  EXPECT_EQ(read<DashboardLayout>(R"({"columns":12,"rows":8,"gap":16})"),
            (DashboardLayout{12, 8, 16}));
  EXPECT_EQ(read<DashboardLayout>("[12,8,16]"), (DashboardLayout{12, 8, 16}));
  // With a repeated key the last one wins, giving 6 and not 12.
  EXPECT_EQ(read<DashboardLayout>(R"({"columns":12,"columns":6,"rows":8,"gap":16})").columns, 6u);
  EXPECT_EQ(read<DashboardLayout>(R"({"columns":4294967295,"rows":0,"gap":0})").columns,
            4294967295u);

  expect_outcomes<WidgetPosition>({
      {"[1,2,3,4]", ""},
      {"[1,2,3]", "invalid length 3, expected struct WidgetPosition with 4 elements"},
      {R"({"x":0,"y":0,"width":0})", "missing field `height`"},
  });

  // A floating-point field takes an integer such as 80, unlike the reverse case above, but still
  // refuses a number held in a string.
  expect_outcomes<Threshold>({
      {R"({"value":80,"color":"red","label":"高"})", ""},
      {R"({"value":80,"color":"red"})", "missing field `label`"},
      {R"({"value":"80","color":"red","label":""})", R"(invalid type: string "80", expected f64)"},
      {"[1.5]", "invalid length 1, expected struct Threshold with 3 elements"},
  });
  EXPECT_EQ(read<Threshold>(R"({"value":80,"color":"red","label":""})").value, 80.0);
  // With its minus sign this number fits no 64-bit integer type, so it has to arrive as the
  // nearest double. The expected literal rounds in the same way, which makes exact equality valid.
  EXPECT_EQ(read<Threshold>(R"({"value":-18446744073709551615,"color":"","label":""})").value,
            -18446744073709551615.0);

  // The config's nine fields are optional, so {} reads. The array form still needs nine entries,
  // with null standing for an unset one, and eight are refused. Errors inside list elements
  // surface with the element's own message.
  expect_outcomes<WidgetConfig>({
      {"{}", ""},
      {"[null,null,null,null,null,null,null,null,null]", ""},
      {"[null,null,null,null,null,null,null,null]",
       "invalid length 8, expected struct WidgetConfig with 9 elements"},
      {R"({"show_legend":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"thresholds":{}})", "invalid type: map, expected a sequence"},
      {R"({"thresholds":[{"value":1,"color":"c"}]})", "missing field `label`"},
      {R"({"group_by":["a",1]})", "invalid type: integer `1`, expected a string"},
  });
  EXPECT_EQ(read<WidgetConfig>("{}"),
            read<WidgetConfig>("[null,null,null,null,null,null,null,null,null]"));
  EXPECT_EQ(json::write(read<WidgetConfig>("{}")),
            R"({"chart_type":null,"color_scheme":null,"show_legend":null,"show_grid":null,)"
            R"("y_axis_label":null,"x_axis_label":null,"thresholds":null,"aggregation":null,)"
            R"("group_by":null})");
  // null leaves the list unset, while [] gives a list that is present and empty. The ASSERT stops
  // the test before the next line would dereference an unset optional.
  EXPECT_FALSE(read<WidgetConfig>(R"({"thresholds":null})").thresholds);
  ASSERT_TRUE(read<WidgetConfig>(R"({"thresholds":[]})").thresholds);
  EXPECT_TRUE(read<WidgetConfig>(R"({"thresholds":[]})").thresholds->empty());

  // Messages call this type TimeRange, not DashboardTimeRange. Leaving out `relative` is allowed
  // in an object but not in the array form, where two entries are too few. Once `relative` is
  // given, it must be complete.
  expect_outcomes<DashboardTimeRange>({
      {R"({"start":"a","end":"b"})", ""},
      {R"({"start":"a","end":"b","relative":null})", ""},
      {R"({"start":"a","relative":null})", "missing field `end`"},
      {R"(["a","b"])", "invalid length 2, expected struct TimeRange with 3 elements"},
      {R"({"start":"a","end":"b","relative":{"amount":15}})", "missing field `unit`"},
      {R"({"start":"a","end":"b","relative":[15]})",
       "invalid length 1, expected struct RelativeTime with 2 elements"},
  });
  EXPECT_EQ(json::write(read<DashboardTimeRange>(R"({"start":"a","end":"b"})")),
            R"({"start":"a","end":"b","relative":null})");
  // The input has unit before amount, and the output returns to field order.
  EXPECT_EQ(json::write(read<DashboardTimeRange>(
                R"({"start":"a","end":"b","relative":{"unit":"小时","amount":15}})")),
            R"({"start":"a","end":"b","relative":{"amount":15,"unit":"小时"}})");

  // default_value may be null, but its key must be there, so the reader tells an absent value from
  // a null one. The same holds for `value` in an option. The array form needs six entries although
  // options and query may be left out of an object.
  expect_outcomes<DashboardVariable>({
      {R"({"name":"n","var_type":"t","label":"l","default_value":null})", ""},
      {R"({"name":"n","var_type":"t","label":"l"})", "missing field `default_value`"},
      {R"(["n","t","l",null,null])",
       "invalid length 5, expected struct DashboardVariable with 6 elements"},
      {R"({"name":"n","var_type":"t","label":"l","default_value":1,"options":[{"label":"x"}]})",
       "missing field `value`"},
      {R"({"name":"n","var_type":"t","label":"l","default_value":1,"options":[["x"]]})",
       "invalid length 1, expected struct VariableOption with 2 elements"},
  });
  EXPECT_EQ(json::write(read<DashboardVariable>(
                R"({"name":"n","var_type":"t","label":"l","default_value":{"b":1,"a":2},)"
                R"("options":[{"label":"x","value":null}],"query":"q"})")),
            R"({"name":"n","var_type":"t","label":"l","default_value":{"a":2,"b":1},)"
            R"("options":[{"label":"x","value":null}],"query":"q"})");
}

// The strings below are member fragments without outer braces. The cases join them with commas and
// braces to build requests that lack one chosen member.
TEST(DashboardJson, RequestsReadStrictly) {
  const std::string layout = R"("layout":{"columns":12,"rows":8,"gap":16})";
  const std::string range = R"("time_range":{"start":"now-1h","end":"now"})";
  // Only description may be left out here. In the last case layout and others are absent too, yet
  // the message is about the type of `name`: a bad value is reported before missing fields are
  // looked for.
  expect_outcomes<CreateDashboardRequest>({
      {R"({"name":"n",)" + layout + R"(,"refresh_interval":30,)" + range + "}", ""},
      {"{" + layout + R"(,"refresh_interval":30,)" + range + "}", "missing field `name`"},
      {R"({"name":"n",)" + layout + "," + range + "}", "missing field `refresh_interval`"},
      {R"({"name":"n",)" + layout + R"(,"refresh_interval":30})", "missing field `time_range`"},
      {"{}", "missing field `name`"},
      {R"(["n",null,[1,2,3],5])",
       "invalid length 4, expected struct CreateDashboardRequest with 5 elements"},
      {R"(["n",null,[1,2,3],5,["a","b",null]])", ""},
      {R"({"name":7})", "invalid type: integer `7`, expected a string"},
  });
  // The reader judges shape, not meaning, so an empty name and an interval of 0 are accepted. A
  // null description reads as unset.
  auto created = read<CreateDashboardRequest>(R"({"name":"","description":null,)" + layout +
                                              R"(,"refresh_interval":0,)" + range + "}");
  EXPECT_FALSE(created.description);
  EXPECT_EQ(created.name, "");

  // An update needs nothing but its id. A nested record that is sent must still be whole, so a
  // layout with just `columns` is refused for lacking `rows`.
  expect_outcomes<UpdateDashboardRequest>({
      {R"({"id":"d"})", ""},
      {R"({"name":"x"})", "missing field `id`"},
      {R"(["d",null,null,null,null,null])",
       "invalid length 6, expected struct UpdateDashboardRequest with 7 elements"},
      {R"({"id":"d","variables":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"d","layout":{"columns":1}})", "missing field `rows`"},
  });
  // An explicit null for name has the same effect as leaving the key out: the member stays unset.
  auto only_id = read<UpdateDashboardRequest>(R"({"id":"d","name":null})");
  EXPECT_FALSE(only_id.name || only_id.description || only_id.layout || only_id.refresh_interval ||
               only_id.time_range || only_id.variables);

  const std::string widget =
      R"("dashboard_id":"d","widget_type":"chart","title":"t",)"
      R"("position":{"x":0,"y":0,"width":4,"height":3},"query":"q","database":"db")";
  // config must be an object here even though its own fields are optional: {} reads, while an
  // absent or null config is refused. In the array form the optional refresh_interval still needs
  // its place, so seven entries fail.
  expect_outcomes<CreateWidgetRequest>({
      {"{" + widget + R"(,"config":{}})", ""},
      {"{" + widget + "}", "missing field `config`"},
      {"{" + widget + R"(,"config":null})", "invalid type: null, expected struct WidgetConfig"},
      {"{" + widget + R"(,"config":{},"refresh_interval":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"(["d","chart","t",[0,0,1,1],{},"q","db"])",
       "invalid length 7, expected struct CreateWidgetRequest with 8 elements"},
  });

  // Both ids are required. The two arrays sit one below and one above the eight fields, to show
  // the separate messages for too short and too long.
  expect_outcomes<UpdateWidgetRequest>({
      {R"({"dashboard_id":"d","widget_id":"w"})", ""},
      {R"({"dashboard_id":"d"})", "missing field `widget_id`"},
      {R"({"widget_id":"w"})", "missing field `dashboard_id`"},
      {R"(["d","w",null,null,null,null,null])",
       "invalid length 7, expected struct UpdateWidgetRequest with 8 elements"},
      {R"(["d","w",null,null,null,null,null,null,null])",
       "invalid length 9, expected fewer elements in array"},
  });
}

// An element becomes a tab only if it is an object with a non-empty string id. Other members are
// taken when they are strings and otherwise replaced by defaults, so a title of 5 gives 未命名.
TEST(DashboardJson, BatchTabElementsTakeDefaults) {
  struct Case {
    const char* element;
    const char* expected;  // the tab without its stamps; nullptr: skipped
  };
  // Elements use `type`, `connectionId` and `tableName`, while the written tab uses `tab_type`,
  // `connection_id` and `table_name`. In the second case the input's own `tab_type` of "no" is
  // therefore ignored. An empty database string is kept as "" and not turned into null.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"id":"a"})",
            R"({"id":"a","title":"未命名","content":"","tab_type":"query","database":null,)"
            R"("connection_id":null,"table_name":null})"},
           {R"({"id":"a","title":"t","content":"c","type":"influxql","database":"",)"
            R"("connectionId":"c1","tableName":"cpu","created_at":"x","tab_type":"no"})",
            R"({"id":"a","title":"t","content":"c","tab_type":"influxql","database":"",)"
            R"("connection_id":"c1","table_name":"cpu"})"},
           {R"({"id":"a","title":5,"content":null,"type":[],"database":1,"connectionId":{}})",
            R"({"id":"a","title":"未命名","content":"","tab_type":"query","database":null,)"
            R"("connection_id":null,"table_name":null})"},
           {R"({"title":"x"})", nullptr},
           {R"({"id":""})", nullptr},
           {R"({"id":7})", nullptr},
           {"5", nullptr},
           {R"(["a","t"])", nullptr},
           {"null", nullptr},
       }) {
    auto tab = workspace_tab_from_element(json::parse_value(c.element));
    if (!c.expected) {
      EXPECT_FALSE(tab) << c.element;
      continue;
    }
    ASSERT_TRUE(tab) << c.element;
    // The stamps are not fixed by these inputs, so just their order and their string form are
    // checked.
    EXPECT_LE(tab->created_at, tab->updated_at);
    auto written = json::parse_value(json::write(*tab)).as_object();
    EXPECT_TRUE(written.at("created_at").is_string());
    // The stamps are removed before comparing. Boost's erase moves the last member into the gap,
    // so the comparison relies on write_value giving the same text whatever the member order.
    written.erase("created_at");
    written.erase("updated_at");
    EXPECT_EQ(json::write_value(written), json::write_value(json::parse_value(c.expected)))
        << c.element;
  }
}

}  // namespace
}  // namespace quorvanta::models
