#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "services/stores/dashboard_store.hpp"
#include "services/stores/workspace_store.hpp"
#include "support/command_calls.hpp"
#include "support/log_capture.hpp"
#include "unit/app/call_command.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"

namespace quorvanta::app {
namespace {

using test_support::LogCapture;

namespace bj = boost::json;

struct DashboardCommands : ::testing::Test, test_support::CommandCalls<DashboardCommands> {
  base::Runtime runtime{1, 8};
  ServiceRegistry services;
  std::shared_ptr<services::DashboardStore> dashboards =
      std::make_shared<services::DashboardStore>();
  std::shared_ptr<services::WorkspaceStore> workspace =
      std::make_shared<services::WorkspaceStore>();
  std::shared_ptr<LogCapture> capture =
      std::make_shared<LogCapture>(LogCapture::Form::LevelTargetMessage);
  std::unique_ptr<Dispatcher> dispatcher;

  void SetUp() override {
    services.add(dashboards);
    services.add(workspace);
    log::install(*log::Filter::parse("debug"), capture);
    dispatcher = std::make_unique<Dispatcher>(commands::command_table(), services, runtime);
  }
  void TearDown() override {
    runtime.shutdown();
    log::reset();
  }

  std::future<Reply> start(const std::string& name, const std::string& args) {
    return test_support::start_command(*dispatcher, name, json::parse_value(args));
  }
  std::string id_of(const std::string& name, const std::string& args) {
    return value(name, args).as_string().c_str();
  }

  std::string create(const std::string& name, const std::string& extra = "") {
    return id_of("create_dashboard",
                 fmt::format(R"({{"request":{{"name":"{}","layout":{{"columns":12,"rows":8,)"
                             R"("gap":16}},"refresh_interval":30,"time_range":{{"start":"now-1h",)"
                             R"("end":"now"}}{}}}}})",
                             name, extra));
  }
  std::string add_widget(const std::string& dashboard, const std::string& title) {
    return id_of("add_widget_to_dashboard",
                 fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_type":"chart",)"
                             R"("title":"{}","position":{{"x":0,"y":0,"width":4,"height":3}},)"
                             R"("config":{{"chart_type":"line","thresholds":[{{"value":80,)"
                             R"("color":"#f5222d","label":"高"}}]}},"query":"SELECT 1",)"
                             R"("database":"db","refresh_interval":10}}}})",
                             dashboard, title));
  }
  bj::object dashboard(const std::string& id) {
    return value("get_dashboard", fmt::format(R"({{"dashboardId":"{}"}})", id)).as_object();
  }
  std::string dashboard_text(const std::string& id) {
    return ok("get_dashboard", fmt::format(R"({{"dashboardId":"{}"}})", id));
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    auto all = value("get_dashboards");
    for (const auto& d : all.as_array()) out.push_back(d.as_object().at("id").as_string().c_str());
    return out;
  }
  static std::string stamp(const bj::object& d, const char* key) {
    return d.at(key).as_string().c_str();
  }

