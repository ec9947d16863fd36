// The desktop window on an X server of its own (Xvfb): the window maps, the native menu holds
// the configured labels and forwards clicks, the page comes from the embedded interface and
// talks to the core through the command channel, and WebKit's WebDriver drives that page.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "integration/peer_support.hpp"
#include "utils/http_client.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::ChildProcess;
using peers::TempDir;

constexpr const char* kToken = "desktop-test-token-0123456789abcdef";

// Polls `done` until it holds or the limit passes; true when it held.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The output of a command run through /bin/sh, with its exit status.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, {}};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// An X server on a display number it picks itself, gone with the object.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& dir) {
    const auto log = dir / "xvfb.txt";
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::string>{}, log);
    // The number comes on a line of its own, possibly after complaints about taken displays.
    wait_for(
        [&] {
          std::istringstream lines(peers::read_file(log));
          for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos &&
                !lines.eof()) {
              name_ = ":" + line;
              return true;
            }
          }
          return false;
        },
        20s);
    if (name_.empty()) throw std::runtime_error("Xvfb gave no display: " + peers::read_file(log));
  }
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

utils::HttpResponse send(const std::string& method, const std::string& url,
                         const std::string& body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto client = utils::build_plain_http_client(std::chrono::seconds(60));
  utils::HttpRequest r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  return client.send(r);
}

// What the program under test needs around it: a home, a display, free ports.
struct Desktop {
  TempDir home;
  VirtualDisplay display{home.path()};
  std::uint16_t port = peers::free_loopback_port();

  std::map<std::string, std::string> environment() const {
    auto env = home.home_env();
    env["DISPLAY"] = display.name();
    env["WAYLAND_DISPLAY"] = "";
    env["LANGUAGE"] = "zh_CN";
    env["QUORVANTA_BRIDGE_PORT"] = std::to_string(port);
    env["QUORVANTA_BRIDGE_TOKEN"] = kToken;
    auto front = peers::free_loopback_port();
    auto video = peers::free_loopback_port();
    env["QUORVANTA_PORT_RANGE"] = std::to_string(front) + "-" + std::to_string(front);
    env["QUORVANTA_VIDEO_PORT_RANGE"] = std::to_string(video) + "-" + std::to_string(video);
    // The web process cannot build its sandbox as root in a container.
    env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    env["NO_AT_BRIDGE"] = "1";
    // GTK, fontconfig and WebKit keep allocations until the process ends.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    return env;
  }

  std::string channel() const { return "http://127.0.0.1:" + std::to_string(port); }
  utils::HttpResponse call(const std::string& command, const std::string& args = "{}",
                           std::vector<std::pair<std::string, std::string>> extra = {}) const {
    extra.emplace_back("Authorization", std::string("Bearer ") + kToken);
    return send("POST", channel() + "/ipc/" + command, args, std::move(extra));
  }
  boost::json::value menu() const {
    auto r =
        send("GET", channel() + "/menu", {}, {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse_value(r.body);
  }
  std::vector<std::string> menu_titles() const {
    std::vector<std::string> out;
    auto m = menu();
    for (const auto& top : m.at("menus").as_array()) out.emplace_back(top.at("text").as_string());
    return out;
  }
  std::string menu_text(std::string_view id) const {
    std::function<std::string(const boost::json::array&)> find =
        [&](const boost::json::array& items) -> std::string {
      for (const auto& item : items) {
        const auto& o = item.as_object();
        if (auto* i = o.if_contains("id"); i && i->as_string() == id)
          return std::string(o.at("text").as_string());
        if (auto* sub = o.if_contains("items"))
          if (auto t = find(sub->as_array()); !t.empty()) return t;
      }
      return {};
    };
    return find(menu().at("menus").as_array());
  }
  bool click_menu(const std::string& id) const {
    auto r = send("POST", channel() + "/menu/" + id, {},
                  {{"Authorization", std::string("Bearer ") + kToken}});
    return r.status == 200;
  }
  std::string xenv() const { return "DISPLAY=" + display.name() + " "; }

  // The screen holds more than a handful of colours: something was drawn.
  std::size_t screen_colours(const std::string& name) const {
    const auto shot = home / (name + ".png");
    auto [rc, out] = run(xenv() + "import -window root " + shot.string());
    EXPECT_EQ(rc, 0) << out;
    auto [rc2, colours] = run("identify -format '%k' " + shot.string());
    EXPECT_EQ(rc2, 0) << colours;
    try {
      return std::stoul(colours);
    } catch (const std::exception&) {
      return 0;
    }
  }
};

const std::vector<std::string> kChineseTitles = {"文件", "编辑", "查看", "数据库",
                                                 "查询", "工具", "帮助"};
const std::vector<std::string> kEnglishTitles = {"File",  "Edit",  "View", "Database",
                                                 "Query", "Tools", "Help"};

TEST(DesktopWindow, MapsWithItsMenuAndServesTheChannel) {
  Desktop d;
  ChildProcess app({QV_BINARY_DIR "/quorvanta"}, d.environment(), d.home / "app.txt");
  app.wait_for_port(d.port, 60s);

  // The window is on the screen, titled from the set-up and no smaller than its minimum.
  // GTK also makes an unmapped leader window of the same name: the one that shows counts.
  std::string info;
  ASSERT_TRUE(wait_for([&] {
    auto [rc, tree] = run(d.xenv() + "xwininfo -root -tree");
    const std::regex named(R"((0x[0-9a-f]+) "Quorvanta":)");
    info = tree;
    for (std::sregex_iterator it(tree.begin(), tree.end(), named), end; it != end; ++it) {
      auto [rc2, out] = run(d.xenv() + "xwininfo -id " + (*it)[1].str());
      if (rc2 == 0 && out.find("Map State: IsViewable") != std::string::npos) {
        info = out;
        return true;
      }
    }
    return false;
  })) << info
      << app.log_text();
  std::smatch size;
  ASSERT_TRUE(std::regex_search(info, size, std::regex(R"(Width: (\d+)\s+Height: (\d+))")));
  EXPECT_GE(std::stoi(size[1]), 1000) << info;
  EXPECT_GE(std::stoi(size[2]), 700) << info;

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
  EXPECT_GT(d.screen_colours("window"), 16u);

  // Closing the window ends the program in order.
  ::kill(app.pid(), SIGTERM);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << app.log_text();
  EXPECT_EQ(*status, 0) << app.log_text();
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

// A WebDriver session against WebKitWebDriver, which starts the program itself.
class WebDriver {
 public:
  WebDriver(const Desktop& d, std::map<std::string, std::string> env) {
    port_ = peers::free_loopback_port();
    driver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_),
                                 "--host=127.0.0.1"},
        env, d.home / "webdriver.txt");
    driver_->wait_for_port(port_);
    boost::json::object options{{"binary", QV_BINARY_DIR "/quorvanta"},
                                {"args", boost::json::array{"--automation"}}};
    boost::json::object caps{{"webkitgtk:browserOptions", options}};
    boost::json::object body{{"capabilities", boost::json::object{{"alwaysMatch", caps}}}};
    auto r = request("POST", "/session", body);
    if (r.status != 200) throw std::runtime_error("no WebDriver session: " + r.body);
    session_ = std::string(json::parse_value(r.body).at("value").at("sessionId").as_string());
  }
  ~WebDriver() {
    if (!session_.empty()) request("DELETE", "/session/" + session_, nullptr);
  }

