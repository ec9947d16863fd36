#pragma once
// What a desktop test needs around the program: an X server of its own (Xvfb), a home in a
// temporary folder, the command channel on a free port, and a WebDriver session.

#include <dlfcn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "integration/peer_support.hpp"
#include "utils/http_client.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::desktop_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kToken = "desktop-fixture-token-0123456789abcdef";

// Polls `done` until it holds or the limit passes; true when it held.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The output of a command run through /bin/sh, with its exit status.
inline std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, {}};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// An X server of the given screen size on a display number it picks itself.
class VirtualDisplay {
 public:
  VirtualDisplay(const fs::path& dir, const std::string& screen) {
    const auto log = dir / "xvfb.txt";
    server_ = std::make_unique<peers::ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen,
                                 "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::string>{}, log);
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
  std::unique_ptr<peers::ChildProcess> server_;
  std::string name_;
};

// The X server's keyboard as the test extension drives it, with the pointer moved to (x, y) of
// the display first. The libraries are loaded at run time; `ready` is false when they or the
// display cannot be had.
class XKeyboard {
 public:
  XKeyboard(const std::string& display, int x, int y) {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW);
    void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW);
    if (!x11 || !xtst) return;
    auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
    keycode_ = reinterpret_cast<KeysymToKeycode>(::dlsym(x11, "XKeysymToKeycode"));
    keysym_ = reinterpret_cast<KeycodeToKeysym>(::dlsym(x11, "XKeycodeToKeysym"));
    sync_ = reinterpret_cast<Sync>(::dlsym(x11, "XSync"));
    close_ = reinterpret_cast<CloseDisplay>(::dlsym(x11, "XCloseDisplay"));
    key_ = reinterpret_cast<FakeKey>(::dlsym(xtst, "XTestFakeKeyEvent"));
    auto motion = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(
        ::dlsym(xtst, "XTestFakeMotionEvent"));
    if (!open || !keycode_ || !keysym_ || !sync_ || !close_ || !key_ || !motion) return;
    display_ = open(display.c_str());
    if (!display_) return;
    motion(display_, -1, x, y, 0);
    sync_(display_, 0);
  }
  ~XKeyboard() {
    if (!display_) return;
    sync_(display_, 0);
    close_(display_);
  }
  XKeyboard(const XKeyboard&) = delete;
  XKeyboard& operator=(const XKeyboard&) = delete;

  bool ready() const { return display_ != nullptr; }
  // The key of a keysym; 0 when the layout has none.
  unsigned char code(unsigned long sym) const { return keycode_(display_, sym); }
  // The keysym a key gives without a modifier.
  unsigned long plain(unsigned char code) const { return keysym_(display_, code, 0); }
  // A key pressed (or released) `delay_ms` after the event before it.
  void key(unsigned char code, bool down, unsigned long delay_ms) const {
    key_(display_, code, down ? 1 : 0, delay_ms);
  }
  // The keys (X keysyms) pressed in order and released in the reverse order: a chord.
  void chord(const std::vector<unsigned long>& keysyms, unsigned long press_ms,
             unsigned long release_ms) const {
    for (unsigned long k : keysyms) key(code(k), true, press_ms);
    for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) key(code(*it), false, release_ms);
  }

 private:
  using KeysymToKeycode = unsigned char (*)(void*, unsigned long);
  using KeycodeToKeysym = unsigned long (*)(void*, unsigned char, int);
  using FakeKey = int (*)(void*, unsigned int, int, unsigned long);
  using Sync = int (*)(void*, int);
  using CloseDisplay = int (*)(void*);
  void* display_ = nullptr;
  KeysymToKeycode keycode_ = nullptr;
  KeycodeToKeysym keysym_ = nullptr;
  FakeKey key_ = nullptr;
  Sync sync_ = nullptr;
  CloseDisplay close_ = nullptr;
};