  template <typename T>
  static void poison(T& store) {
    try {
      store.with_lock([](auto&) -> int { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
  }
};

// Every command that names a dashboard, with the answer it gives when the id names none.
std::vector<std::pair<std::string, std::string>> naming_calls(const std::string& id) {
  return {
      {"get_dashboard", fmt::format(R"({{"dashboardId":"{}"}})", id)},
      {"update_dashboard", fmt::format(R"({{"request":{{"id":"{}","name":"x"}}}})", id)},
      {"delete_dashboard", fmt::format(R"({{"dashboardId":"{}"}})", id)},
      {"add_widget_to_dashboard",
       fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_type":"t","title":"t",)"
                   R"("position":[0,0,1,1],"config":{{}},"query":"q","database":"d"}}}})",
                   id)},
      {"update_dashboard_widget",
       fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_id":"w"}}}})", id)},
      {"remove_widget_from_dashboard", fmt::format(R"({{"dashboardId":"{}","widgetId":"w"}})", id)},
      {"duplicate_dashboard", fmt::format(R"({{"dashboardId":"{}","newName":"c"}})", id)},
  };
}

std::string expected_miss(const std::string& command) {
  return command == "duplicate_dashboard" ? "原仪表板不存在" : "仪表板不存在";
}

TEST_F(DashboardCommands, UnknownAndDeletedIdsAreRefused) {
  EXPECT_EQ(ok("get_dashboards"), "[]");
  for (const auto& [name, args] : naming_calls("no-such-id"))
    EXPECT_EQ(fails(name, args), expected_miss(name)) << name;

  std::string id = create("gone");
  std::string other = create("kept");
  const std::string kept = dashboard_text(other);
  EXPECT_TRUE(value("delete_dashboard", fmt::format(R"({{"dashboardId":"{}"}})", id)).is_null());
  for (const auto& [name, args] : naming_calls(id))
    EXPECT_EQ(fails(name, args), expected_miss(name)) << name;
  // Ids are compared byte for byte.
  std::string upper = other;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const auto& [name, args] : naming_calls(upper))
    EXPECT_EQ(fails(name, args), expected_miss(name)) << name;
  for (const auto& [name, args] : naming_calls(" " + other))
    EXPECT_EQ(fails(name, args), expected_miss(name)) << name;
  EXPECT_EQ(listed_ids(), std::vector<std::string>{other});
  EXPECT_EQ(dashboard_text(other), kept);
}

TEST_F(DashboardCommands, CreateAndReadBack) {
  static const std::regex uuid(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string first = create("运维");
  std::string second = create("运维", R"(,"description":"d","extra":1)");
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_NE(first, second);
  EXPECT_TRUE(capture->has("DEBUG Quorvanta::commands::dashboard 创建仪表板: 运维"));
  EXPECT_TRUE(capture->has("INFO Quorvanta::commands::dashboard 仪表板已创建: " + first));

  auto d = dashboard(first);
  std::vector<std::string> keys;
  for (const auto& m : d) keys.push_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "layout", "widgets",
                                            "refresh_interval", "time_range", "variables",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(json::write_value(d.at("layout")), R"({"columns":12,"gap":16,"rows":8})");
  static const std::regex stamps(R"re("(created|updated)_at":"[^"]+")re");
  EXPECT_EQ(std::regex_replace(dashboard_text(first), stamps, R"("$1_at":"…")"),
            fmt::format(R"({{"id":"{}","name":"运维","description":null,)"
                        R"("layout":{{"columns":12,"rows":8,"gap":16}},"widgets":[],)"
                        R"("refresh_interval":30,"time_range":{{"start":"now-1h","end":"now",)"
                        R"("relative":null}},"variables":[],"created_at":"…","updated_at":"…"}})",
                        first));
  EXPECT_TRUE(d.at("description").is_null());
  EXPECT_EQ(dashboard(second).at("description").as_string(), "d");
  auto created = time::parse_rfc3339(stamp(d, "created_at"));
  auto updated = time::parse_rfc3339(stamp(d, "updated_at"));
  EXPECT_LE(created, updated);
  EXPECT_LT(updated - created, std::chrono::seconds(1));
  EXPECT_LT(time::now() - created, std::chrono::minutes(1));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{second, first}));
}

TEST_F(DashboardCommands, UpdatesReplaceOnlyWhatTheyCarry) {
  std::string id = create("a", R"(,"description":"old")");
  std::string later = create("b");
  add_widget(id, "w");
  auto before = dashboard(id);

  // Only the id: every field stays, updated_at moves and the dashboard comes first.
  EXPECT_TRUE(
      value("update_dashboard", fmt::format(R"({{"request":{{"id":"{}"}}}})", id)).is_null());
  EXPECT_TRUE(capture->has("DEBUG Quorvanta::commands::dashboard 更新仪表板: " + id));
  EXPECT_TRUE(capture->has("INFO Quorvanta::commands::dashboard 仪表板已更新: " + id));
  auto after = dashboard(id);
  EXPECT_GT(time::parse_rfc3339(stamp(after, "updated_at")),
            time::parse_rfc3339(stamp(before, "updated_at")));
  after.erase("updated_at");
  before.erase("updated_at");
  EXPECT_EQ(json::write_value(after), json::write_value(before));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{id, later}));

  struct Case {
    const char* request;  // members after the id
    const char* key;
    const char* expected;  // the member's JSON afterwards
  };
  for (
      const Case& c : std::initializer_list<Case>{
          {R"("description":null)", "description", R"("old")"},
          {R"("description":"")", "description", R"("")"},
          {R"("name":"新名")", "name", R"("新名")"},
          {R"("layout":[1,2,3])", "layout", R"({"columns":1,"gap":3,"rows":2})"},
          {R"("refresh_interval":4294967295)", "refresh_interval", "4294967295"},
          {R"("time_range":{"start":"s","end":"e","relative":{"amount":15,"unit":"m"}})",
           "time_range", R"({"end":"e","relative":{"amount":15,"unit":"m"},"start":"s"})"},
          {R"("variables":[{"name":"v","var_type":"t","label":"l","default_value":{"b":1,"a":2}}])",
           "variables",
           R"([{"default_value":{"a":2,"b":1},"label":"l","name":"v","options":null,)"
           R"("query":null,"var_type":"t"}])"},
          {R"("variables":[])", "variables", "[]"},
          {R"("time_range":null,"layout":null)", "time_range",
           R"({"end":"e","relative":{"amount":15,"unit":"m"},"start":"s"})"},
      }) {
    value("update_dashboard", fmt::format(R"({{"request":{{"id":"{}",{}}}}})", id, c.request));
    auto d = dashboard(id);
    EXPECT_EQ(json::write_value(d.at(c.key)), c.expected) << c.request;
    EXPECT_EQ(d.at("widgets").as_array().size(), 1u) << c.request;
    EXPECT_EQ(d.at("created_at"), before.at("created_at"));
  }

  // A request that cannot be read changes nothing.
  const std::string kept = dashboard_text(id);
  for (const char* bad :
       {R"("name":"x","layout":{"columns":1})", R"("name":"x","variables":[{"name":"v"}])",
        R"("name":"x","refresh_interval":-1)"}) {
    auto error =
        fails("update_dashboard", fmt::format(R"({{"request":{{"id":"{}",{}}}}})", id, bad));
    EXPECT_EQ(error.rfind("invalid args `request` for command `update_dashboard`: ", 0), 0u)
        << error;
  }
  EXPECT_EQ(dashboard_text(id), kept);
}