  utils::HttpResponse request(const std::string& method, const std::string& path,
                              const boost::json::value& body) const {
    return send(method, "http://127.0.0.1:" + std::to_string(port_) + path,
                body.is_null() ? std::string() : json::write_value(body));
  }
  boost::json::value command(const std::string& method, const std::string& path,
                             const boost::json::value& body = boost::json::object()) const {
    auto r = request(method, "/session/" + session_ + path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse_value(r.body).at("value");
  }
  std::string element(const std::string& css) const {
    auto v =
        command("POST", "/element", boost::json::object{{"using", "css selector"}, {"value", css}});
    for (const auto& [k, id] : v.as_object()) return std::string(id.as_string());
    return {};
  }
  std::string text(const std::string& css) const {
    auto id = element(css);
    if (id.empty()) return {};
    return std::string(command("GET", "/element/" + id + "/text").as_string());
  }
  std::uint16_t port() const { return port_; }
  boost::json::value script(const std::string& source) const {
    return command("POST", "/execute/async",
                   boost::json::object{{"script", source}, {"args", boost::json::array()}});
  }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> driver_;
  std::string session_;
};

// The page's own way to the core: the channel its /channel.js describes.
constexpr const char* kPageCall =
    "const done = arguments[arguments.length - 1];"
    "const c = window.quorvantaChannel;"
    "const call = (name, body) => fetch(c.origin + '/ipc/' + encodeURIComponent(name) +"
    " '?window=' + encodeURIComponent(c.window), {method: 'POST', headers: {'Authorization':"
    " 'Bearer ' + c.token, 'Content-Type': 'application/json'}, body})"
    ".then(async (r) => r.status + ' ' + await r.text(), (e) => 'error ' + e);";

// Keeps a picture of the whole screen among the build's interface artefacts.
void keep_screen(const Desktop& d, const std::string& name) {
  const fs::path dir = QV_BINARY_DIR "/interface-artifacts";
  fs::create_directories(dir);
  auto [rc, out] = run(d.xenv() + "import -window root " + (dir / (name + ".png")).string());
  EXPECT_EQ(rc, 0) << out;
}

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
                        "if (app && app.childElementCount > 0) done('drawn'); else"
                        " import(document.querySelector('script[type=module]').src)"
                        ".then(() => done('loaded, nothing drawn'), (e) => done('error ' + e));")
                    .as_string();
        return drawn == "drawn";
      },
      10s))
      << drawn << "\n"
      << driver
             .script(
                 "const done = arguments[arguments.length - 1];"
                 "const c = window.quorvantaChannel;"
                 "const t = (p) => Promise.race([p.then((r) => 'status ' + r.status, (e) => 'error "
                 "'"
                 " + e), new Promise((r) => setTimeout(() => r('no answer'), 3000))]);"
                 "Promise.all([t(fetch('/locales/zh-CN/app.json', {credentials: 'same-origin'})),"
                 " t(fetch(c.origin + '/ipc/get_app_settings?window=main', {method: 'POST',"
                 " headers: {'Authorization': 'Bearer ' + c.token, 'Content-Type':"
                 " 'application/json'}, body: '{}', credentials: 'omit'}))])"
                 ".then((a) => done('catalogue: ' + a[0] + ', call: ' + a[1] + ', body: ' +"
                 " document.body.innerText.slice(0, 200)));")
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

  EXPECT_GT(d.screen_colours("page"), 16u);
  keep_screen(d, "window-zh-CN");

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
  std::this_thread::sleep_for(1s);
  keep_screen(d, "window-en-US");
}

}  // namespace
}  // namespace quorvanta
