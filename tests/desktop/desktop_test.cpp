// The desktop window on an X server of its own (Xvfb): the window maps, the native menu holds
// the configured labels and forwards clicks, the page comes from the embedded interface and
// talks to the core through the command channel, and WebKit's WebDriver drives that page.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "desktop/desktop_fixture.hpp"

namespace quorvanta::desktop_fixture {
namespace {

using peers::ChildProcess;
using peers::TempDir;

const std::vector<std::string> kChineseTitles = {"文件", "编辑", "查看", "数据库",
                                                 "查询", "工具", "帮助"};
const std::vector<std::string> kEnglishTitles = {"File",  "Edit",  "View", "Database",
                                                 "Query", "Tools", "Help"};

TEST(DesktopWindow, MapsWithItsMenuAndServesTheChannel) {
  Desktop d;
  ChildProcess app({QV_BINARY_DIR "/quorvanta"}, d.environment(), d.home / "app.txt");
  app.wait_for_port(d.port, 60s);

  // The window is on the screen, titled from the set-up and no smaller than its minimum.
  const std::string info = d.mapped_window();
  ASSERT_FALSE(info.empty()) << app.log_text();
  std::smatch size;
  ASSERT_TRUE(std::regex_search(info, size, std::regex(R"(Width: (\d+)\s+Height: (\d+))")));
  EXPECT_GE(std::stoi(size[1]), 1000) << info;
  EXPECT_GE(std::stoi(size[2]), 700) << info;
  // The window came with the desktop module, which brought GTK and WebKit.
  const auto maps = peers::read_file("/proc/" + std::to_string(app.pid()) + "/maps");
  for (const char* library : {"/quorvanta-desktop.so", "/libgtk-3.so", "/libwebkit2gtk-4.1.so"})
    EXPECT_NE(maps.find(library), std::string::npos) << library;

  // The menu bar as GTK holds it: the labels of the settings' language, check items set.
  EXPECT_EQ(d.menu_titles(), kChineseTitles);
  EXPECT_EQ(d.menu_text("preferences"), "首选项\tCtrl+,");

  // A language change rebuilds the menu from a worker thread.
  auto changed = d.call("update_menu_language", R"({"language":"en-US"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(wait_for([&] { return d.menu_titles() == kEnglishTitles; }, 10s))
      << d.menu().as_object().at("menus").as_array().size();
  EXPECT_EQ(d.menu_text("zoom_out"), "Zoom Out\tCtrl+-");
  EXPECT_FALSE(d.click_menu("no_such_item"));

  // Commands answer through the channel; host services only for the application's own page.
  auto platform = d.call("get_platform_info");
  EXPECT_EQ(platform.status, 200) << platform.body;
  auto outside = d.call("plugin:app%7Cversion");
  EXPECT_EQ(outside.status, 400) << outside.body;
  EXPECT_NE(outside.body.find("只允许应用自带的页面调用"), std::string::npos) << outside.body;
  auto foreign = d.call("get_platform_info", "{}", {{"Origin", "quorvanta://other"}});
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  // The page's cross-origin preflight is answered for the page's origin only.
  auto preflight = send("OPTIONS", d.channel() + "/ipc/get_platform_info", {},
                        {{"Origin", "quorvanta://app"},
                         {"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(preflight.status, 204);
  bool allowed = false;
  for (const auto& [k, v] : preflight.headers)
    allowed = allowed || (k == "Access-Control-Allow-Origin" && v == "quorvanta://app");
  EXPECT_TRUE(allowed);
  EXPECT_EQ(send("OPTIONS", d.channel() + "/ipc/get_platform_info", {},
                 {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}})
                .status,
            403);

  // A detached window opens as a window of its own with the page, and closes on request.
  auto detached = d.call("create_detached_window",
                         R"({"label":"tab-1","title":"Detached 1","x":40,"y":40,"width":640,)"
                         R"("height":480,"tab":{"id":"t1","title":"Q","content":"SELECT 1",)"
                         R"("type":"query"}})");
  ASSERT_EQ(detached.status, 200) << detached.body;
  EXPECT_TRUE(wait_for([&] {
    auto [rc, out] = run(d.xenv() + "xwininfo -name 'Detached 1'");
    return rc == 0 && out.find("Map State: IsViewable") != std::string::npos;
  }));
  EXPECT_EQ(d.call("get_all_windows").body, R"(["main","tab-1"])");
  EXPECT_EQ(d.call("close_detached_window", R"({"label":"tab-1"})").status, 200);
  EXPECT_EQ(d.call("get_all_windows").body, R"(["main"])");

  // Something was drawn: the window, its menu and the page.
  // A loaded machine may take a while to paint it.
  EXPECT_TRUE(wait_for([&] { return d.screen_colours("window") > 16u; }, 15s));

  // Closing the window ends the program in order.
  ::kill(app.pid(), SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.log_text();
  EXPECT_EQ(*status, 0) << app.log_text();
}

// A signal sent the moment the channel takes connections, before the window's event loop may
// have started, ends the program in order.
TEST(DesktopWindow, ASignalAsSoonAsTheChannelOpensEndsTheProgramInOrder) {
  Desktop d;
  ChildProcess app({QV_BINARY_DIR "/quorvanta"}, d.environment(), d.home / "app.txt");
  app.wait_for_port(d.port, 60s);
  ::kill(app.pid(), SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.log_text();
  EXPECT_EQ(*status, 0) << app.log_text();
}

// Of two top-level windows of the display, the one stacked higher; empty when neither is there.
std::string upper_of(const Desktop& d, const std::string& a, const std::string& b) {
  auto [rc, children] = run(d.xenv() + "xwininfo -root -children");
  const std::regex listed(R"((0x[0-9a-f]+) )");
  // xwininfo lists the children from the top of the stack down.
  for (std::sregex_iterator it(children.begin(), children.end(), listed), end; it != end; ++it) {
    const std::string id = (*it)[1].str();
    if (id == a || id == b) return id;
  }
  return {};
}

// A second start on the same home ends with status 1 and brings the running program's window
// up instead: with no window manager on the display, above the window that covered it.
TEST(DesktopWindow, ASecondStartRaisesTheRunningWindowAndEndsWithStatusOne) {
  Desktop d;
  ChildProcess app({QV_BINARY_DIR "/quorvanta"}, d.environment(), d.home / "app.txt");
  app.wait_for_port(d.port, 60s);
  std::smatch id;
  const std::string info = d.mapped_window();
  ASSERT_TRUE(std::regex_search(info, id, std::regex("Window id: (0x[0-9a-f]+)"))) << info;
  const std::string ours = id[1].str();
  ChildProcess cover({"/usr/bin/xmessage", "-geometry", "1400x1100+0+0", "cover"},
                     {{"DISPLAY", d.display.name()}}, d.home / "cover.txt");
  const std::string over = d.mapped_window("xmessage");
  ASSERT_TRUE(std::regex_search(over, id, std::regex("Window id: (0x[0-9a-f]+)"))) << over;
  const std::string theirs = id[1].str();
  ASSERT_TRUE(wait_for([&] { return upper_of(d, ours, theirs) == theirs; }));

  auto env = d.environment();
  env["QUORVANTA_BRIDGE_PORT"] = std::to_string(peers::free_loopback_port());
  ChildProcess second({QV_BINARY_DIR "/quorvanta"}, env, d.home / "second.txt");
  const auto status = second.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(
      second.log_text().find("Quorvanta startup failed: another Quorvanta (pid " +
                             std::to_string(app.pid()) + ") is using " + d.config_dir().string()),
      std::string::npos)
      << second.log_text();
  EXPECT_TRUE(wait_for([&] { return upper_of(d, ours, theirs) == ours; }))
      << "the running window was not raised";
  EXPECT_TRUE(app.running());
}

TEST(DesktopWindow, RefusesToStartWithoutADisplay) {
  TempDir home;
  auto env = home.home_env();
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  ChildProcess app({QV_BINARY_DIR "/quorvanta"}, env, home / "app.txt");
  auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const auto out = app.log_text();
  EXPECT_NE(out.find("Quorvanta startup failed: 没有可用的显示器"), std::string::npos) << out;
  EXPECT_NE(out.find("--headless"), std::string::npos) << out;

  // A display that is named but cannot be opened.
  env["DISPLAY"] = ":32767";
  ChildProcess unreachable({QV_BINARY_DIR "/quorvanta"}, env, home / "app2.txt");
  status = unreachable.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(unreachable.log_text().find("无法打开显示器"), std::string::npos)
      << unreachable.log_text();
}

// The page's own way to the core: the channel its /channel.js describes.
constexpr const char* kPageCall =
    "const done = arguments[arguments.length - 1];"
    "const c = window.quorvantaChannel;"
    "const call = (name, body) => fetch(c.origin + '/ipc/' + encodeURIComponent(name) +"
    " '?window=' + encodeURIComponent(c.window), {method: 'POST', headers: {'Authorization':"
    " 'Bearer ' + c.token, 'Content-Type': 'application/json'}, body})"
    ".then(async (r) => r.status + ' ' + await r.text(), (e) => 'error ' + e);";

TEST(DesktopWindow, WebDriverDrivesThePage) {
  Desktop d;
  WebDriver driver(d, d.environment());

  // The page comes from the embedded interface over our own scheme, with the channel script
  // that names the channel, its token and the window.
  ASSERT_TRUE(wait_for([&] {
    auto url = driver.command("GET", "/url");
    return url.is_string() && url.as_string() == "quorvanta://app/index.html";
  })) << json::write_value(driver.command("GET", "/url"));
  EXPECT_EQ(driver.command("GET", "/title").as_string(), "Quorvanta");
  auto channel = driver.script(
      "const done = arguments[arguments.length - 1];"
      "done(JSON.stringify(window.quorvantaChannel));");
  EXPECT_EQ(channel.as_string(),
            R"({"origin":")" + d.channel() + R"(","token":")" + kToken + R"(","window":"main"})");
  // The application draws itself into the page.
  std::string drawn;
  EXPECT_TRUE(wait_for(
      [&] {
        drawn = driver
                    .script(
                        "const done = arguments[arguments.length - 1];"
                        "const app = document.getElementById('app');"
                        "done(app && app.childElementCount > 0 ? 'drawn' : 'nothing drawn');")
                    .as_string();
        return drawn == "drawn";
      },
      10s))
      << drawn << "\n"
      << driver
             .script(
                 "const done = arguments[arguments.length - 1];"
                 "const c = window.quorvantaChannel;"
                 "const own = import(document.querySelector('script[type=module]').src)"
                 ".then(() => 'module loads', (e) => 'module fails: ' + e);"
                 "const t = (p) => Promise.race([p.then((r) => 'status ' + r.status, (e) => 'error "
                 "'"
                 " + e), new Promise((r) => setTimeout(() => r('no answer'), 3000))]);"
                 "Promise.all([t(fetch('/locales/zh-CN/app.json', {credentials: 'same-origin'})),"
                 " t(fetch(c.origin + '/ipc/get_app_settings?window=main', {method: 'POST',"
                 " headers: {'Authorization': 'Bearer ' + c.token, 'Content-Type':"
                 " 'application/json'}, body: '{}', credentials: 'omit'}))])"
                 ".then(async (a) => done((await own) + ', catalogue: ' + a[0] + ', call: ' +"
                 " a[1] + ', body: ' + document.body.innerText.slice(0, 200)));")
             .as_string();
  // The built bundles are there, and nothing outside the interface's folders.
  auto files = driver.script(
      "const done = arguments[arguments.length - 1];"
      "Promise.all(['/channel.js', document.querySelector('script[type=module]').src,"
      " '/nope.js', '/src/main.tsx'].map((u) => fetch(u).then((r) => r.status, () => 'error')))"
      ".then((s) => done(s.join(' ')));");
  EXPECT_EQ(files.as_string(), "200 200 404 404");

  // Calls answer, and the event stream is open.
  auto platform =
      driver.script(std::string(kPageCall) + "call('get_platform_info', '{}').then(done);");
  EXPECT_EQ(std::string(platform.as_string()).substr(0, 4), "200 ") << platform;
  EXPECT_NE(std::string(platform.as_string()).find("\"os\""), std::string::npos) << platform;
  auto opened = driver.script(
      "const done = arguments[arguments.length - 1];"
      "const c = window.quorvantaChannel;"
      "const ws = new WebSocket(c.origin.replace(/^http/, 'ws') + '/events?window=' +"
      " encodeURIComponent(c.window) + '&token=' + encodeURIComponent(c.token));"
      "window.qvEvents = [];"
      "ws.onmessage = (m) => window.qvEvents.push(m.data);"
      "ws.onopen = () => done('open'); ws.onerror = () => done('error');");
  EXPECT_EQ(opened.as_string(), "open");

  // A menu click reaches the page as a "menu-action" event.
  ASSERT_TRUE(d.click_menu("new_query"));
  ASSERT_TRUE(d.click_menu("view_query"));
  std::string events;
  EXPECT_TRUE(wait_for([&] {
    events = driver
                 .script(
                     "const done = arguments[arguments.length - 1];"
                     "done(window.qvEvents.join('\\n'));")
                 .as_string();
    return events.find(R"("payload":"navigate:/query")") != std::string::npos &&
           events.find(R"("payload":"new_query")") != std::string::npos;
  })) << events;
  EXPECT_NE(events.find(R"("event":"menu-action")"), std::string::npos) << events;
  // The query tab the menu opened has its editor: the page's views load beside it, and the
  // page is told a language its formatters take.
  EXPECT_FALSE(driver.wait_find("textbox", "查询编辑器").empty())
      << driver.script("arguments[0](document.body.innerText.slice(0, 400));");
  EXPECT_EQ(driver.script("arguments[0](navigator.language);"), "zh-CN");

  // Host services from the page: granted ones answer, others are refused by the access table.
  auto granted =
      driver.script(std::string(kPageCall) + "call('plugin:app|version', '{}').then(done);");
  EXPECT_EQ(granted.as_string(), "200 \"0.9.9\"");
  auto refused =
      driver.script(std::string(kPageCall) + "call('plugin:window|set_size', '{}').then(done);");
  EXPECT_EQ(std::string(refused.as_string()).substr(0, 4), "400 ") << refused;
  auto other_window = driver.script(
      "const done = arguments[arguments.length - 1];"
      "const c = window.quorvantaChannel;"
      "fetch(c.origin + '/ipc/plugin:app%7Cversion?window=editor-1', {method: 'POST',"
      " headers: {'Authorization': 'Bearer ' + c.token, 'Content-Type': 'application/json'},"
      " body: '{}'}).then(async (r) => done(r.status + ' ' + await r.text()),"
      " (e) => done('error ' + e));");
  EXPECT_NE(std::string(other_window.as_string()).find("400 \"plugin:app|version 未授权给当前窗口"),
            std::string::npos)
      << other_window;
  auto scoped = driver.script(
      std::string(kPageCall) +
      "call('plugin:opener|open_url', '{\"url\":\"file:///etc/passwd\"}').then(done);");
  EXPECT_NE(std::string(scoped.as_string()).find("不在允许的范围内"), std::string::npos) << scoped;
  // The page may reach the channel only: the policy blocks any other address, even one that
  // answers (the driver's own port).
  const std::string probe =
      "const done = arguments[arguments.length - 1];"
      "fetch('http://127.0.0.1:{PORT}/status', {mode: 'no-cors'})"
      ".then(() => done('reached'), () => done('blocked'));";
  auto with_port = [&](std::uint16_t port) {
    return std::regex_replace(probe, std::regex("\\{PORT\\}"), std::to_string(port));
  };
  EXPECT_EQ(driver.script(with_port(driver.port())).as_string(), "blocked");
  EXPECT_EQ(driver.script(with_port(d.port)).as_string(), "reached");

  EXPECT_TRUE(wait_for([&] { return d.screen_colours("page") > 16u; }, 15s));
  EXPECT_TRUE(d.keep_window("window-zh-CN"));

  // In English: the settings' language, the native menu rebuilt, the page read again.
  ASSERT_EQ(d.call("save_language_preference", R"({"language":"en-US"})").status, 200);
  ASSERT_EQ(d.call("update_menu_language", R"({"language":"en-US"})").status, 200);
  EXPECT_TRUE(wait_for([&] { return d.menu_titles() == kEnglishTitles; }, 10s));
  driver.command("POST", "/refresh");
  EXPECT_TRUE(wait_for([&] {
    auto ready =
        driver.script("const done = arguments[arguments.length - 1]; done(document.readyState);");
    return ready.is_string() && ready.as_string() == "complete";
  }));
  // The page has drawn itself again, in English, before its picture is kept.
  EXPECT_FALSE(driver.wait_find("button", "New connection").empty())
      << driver.script("arguments[0](document.body.innerText.slice(0, 400));");
  driver.settle();
  EXPECT_TRUE(d.keep_window("window-en-US"));
}

}  // namespace
}  // namespace quorvanta::desktop_fixture