TEST_F(DashboardCommands, WidgetsKeepTheirOrder) {
  std::string id = create("a");
  std::vector<std::string> widgets;
  std::string last_update = stamp(dashboard(id), "updated_at");
  for (const char* title : {"one", "two", "three"}) {
    widgets.push_back(add_widget(id, title));
    std::string moved = stamp(dashboard(id), "updated_at");
    EXPECT_GT(time::parse_rfc3339(moved), time::parse_rfc3339(last_update));
    last_update = moved;
  }
  EXPECT_EQ(std::set<std::string>(widgets.begin(), widgets.end()).size(), 3u);
  EXPECT_TRUE(capture->has(fmt::format(
      "INFO Quorvanta::commands::dashboard 组件已添加到仪表板: {} -> {}", id, widgets[0])));

  auto d = dashboard(id);
  EXPECT_EQ(
      json::write(d.at("widgets").as_array()[0]),
      fmt::format(R"({{"config":{{"aggregation":null,"chart_type":"line","color_scheme":null,)"
                  R"("group_by":null,"show_grid":null,"show_legend":null,)"
                  R"("thresholds":[{{"color":"#f5222d","label":"高","value":80.0}}],)"
                  R"("x_axis_label":null,"y_axis_label":null}},"database":"db","id":"{}",)"
                  R"("position":{{"height":3,"width":4,"x":0,"y":0}},"query":"SELECT 1",)"
                  R"("refresh_interval":10,"title":"one","widget_type":"chart"}})",
                  widgets[0]));

  // An unknown widget changes nothing, updated_at included.
  const std::string kept = dashboard_text(id);
  EXPECT_EQ(
      fails("update_dashboard_widget",
            fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_id":"{}","title":"x"}}}})", id,
                        widgets[0] + "x")),
      "组件不存在");
  EXPECT_EQ(fails("remove_widget_from_dashboard",
                  fmt::format(R"({{"dashboardId":"{}","widgetId":"nope"}})", id)),
            "组件不存在");
  EXPECT_EQ(dashboard_text(id), kept);

  // Only the title changes, and the dashboard's updated_at.
  value("update_dashboard_widget",
        fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_id":"{}","title":"二",)"
                    R"("config":null,"refresh_interval":null}}}})",
                    id, widgets[1]));
  EXPECT_TRUE(capture->has(fmt::format(
      "INFO Quorvanta::commands::dashboard 仪表板组件已更新: {} -> {}", id, widgets[1])));
  auto changed = dashboard(id);
  auto w = changed.at("widgets").as_array()[1].as_object();
  auto old = json::parse_value(kept).as_object().at("widgets").as_array()[1].as_object();
  EXPECT_EQ(w.at("title").as_string(), "二");
  w.erase("title");
  old.erase("title");
  EXPECT_EQ(json::write_value(w), json::write_value(old));
  EXPECT_NE(changed.at("updated_at"), json::parse_value(kept).as_object().at("updated_at"));

  value("update_dashboard_widget",
        fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_id":"{}","config":{{}},)"
                    R"("position":[9,9,1,1],"query":"q2","database":"d2","refresh_interval":0}}}})",
                    id, widgets[2]));
  w = dashboard(id).at("widgets").as_array()[2].as_object();
  EXPECT_EQ(json::write_value(w.at("config").as_object().at("thresholds")), "null");
  EXPECT_EQ(json::write_value(w.at("position")), R"({"height":1,"width":1,"x":9,"y":9})");
  EXPECT_EQ(w.at("refresh_interval"), bj::value(0));
  EXPECT_EQ(w.at("widget_type").as_string(), "chart");
  EXPECT_EQ(w.at("id").as_string(), widgets[2]);

  EXPECT_TRUE(value("remove_widget_from_dashboard",
                    fmt::format(R"({{"dashboardId":"{}","widgetId":"{}"}})", id, widgets[1]))
                  .is_null());
  std::vector<std::string> left;
  auto remaining = dashboard(id);
  for (const auto& x : remaining.at("widgets").as_array())
    left.push_back(x.as_object().at("id").as_string().c_str());
  EXPECT_EQ(left, (std::vector<std::string>{widgets[0], widgets[2]}));
}

