// The desktop window's guard rails: host services from the page never reach the key file and
// read only regular files of a bounded size, and the window and its shortcuts suit a scaled Linux
// screen.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "desktop/desktop_fixture.hpp"
#include "utils/paths_guard.hpp"

namespace quorvanta::desktop_fixture {
namespace {

// Calls each host service from the page with the page's own channel; "<status> <body>" each.
std::string page_calls(const WebDriver& driver, const boost::json::array& calls) {
  const std::string source =
      "const done = arguments[arguments.length - 1];"
      "const c = window.quorvantaChannel;"
      "const call = ([name, args]) => fetch(c.origin + '/ipc/' + name.replace('|', '%7C'),"
      " {method: 'POST', headers: {'Authorization': 'Bearer ' + c.token,"
      " 'Content-Type': 'application/json'}, body: JSON.stringify(args)})"
      ".then(async (r) => r.status + ' ' + await r.text());"
      "Promise.all(" +
      json::write_value(calls) +
      ".map(call)).then((a) => done(JSON.stringify(a)), (e) => done('error ' + e));";
  auto v = driver.script(source);
  return v.is_string() ? std::string(v.as_string()) : json::write_value(v);
}

TEST(DesktopGuards, HostServicesNeverReachTheKeyFile) {
  Desktop d;
  WebDriver driver(d, d.environment());
  ASSERT_TRUE(driver.page_loaded());
  const fs::path key = d.config_dir() / "encryption.key";
  ASSERT_TRUE(wait_for([&] { return fs::exists(key); }));
  fs::create_directories(d.data_dir());
  fs::create_hard_link(key, d.data_dir() / "innocent.txt");
  peers::write_file(d.data_dir() / "notes.txt", "hello");

  const std::string answers =
      page_calls(driver, {boost::json::array{"plugin:fs|read_text_file", {{"path", key.string()}}},
                          boost::json::array{"plugin:fs|read_text_file",
                                             {{"path", (d.data_dir() / "innocent.txt").string()}}},
                          boost::json::array{"plugin:fs|exists", {{"path", key.string()}}},
                          boost::json::array{"plugin:fs|read_text_file",
                                             {{"path", (d.data_dir() / "notes.txt").string()}}}});
  const auto list = json::parse_value(answers);
  ASSERT_TRUE(list.is_array()) << answers;
  const auto& a = list.as_array();
  ASSERT_EQ(a.size(), 4u) << answers;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::string(a[i].as_string()).starts_with("400 ")) << a[i];
    EXPECT_NE(std::string(a[i].as_string()).find("被访问规则拒绝"), std::string::npos) << a[i];
  }
  EXPECT_EQ(a[3].as_string(), "200 \"hello\"");

  // The core's own file commands refuse the key, and the process's environment, alike.
  for (const std::string& path : {key.string(), std::string("/proc/self/environ")}) {
    auto r = d.call("read_file", json::write_value(boost::json::object{{"path", path}}));
    EXPECT_EQ(r.status, 400) << path << ": " << r.body;
    EXPECT_EQ(r.body.find(kToken), std::string::npos);
  }
}

