/*
 * Builds the native menu bar from one flat table, kMenu, in which rows that open a menu and End
 * rows work like brackets. create_app_menu walks the table once, keeps the menus still open on a
 * stack, and moves each finished one into its parent or into the bar. The language argument picks
 * the label texts, while MenuChecks decides which check items are marked, so the two can differ.
 * app_menu_ids reads the same table, which keeps the list of known identifiers in step with the
 * menu shown.
 */
#include "app/menu.hpp"

#include <utility>

#include "base/build_info.hpp"
#include "services/menus/shortcuts.hpp"
#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kProgram);

namespace quorvanta::app {
namespace {

// Menu and Submenu open a level and End closes the innermost one; the other kinds are leaves. Menu
// and Submenu are built alike, and the nesting depth alone decides whether the result goes into
// the bar or into a parent.
enum class Row { Menu, Submenu, End, Item, Separator, Check };
// Which settings value a check item is compared with.
enum class Setting { None, ColorScheme, Theme, Language };

// One table row. The views point at string literals, so they stay valid for the whole run and can
// be handed out by app_menu_ids. Fields that a row kind doesn't use stay empty.
struct Entry {
  Row row;
  std::string_view id;
  std::string_view zh;
  std::string_view en;
  Setting setting = Setting::None;
  std::string_view current_when = {};  // check items: the settings value that makes it current
};

constexpr Entry menu(std::string_view zh, std::string_view en) {
  return {Row::Menu, {}, zh, en};
}
constexpr Entry submenu(std::string_view zh, std::string_view en) {
  return {Row::Submenu, {}, zh, en};
}
constexpr Entry end() {
  return {Row::End, {}, {}, {}};
}
constexpr Entry sep() {
  return {Row::Separator, {}, {}, {}};
}
constexpr Entry item(std::string_view id, std::string_view zh, std::string_view en) {
  return {Row::Item, id, zh, en};
}
// The settings value and the identifier are separate because they differ: the value zh-CN belongs
// to the item lang_chinese, and system to mode_system. The value is compared with the settings,
// the identifier is what the item carries.
constexpr Entry check(Setting setting, std::string_view value, std::string_view id,
                      std::string_view zh, std::string_view en) {
  return {Row::Check, id, zh, en, setting, value};
}

constexpr Setting kStyle = Setting::ColorScheme;
constexpr Setting kMode = Setting::Theme;
constexpr Setting kLang = Setting::Language;

// The order here is the order on screen. Each menu and submenu row needs its own end(), and every
// other row must stand between such a pair, since the builder appends to the innermost open menu
// without checking that there is one. A new item or check row also becomes a known identifier
// through app_menu_ids, with no second list to extend.
constexpr Entry kMenu[] = {
    menu("文件", "File"),
    item("new_query", "新建查询", "New Query"),
    item("open_file", "打开文件", "Open File"),
    item("save", "保存", "Save"),
    item("save_as", "另存为", "Save As"),
    sep(),
    item("import_data", "导入数据", "Import Data"),
    item("export_data", "导出数据", "Export Data"),
    sep(),
    item("quit", "退出", "Quit"),
    end(),

    menu("编辑", "Edit"),
    item("undo", "撤销", "Undo"),
    item("redo", "重做", "Redo"),
    sep(),
    item("cut", "剪切", "Cut"),
    item("copy", "复制", "Copy"),
    item("paste", "粘贴", "Paste"),
    sep(),
    item("find", "查找", "Find"),
    item("replace", "替换", "Replace"),
    item("global_search", "全局搜索", "Global Search"),
    end(),

    menu("查看", "View"),
    item("view_datasource", "数据源管理", "Data Source Manager"),
    item("view_query", "查询编辑器", "Query Editor"),
    item("view_visualization", "数据可视化", "Data Visualization"),
    item("view_performance", "性能监控", "Performance Monitor"),
    sep(),
    item("toggle_sidebar", "切换侧边栏", "Toggle Sidebar"),
    item("toggle_statusbar", "切换状态栏", "Toggle Status Bar"),
    item("fullscreen", "全屏模式", "Full Screen"),
    sep(),
    item("zoom_in", "放大", "Zoom In"),
    item("zoom_out", "缩小", "Zoom Out"),
    item("zoom_reset", "重置缩放", "Reset Zoom"),
    end(),

    menu("数据库", "Database"),
    item("new_connection", "新建连接", "New Connection"),
    item("edit_connection", "编辑连接", "Edit Connection"),
    item("test_connection", "测试连接", "Test Connection"),
    item("delete_connection", "删除连接", "Delete Connection"),
    sep(),
    item("refresh_structure", "刷新数据库结构", "Refresh Database Structure"),
    item("database_info", "查看数据库信息", "View Database Info"),
    item("database_stats", "数据库统计", "Database Statistics"),
    sep(),
    item("import_structure", "导入数据库结构", "Import Database Structure"),
    item("export_structure", "导出数据库结构", "Export Database Structure"),
    end(),

    menu("查询", "Query"),
    item("execute_query", "执行查询", "Execute Query"),
    item("stop_query", "停止查询", "Stop Query"),
    item("execute_selection", "执行选中", "Execute Selection"),
    sep(),
    item("query_history", "查询历史", "Query History"),
    item("save_query", "保存查询", "Save Query"),
    item("query_favorites", "查询收藏夹", "Query Favorites"),
    sep(),
    item("query_plan", "查询计划", "Query Plan"),
    item("explain_query", "解释查询", "Explain Query"),
    item("format_query", "格式化查询", "Format Query"),
    end(),

    menu("工具", "Tools"),
    item("console", "控制台", "Console"),
    item("query_performance", "查询性能分析", "Query Performance Analysis"),
    sep(),
    item("extensions", "扩展管理", "Extensions Manager"),
    submenu("风格设置", "Style Settings"),
    check(kStyle, "default", "theme_default", "默认蓝色", "Default Blue"),
    check(kStyle, "shadcn", "theme_shadcn", "极简黑", "Minimalist Black"),
    check(kStyle, "slate", "theme_slate", "石板灰", "Slate Gray"),
    check(kStyle, "indigo", "theme_indigo", "靛蓝色", "Indigo"),
    check(kStyle, "emerald", "theme_emerald", "翡翠绿", "Emerald Green"),
    check(kStyle, "blue", "theme_blue", "经典蓝", "Classic Blue"),
    check(kStyle, "green", "theme_green", "自然绿色", "Natural Green"),
    check(kStyle, "red", "theme_red", "活力红色", "Vibrant Red"),
    check(kStyle, "orange", "theme_orange", "温暖橙色", "Warm Orange"),
    check(kStyle, "purple", "theme_purple", "优雅紫色", "Elegant Purple"),
    check(kStyle, "rose", "theme_rose", "浪漫玫瑰", "Romantic Rose"),
    check(kStyle, "yellow", "theme_yellow", "明亮黄色", "Bright Yellow"),
    check(kStyle, "violet", "theme_violet", "神秘紫罗兰", "Mysterious Violet"),
    end(),
    submenu("模式设置", "Mode Settings"),
    check(kMode, "system", "mode_system", "跟随系统", "Follow System"),
    check(kMode, "light", "mode_light", "浅色模式", "Light Mode"),
    check(kMode, "dark", "mode_dark", "深色模式", "Dark Mode"),
    end(),
    submenu("语言设置", "Language Settings"),
    check(kLang, "zh-CN", "lang_chinese", "中文", "中文"),
    check(kLang, "en-US", "lang_english", "English", "English"),
    end(),
    sep(),
    item("preferences", "首选项", "Preferences"),
    end(),

    menu("帮助", "Help"),
    item("user_manual", "用户手册", "User Manual"),
    item("shortcuts_help", "键盘快捷键", "Keyboard Shortcuts"),
    sep(),
    item("sample_queries", "示例查询", "Sample Queries"),
    item("api_docs", "API文档", "API Documentation"),
    item("influxdb_docs", "InfluxDB文档", "InfluxDB Documentation"),
    sep(),
    item("check_updates", "检查更新", "Check for Updates"),
    item("report_issue", "反馈问题", "Report Issue"),
    item("about", "关于Quorvanta", "About Quorvanta"),
    end(),
};

// Returns a reference into checks, so the result must not outlive it. The switch has no default
// label, which lets a compiler with switch warnings point out a Setting added without a case.
const std::string& setting_value(const MenuChecks& checks, Setting setting) {
  switch (setting) {
    case Setting::ColorScheme:
      return checks.color_scheme;
    case Setting::Theme:
      return checks.theme;
    case Setting::Language:
      return checks.language;
    case Setting::None:
      break;
  }
  // Static because the function returns a reference, which a local string would leave dangling.
  static const std::string kNone;
  return kNone;
}

}  // namespace

shell::MenuBar create_app_menu(std::string_view language, const MenuChecks& checks) {
  QLOG_INFO("为平台创建原生菜单: {}, 语言: {}", base::kOs, language);
  // The match is exact and case-sensitive, so en, en-us or any other language gets the Chinese
  // labels.
  const bool english = language == "en-US";

  using Kind = shell::MenuItem::Kind;
  shell::MenuBar bar;
  // In the style submenu of Tools this holds two entries, Tools and then the submenu. The
  // submenu's End leaves one, and the End of Tools leaves none.
  std::vector<shell::MenuItem> open;  // the menu and submenus being filled, innermost last
  for (const Entry& e : kMenu) {
    const std::string_view label = english ? e.en : e.zh;
    shell::MenuItem entry;
    switch (e.row) {
      case Row::Menu:
      case Row::Submenu:
        entry.kind = Kind::Submenu;
        entry.text = label;
        // The menu waits on the stack until its End row, because its items are still to come. The
        // continue skips the append below, which is for leaves only.
        open.push_back(std::move(entry));
        continue;
      case Row::End: {
        // The finished menu is moved out before the pop destroys its slot, and the pop comes
        // before the test, so an empty stack means that a top-level menu was closed. For the style
        // submenu Tools is still open and receives it; when Tools itself ends, nothing is open and
        // it goes into the bar.
        shell::MenuItem done = std::move(open.back());
        open.pop_back();
        if (open.empty())
          bar.menus.push_back(std::move(done));
        else
          open.back().items.push_back(std::move(done));
        continue;
      }
      case Row::Separator:
        entry.kind = Kind::Separator;
        break;
      case Row::Item:
        entry.kind = Kind::Text;
        entry.id = e.id;
        entry.text = label;
        // The keys come from the one shortcut table the interface binds as well.
        if (const auto* shortcut = services::shortcut_of(e.id)) {
          // The tab separates the label from the key text within the one string. An item without
          // an entry in the shortcut table keeps its plain label.
          entry.text += '\t';
          entry.text += shortcut->keys;
        }
        break;
      case Row::Check: {
        // With color_scheme set to slate, only theme_slate is marked among the style items. The
        // values within a group are distinct, so at most one item per group is marked, and none
        // when the setting holds a value the table lacks.
        const bool current = setting_value(checks, e.setting) == e.current_when;
        entry.kind = Kind::Check;
        entry.id = e.id;
        entry.text = label;
        // The current item stays enabled: a disabled item is drawn greyed out, and its check
        // mark reads as unavailable rather than chosen. Choosing it again changes nothing.
        entry.checked = current;
        entry.enabled = true;
        break;
      }
    }
    // Leaves of every kind arrive here and join the innermost open menu.
    open.back().items.push_back(std::move(entry));
  }
  return bar;
}

const std::vector<std::string_view>& app_menu_ids() {
  // Built on the first call and kept for the rest of the run; the language initialises a local
  // static once even when threads race. Menus, submenus and separators are left out as they have
  // no identifier, while quit is included, so a caller that treats it differently must test for
  // it.
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::string_view> out;
    for (const Entry& e : kMenu)
      if (e.row == Row::Item || e.row == Row::Check) out.push_back(e.id);
    return out;
  }();
  return ids;
}

}  // namespace quorvanta::app