TEST_F(DashboardCommands, DuplicateCopiesUnderNewIds) {
  std::string source = create("src", R"(,"description":"d")");
  value("update_dashboard",
        fmt::format(R"({{"request":{{"id":"{}","variables":[{{"name":"v","var_type":"t",)"
                    R"("label":"l","default_value":[1,{{"z":null,"y":2}}]}}]}}}})",
                    source));
  std::vector<std::string> widgets{add_widget(source, "a"), add_widget(source, "b")};
  std::string other = create("other");
  const std::string kept = dashboard_text(source);

  std::string copy =
      id_of("duplicate_dashboard", fmt::format(R"({{"dashboardId":"{}","newName":""}})", source));
  EXPECT_NE(copy, source);
  EXPECT_TRUE(
      capture->has(fmt::format("DEBUG Quorvanta::commands::dashboard 复制仪表板: {} -> ", source)));
  EXPECT_TRUE(capture->has(
      fmt::format("INFO Quorvanta::commands::dashboard 仪表板已复制: {} -> {}", source, copy)));
  EXPECT_EQ(dashboard_text(source), kept);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{copy, other, source}));

  auto c = dashboard(copy);
  auto s = json::parse_value(kept).as_object();
  EXPECT_EQ(c.at("name").as_string(), "");
  EXPECT_GT(time::parse_rfc3339(stamp(c, "created_at")),
            time::parse_rfc3339(stamp(s, "updated_at")));
  auto& copied = c.at("widgets").as_array();
  ASSERT_EQ(copied.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto w = copied[i].as_object();
    EXPECT_NE(w.at("id").as_string(), widgets[i]);
    EXPECT_NE(w.at("id").as_string(),
              s.at("widgets").as_array()[i].as_object().at("id").as_string());
    auto original = s.at("widgets").as_array()[i].as_object();
    w.erase("id");
    original.erase("id");
    EXPECT_EQ(json::write_value(w), json::write_value(original));
  }
  EXPECT_NE(copied[0].as_object().at("id"), copied[1].as_object().at("id"));
  for (const char* key : {"description", "layout", "refresh_interval", "time_range", "variables"})
    EXPECT_EQ(json::write_value(c.at(key)), json::write_value(s.at(key))) << key;
  EXPECT_EQ(json::write_value(c.at("variables")),
            R"([{"default_value":[1,{"y":2,"z":null}],"label":"l","name":"v","options":null,)"
            R"("query":null,"var_type":"t"}])");

  // The copy is a dashboard of its own.
  value("delete_dashboard", fmt::format(R"({{"dashboardId":"{}"}})", source));
  EXPECT_EQ(dashboard(copy).at("widgets").as_array().size(), 2u);
}

TEST_F(DashboardCommands, ArgumentsAreReadStrictly) {
  std::string id = create("a");
  const std::string kept = dashboard_text(id);
  struct Case {
    const char* command;
    std::string args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"create_dashboard", "{}",
            "invalid args `request` for command `create_dashboard`: command create_dashboard "
            "missing required key request"},
           {"create_dashboard",
            R"({"request":{"layout":[1,1,1],"refresh_interval":1,)"
            R"("time_range":["a","b",null]}})",
            "invalid args `request` for command `create_dashboard`: missing field `name`"},
           {"create_dashboard",
            R"({"request":{"name":"n","layout":[1,1,1],"time_range":["a","b",null]}})",
            "invalid args `request` for command `create_dashboard`: missing field "
            "`refresh_interval`"},
           {"create_dashboard", R"({"request":"n"})",
            "invalid args `request` for command `create_dashboard`: invalid type: string \"n\", "
            "expected struct CreateDashboardRequest"},
           {"get_dashboard", R"({"dashboardId":5})",
            "invalid args `dashboardId` for command `get_dashboard`: invalid type: integer `5`, "
            "expected a string"},
           {"delete_dashboard", R"({"dashboardId":null})",
            "invalid args `dashboardId` for command `delete_dashboard`: invalid type: null, "
            "expected a string"},
           {"update_dashboard", R"({"request":{"name":"x"}})",
            "invalid args `request` for command `update_dashboard`: missing field `id`"},
           {"add_widget_to_dashboard",
            fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_type":"t","title":"t",)"
                        R"("position":[0,0,1,1],"query":"q","database":"d"}}}})",
                        id),
            "invalid args `request` for command `add_widget_to_dashboard`: missing field "
            "`config`"},
           {"add_widget_to_dashboard",
            fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_type":"t","title":"t",)"
                        R"("position":[0,0,1,1],"config":null,"query":"q","database":"d"}}}})",
                        id),
            "invalid args `request` for command `add_widget_to_dashboard`: invalid type: null, "
            "expected struct WidgetConfig"},
           {"update_dashboard_widget", fmt::format(R"({{"request":["{}"]}})", id),
            "invalid args `request` for command `update_dashboard_widget`: invalid length 1, "
            "expected struct UpdateWidgetRequest with 8 elements"},
           {"remove_widget_from_dashboard", fmt::format(R"({{"dashboardId":"{}"}})", id),
            "invalid args `widgetId` for command `remove_widget_from_dashboard`: command "
            "remove_widget_from_dashboard missing required key widgetId"},
           {"duplicate_dashboard", fmt::format(R"({{"dashboardId":"{}"}})", id),
            "invalid args `newName` for command `duplicate_dashboard`: command "
            "duplicate_dashboard missing required key newName"},
       }) {
    EXPECT_EQ(fails(c.command, c.args), c.error) << c.command << " " << c.args;
  }
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
  EXPECT_EQ(dashboard_text(id), kept);
  EXPECT_EQ(capture->count("DEBUG Quorvanta::commands::dashboard 创建仪表板: n"), 0u);
}

