/*
 * Builds the right-click menus as Boost.JSON arrays out of a few small helpers. generate starts an
 * action record, with adds one more key to it, item wraps the record with an id and label, and
 * danger marks the finished item. The three public functions arrange these pieces in display order
 * and share no state, so each call returns a fresh array.
 */
#include "services/menus/context_menus.hpp"

#include <initializer_list>
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorvanta::services {
namespace {

using boost::json::array;
using boost::json::object;

// The icon key is left out altogether, not set to null, when no icon is passed; the aggregate
// entries of the field menu rely on that.
object item(const char* id, const std::string& label, std::optional<const char*> icon,
            object action) {
  object o{{"id", id}, {"label", label}, {"action", std::move(action)}};
  if (icon) o["icon"] = *icon;
  return o;
}

// Ids are numbered by the caller and need to differ only within one menu; separator1 recurs in
// each of the three.
object separator(const char* id) {
  return {{"id", id}, {"type", "separator"}};
}

object danger(object o) {
  o["danger"] = true;
  return o;
}

// The measurement key appears only when one is given, so a database-wide statement such as
// show_measurements carries just the database.
object generate(const char* sql_type, const std::string& database,
                const std::optional<std::string>& measurement = std::nullopt) {
  object a{{"type", "generate_sql"}, {"sql_type", sql_type}, {"database", database}};
  if (measurement) a["measurement"] = *measurement;
  return a;
}

// Takes the object by value and hands it back, so calls can be nested around generate. A key
// already present is overwritten.
object with(object o, const char* key, boost::json::value v) {
  o[key] = std::move(v);
  return o;
}

// Appending one by one gives an array even for a single string, so "fields" and "group_by" have
// the same shape whatever their length.
array list(std::initializer_list<std::string> items) {
  array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

array database_context_menu(const std::string& db) {
  return {
      item("show_measurements", "显示所有测量", "table", generate("show_measurements", db)),
      item("create_measurement", "创建测量", "plus",
           {{"type", "open_dialog"}, {"dialog", "create_measurement"}}),
      separator("separator1"),
      item("export_database", "导出数据库", "download",
           {{"type", "export_data"}, {"scope", "database"}}),
      item("database_stats", "数据库统计", "bar-chart",
           {{"type", "show_stats"}, {"scope", "database"}}),
      separator("separator2"),
      danger(item("drop_database", "删除数据库", "delete",
                  {{"type", "drop_database"}, {"database", db}})),
  };
}

array measurement_context_menu(const std::string& db, const std::string& m) {
  // The bounds are InfluxQL expressions kept as text, so "now()" is not turned into a time when
  // the menu is built.
  object recent{{"start", "now() - 1h"}, {"end", "now()"}};
  return {
      item("select_all", "查询所有数据", "search", generate("select_all", db, m)),
      item("select_recent", "查询最近数据", "clock",
           with(generate("time_series", db, m), "time_range", std::move(recent))),
      item("count_records", "统计记录数", "number", generate("count_records", db, m)),
      separator("separator1"),
      item("show_tag_keys", "显示标签键", "tag", generate("show_tag_keys", db, m)),
      item("show_field_keys", "显示字段键", "field", generate("show_field_keys", db, m)),
      item("describe_measurement", "描述测量结构", "info", generate("describe_measurement", db, m)),
      separator("separator2"),
      item("export_measurement", "导出测量数据", "download",
           {{"type", "export_data"}, {"scope", "measurement"}, {"measurement", m}}),
      item("visualize_data", "可视化数据", "line-chart",
           {{"type", "create_visualization"}, {"measurement", m}}),
      separator("separator3"),
      danger(item("drop_measurement", "删除测量", "delete",
                  {{"type", "drop_measurement"}, {"database", db}, {"measurement", m}})),
  };
}

array field_context_menu(const std::string& db, const std::string& m, const std::string& f,
                         const std::string& ft) {
  array menu{item("select_field", "查询 " + f, "search",
                  with(generate("select_fields", db, m), "fields", list({f})))};
  // Tags are offered for listing and grouping, fields for aggregation and charts, because
  // InfluxQL's aggregate functions work on fields and GROUP BY on tags.
  if (ft == "tag") {
    menu.emplace_back(
        item("show_tag_values", "显示标签值", "list",
             with(generate("show_tag_values", db, m), "tag", boost::json::string(f))));
    menu.emplace_back(item("group_by_tag", "按标签分组", "group",
                           with(generate("aggregation", db, m), "group_by", list({f}))));
  } else {
    // Puts the call together as text: function "SUM" and field "usage" give fields ["SUM(usage)"].
    auto aggregate = [&](const char* id, const char* label, const char* function) {
      return item(id, label, std::nullopt,
                  with(generate("aggregation", db, m), "fields",
                       list({std::string(function) + "(" + f + ")"})));
    };
    // This parent entry has children in place of an action; the actions sit on the four entries
    // below it.
    menu.emplace_back(object{{"id", "aggregate_field"},
                             {"label", "聚合统计"},
                             {"icon", "calculator"},
                             {"children", array{aggregate("sum_field", "求和 (SUM)", "SUM"),
                                                aggregate("avg_field", "平均值 (MEAN)", "MEAN"),
                                                aggregate("max_field", "最大值 (MAX)", "MAX"),
                                                aggregate("min_field", "最小值 (MIN)", "MIN")}}});
    menu.emplace_back(item("visualize_field", "可视化字段", "line-chart",
                           {{"type", "create_visualization"}, {"measurement", m}, {"field", f}}));
  }
  menu.emplace_back(separator("separator1"));
  menu.emplace_back(
      item("copy_field_name", "复制字段名", "copy", {{"type", "copy_to_clipboard"}, {"text", f}}));
  return menu;
}

}  // namespace quorvanta::services
