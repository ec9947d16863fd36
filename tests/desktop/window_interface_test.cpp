// The interface in the desktop window, driven through WebKit's WebDriver against the real
// influxd with authentication on: a connection made with its form, tested and connected, the
// tree down to a measurement, a query and its rows in the grid, the language switched in the
// page and from the native menu (the English page showing no Chinese text), the menu's items
// opening their screens, and Ctrl+Enter typed on the window's keyboard running the editor's
// text. Controls are found by role and
// accessible name; pictures of the main screens are kept in both languages.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "desktop/desktop_fixture.hpp"
#include "integration/influx_peers.hpp"

namespace quorvanta::desktop_fixture {
namespace {

constexpr const char* kDatabase = "qvdesk";
constexpr const char* kArrowRight = "\uE014";
constexpr const char* kEscape = "\uE00C";
constexpr const char* kSelectAll = "\uE009a";  // Ctrl+A

const std::vector<std::string> kChineseTitles = {"文件", "编辑", "查看", "数据库",
                                                 "查询", "工具", "帮助"};
const std::vector<std::string> kEnglishTitles = {"File",  "Edit",  "View", "Database",
                                                 "Query", "Tools", "Help"};

// Six points of "cpu" on three hosts.
void seed(const peers::Influxd& influx) {
  influx.seed(kDatabase,
              "cpu,host=a usage=0.5 1700000000\n"
              "cpu,host=a usage=1 1700000060\n"
              "cpu,host=b usage=1.5 1700000000\n"
              "cpu,host=b usage=2 1700000060\n"
              "cpu,host=c usage=2.5 1700000000\n"
              "cpu,host=c usage=3 1700000060\n");
}

// The page's visible text, for failure messages.
std::string page_text(const WebDriver& driver) {
  auto v = driver.script("arguments[0](document.body.innerText.slice(0, 1500));");
  return v.is_string() ? std::string(v.as_string()) : json::write_value(v);
}

// The Chinese texts an English page shows in the window, one a line: its visible texts and the
// names, titles and hints of its controls. Left out: what the page marks as a name of the
// server's or the person's own, the editor's text, the grid's cells and the language menu's
// name of Chinese, which is written in Chinese.
std::string chinese_texts(const WebDriver& driver) {
  auto v = driver.script(R"(arguments[0]((() => {
    const own = "[translate=no], .cm-content, [role=grid] [role=gridcell], code";
    const cjk = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;
    const shown = (el) => el && !el.closest("[hidden], [aria-hidden=true], script, style") && !el.closest(own) && el.getClientRects().length > 0;
    const out = new Set();
    const take = (text) => { if (cjk.test(text.replace(/中文/g, ""))) out.add(text.trim()); };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (shown(n.parentElement)) take(n.nodeValue);
    for (const el of document.querySelectorAll("[aria-label], [title], [placeholder]"))
      if (shown(el)) for (const a of ["aria-label", "title", "placeholder"]) take(el.getAttribute(a) ?? "");
    for (const o of document.querySelectorAll("option")) if (shown(o.closest("select"))) take(o.text);
    return [...out].join("\n");
  })());)");
  return v.is_string() ? std::string(v.as_string()) : json::write_value(v);
}

// Waits until the element's visible text holds `part`.
bool text_shows(const WebDriver& driver, const std::string& id, const std::string& part,
                std::chrono::milliseconds limit = 20s) {
  return wait_for([&] { return driver.text(id).find(part) != std::string::npos; }, limit);
}

// The grid's cells row by row: "<time>|a|0.5".
std::string cells(const WebDriver& driver, const std::string& grid) {
  std::string out;
  for (const auto& row : driver.elements("[role=row]", grid)) {
    std::string line;
    for (const auto& cell : driver.elements("[role=gridcell]", row))
      line += (line.empty() ? "" : "|") + driver.text_content(cell);
    if (!line.empty()) out += line + "\n";
  }
  return out;
}

// Replaces the editor's text as a person would: all of it selected, the new text typed.
bool retype(const WebDriver& driver, const std::string& editor, const std::string& text) {
  const auto keys = [&](const std::string& k) {
    return driver.perform("POST", "/element/" + editor + "/value",
                          boost::json::object{{"text", k}});
  };
  return keys(kSelectAll) && keys(text);
}