TEST_F(DashboardCommands, APoisonedStoreAnswersEveryCommandTheSame) {
  std::string id = create("a");
  poison(*dashboards);
  auto calls = naming_calls(id);
  calls.emplace_back("get_dashboards", "{}");
  calls.emplace_back("create_dashboard", R"({"request":["n",null,[1,1,1],1,["a","b",null]]})");
  ASSERT_EQ(calls.size(), 9u);
  for (const auto& [name, args] : calls) EXPECT_EQ(fails(name, args), "存储访问失败") << name;
  EXPECT_EQ(capture->count("ERROR Quorvanta::commands::dashboard 获取仪表板存储锁失败: poisoned "
                           "lock: another task failed inside"),
            9u);
  // The catalogues and the workspace do not depend on the dashboard store.
  EXPECT_TRUE(call("get_chart_types", "{}").ok);
  EXPECT_TRUE(call("get_workspace_tabs", "{}").ok);
}

TEST_F(DashboardCommands, CataloguesAreTheFixedTexts) {
  const std::string charts =
      R"([{"category":"time-series","description":"显示数据随时间的变化趋势","icon":"line-chart","id":"line","name":"折线图"},)"
      R"({"category":"categorical","description":"比较不同类别的数据","icon":"bar-chart","id":"bar","name":"柱状图"},)"
      R"({"category":"proportion","description":"显示数据的比例关系","icon":"pie-chart","id":"pie","name":"饼图"},)"
      R"({"category":"time-series","description":"显示数据的累积变化","icon":"area-chart","id":"area","name":"面积图"},)"
      R"({"category":"correlation","description":"显示两个变量之间的关系","icon":"dot-chart","id":"scatter","name":"散点图"},)"
      R"({"category":"metric","description":"显示单个指标的当前值","icon":"dashboard","id":"gauge","name":"仪表盘"},)"
      R"({"category":"data","description":"以表格形式显示详细数据","icon":"table","id":"table","name":"表格"},)"
      R"({"category":"metric","description":"显示关键指标的数值","icon":"number","id":"metric","name":"指标卡"}])";
  const std::string schemes =
      R"([{"colors":["#1890ff","#52c41a","#faad14","#f5222d","#722ed1","#13c2c2","#eb2f96","#fa541c"],"id":"default","name":"默认"},)"
      R"({"colors":["#0050b3","#1890ff","#40a9ff","#69c0ff","#91d5ff","#bae7ff","#d6f7ff","#e6f7ff"],"id":"blue","name":"蓝色系"},)"
      R"({"colors":["#135200","#389e0d","#52c41a","#73d13d","#95de64","#b7eb8f","#d9f7be","#f6ffed"],"id":"green","name":"绿色系"},)"
      R"({"colors":["#391085","#531dab","#722ed1","#9254de","#b37feb","#d3adf7","#efdbff","#f9f0ff"],"id":"purple","name":"紫色系"},)"
      R"({"colors":["#ad2102","#d4380d","#fa541c","#ff7a45","#ff9c6e","#ffbb96","#ffd8bf","#fff2e8"],"id":"orange","name":"橙色系"}])";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ok("get_chart_types"), charts);
    EXPECT_EQ(ok("get_color_schemes"), schemes);
  }
  // Arguments are not read, and nothing is logged.
  EXPECT_EQ(ok("get_chart_types", R"({"x":[1]})"), charts);
  for (const auto& line : capture->lines())
    EXPECT_EQ(line.find("dashboard"), std::string::npos) << line;
}

