/*
 * Fixes the exact JSON of the right-click menus for a database, a measurement and a field or tag,
 * and checks that their SQL actions can be carried out. The first tests compare whole menus as
 * text, so a changed label, icon, key or order shows up at once. The last one joins the two
 * services: it reads each generate_sql action as an SqlGenerationRequest and hands it to
 * generate_smart_sql. A menu action is therefore a contract with the generator, and a renamed key
 * or sql_type must change on both sides.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "services/menus/context_menus.hpp"
#include "services/query/smart_sql.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::services {
namespace {

// Writes the menu as compact JSON with sorted keys, so one string comparison settles the entries,
// their order and their contents.
std::string text(const boost::json::array& menu) {
  return json::write_value(menu);
}

TEST(ContextMenus, DatabaseMenu) {
  EXPECT_EQ(
      text(database_context_menu("mydb")),
      R"j([{"action":{"database":"mydb","sql_type":"show_measurements","type":"generate_sql"},"icon":"table","id":"show_measurements","label":"显示所有测量"},)j"
      R"j({"action":{"dialog":"create_measurement","type":"open_dialog"},"icon":"plus","id":"create_measurement","label":"创建测量"},)j"
      R"j({"id":"separator1","type":"separator"},)j"
      R"j({"action":{"scope":"database","type":"export_data"},"icon":"download","id":"export_database","label":"导出数据库"},)j"
      R"j({"action":{"scope":"database","type":"show_stats"},"icon":"bar-chart","id":"database_stats","label":"数据库统计"},)j"
      R"j({"id":"separator2","type":"separator"},)j"
      R"j({"action":{"database":"mydb","type":"drop_database"},"danger":true,"icon":"delete","id":"drop_database","label":"删除数据库"}])j");
}

TEST(ContextMenus, MeasurementMenu) {
  // The recent-data entry carries its range as text, from now() - 1h to now(); the last test shows
  // the WHERE clause made from it.
  EXPECT_EQ(
      text(measurement_context_menu("mydb", "cpu")),
      R"j([{"action":{"database":"mydb","measurement":"cpu","sql_type":"select_all","type":"generate_sql"},"icon":"search","id":"select_all","label":"查询所有数据"},)j"
      R"j({"action":{"database":"mydb","measurement":"cpu","sql_type":"time_series","time_range":{"end":"now()","start":"now() - 1h"},"type":"generate_sql"},"icon":"clock","id":"select_recent","label":"查询最近数据"},)j"
      R"j({"action":{"database":"mydb","measurement":"cpu","sql_type":"count_records","type":"generate_sql"},"icon":"number","id":"count_records","label":"统计记录数"},)j"
      R"j({"id":"separator1","type":"separator"},)j"
      R"j({"action":{"database":"mydb","measurement":"cpu","sql_type":"show_tag_keys","type":"generate_sql"},"icon":"tag","id":"show_tag_keys","label":"显示标签键"},)j"
      R"j({"action":{"database":"mydb","measurement":"cpu","sql_type":"show_field_keys","type":"generate_sql"},"icon":"field","id":"show_field_keys","label":"显示字段键"},)j"
      R"j({"action":{"database":"mydb","measurement":"cpu","sql_type":"describe_measurement","type":"generate_sql"},"icon":"info","id":"describe_measurement","label":"描述测量结构"},)j"
      R"j({"id":"separator2","type":"separator"},)j"
      R"j({"action":{"measurement":"cpu","scope":"measurement","type":"export_data"},"icon":"download","id":"export_measurement","label":"导出测量数据"},)j"
      R"j({"action":{"measurement":"cpu","type":"create_visualization"},"icon":"line-chart","id":"visualize_data","label":"可视化数据"},)j"
      R"j({"id":"separator3","type":"separator"},)j"
      R"j({"action":{"database":"mydb","measurement":"cpu","type":"drop_measurement"},"danger":true,"icon":"delete","id":"drop_measurement","label":"删除测量"}])j");
}

// The menu expected for a field that is not a tag, held apart because several type texts must give
// it. Each aggregate puts the whole call, such as SUM(usage), into fields, and the four calls sit
// as children of an entry that has no action of its own.
const char* const kFieldMenu =
    R"j([{"action":{"database":"mydb","fields":["usage"],"measurement":"cpu","sql_type":"select_fields","type":"generate_sql"},"icon":"search","id":"select_field","label":"查询 usage"},)j"
    R"j({"children":[)j"
    R"j({"action":{"database":"mydb","fields":["SUM(usage)"],"measurement":"cpu","sql_type":"aggregation","type":"generate_sql"},"id":"sum_field","label":"求和 (SUM)"},)j"
    R"j({"action":{"database":"mydb","fields":["MEAN(usage)"],"measurement":"cpu","sql_type":"aggregation","type":"generate_sql"},"id":"avg_field","label":"平均值 (MEAN)"},)j"
    R"j({"action":{"database":"mydb","fields":["MAX(usage)"],"measurement":"cpu","sql_type":"aggregation","type":"generate_sql"},"id":"max_field","label":"最大值 (MAX)"},)j"
    R"j({"action":{"database":"mydb","fields":["MIN(usage)"],"measurement":"cpu","sql_type":"aggregation","type":"generate_sql"},"id":"min_field","label":"最小值 (MIN)"}],)j"
    R"j("icon":"calculator","id":"aggregate_field","label":"聚合统计"},)j"
    R"j({"action":{"field":"usage","measurement":"cpu","type":"create_visualization"},"icon":"line-chart","id":"visualize_field","label":"可视化字段"},)j"
    R"j({"id":"separator1","type":"separator"},)j"
    R"j({"action":{"text":"usage","type":"copy_to_clipboard"},"icon":"copy","id":"copy_field_name","label":"复制字段名"}])j";

TEST(ContextMenus, FieldMenuSwitchesOnlyOnTheExactWordTag) {
  // The empty string and the near misses Tag, TAG and "tag " take the field branch as well: the
  // comparison neither folds letter case nor trims.
  for (const char* type : {"float", "field", "", "Tag", "TAG", "tag "})
    EXPECT_EQ(text(field_context_menu("mydb", "cpu", "usage", type)), kFieldMenu) << type;

  // A tag gets no aggregates and no chart entry. It offers its values and a grouping instead, with
  // the name under tag or group_by rather than inside a function call.
  EXPECT_EQ(
      text(field_context_menu("mydb", "cpu", "host", "tag")),
      R"j([{"action":{"database":"mydb","fields":["host"],"measurement":"cpu","sql_type":"select_fields","type":"generate_sql"},"icon":"search","id":"select_field","label":"查询 host"},)j"
      R"j({"action":{"database":"mydb","measurement":"cpu","sql_type":"show_tag_values","tag":"host","type":"generate_sql"},"icon":"list","id":"show_tag_values","label":"显示标签值"},)j"
      R"j({"action":{"database":"mydb","group_by":["host"],"measurement":"cpu","sql_type":"aggregation","type":"generate_sql"},"icon":"group","id":"group_by_tag","label":"按标签分组"},)j"
      R"j({"id":"separator1","type":"separator"},)j"
      R"j({"action":{"text":"host","type":"copy_to_clipboard"},"icon":"copy","id":"copy_field_name","label":"复制字段名"}])j");
}

// Empty and odd names are copied as given; the shape of each menu does not change.
TEST(ContextMenus, NamesAreCopiedVerbatim) {
  // The expected text is derived from the mydb menu, so this check follows along when a label or
  // icon changes.
  EXPECT_EQ(text(database_context_menu("")), [] {
    std::string s = text(database_context_menu("mydb"));
    // The search restarts at the front after each replacement and still ends, because the inserted
    // pair of quotes contains no mydb. The 6 is the length of mydb with both its quotes.
    for (auto p = s.find("\"mydb\""); p != std::string::npos; p = s.find("\"mydb\""))
      s.replace(p, 6, "\"\"");
    return s;
  }());
  const auto menu = field_context_menu("", "", "a\"b", "float");
  // ASSERT stops the test here if the size is wrong, since the unchecked indexing below would
  // otherwise read past the end.
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(menu[0].at("label").as_string(), "查询 a\"b");
  EXPECT_EQ(menu[1].at("children").as_array()[0].at("action").at("fields").as_array()[0],
            "SUM(a\"b)");
  EXPECT_EQ(menu[0].at("action").at("database"), "");
  EXPECT_EQ(measurement_context_menu("", "").size(), 12u);
}

// Every generate_sql action is a request that generate_smart_sql accepts.
TEST(ContextMenus, GenerateActionsAreSmartSqlRequests) {
  const boost::json::array menus[] = {database_context_menu("telegraf"),
                                      measurement_context_menu("telegraf", "cpu"),
                                      field_context_menu("telegraf", "cpu", "usage", "float"),
                                      field_context_menu("telegraf", "cpu", "host", "tag")};
  int actions = 0;
  // The lambda is handed itself as self, because a variable declared with auto cannot be used in
  // its own initializer. The recursion reaches the aggregates, which are found only under
  // children.
  auto check = [&](const boost::json::value& item, auto& self) -> void {
    const auto& o = item.as_object();
    if (auto* children = o.if_contains("children"))
      for (const auto& child : children->as_array()) self(child, self);
    const auto* action = o.if_contains("action");
    // Separators and parent entries have no action, and actions such as open_dialog are no SQL
    // requests. Children have already been visited by this point, so returning early loses none.
    if (!action || action->at("type") != "generate_sql") return;
    ++actions;
    // The action object itself is read as the request, so its extra type key must not get in the
    // way.
    auto request = json::from_value<SqlGenerationRequest>(*action);
    EXPECT_NO_THROW(generate_smart_sql(request)) << json::write_value(*action);
  };
  for (const auto& menu : menus)
    for (const auto& item : menu) check(item, check);
  // One for the database, six for the measurement, five for the field (the select and four
  // aggregates) and three for the tag make 15. Without this count, a walk that found no action
  // would pass.
  EXPECT_EQ(actions, 1 + 6 + 5 + 3);
  // Index 1 is the select_recent entry; an entry put before it would shift this.
  auto recent = json::from_value<SqlGenerationRequest>(
      measurement_context_menu("telegraf", "cpu")[1].at("action"));
  // The action names no limit, so LIMIT 100 is added by the generator.
  EXPECT_EQ(generate_smart_sql(recent).sql,
            R"j(SELECT * FROM "cpu" WHERE time >= now() - 1h AND time <= now() LIMIT 100)j");
}

}  // namespace
}  // namespace quorvanta::services