// Opens collapsed items of the tree until one named `name` shows; its id, or empty.
std::string expand_to(const WebDriver& driver, const std::string& tree, const std::string& name) {
  std::string found;
  wait_for(
      [&] {
        if (!(found = driver.find("treeitem", name, tree)).empty()) return true;
        for (const auto& item : driver.elements("[role=treeitem][aria-expanded=false]", tree)) {
          if (driver.property(item, "computedlabel").starts_with("_")) continue;  // system
          driver.perform("POST", "/element/" + item + "/value",
                         boost::json::object{{"text", kArrowRight}});
          break;
        }
        return false;
      },
      30s);
  return found;
}

TEST(WindowInterface, AConnectionFromItsFormToRowsInTheGridInBothLanguages) {
  peers::Influxd influx(true);
  seed(influx);
  Desktop d;
  WebDriver driver(d, d.environment());
  ASSERT_TRUE(driver.page_loaded());

  // In Chinese, the settings' default.
  ASSERT_FALSE(driver.wait_find("button", "新建连接").empty()) << page_text(driver);
  driver.settle();
  EXPECT_TRUE(d.keep_window("window-zh-CN-start"));

  // A native menu item opens its screen in the page: Preferences, the settings.
  ASSERT_TRUE(driver.takes_menu_actions());
  ASSERT_TRUE(d.click_menu("preferences"));
  std::string language;
  ASSERT_TRUE(wait_for([&] { return !(language = driver.field("语言")).empty(); }))
      << page_text(driver);
  EXPECT_FALSE(driver.find("tab", "设置").empty()) << page_text(driver);
  driver.settle();
  EXPECT_TRUE(d.keep_window("window-zh-CN-settings"));

  // English chosen in the page: the page and the native menu change together.
  ASSERT_TRUE(driver.choose(language, "English"));
  EXPECT_TRUE(wait_for([&] { return d.menu_titles() == kEnglishTitles; }, 15s))
      << fmt::format("{}", fmt::join(d.menu_titles(), " "));
  EXPECT_EQ(d.menu_text("preferences"), "Preferences\tCtrl+,");
  EXPECT_TRUE(wait_for([&] { return !driver.field("Language").empty(); })) << page_text(driver);
  EXPECT_EQ(driver.script("arguments[0](document.documentElement.lang);"), "en-US");
  driver.settle();
  EXPECT_TRUE(d.keep_window("window-en-US-settings"));
  EXPECT_EQ(chinese_texts(driver), "");

  // A 1.x connection through its form: filled, tested, saved.
  ASSERT_TRUE(driver.click(driver.wait_find("button", "New connection"))) << page_text(driver);
  const std::string form = driver.wait_find("dialog", "New connection");
  ASSERT_FALSE(form.empty()) << page_text(driver);
  EXPECT_TRUE(driver.choose(driver.field("Type", form), "InfluxDB"));
  EXPECT_TRUE(driver.choose(driver.field("Version", form), "1.x"));
  const std::string port = std::to_string(influx.port());
  for (const auto& [label, value] :
       std::vector<std::pair<std::string, std::string>>{{"Name", "local influxd"},
                                                        {"Host", "127.0.0.1"},
                                                        {"Port", port},
                                                        {"Username", "admin"},
                                                        {"Password", peers::kInfluxAdminPassword},
                                                        {"Database", kDatabase}})
    EXPECT_TRUE(driver.type(driver.field(label, form), value)) << label;
  // The secret is a password field: typed, never shown.
  EXPECT_EQ(driver.attribute(driver.field("Password", form), "type"), "password");
  driver.settle();
  EXPECT_TRUE(d.keep_window("window-en-US-connection-form"));
  EXPECT_EQ(chinese_texts(driver), "");
  ASSERT_TRUE(driver.click(driver.find("button", "Test connection", form)));
  const std::string outcome = driver.elements("[role=status]", form).at(0);
  EXPECT_TRUE(wait_for(
      [&] {
        const auto text = driver.text(outcome);
        return text.find(" ms") != std::string::npos;
      },
      20s))
      << driver.text(outcome);
  ASSERT_TRUE(driver.click(driver.find("button", "Save", form)));
  EXPECT_TRUE(wait_for([&] { return driver.find("dialog", "New connection").empty(); }))
      << page_text(driver);

  // Selected in the tree and connected.
  const std::string tree = driver.wait_find("tree", "Connections");
  ASSERT_FALSE(tree.empty()) << page_text(driver);
  const std::string item = driver.wait_find("treeitem", "local influxd", tree);
  ASSERT_TRUE(driver.click(item)) << page_text(driver);
  ASSERT_TRUE(driver.click(driver.wait_find("button", "Connect"))) << page_text(driver);
  const auto saved = json::parse_value(d.call("get_connections").body);
  ASSERT_TRUE(saved.is_array() && saved.as_array().size() == 1) << saved;
  const std::string id(saved.as_array()[0].at("id").as_string());
  EXPECT_EQ(saved.as_array()[0].at("port"), influx.port());
  EXPECT_TRUE(wait_for([&] {
    auto s = d.call("get_connection_status", fmt::format(R"({{"connectionId":"{}"}})", id));
    return s.body.find(R"("status":"connected")") != std::string::npos;
  })) << d.call("get_connection_status", fmt::format(R"({{"connectionId":"{}"}})", id)).body;
  const std::string status = driver.wait_find("status", "Status bar");
  ASSERT_FALSE(status.empty()) << page_text(driver);
  EXPECT_TRUE(text_shows(driver, status, "local influxd: Connected")) << driver.text(status);

  // The tree down to the measurement.
  EXPECT_FALSE(expand_to(driver, tree, kDatabase).empty()) << driver.text(tree);
  EXPECT_FALSE(expand_to(driver, tree, "cpu").empty()) << driver.text(tree);
  driver.settle();
  EXPECT_TRUE(d.keep_window("window-en-US-tree"));
  EXPECT_EQ(chinese_texts(driver), "");

  // A query in a new tab of the connection: its rows in the grid, their count in the status bar.
  ASSERT_TRUE(driver.click(driver.wait_find("button", "New query"))) << page_text(driver);
  const std::string editor = driver.wait_find("textbox", "Query editor");
  ASSERT_FALSE(editor.empty()) << page_text(driver);
  ASSERT_TRUE(retype(driver, editor, "SELECT * FROM cpu"));
  ASSERT_TRUE(driver.click(driver.find("button", "Run"))) << page_text(driver);
  const std::string grid = driver.wait_find("grid", "Results");
  ASSERT_FALSE(grid.empty()) << page_text(driver);
  EXPECT_TRUE(text_shows(driver, status, "6 rows")) << driver.text(status);
  EXPECT_TRUE(wait_for([&] {
    const auto rows = cells(driver, grid);
    return rows.find("a|0.5\n") != std::string::npos && rows.find("b|1.5\n") != std::string::npos &&
           rows.find("c|3\n") != std::string::npos;
  })) << cells(driver, grid);
  // The answer can be exported from its tab.
  EXPECT_FALSE(driver.find("button", "Export").empty()) << page_text(driver);
  driver.settle();
  EXPECT_TRUE(d.keep_window("window-en-US-results"));
  EXPECT_EQ(chinese_texts(driver), "");

  // Ctrl+Enter typed on the window's keyboard, the editor focused, runs its text once.
  ASSERT_TRUE(retype(driver, editor, "SELECT count(usage) FROM cpu"));
  const auto history = [&] {
    auto h = json::parse_value(d.call("get_query_history", R"({"limit":100,"offset":0})").body);
    std::size_t n = 0;
    if (h.is_array())
      for (const auto& e : h.as_array())
        n += json::write_value(e).find("count(usage)") != std::string::npos;
    return n;
  };
  const std::string info = d.mapped_window();
  std::smatch at;
  ASSERT_TRUE(std::regex_search(info, at,
                                std::regex(R"(Absolute upper-left X:\s+(-?\d+)[\s\S]*)"
                                           R"(Absolute upper-left Y:\s+(-?\d+))")))
      << info;
  constexpr unsigned long kControl = 0xffe3, kReturn = 0xff0d;
  ASSERT_TRUE(press_keys(d.display.name(), std::stoi(at[1]) + 600, std::stoi(at[2]) + 300,
                         {kControl, kReturn}));
  EXPECT_TRUE(text_shows(driver, status, "1 row ")) << driver.text(status);
  EXPECT_TRUE(wait_for([&] { return history() >= 1; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(history(), 1u);
  EXPECT_TRUE(wait_for([&] { return cells(driver, grid).ends_with("|6\n"); }))
      << cells(driver, grid);

  // Chinese from the native menu: the menu rebuilt, the page in Chinese.
  ASSERT_TRUE(d.click_menu("lang_chinese"));
  EXPECT_TRUE(wait_for([&] { return d.menu_titles() == kChineseTitles; }, 15s))
      << fmt::format("{}", fmt::join(d.menu_titles(), " "));
  EXPECT_EQ(d.menu_text("preferences"), "首选项\tCtrl+,");
  EXPECT_FALSE(driver.wait_find("grid", "结果").empty()) << page_text(driver);
  EXPECT_FALSE(driver.find("tree", "连接").empty()) << page_text(driver);
  const std::string chinese_status = driver.wait_find("status", "状态栏");
  EXPECT_TRUE(text_shows(driver, chinese_status, "1 行")) << driver.text(chinese_status);
  driver.settle();
  EXPECT_TRUE(d.keep_window("window-zh-CN-results"));
  // The same look finds the Chinese page's own texts.
  EXPECT_NE(chinese_texts(driver).find("结果"), std::string::npos) << chinese_texts(driver);
  ASSERT_TRUE(driver.click(driver.wait_find("button", "新建连接")));
  const std::string chinese_form = driver.wait_find("dialog", "新建连接");
  ASSERT_FALSE(chinese_form.empty()) << page_text(driver);
  for (const char* label : {"名称", "主机", "端口", "用户名", "密码", "数据库"})
    EXPECT_FALSE(driver.field(label, chinese_form).empty()) << label;
  driver.settle();
  EXPECT_TRUE(d.keep_window("window-zh-CN-connection-form"));
  driver.perform("POST", "/element/" + driver.field("名称", chinese_form) + "/value",
                 boost::json::object{{"text", kEscape}});
  EXPECT_TRUE(wait_for([&] { return driver.find("dialog", "新建连接").empty(); }));
}

// Statements typed on the window's keyboard at 10 ms a key and sent with Ctrl+Enter at once:
// the page reads every key before the run, so the history holds each statement whole.
TEST(WindowInterface, CtrlEnterAfterFastTypingRunsTheWholeStatement) {
  peers::Influxd influx(true);
  seed(influx);
  Desktop d;
  WebDriver driver(d, d.environment());
  ASSERT_TRUE(driver.page_loaded());
  const auto config =
      boost::json::object{{"id", "fast"},          {"name", "local influxd"},
                          {"dbType", "influxdb"},  {"version", "1.x"},
                          {"host", "127.0.0.1"},   {"port", influx.port()},
                          {"username", "admin"},   {"password", peers::kInfluxAdminPassword},
                          {"database", kDatabase}, {"ssl", false},
                          {"timeout", 10}};
  ASSERT_EQ(d.call("create_connection", json::write_value(boost::json::object{{"config", config}}))
                .status,
            200);
  d.call("connect_to_database", R"({"connectionId":"fast"})");
  ASSERT_TRUE(driver.perform("POST", "/refresh"));
  ASSERT_TRUE(driver.page_loaded());
  driver.settle();
  const std::string tree = driver.wait_find("tree", "连接");
  ASSERT_FALSE(tree.empty()) << page_text(driver);
  ASSERT_TRUE(driver.click(driver.wait_find("treeitem", "local influxd", tree)))
      << page_text(driver);
  ASSERT_TRUE(driver.click(driver.wait_find("button", "新建查询"))) << page_text(driver);
  const std::string editor = driver.wait_find("textbox", "查询编辑器");
  ASSERT_FALSE(editor.empty()) << page_text(driver);

  const std::string info = d.mapped_window();
  std::smatch at;
  ASSERT_TRUE(std::regex_search(info, at,
                                std::regex(R"(Absolute upper-left X:\s+(-?\d+)[\s\S]*)"
                                           R"(Absolute upper-left Y:\s+(-?\d+))")))
      << info;
  const int x = std::stoi(at[1]) + 600, y = std::stoi(at[2]) + 300;
  const auto history = [&] {
    std::vector<std::string> out;
    auto h = json::parse_value(d.call("get_query_history", R"({"limit":100,"offset":0})").body);
    if (h.is_array())
      for (const auto& e : h.as_array())
        if (e.is_object() && e.as_object().contains("query") && e.at("query").is_string())
          out.emplace_back(e.at("query").as_string());
    return out;
  };
  constexpr unsigned long kControl = 0xffe3, kReturn = 0xff0d;
  for (const auto& statement : std::vector<std::string>{
           fmt::format(R"(SELECT * FROM "{}".."cpu" WHERE host = 'b' LIMIT 1)", kDatabase),
           fmt::format(R"(SELECT mean(usage) FROM "{}"."autogen"."cpu" WHERE host != 'a')",
                       kDatabase)}) {
    ASSERT_TRUE(driver.click(editor));
    ASSERT_TRUE(driver.perform("POST", "/element/" + editor + "/value",
                               boost::json::object{{"text", std::string(kSelectAll) + "\uE017"}}));
    driver.settle();
    ASSERT_TRUE(type_then_press(d.display.name(), x, y, statement, 10, {kControl, kReturn}));
    EXPECT_TRUE(wait_for(
        [&] {
          const auto h = history();
          return std::find(h.begin(), h.end(), statement) != h.end();
        },
        20s))
        << statement << "\nheld: " << fmt::format("{}", fmt::join(history(), " | "));
  }
  // Nothing ran cut short.
  for (const auto& q : history()) EXPECT_TRUE(q.ends_with("LIMIT 1") || q.ends_with("!= 'a'")) << q;
}

// The native menu's items that once answered "not available" reach their actions in the window:
// the keys shown are the shortcut table's, Find opens the editor's search panel, Global Search
// its dialog, Stop Query says nothing runs, and API Documentation and Report Issue open the
// manual's pages.
TEST(WindowInterface, NativeMenuItemsReachTheirActions) {
  Desktop d;
  WebDriver driver(d, d.environment());
  ASSERT_TRUE(driver.page_loaded());
  ASSERT_FALSE(driver.wait_find("button", "新建连接").empty()) << page_text(driver);
  ASSERT_TRUE(driver.takes_menu_actions());

  EXPECT_EQ(d.menu_text("global_search"), "全局搜索\tCtrl+Shift+P");
  EXPECT_EQ(d.menu_text("query_history"), "查询历史\tCtrl+Shift+H");
  EXPECT_EQ(d.menu_text("execute_query"), "执行查询\tCtrl+Enter");
  EXPECT_EQ(d.menu_text("refresh_structure"), "刷新数据库结构\tF5");

  ASSERT_TRUE(d.click_menu("new_query"));
  const std::string editor = driver.wait_find("textbox", "查询编辑器");
  ASSERT_FALSE(editor.empty()) << page_text(driver);
  ASSERT_TRUE(driver.click(editor));
  ASSERT_TRUE(d.click_menu("find"));
  EXPECT_TRUE(wait_for([&] {
    auto open =
        driver.script("arguments[0](!!document.querySelector('.cm-search input[name=search]'));");
    return open.is_bool() && open.get_bool();
  })) << page_text(driver);

  ASSERT_TRUE(d.click_menu("global_search"));
  const std::string search = driver.wait_find("dialog", "全局搜索");
  EXPECT_FALSE(search.empty()) << page_text(driver);
  EXPECT_TRUE(
      wait_for([&] { return !driver.field("搜索连接、名称、历史和保存的查询", search).empty(); }));
  ASSERT_TRUE(driver.click(driver.wait_find("button", "关闭", search)));
  EXPECT_TRUE(wait_for([&] { return driver.find("dialog", "全局搜索").empty(); }))
      << page_text(driver);

  // A notice goes again after a few seconds: every one shown is kept, so that one that came and
  // went between two looks is seen too.
  driver.script(
      "const done = arguments[arguments.length - 1]; window.__notices = [];"
      "new MutationObserver(() => { for (const n of document.querySelectorAll('.notice'))"
      " if (!window.__notices.includes(n.textContent)) window.__notices.push(n.textContent); })"
      ".observe(document.body, {subtree: true, childList: true, characterData: true});"
      "done(true);");
  const auto notices = [&] {
    auto v = driver.script("arguments[0](JSON.stringify(window.__notices || []));");
    return v.is_string() ? std::string(v.as_string()) : std::string();
  };
  ASSERT_TRUE(d.click_menu("stop_query"));
  EXPECT_TRUE(wait_for([&] { return notices().find("没有正在执行的查询") != std::string::npos; }))
      << notices() << "\n"
      << page_text(driver);
  const auto shows = [&](const char* part) {
    return wait_for([&] { return page_text(driver).find(part) != std::string::npos; });
  };
  ASSERT_TRUE(d.click_menu("api_docs"));
  EXPECT_TRUE(shows("POST /ipc/")) << page_text(driver);
  ASSERT_TRUE(d.click_menu("report_issue"));
  EXPECT_TRUE(shows("报告中应写什么")) << page_text(driver);
  EXPECT_EQ(page_text(driver).find("此功能将在后续版本提供"), std::string::npos);
  EXPECT_TRUE(d.keep_window("window-zh-CN-menu-help"));
}

}  // namespace
}  // namespace quorvanta::desktop_fixture