TEST_F(DashboardCommands, ConcurrentCallsTakeEffectWhole) {
  std::string id = create("a");
  constexpr int kAdds = 120;
  std::vector<std::future<Reply>> adds;
  std::vector<std::future<Reply>> others;
  for (int i = 0; i < kAdds; ++i) {
    adds.push_back(start("add_widget_to_dashboard",
                         fmt::format(R"({{"request":{{"dashboard_id":"{}","widget_type":"t",)"
                                     R"("title":"{}","position":[0,0,1,1],"config":{{}},)"
                                     R"("query":"q","database":"d"}}}})",
                                     id, i)));
    others.push_back(start(
        "update_dashboard",
        fmt::format(R"({{"request":{{"id":"{}","name":"n{}","description":"d{}"}}}})", id, i, i)));
    others.push_back(start("get_dashboards", "{}"));
  }
  std::set<std::string> answered;
  for (auto& f : adds) {
    auto r = f.get();
    ASSERT_TRUE(r.ok) << r.json;
    answered.insert(json::parse_value(r.json).as_string().c_str());
  }
  for (auto& f : others) {
    auto r = f.get();
    ASSERT_TRUE(r.ok) << r.json;
    auto v = json::parse_value(r.json);
    if (!v.is_array()) continue;
    const auto& d = v.as_array().at(0).as_object();
    if (d.at("name").as_string() == "a") continue;
    EXPECT_EQ(d.at("name").as_string().subview().substr(1),
              d.at("description").as_string().subview().substr(1));
  }
  auto d = dashboard(id);
  std::set<std::string> stored;
  for (const auto& w : d.at("widgets").as_array())
    stored.insert(w.as_object().at("id").as_string().c_str());
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kAdds));
  EXPECT_EQ(stored, answered);
}

// ---- workspace -----------------------------------------------------------------------------

std::vector<std::string> tab_ids(const bj::value& tabs) {
  std::vector<std::string> out;
  for (const auto& t : tabs.as_array()) out.push_back(t.as_object().at("id").as_string().c_str());
  return out;
}

using Ids = std::vector<std::string>;

TEST_F(DashboardCommands, WorkspaceTabsRoundTrip) {
  EXPECT_EQ(ok("get_workspace_tabs"), "[]");
  EXPECT_EQ(ok("get_active_workspace_tab"), "null");

  EXPECT_EQ(
      ok("save_tab_to_workspace", R"({"tabId":"A","title":"t1","content":"c1","tabType":"query",)"
                                  R"("database":"db","connectionId":null})"),
      "\"A\"");
  auto first = value("get_workspace_tabs").as_array().at(0).as_object();
  EXPECT_EQ(ok("save_tab_to_workspace",
               R"({"tabId":"A","title":"t2","content":"","tabType":"flux","tableName":""})"),
            "\"A\"");
  auto tabs = value("get_workspace_tabs").as_array();
  ASSERT_EQ(tabs.size(), 1u);
  const auto& tab = tabs[0].as_object();
  std::vector<std::string> keys;
  for (const auto& m : tab) keys.push_back(m.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "title", "content", "tab_type", "created_at",
                                      "updated_at", "database", "connection_id", "table_name"}));
  EXPECT_EQ(tab.at("title").as_string(), "t2");
  EXPECT_EQ(tab.at("tab_type").as_string(), "flux");
  EXPECT_TRUE(tab.at("database").is_null());
  EXPECT_TRUE(tab.at("connection_id").is_null());
  EXPECT_EQ(tab.at("table_name").as_string(), "");
  EXPECT_GT(time::parse_rfc3339(tab.at("created_at").as_string()),
            time::parse_rfc3339(first.at("updated_at").as_string()));
  EXPECT_LE(time::parse_rfc3339(tab.at("created_at").as_string()),
            time::parse_rfc3339(tab.at("updated_at").as_string()));
  EXPECT_TRUE(capture->has("DEBUG Quorvanta::commands::workspace 保存标签页到工作区: A"));
  EXPECT_TRUE(capture->has("INFO Quorvanta::commands::workspace 标签页已保存到工作区: A"));
  EXPECT_TRUE(capture->has("INFO Quorvanta::commands::workspace 返回 1 个工作区标签页"));

  for (const char* id : {"C", "B"})
    value("save_tab_to_workspace",
          fmt::format(R"({{"tabId":"{}","title":"","content":"","tabType":"query"}})", id));
  EXPECT_EQ(tab_ids(value("get_workspace_tabs")), (Ids{"A", "C", "B"}));

  // The active id is not checked against the stored tabs.
  EXPECT_TRUE(value("set_active_workspace_tab", R"({"tabId":"ghost \"1\""})").is_null());
  EXPECT_EQ(ok("get_active_workspace_tab"), R"("ghost \"1\"")");
  EXPECT_TRUE(capture->has(
      R"(DEBUG Quorvanta::commands::workspace 设置活跃工作区标签页: Some("ghost \"1\""))"));
  EXPECT_TRUE(capture->has(
      R"(INFO Quorvanta::commands::workspace 活跃工作区标签页已设置: Some("ghost \"1\""))"));
  value("set_active_workspace_tab", R"({"tabId":"C"})");
  // Removing an unknown id succeeds; removing the active one clears it.
  EXPECT_TRUE(value("remove_tab_from_workspace", R"({"tabId":"nope"})").is_null());
  EXPECT_EQ(ok("get_active_workspace_tab"), R"("C")");
  value("remove_tab_from_workspace", R"({"tabId":"C"})");
  EXPECT_EQ(ok("get_active_workspace_tab"), "null");
  EXPECT_EQ(tab_ids(value("get_workspace_tabs")), (Ids{"A", "B"}));
  value("set_active_workspace_tab", R"({"tabId":"gone"})");
  value("remove_tab_from_workspace", R"({"tabId":"gone"})");
  EXPECT_EQ(ok("get_active_workspace_tab"), "null");
  value("set_active_workspace_tab", R"({"tabId":"A"})");
  value("set_active_workspace_tab", "{}");
  EXPECT_EQ(ok("get_active_workspace_tab"), "null");
  EXPECT_TRUE(capture->has("DEBUG Quorvanta::commands::workspace 设置活跃工作区标签页: None"));

  value("set_active_workspace_tab", R"({"tabId":"A"})");
  EXPECT_TRUE(value("clear_workspace").is_null());
  EXPECT_TRUE(capture->has("INFO Quorvanta::commands::workspace 工作区已清空，删除了 2 个标签页"));
  EXPECT_EQ(ok("get_workspace_tabs"), "[]");
  EXPECT_EQ(ok("get_active_workspace_tab"), "null");
}