// Presses the keys (X keysyms) in order and releases them in reverse, with the pointer at
// (x, y) of the display, as a keyboard would; false when the libraries or the display cannot be
// had.
inline bool press_keys(const std::string& display, int x, int y,
                       const std::vector<unsigned long>& keysyms) {
  const XKeyboard keyboard(display, x, y);
  if (!keyboard.ready()) return false;
  keyboard.chord(keysyms, 10, 10);
  return true;
}

// Types `text` (printable ASCII) on the keyboard, one key every `per_key` ms with Shift held
// where the layout needs it, then presses the chord `then` (X keysyms) right after the last key,
// with the pointer at (x, y) of the display. False when the libraries or the display cannot be
// had, or a character has no key.
inline bool type_then_press(const std::string& display, int x, int y, std::string_view text,
                            unsigned long per_key, const std::vector<unsigned long>& then) {
  const XKeyboard keyboard(display, x, y);
  if (!keyboard.ready()) return false;
  constexpr unsigned long kShift = 0xffe1;
  const unsigned char shift = keyboard.code(kShift);
  for (char c : text) {
    // Printable ASCII characters are their own keysyms.
    const auto sym = static_cast<unsigned long>(static_cast<unsigned char>(c));
    const unsigned char code = keyboard.code(sym);
    if (code == 0) return false;
    const bool shifted = keyboard.plain(code) != sym;
    if (shifted) keyboard.key(shift, true, per_key);
    keyboard.key(code, true, shifted ? 0 : per_key);
    keyboard.key(code, false, 0);
    if (shifted) keyboard.key(shift, false, 0);
  }
  keyboard.chord(then, per_key, 0);
  return true;
}