TEST(DesktopGuards, TextReadsFromTheHostTakeOnlyRegularFilesOfAChannelsSize) {
  Desktop d;
  WebDriver driver(d, d.environment());
  ASSERT_TRUE(driver.page_loaded());
  // All in the data folder, which the access table grants.
  const fs::path dir = d.data_dir();
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  { std::ofstream huge(dir / "huge.txt"); }
  fs::resize_file(dir / "huge.txt", paths::kReadLimit + 1);  // sparse: costs no disk
  peers::write_file(dir / "latin1.txt", "caf\xe9");
  peers::write_file(dir / "notes.txt", "第一行\n\"two\"\n");

  const auto started = std::chrono::steady_clock::now();
  const auto read = [&](const char* name) {
    return boost::json::array{"plugin:fs|read_text_file", {{"path", (dir / name).string()}}};
  };
  const std::string answers =
      page_calls(driver, {read("pipe"), read("huge.txt"), read("latin1.txt"), read("folder"),
                          read("missing.txt"), read("notes.txt")});
  // Nobody writes to the FIFO: a read that opened it would still be waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const auto list = json::parse_value(answers);
  ASSERT_TRUE(list.is_array()) << answers;
  const auto& a = list.as_array();
  ASSERT_EQ(a.size(), 6u) << answers;
  const auto answer = [&](std::size_t i) { return std::string(a[i].as_string()); };
  EXPECT_TRUE(answer(0).starts_with("400 ")) << answer(0);
  EXPECT_NE(answer(0).find("不是普通文件"), std::string::npos) << answer(0);
  EXPECT_TRUE(answer(1).starts_with("400 ")) << answer(1);
  EXPECT_NE(answer(1).find("文件过大"), std::string::npos) << answer(1);
  EXPECT_TRUE(answer(2).starts_with("400 ")) << answer(2);
  EXPECT_NE(answer(2).find("UTF-8"), std::string::npos) << answer(2);
  EXPECT_TRUE(answer(3).starts_with("400 \"无法读取文件")) << answer(3);
  EXPECT_TRUE(answer(4).starts_with("400 \"无法读取文件")) << answer(4);
  EXPECT_EQ(answer(5), R"(200 "第一行\n\"two\"\n")");
}

TEST(DesktopGuards, TheWindowFitsAScaledScreenAndItsShortcutsAreCtrl) {
  Desktop d("1920x1080x24");
  d.extra_env["GDK_SCALE"] = "2";
  d.extra_env["QUORVANTA_LOG"] = "debug";
  WebDriver driver(d, d.environment());
  ASSERT_TRUE(driver.page_loaded());

  // The whole window is on the screen: no larger than it, and not off its edges.
  const std::string info = d.mapped_window();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m,
                                std::regex(R"(Absolute upper-left X:\s+(-?\d+)[\s\S]*)"
                                           R"(Absolute upper-left Y:\s+(-?\d+)[\s\S]*)"
                                           R"(Width: (\d+)\s+Height: (\d+))")))
      << info;
  const int x = std::stoi(m[1]), y = std::stoi(m[2]), width = std::stoi(m[3]),
            height = std::stoi(m[4]);
  EXPECT_LE(width, 1920) << info;
  EXPECT_LE(height, 1080) << info;
  EXPECT_GE(x, 0) << info;
  EXPECT_GE(y, 0) << info;
  EXPECT_LE(x + width, 1920) << info;
  EXPECT_LE(y + height, 1080) << info;
  EXPECT_GE(width, 1000) << info;

  // Shortcuts are labelled and bound as Ctrl.
  EXPECT_EQ(d.menu_text("preferences"), "首选项\tCtrl+,");
  EXPECT_EQ(d.menu_text("save_as"), "另存为\tCtrl+Shift+S");
  EXPECT_EQ(d.menu_text("fullscreen"), "全屏模式\tF11");
  // Ctrl+2 typed on the window's keyboard runs the menu's "view_query": the query editor opens.
  // The page is drawn first, so that the key meets the page's shortcuts before the window's, as
  // a person's key does; and it takes menu actions, so that the item's reaches it.
  ASSERT_FALSE(driver.wait_find("button", "新建连接").empty());
  ASSERT_TRUE(driver.takes_menu_actions());
  constexpr unsigned long kControl = 0xffe3, kTwo = 0x32;
  ASSERT_TRUE(press_keys(d.display.name(), x + width / 2, y + height / 2, {kControl, kTwo}));
  const fs::path log = d.data_dir() / "logs/backend.log";
  const auto tail = [&] {
    const std::string text = peers::read_file(log);
    return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  };
  EXPECT_TRUE(wait_for(
      [&] { return peers::read_file(log).find("菜单事件 view_query") != std::string::npos; }, 10s))
      << tail();
  EXPECT_FALSE(driver.wait_find("textbox", "查询编辑器").empty()) << tail();
}

}  // namespace
}  // namespace quorvanta::desktop_fixture