// What the page keeps of a tab besides its text comes back as it was given, after the other
// keys; a tab without it answers without the key.
TEST_F(DashboardCommands, WorkspaceTabParamsComeBackAsGiven) {
  const std::string params = R"({"timeRange":{"kind":"quick","last":"1h"}})";
  value("save_tab_to_workspace",
        fmt::format(R"({{"tabId":"a","title":"","content":"","tabType":"query","params":{}}})",
                    json::write(params)));
  value("save_tab_to_workspace", R"({"tabId":"b","title":"","content":"","tabType":"query"})");
  auto tabs = value("get_workspace_tabs").as_array();
  ASSERT_EQ(tabs.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& m : tabs[0].as_object()) keys.push_back(m.key());
  EXPECT_EQ(keys.back(), "params");
  EXPECT_EQ(tabs[0].at("params").as_string(), params);
  EXPECT_FALSE(tabs[1].as_object().contains("params"));

  value("save_tabs_to_workspace", R"({"tabs":[{"id":"c","params":"{}"},{"id":"d","params":5}]})");
  tabs = value("get_workspace_tabs").as_array();
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0].at("params").as_string(), "{}");
  EXPECT_FALSE(tabs[1].as_object().contains("params"));
}

TEST_F(DashboardCommands, WorkspaceBatchSave) {
  value("save_tab_to_workspace", R"({"tabId":"old","title":"","content":"","tabType":"query"})");
  value("set_active_workspace_tab", R"({"tabId":"old"})");
  EXPECT_TRUE(value("save_tabs_to_workspace",
                    R"({"tabs":[{"id":"a"},{"title":"x"},5,{"id":"a","title":"t2"}]})")
                  .is_null());
  EXPECT_TRUE(
      capture->has("DEBUG Quorvanta::commands::workspace 批量保存标签页到工作区，共 4 个标签页"));
  EXPECT_TRUE(capture->has("INFO Quorvanta::commands::workspace 批量保存完成，共保存 1 个标签页"));
  auto tabs = value("get_workspace_tabs").as_array();
  ASSERT_EQ(tabs.size(), 1u);
  auto tab = tabs[0].as_object();
  tab.erase("created_at");
  tab.erase("updated_at");
  EXPECT_EQ(json::write_value(tab),
            json::write_value(json::parse_value(
                R"({"id":"a","title":"t2","content":"","tab_type":"query","database":null,)"
                R"("connection_id":null,"table_name":null})")));
  EXPECT_EQ(ok("get_active_workspace_tab"), "null");

  value("save_tabs_to_workspace",
        R"({"tabs":[{"id":"z","type":"flux","connectionId":"c","tableName":"cpu","database":""},)"
        R"({"id":"m","title":7,"created_at":"2020-01-01T00:00:00Z"},{"id":1},{"id":"b"}],)"
        R"("activeTabId":"m"})");
  EXPECT_EQ(tab_ids(value("get_workspace_tabs")), (Ids{"z", "m", "b"}));
  tabs = value("get_workspace_tabs").as_array();
  EXPECT_EQ(tabs[0].as_object().at("tab_type").as_string(), "flux");
  EXPECT_EQ(tabs[0].as_object().at("database").as_string(), "");
  EXPECT_EQ(tabs[1].as_object().at("title").as_string(), "未命名");
  EXPECT_NE(tabs[1].as_object().at("created_at").as_string(), "2020-01-01T00:00:00Z");
  EXPECT_EQ(ok("get_active_workspace_tab"), R"("m")");

  value("save_tabs_to_workspace", R"({"tabs":[],"activeTabId":"q"})");
  EXPECT_EQ(ok("get_workspace_tabs"), "[]");
  EXPECT_EQ(ok("get_active_workspace_tab"), R"("q")");
}