inline utils::HttpResponse send(const std::string& method, const std::string& url,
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

// A home, a display and a channel port for one run of the program.
struct Desktop {
  explicit Desktop(const std::string& screen = "1280x1024x24") : display(home.path(), screen) {}

  peers::TempDir home;
  VirtualDisplay display;
  std::uint16_t port = peers::free_loopback_port();
  std::map<std::string, std::string> extra_env;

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
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    for (const auto& [k, v] : extra_env) env[k] = v;
    return env;
  }

  std::string channel() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string xenv() const { return "DISPLAY=" + display.name() + " "; }
  fs::path config_dir() const { return home / "home/.config/quorvanta"; }
  fs::path data_dir() const { return home / "home/.local/share/quorvanta"; }

  utils::HttpResponse call(const std::string& command, const std::string& args = "{}",
                           std::vector<std::pair<std::string, std::string>> extra = {}) const {
    extra.emplace_back("Authorization", std::string("Bearer ") + kToken);
    return send("POST", channel() + "/ipc/" + command, args, std::move(extra));
  }
  // The window's menu bar as GTK holds it; null when it cannot be read.
  boost::json::value menu() const {
    auto r =
        send("GET", channel() + "/menu", {}, {{"Authorization", std::string("Bearer ") + kToken}});
    if (r.status != 200) return nullptr;
    return json::parse_value(r.body);
  }
  // The labels of the menu bar's top items.
  std::vector<std::string> menu_titles() const {
    std::vector<std::string> out;
    auto m = menu();
    if (!m.is_object()) return out;
    for (const auto& top : m.at("menus").as_array()) out.emplace_back(top.at("text").as_string());
    return out;
  }
  // Activates a menu item as a click on it would; false when there is no such item.
  bool click_menu(const std::string& id) const {
    auto r = send("POST", channel() + "/menu/" + id, {},
                  {{"Authorization", std::string("Bearer ") + kToken}});
    return r.status == 200;
  }
  // The text of a menu item as the window's menu bar holds it ("label\tshortcut").
  std::string menu_text(std::string_view id) const {
    auto m = menu();
    if (!m.is_object()) return {};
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
    return find(m.at("menus").as_array());
  }
  // The xwininfo text of the program's window once it is mapped; empty when it never is.
  // GTK also makes an unmapped leader window of the same name: the one that shows counts.
  std::string mapped_window(const std::string& title = "Quorvanta") const {
    std::string info;
    wait_for([&] {
      auto [rc, tree] = run(xenv() + "xwininfo -root -tree");
      const std::regex named("(0x[0-9a-f]+) \"" + title + "\":");
      for (std::sregex_iterator it(tree.begin(), tree.end(), named), end; it != end; ++it) {
        auto [rc2, out] = run(xenv() + "xwininfo -id " + (*it)[1].str());
        if (rc2 == 0 && out.find("Map State: IsViewable") != std::string::npos) {
          info = out;
          return true;
        }
      }
      return false;
    });
    return info;
  }

  // The number of colours in a picture of the whole screen, kept in the home: more than a
  // handful when something was drawn.
  std::size_t screen_colours(const std::string& name) const {
    const auto shot = home / (name + ".png");
    auto [rc, out] = run(xenv() + "import -window root " + shot.string());
    if (rc != 0) return 0;
    auto [rc2, colours] = run("identify -format '%k' " + shot.string());
    try {
      return rc2 == 0 ? std::stoul(colours) : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Keeps a picture of the program's window among the build's interface artefacts; false when
  // none could be taken.
  bool keep_window(const std::string& name) const {
    const fs::path dir = QV_BINARY_DIR "/interface-artifacts";
    fs::create_directories(dir);
    std::smatch id;
    const std::string info = mapped_window();
    const std::string target = std::regex_search(info, id, std::regex("Window id: (0x[0-9a-f]+)"))
                                   ? id[1].str()
                                   : std::string("root");
    return run(xenv() + "import -window " + target + " " + (dir / (name + ".png")).string())
               .first == 0;
  }
};

// A WebDriver session against WebKitWebDriver, which starts the program itself.
class WebDriver {
 public:
  WebDriver(const Desktop& d, const std::map<std::string, std::string>& env) {
    port_ = peers::free_loopback_port();
    driver_ = std::make_unique<peers::ChildProcess>(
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
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  utils::HttpResponse request(const std::string& method, const std::string& path,
                              const boost::json::value& body) const {
    return send(method, "http://127.0.0.1:" + std::to_string(port_) + path,
                body.is_null() ? std::string() : json::write_value(body));
  }
  // A session command's value; null when the driver answers an error.
  boost::json::value command(const std::string& method, const std::string& path,
                             const boost::json::value& body = boost::json::object()) const {
    auto r = request(method, "/session/" + session_ + path, body);
    if (r.status != 200) return nullptr;
    return json::parse_value(r.body).at("value");
  }
  // Runs an asynchronous script in the page; its last argument is the completion callback.
  boost::json::value script(const std::string& source) const {
    return command("POST", "/execute/async",
                   boost::json::object{{"script", source}, {"args", boost::json::array()}});
  }
  const std::string& session() const { return session_; }
  std::uint16_t port() const { return port_; }
  // A session command that answers nothing; true when the driver carried it out.
  bool perform(const std::string& method, const std::string& path,
               const boost::json::value& body = boost::json::object()) const {
    return request(method, "/session/" + session_ + path, body).status == 200;
  }
  // Waits until the page has drawn its last changes: the transitions and animations that end
  // (a notice sliding in, a dialog fading in) have ended, and two frames have been drawn since,
  // which the window shows by then. One that never ends (a caret's blink) is not waited for.
  void settle() const {
    script(
        "const done = arguments[arguments.length - 1];"
        "const moving = () => document.getAnimations().some((a) => a.playState === 'running' &&"
        "  a.effect && a.effect.getComputedTiming().endTime !== Infinity);"
        "const drawn = () => requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"
        "const wait = () => (moving() ? requestAnimationFrame(wait) : drawn());"
        "wait();");
  }

  // ---- elements, found by role and accessible name as the view's accessibility computes them

  // The elements matching a CSS selector in the page, or under the element `within`.
  std::vector<std::string> elements(const std::string& css, const std::string& within = {}) const {
    auto v = command("POST", within.empty() ? "/elements" : "/element/" + within + "/elements",
                     boost::json::object{{"using", "css selector"}, {"value", css}});
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& e : v.as_array())
      for (const auto& [key, id] : e.as_object()) out.emplace_back(id.as_string());
    return out;
  }
  // An element's "computedrole", "computedlabel", "text" or "displayed", as a string.
  std::string property(const std::string& id, const std::string& what) const {
    auto v = command("GET", "/element/" + id + "/" + what);
    if (v.is_string()) return std::string(v.as_string());
    if (v.is_bool()) return v.as_bool() ? "true" : "false";
    return {};
  }
  std::string text(const std::string& id) const { return property(id, "text"); }
  std::string attribute(const std::string& id, const std::string& name) const {
    return property(id, "attribute/" + name);
  }
  // The element's text as the page holds it, shown or not. The driver's own text leaves out
  // what it takes for hidden, and it takes any element that clips its overflow for hidden.
  std::string text_content(const std::string& id) const {
    auto v =
        command("POST", "/execute/sync",
                boost::json::object{{"script", "return arguments[0].textContent;"},
                                    {"args", boost::json::array{boost::json::object{
                                                 {"element-6066-11e4-a52e-4f735466cecf", id}}}}});
    return v.is_string() ? std::string(v.as_string()) : std::string();
  }
  // The first shown element of the role whose accessible name is `name`, in the page or under
  // `within`; empty when there is none.
  std::string find(const std::string& role, const std::string& name,
                   const std::string& within = {}) const {
    for (const auto& id : elements(elements_of(role), within))
      if (property(id, "computedrole") == role && property(id, "computedlabel") == name &&
          property(id, "displayed") == "true")
        return id;
    return {};
  }
  // The same, waited for.
  std::string wait_find(const std::string& role, const std::string& name,
                        const std::string& within = {},
                        std::chrono::milliseconds limit = 20s) const {
    std::string id;
    wait_for([&] { return !(id = find(role, name, within)).empty(); }, limit);
    return id;
  }
  // The shown form control labelled `name`, whatever its role.
  std::string field(const std::string& name, const std::string& within = {}) const {
    for (const auto& id : elements("input, select, textarea", within))
      if (property(id, "computedlabel") == name && property(id, "displayed") == "true") return id;
    return {};
  }
  bool click(const std::string& id) const {
    return !id.empty() && perform("POST", "/element/" + id + "/click");
  }
  // Replaces the text of a field as typing would.
  bool type(const std::string& id, const std::string& text) const {
    return !id.empty() && perform("POST", "/element/" + id + "/clear") &&
           perform("POST", "/element/" + id + "/value", boost::json::object{{"text", text}});
  }
  // Picks the option shown as `text` of a select element.
  bool choose(const std::string& select, const std::string& text) const {
    for (const auto& option : elements("option", select))
      if (this->text(option) == text) return click(option);
    return false;
  }

  // The page takes the window's menu actions, and so its menu items and their keys: the event
  // stream they come over is open. One sent before that is not the page's to see.
  bool takes_menu_actions(std::chrono::milliseconds limit = 20s) const {
    return wait_for(
        [&] {
          auto v = script("arguments[0](document.documentElement.dataset.events === 'open');");
          return v.is_bool() && v.as_bool();
        },
        limit);
  }

  // The page shown is the application's own.
  bool page_loaded() const {
    return wait_for([&] {
      auto url = command("GET", "/url");
      return url.is_string() && url.as_string().starts_with("quorvanta://app/");
    });
  }

 private:
  // The elements that can have the role: its own element types and the role given outright.
  static std::string elements_of(const std::string& role) {
    if (role == "button") return "button, input[type=button], input[type=submit], [role=button]";
    if (role == "textbox") return "input, textarea, [contenteditable], [role=textbox]";
    if (role == "dialog") return "dialog, [role=dialog], [role=alertdialog]";
    if (role == "grid") return "table, [role=grid]";
    if (role == "status") return "output, [role=status]";
    return "[role=" + role + "]";
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<peers::ChildProcess> driver_;
  std::string session_;
};

}  // namespace quorvanta::desktop_fixture
