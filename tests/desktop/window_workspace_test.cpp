// The workspace in the desktop window under Xvfb, driven through WebKit's WebDriver and the X
// keyboard: after Ctrl+N typed on the window's keyboard the keys go to the new tab's editor and
// Ctrl+Enter runs them; each colour scheme of the window's menu leaves exactly one style item
// checked in GTK's menu and colours the page; the mode items are checked one at a time and the
// menu bar follows the page into the dark and back.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "desktop/desktop_fixture.hpp"
#include "integration/influx_peers.hpp"

namespace quorvanta::desktop_fixture {
namespace {

constexpr unsigned long kControl = 0xffe3, kReturn = 0xff0d, kLetterN = 'n';

std::string page_text(const WebDriver& driver) {
  auto v = driver.script("arguments[0](document.body.innerText.slice(0, 1500));");
  return v.is_string() ? std::string(v.as_string()) : json::write_value(v);
}

// The ids of the checked items of GTK's menu whose id starts with `prefix`.
std::vector<std::string> checked(const Desktop& d, std::string_view prefix) {
  std::vector<std::string> out;
  const auto m = d.menu();
  if (!m.is_object()) return out;
  std::function<void(const boost::json::array&)> walk = [&](const boost::json::array& items) {
    for (const auto& item : items) {
      const auto& o = item.as_object();
      if (auto* sub = o.if_contains("items")) walk(sub->as_array());
      const auto* id = o.if_contains("id");
      const auto* on = o.if_contains("checked");
      if (id && id->is_string() && id->as_string().starts_with(prefix) && on && on->is_bool() &&
          on->as_bool())
        out.emplace_back(id->as_string());
    }
  };
  walk(m.at("menus").as_array());
  return out;
}

// The window's upper-left corner on the display.
std::pair<int, int> window_origin(const Desktop& d) {
  const std::string info = d.mapped_window();
  std::smatch at;
  if (!std::regex_search(info, at,
                         std::regex(R"(Absolute upper-left X:\s+(-?\d+)[\s\S]*)"
                                    R"(Absolute upper-left Y:\s+(-?\d+))")))
    return {-1, -1};
  return {std::stoi(at[1]), std::stoi(at[2])};
}

// The brightness (0 to 255) of the display's pixel at (x, y); -1 when it cannot be read.
int brightness(const Desktop& d, int x, int y) {
  const auto shot = d.home / "pixel.png";
  if (run(d.xenv() + "import -window root " + shot.string()).first != 0) return -1;
  auto [rc, out] =
      run(fmt::format("convert {} -crop 1x1+{}+{} -colorspace Gray -format "
                      "'%[fx:int(255*p{{0,0}}.intensity)]' info:",
                      shot.string(), x, y));
  try {
    return rc == 0 ? std::stoi(out) : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(WindowWorkspace, CtrlNPutsTheTypedKeysIntoTheNewEditorAndCtrlEnterRunsThem) {
  peers::Influxd influx(true);
  influx.seed("qvkeys", "cpu,host=a usage=0.5 1700000000\n");
  Desktop d;
  WebDriver driver(d, d.environment());
  ASSERT_TRUE(driver.page_loaded());
  const auto config =
      boost::json::object{{"id", "keys"},         {"name", "local influxd"},
                          {"dbType", "influxdb"}, {"version", "1.x"},
                          {"host", "127.0.0.1"},  {"port", influx.port()},
                          {"username", "admin"},  {"password", peers::kInfluxAdminPassword},
                          {"database", "qvkeys"}, {"ssl", false},
                          {"timeout", 10}};
  ASSERT_EQ(d.call("create_connection", json::write_value(boost::json::object{{"config", config}}))
                .status,
            200);
  d.call("connect_to_database", R"({"connectionId":"keys"})");
  ASSERT_TRUE(driver.perform("POST", "/refresh"));
  ASSERT_TRUE(driver.page_loaded());
  driver.settle();
  // The focus in the tree, where it was when the keys went astray.
  const std::string tree = driver.wait_find("tree", "连接");
  ASSERT_FALSE(tree.empty()) << page_text(driver);
  ASSERT_TRUE(driver.click(driver.wait_find("treeitem", "local influxd", tree)))
      << page_text(driver);
  driver.settle();

  const auto [wx, wy] = window_origin(d);
  ASSERT_GE(wx, 0);
  const int x = wx + 600, y = wy + 300;
  // The keys go to the window that holds the keyboard: the page's, once its document has it.
  ASSERT_TRUE(wait_for(
      [&] {
        auto v = driver.script("arguments[0](document.hasFocus());");
        return v.is_bool() && v.as_bool();
      },
      10s))
      << "the page's window does not hold the keyboard";
  // Ctrl+N that the page leaves to the window comes back to it as the menu's action.
  ASSERT_TRUE(driver.takes_menu_actions());
  ASSERT_TRUE(press_keys(d.display.name(), x, y, {kControl, kLetterN}));
  const std::string editor = driver.wait_find("textbox", "查询编辑器");
  ASSERT_FALSE(editor.empty()) << page_text(driver);
  ASSERT_TRUE(wait_for(
      [&] {
        auto v = driver.script(
            "arguments[0](!!document.activeElement && "
            "!!document.activeElement.closest('.cm-editor'));");
        return v.is_bool() && v.as_bool();
      },
      10s))
      << "the focus is not in the new editor: " << page_text(driver);

  const std::string statement = "SELECT count(usage) FROM cpu";
  ASSERT_TRUE(type_then_press(d.display.name(), x, y, statement, 10, {kControl, kReturn}));
  EXPECT_TRUE(wait_for([&] { return driver.text(editor).find(statement) != std::string::npos; }))
      << driver.text(editor);
  EXPECT_TRUE(wait_for(
      [&] {
        auto h = json::parse_value(d.call("get_query_history", R"({"limit":100,"offset":0})").body);
        if (!h.is_array()) return false;
        return std::any_of(h.as_array().begin(), h.as_array().end(), [&](const auto& e) {
          return e.is_object() && e.as_object().contains("query") &&
                 e.at("query") == boost::json::value(statement);
        });
      },
      20s))
      << page_text(driver);
}

TEST(WindowWorkspace, OneStyleAndOneModeCheckedAndTheMenuBarFollowsTheDark) {
  Desktop d;
  WebDriver driver(d, d.environment());
  ASSERT_TRUE(driver.page_loaded());
  ASSERT_FALSE(driver.wait_find("button", "新建连接").empty()) << page_text(driver);
  ASSERT_TRUE(driver.takes_menu_actions());
  const auto scheme_on_page = [&] {
    auto v = driver.script("arguments[0](document.documentElement.dataset.scheme || '');");
    return v.is_string() ? std::string(v.as_string()) : std::string();
  };
  for (const char* scheme : {"default", "shadcn", "slate", "indigo", "emerald", "blue", "green",
                             "red", "orange", "purple", "rose", "yellow", "violet"}) {
    const std::string id = std::string("theme_") + scheme;
    ASSERT_TRUE(d.click_menu(id));
    EXPECT_TRUE(wait_for([&] { return checked(d, "theme_") == std::vector<std::string>{id}; }, 10s))
        << scheme << ": " << fmt::format("{}", fmt::join(checked(d, "theme_"), " "));
    EXPECT_TRUE(wait_for([&] { return scheme_on_page() == scheme; }, 10s)) << scheme_on_page();
  }

  const auto [wx, wy] = window_origin(d);
  ASSERT_GE(wx, 0);
  // A point of the menu bar right of its titles.
  const int bx = wx + 900, by = wy + 10;
  for (const auto& step : std::vector<std::pair<std::string, bool>>{
           {"dark", true}, {"light", false}, {"dark", true}}) {
    const std::string mode = step.first;
    const bool dark = step.second;
    ASSERT_TRUE(d.click_menu("mode_" + mode));
    EXPECT_TRUE(wait_for(
        [&] { return checked(d, "mode_") == std::vector<std::string>{"mode_" + mode}; }, 10s))
        << mode << ": " << fmt::format("{}", fmt::join(checked(d, "mode_"), " "));
    EXPECT_TRUE(wait_for(
        [&] {
          const int b = brightness(d, bx, by);
          return dark ? (b >= 0 && b < 80) : b > 170;
        },
        10s))
        << mode << ": the menu bar's brightness is " << brightness(d, bx, by);
  }
  EXPECT_TRUE(d.keep_window("window-dark-menu-bar"));
}

}  // namespace
}  // namespace quorvanta::desktop_fixture