TEST_F(DashboardCommands, WorkspaceArgumentsAreReadStrictly) {
  value("save_tab_to_workspace", R"({"tabId":"keep","title":"","content":"","tabType":"query"})");
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"save_tab_to_workspace", R"({"tabId":"a","title":"","content":""})",
            "invalid args `tabType` for command `save_tab_to_workspace`: command "
            "save_tab_to_workspace missing required key tabType"},
           {"save_tab_to_workspace", R"({"tabId":"a","title":1,"content":"","tabType":"q"})",
            "invalid args `title` for command `save_tab_to_workspace`: invalid type: integer "
            "`1`, expected a string"},
           {"save_tab_to_workspace",
            R"({"tabId":"a","title":"","content":"","tabType":"q","database":5})",
            "invalid args `database` for command `save_tab_to_workspace`: invalid type: "
            "integer `5`, expected a string"},
           {"remove_tab_from_workspace", "{}",
            "invalid args `tabId` for command `remove_tab_from_workspace`: command "
            "remove_tab_from_workspace missing required key tabId"},
           {"set_active_workspace_tab", R"({"tabId":[]})",
            "invalid args `tabId` for command `set_active_workspace_tab`: invalid type: "
            "sequence, expected a string"},
           {"save_tabs_to_workspace", R"({"tabs":{}})",
            "invalid args `tabs` for command `save_tabs_to_workspace`: invalid type: map, "
            "expected a sequence"},
           {"save_tabs_to_workspace", "{}",
            "invalid args `tabs` for command `save_tabs_to_workspace`: command "
            "save_tabs_to_workspace missing required key tabs"},
           {"save_tabs_to_workspace", R"({"tabs":[],"activeTabId":1})",
            "invalid args `activeTabId` for command `save_tabs_to_workspace`: invalid type: "
            "integer `1`, expected a string"},
       }) {
    EXPECT_EQ(fails(c.command, c.args), c.error) << c.command << " " << c.args;
  }
  EXPECT_EQ(tab_ids(value("get_workspace_tabs")), (Ids{"keep"}));
}

TEST_F(DashboardCommands, APoisonedWorkspaceAnswersEveryCommandTheSame) {
  poison(*workspace);
  const std::vector<std::pair<const char*, const char*>> calls{
      {"save_tab_to_workspace", R"({"tabId":"a","title":"","content":"","tabType":"q"})"},
      {"remove_tab_from_workspace", R"({"tabId":"a"})"},
      {"get_workspace_tabs", "{}"},
      {"set_active_workspace_tab", "{}"},
      {"get_active_workspace_tab", "{}"},
      {"clear_workspace", "{}"},
      {"save_tabs_to_workspace", R"({"tabs":[]})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(fails(name, args), "存储访问失败") << name;
  EXPECT_EQ(capture->count("ERROR Quorvanta::commands::workspace 获取工作区存储锁失败: poisoned "
                           "lock: another task failed inside"),
            calls.size());
  EXPECT_EQ(capture->count("INFO Quorvanta::commands::workspace 标签页已保存到工作区: a"), 0u);
  EXPECT_TRUE(call("get_dashboards", "{}").ok);
}

TEST_F(DashboardCommands, ConcurrentWorkspaceSaves) {
  constexpr int kSaves = 150;
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kSaves; ++i) {
    replies.push_back(
        start("save_tab_to_workspace", fmt::format(R"({{"tabId":"t{}","title":"{}","content":"",)"
                                                   R"("tabType":"query"}})",
                                                   i % 50, i)));
    if (i % 10 == 0)
      replies.push_back(start("set_active_workspace_tab", fmt::format(R"({{"tabId":"t{}"}})", i)));
  }
  for (auto& f : replies) ASSERT_TRUE(f.get().ok);
  auto ids = tab_ids(value("get_workspace_tabs"));
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 50u);
}

}  // namespace
}  // namespace quorvanta::app
