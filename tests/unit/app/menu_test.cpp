/*
 * Builds the application menu in both languages and checks its labels, identifiers, structure,
 * shortcuts and check marks. create_app_menu takes the label language and, separately, the current
 * settings that decide which check items are marked. Most tests flatten the resulting tree depth
 * first and look at the entries in that order. The menu is also held against three other lists
 * that must agree with it: app_menu_ids, the shortcut table and the colour schemes in the settings
 * schema.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/menu.hpp"
#include "fake_shell.hpp"
#include "services/menus/shortcuts.hpp"
#include "services/stores/settings_service.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::app {
namespace {

using Kind = shell::MenuItem::Kind;

// Colour scheme, mode and language, in that order; each value matches a check item of the menu.
const MenuChecks kDefaults{"default", "system", "zh-CN"};

// Puts a parent before its children. The pointers lead into the given vectors, so they hold only
// while the menu bar lives and is not changed.
void walk(const std::vector<shell::MenuItem>& items, std::vector<const shell::MenuItem*>& out) {
  for (const auto& item : items) {
    out.push_back(&item);
    walk(item.items, out);
  }
}

// Every entry of the bar, depth first, menus included.
std::vector<const shell::MenuItem*> flatten(const shell::MenuBar& bar) {
  std::vector<const shell::MenuItem*> out;
  walk(bar.menus, out);
  return out;
}

// Returns a reference into the bar, so the bar must outlive it. Submenus and separators have an
// empty identifier, so the lookup is meant for text and check items. An unknown identifier throws
// and thereby fails the test.
const shell::MenuItem& by_id(const shell::MenuBar& bar, std::string_view id) {
  for (const auto* item : flatten(bar))
    if (item->id == id) return *item;
  throw std::runtime_error("no item " + std::string(id));
}

// Labels in menu order, shortcut texts cut off.
std::vector<std::string> labels(const shell::MenuBar& bar) {
  // Copies the texts, so the result may outlive a temporary bar. Without a tab, find returns npos
  // and substr keeps the whole text.
  std::vector<std::string> out;
  for (const auto* item : flatten(bar))
    if (item->kind != Kind::Separator) out.push_back(item->text.substr(0, item->text.find('\t')));
  return out;
}

// Only the exact text "en-US" gives English labels. Another case, a trailing blank, a bare "en" or
// an empty string gives Chinese ones.
TEST(AppMenu, LanguageChoosesOneLabelSet) {
  const std::vector<std::string> english{"File",  "Edit",  "View", "Database",
                                         "Query", "Tools", "Help"};
  const std::vector<std::string> chinese{"文件", "编辑", "查看", "数据库", "查询", "工具", "帮助"};
  struct Case {
    const char* language;
    const std::vector<std::string>& titles;
  } cases[] = {{"en-US", english}, {"en-us", chinese},  {"en", chinese},   {"zh-CN", chinese},
               {"", chinese},      {"en-US ", chinese}, {"EN-US", chinese}};
  for (const auto& c : cases) {
    auto bar = create_app_menu(c.language, kDefaults);
    std::vector<std::string> titles;
    for (const auto& m : bar.menus) {
      EXPECT_EQ(m.kind, Kind::Submenu);
      titles.push_back(m.text);
    }
    EXPECT_EQ(titles, c.titles) << '"' << c.language << '"';
  }

  // 83 labels per set; the sets differ everywhere except the two language names.
  auto en = labels(create_app_menu("en-US", kDefaults));
  auto zh = labels(create_app_menu("zh-CN", kDefaults));
  // 73 text and check items, 7 menus and 3 submenus make 83. Both sizes are asserted because the
  // loop below reads the two lists by the same index.
  ASSERT_EQ(en.size(), 83u);
  ASSERT_EQ(zh.size(), 83u);
  std::vector<std::string> same;
  for (std::size_t i = 0; i < en.size(); ++i)
    if (en[i] == zh[i]) same.push_back(en[i]);
  // Each language is listed under its own name in both sets, so these two entries do not change.
  EXPECT_EQ(same, (std::vector<std::string>{"中文", "English"}));
}

TEST(AppMenu, ItemTextsAndShortcuts) {
  auto en = create_app_menu("en-US", kDefaults);
  auto zh = create_app_menu("zh-CN", kDefaults);
  struct Case {
    const char* id;
    const char* english;
    const char* chinese;
  } cases[] = {
      {"zoom_out", "Zoom Out\tCtrl+-", "缩小\tCtrl+-"},
      {"preferences", "Preferences\tCtrl+,", "首选项\tCtrl+,"},
      {"shortcuts_help", "Keyboard Shortcuts\tCtrl+F1", "键盘快捷键\tCtrl+F1"},
      {"fullscreen", "Full Screen\tF11", "全屏模式\tF11"},
      {"about", "About Quorvanta", "关于Quorvanta"},
      {"save_as", "Save As\tCtrl+Shift+S", "另存为\tCtrl+Shift+S"},
      {"zoom_in", "Zoom In\tCtrl+=", "放大\tCtrl+="},
      {"console", "Console\tCtrl+`", "控制台\tCtrl+`"},
      {"stop_query", "Stop Query\tCtrl+F2", "停止查询\tCtrl+F2"},
      {"execute_query", "Execute Query\tCtrl+Enter", "执行查询\tCtrl+Enter"},
      {"execute_selection", "Execute Selection\tCtrl+Shift+Enter", "执行选中\tCtrl+Shift+Enter"},
      {"format_query", "Format Query\tCtrl+Shift+F", "格式化查询\tCtrl+Shift+F"},
      {"global_search", "Global Search\tCtrl+Shift+P", "全局搜索\tCtrl+Shift+P"},
      {"replace", "Replace\tCtrl+H", "替换\tCtrl+H"},
      {"query_history", "Query History\tCtrl+Shift+H", "查询历史\tCtrl+Shift+H"},
      {"refresh_structure", "Refresh Database Structure\tF5", "刷新数据库结构\tF5"},
      {"export_data", "Export Data\tCtrl+E", "导出数据\tCtrl+E"},
      {"toggle_statusbar", "Toggle Status Bar", "切换状态栏"},
      {"import_data", "Import Data", "导入数据"},
      {"theme_violet", "Mysterious Violet", "神秘紫罗兰"},
      {"lang_chinese", "中文", "中文"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(by_id(en, c.id).text, c.english) << c.id;
    EXPECT_EQ(by_id(zh, c.id).text, c.chinese) << c.id;
  }

  // Exactly one tab, only before a shortcut; check items never carry one.
  std::size_t with_shortcut = 0;
  // One language is enough for this part, as the table above covers shortcuts in both.
  for (const auto* item : flatten(en)) {
    auto tabs = std::count(item->text.begin(), item->text.end(), '\t');
    EXPECT_LE(tabs, 1) << item->text;
    if (tabs == 0) continue;
    ++with_shortcut;
    // A check item with a tab in its text would fail here.
    EXPECT_EQ(item->kind, Kind::Text) << item->id;
    auto shortcut = item->text.substr(item->text.find('\t') + 1);
    EXPECT_TRUE(shortcut.rfind("Ctrl", 0) == 0 || shortcut[0] == 'F') << shortcut;
    // What the item shows is its row of the shortcut table.
    const auto* row = services::shortcut_of(item->id);
    // Asserted, not just expected, because the row is dereferenced next.
    ASSERT_NE(row, nullptr) << item->id;
    EXPECT_EQ(shortcut, row->keys);
  }
  EXPECT_EQ(with_shortcut, 35u);
}

// The one table of shortcuts: no key bound twice (letters alike in either case, modifiers in any
// order), modifiers from Ctrl, Shift and Alt before one key, and every row an action of the menu
// or one of the few the page has without a menu item.
TEST(AppMenu, ShortcutTableBindsEveryKeyOnce) {
  const auto& ids = app_menu_ids();
  // Has a shortcut but no menu item, so it would fail the lookup in the menu's identifiers.
  const std::set<std::string_view> page_only{"close_tab"};
  std::map<std::string, std::string_view> bound;
  for (const auto& row : services::shortcut_table()) {
    auto keys = services::shortcut_keys(row.keys);
    ASSERT_FALSE(keys.empty()) << row.id;
    // The last part is the key itself; once it is removed, keys holds the modifiers alone.
    std::string key = keys.back();
    keys.pop_back();
    for (const auto& m : keys) EXPECT_TRUE(m == "Ctrl" || m == "Shift" || m == "Alt") << row.keys;
    EXPECT_FALSE(key.empty() || key == "Ctrl" || key == "Shift" || key == "Alt") << row.keys;
    // Sorted modifiers and an upper-case key give one spelling per combination: "Shift+Ctrl+f" and
    // "Ctrl+Shift+F" both become "Ctrl+Shift+F".
    std::sort(keys.begin(), keys.end());
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string normal;
    for (const auto& m : keys) normal += m + "+";
    normal += key;
    // emplace leaves an existing entry alone, so on a clash at->second still names the row that
    // took the key first.
    auto [at, fresh] = bound.emplace(normal, row.id);
    EXPECT_TRUE(fresh) << row.keys << " is bound to " << at->second << " and " << row.id;
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), row.id) != ids.end() || page_only.count(row.id))
        << row.id;
    EXPECT_FALSE(row.name.empty() || row.category.empty()) << row.id;
  }
  // Splitting must keep a key that is itself punctuation, such as the minus after the plus sign.
  EXPECT_EQ(services::shortcut_keys("Ctrl+-"), (std::vector<std::string>{"Ctrl", "-"}));
  EXPECT_EQ(services::shortcut_keys("F5"), (std::vector<std::string>{"F5"}));
  EXPECT_EQ(services::shortcut_keys("Ctrl+Shift+Enter"),
            (std::vector<std::string>{"Ctrl", "Shift", "Enter"}));
}

TEST(AppMenu, IdentifiersAndStructure) {
  auto bar = create_app_menu("en-US", kDefaults);
  std::vector<std::string_view> ids;
  std::set<std::string_view> unique;
  for (const auto* item : flatten(bar)) {
    switch (item->kind) {
      case Kind::Text:
      case Kind::Check:
        // Collected in menu order, because the list is later compared with app_menu_ids element by
        // element.
        ids.push_back(item->id);
        unique.insert(item->id);
        EXPECT_TRUE(item->items.empty());
        break;
      case Kind::Separator:
        // A separator carries neither identifier nor text, which is why labels() skips it by kind.
        EXPECT_TRUE(item->id.empty() && item->text.empty());
        break;
      case Kind::Submenu:
        EXPECT_TRUE(item->id.empty());
        EXPECT_TRUE(item->enabled);
        break;
    }
    if (item->kind == Kind::Text) {
      EXPECT_TRUE(item->enabled && !item->checked) << item->id;
    }
  }
  EXPECT_EQ(ids.size(), 73u);
  // A duplicate would make the set smaller than the list. The menu handler is given nothing but
  // the identifier, so two items sharing one could not be told apart.
  EXPECT_EQ(unique.size(), ids.size());
  EXPECT_EQ(ids, app_menu_ids());

  // Tools holds the three submenus between `extensions` and the second separator.
  const auto& tools = bar.menus.at(5);
  // One word per direct child: a dash for a separator, the title and child count for a submenu,
  // the identifier for an item.
  std::vector<std::string> outline;
  for (const auto& item : tools.items) {
    if (item.kind == Kind::Separator)
      outline.push_back("-");
    else if (item.kind == Kind::Submenu)
      outline.push_back(item.text + "(" + std::to_string(item.items.size()) + ")");
    else
      outline.push_back(item.id);
  }
  EXPECT_EQ(outline, (std::vector<std::string>{"console", "query_performance", "-", "extensions",
                                               "Style Settings(13)", "Mode Settings(3)",
                                               "Language Settings(2)", "-", "preferences"}));
  // Indexes 4 to 6 are the style, mode and language submenus. Their 13 + 3 + 2 entries are all 18
  // check items of the menu.
  for (const auto& sub : {tools.items[4], tools.items[5], tools.items[6]})
    for (const auto& item : sub.items) EXPECT_EQ(item.kind, Kind::Check) << item.id;

  std::vector<std::size_t> sizes;
  for (const auto& m : bar.menus) sizes.push_back(m.items.size());
  // Direct children only, separators and submenus included. The 72 entries are 55 text items, 3
  // submenus and 14 separators.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{9, 10, 12, 11, 11, 9, 10}));
}

// Settings are compared exactly, so "Dark", "en-us" or a value with a blank marks nothing in its
// group, and neither does "zinc", which has no item. The label language plays no part: the third
// case has English labels with the Chinese item checked.
TEST(AppMenu, CheckItemsFollowTheSettings) {
  struct Case {
    const char* language;
    MenuChecks checks;
    std::set<std::string> checked;
  } cases[] = {
      {"zh-CN", {"default", "system", "zh-CN"}, {"theme_default", "mode_system", "lang_chinese"}},
      {"en-US", {"zinc", "light", "en-US"}, {"mode_light", "lang_english"}},
      {"en-US", {"rose", "Dark", "zh-CN"}, {"theme_rose", "lang_chinese"}},
      {"zh-CN", {"violet", "dark", "en-us"}, {"theme_violet", "mode_dark"}},
      {"zh-CN", {"default ", " system", "zh-cn"}, {}},
      {"zh-CN", {"", "", ""}, {}},
  };
  for (const auto& c : cases) {
    auto bar = create_app_menu(c.language, c.checks);
    std::size_t checks = 0;
    for (const auto* item : flatten(bar)) {
      if (item->kind != Kind::Check) continue;
      ++checks;
      const bool current = c.checked.count(item->id) > 0;
      EXPECT_EQ(item->checked, current) << c.checks.color_scheme << " " << item->id;
      EXPECT_TRUE(item->enabled) << c.checks.color_scheme << " " << item->id;
    }
    // Guards the loop above, which would pass without checking anything if the menu had no check
    // items.
    EXPECT_EQ(checks, 18u);
  }
}

TEST(AppMenu, StyleItemsAreTheSchemesTheSettingsList) {
  const auto bar = create_app_menu("en-US", kDefaults);
  std::vector<std::string> styles;
  for (const auto* item : flatten(bar))
    if (item->id.starts_with("theme_") && item->kind == Kind::Check)
      styles.push_back(item->id.substr(6));
  const auto schema = json::parse_value(services::settings_schema_json());
  std::vector<std::string> listed;
  for (const auto& v : schema.at("color_schemes").as_array()) listed.emplace_back(v.as_string());
  // The order counts too: the menu must list the schemes in the same sequence as the schema.
  EXPECT_EQ(styles, listed);
  EXPECT_EQ(listed.size(), 13u);
}

TEST(AppMenu, LogsPlatformAndLanguage) {
  auto capture = testing::capture_app_log();
  // The language is logged as it was passed in, although "en-us" falls back to Chinese labels.
  create_app_menu("en-us", kDefaults);
  // This test has no fixture to reset the log for it. The capture keeps its lines after the reset.
  log::reset();
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{"INFO 为平台创建原生菜单: linux, 语言: en-us"}));
}

}  // namespace
}  // namespace quorvanta::app
