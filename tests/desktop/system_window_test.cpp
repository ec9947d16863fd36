// The system area in the desktop window, driven through WebKit's WebDriver: a query tab opened
// in a window of its own (whose page opens that tab) and handed back to the main window by the
// "reattach-tab" event, an imported font file served to the window's page, and the native
// message dialog that asks before the backend log is cleared, answered on the window's
// keyboard: Escape keeps the log, Return clears it.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "desktop/desktop_fixture.hpp"

namespace quorvanta::desktop_fixture {
namespace {

constexpr unsigned long kReturn = 0xff0d, kEscape = 0xff1b;

std::string page_text(const WebDriver& driver) {
  auto v = driver.script("arguments[0](document.body.innerText.slice(0, 1500));");
  return v.is_string() ? std::string(v.as_string()) : json::write_value(v);
}

boost::json::value answer(const Desktop& d, const std::string& command,
                          const std::string& args = "{}") {
  auto r = d.call(command, args);
  return r.status == 200 ? json::parse_value(r.body) : boost::json::value(nullptr);
}

// The label of an open window other than "main"; empty when there is none.
std::string detached_label(const Desktop& d) {
  auto windows = answer(d, "get_all_windows");
  if (!windows.is_array()) return {};
  for (const auto& w : windows.as_array())
    if (w.as_string() != "main") return std::string(w.as_string());
  return {};
}

// The workspace tab holding `content`, as the core keeps it; null when there is none.
boost::json::value workspace_tab(const Desktop& d, const std::string& content) {
  auto tabs = answer(d, "get_workspace_tabs");
  if (!tabs.is_array()) return nullptr;
  for (const auto& t : tabs.as_array())
    if (t.at("content").as_string() == content) return t;
  return nullptr;
}

// Presses a key with the pointer over the window titled `title`; false when it never shows.
bool press_on(const Desktop& d, const std::string& title, unsigned long key) {
  const std::string info = d.mapped_window(title);
  std::smatch m;
  if (!std::regex_search(info, m,
                         std::regex(R"(Absolute upper-left X:\s+(-?\d+)[\s\S]*)"
                                    R"(Absolute upper-left Y:\s+(-?\d+)[\s\S]*)"
                                    R"(Width: (\d+)\s+Height: (\d+))")))
    return false;
  const int x = std::stoi(m[1]), y = std::stoi(m[2]), w = std::stoi(m[3]), h = std::stoi(m[4]);
  return press_keys(d.display.name(), x + w / 2, y + h / 2, {key});
}

TEST(WindowSystem, ATabInItsOwnWindowComesBackAndTheNativeDialogAsksFirst) {
  Desktop d;
  WebDriver driver(d, d.environment());
  ASSERT_TRUE(driver.page_loaded());
  ASSERT_EQ(d.call("save_language_preference", R"({"language":"en-US"})").status, 200);
  ASSERT_TRUE(driver.perform("POST", "/refresh"));
  ASSERT_TRUE(driver.page_loaded());

  // A query tab with text, opened in a window of its own.
  ASSERT_TRUE(driver.click(driver.wait_find("button", "New query"))) << page_text(driver);
  const std::string editor = driver.wait_find("textbox", "Query editor");
  ASSERT_FALSE(editor.empty()) << page_text(driver);
  const std::string text = "SHOW DATABASES -- on its own";
  ASSERT_TRUE(
      driver.perform("POST", "/element/" + editor + "/value", boost::json::object{{"text", text}}));
  ASSERT_TRUE(driver.click(driver.wait_find("button", "Open this tab in its own window")))
      << page_text(driver);
  std::string label;
  ASSERT_TRUE(wait_for([&] { return !(label = detached_label(d)).empty(); })) << page_text(driver);
  EXPECT_EQ(label.rfind("detached-", 0), 0u) << label;
  // The new window's page read its tab from its address and opened it.
  boost::json::value own;
  ASSERT_TRUE(wait_for([&] { return !(own = workspace_tab(d, text)).is_null(); }))
      << answer(d, "get_workspace_tabs");
  EXPECT_TRUE(wait_for([&] { return page_text(driver).find(text) == std::string::npos; }))
      << page_text(driver);

  // Handed back as that window's page does it: the main window's page opens the tab again and
  // the other window closes.
  const std::string back = "SHOW DATABASES -- back again";
  boost::json::object tab{{"id", own.at("id")},
                          {"title", own.at("title")},
                          {"content", back},
                          {"type", "query"},
                          {"windowLabel", label}};
  ASSERT_EQ(d.call("reattach_tab", json::write_value(boost::json::object{{"tab", tab}})).status,
            200);
  EXPECT_TRUE(wait_for([&] {
    return page_text(driver).find("is back in the main window") != std::string::npos;
  })) << page_text(driver);
  EXPECT_TRUE(wait_for([&] {
    for (const auto& id : driver.elements("[role=textbox]"))
      if (driver.text_content(id).find(back) != std::string::npos) return true;
    return false;
  })) << page_text(driver);
  EXPECT_TRUE(wait_for([&] { return detached_label(d).empty(); })) << answer(d, "get_all_windows");
  driver.settle();
  EXPECT_TRUE(d.keep_window("window-en-US-reattached"));

  // The window serves an imported font file to its page, and nothing beside it.
  const fs::path font = d.home / "QvDesk.ttf";
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", font);
  ASSERT_EQ(
      d.call("import_custom_fonts", json::write_value(boost::json::object{
                                        {"fontPaths", boost::json::array{font.string().c_str()}}}))
          .status,
      200);
  const auto fetched = [&](const std::string& path) {
    auto v = driver.script(
        "const done = arguments[arguments.length - 1];"
        "fetch('" +
        path +
        "').then(async (r) => done(r.status + ' ' + "
        "r.headers.get('content-type') + ' ' + (await r.arrayBuffer()).byteLength))"
        ".catch((e) => done(String(e)));");
    return v.is_string() ? std::string(v.as_string()) : json::write_value(v);
  };
  EXPECT_EQ(fetched("/custom-fonts/QvDesk.ttf"),
            fmt::format("200 font/ttf {}", fs::file_size(font)));
  EXPECT_EQ(fetched("/custom-fonts/..%2Fconnections.json").substr(0, 3), "404");

  // Clearing the log asks in a native dialog: Escape keeps the log, Return clears it.
  EXPECT_EQ(d.call("health_check", R"({"connectionId":"desktop-log-marker"})").status, 400);
  const auto log_holds_marker = [&] {
    auto v = answer(d, "read_backend_logs");
    return v.is_string() &&
           std::string(v.as_string()).find("desktop-log-marker") != std::string::npos;
  };
  ASSERT_TRUE(log_holds_marker());
  ASSERT_TRUE(driver.click(driver.wait_find("button", "System"))) << page_text(driver);
  ASSERT_TRUE(driver.click(driver.wait_find("tab", "Backend log"))) << page_text(driver);
  const std::string clear = driver.wait_find("button", "Clear log");
  // The page's calls are counted as it makes them: the dialog's answer once the page has read it
  // and run what follows from it, a clearing of the log once its answer is read.
  ASSERT_EQ(driver.script("const done = arguments[arguments.length - 1];"
                          "const seen = (window.qvSeen = {answered: 0, clears: 0, cleared: 0});"
                          "const plain = window.fetch;"
                          "window.fetch = (input, init) => {"
                          "  const url = String(input && input.url ? input.url : input);"
                          "  const asks = url.includes('/ipc/show_message_dialog');"
                          "  const clears = url.includes('/ipc/clear_backend_logs');"
                          "  if (clears) seen.clears++;"
                          "  const answer = plain(input, init);"
                          "  if (!asks && !clears) return answer;"
                          "  return answer.then((res) => {"
                          "    const text = res.text.bind(res);"
                          "    res.text = () => text().finally(() => setTimeout(() => {"
                          "      if (asks) seen.answered++; else seen.cleared++;"
                          "    }, 0));"
                          "    return res;"
                          "  });"
                          "};"
                          "done(true);"),
            true);
  ASSERT_TRUE(driver.click(clear)) << page_text(driver);
  ASSERT_TRUE(press_on(d, "Clear the backend log", kEscape));
  // The page has read the answer to Escape and done what it asks, and every clearing that
  // followed has been answered.
  ASSERT_TRUE(wait_for([&] {
    return driver.script(
               "const s = window.qvSeen;"
               "arguments[0](s.answered === 1 && s.cleared === s.clears);") == true;
  })) << json::write_value(driver.script("arguments[0](JSON.stringify(window.qvSeen));"));
  EXPECT_TRUE(log_holds_marker());
  ASSERT_TRUE(driver.click(clear)) << page_text(driver);
  ASSERT_TRUE(press_on(d, "Clear the backend log", kReturn));
  EXPECT_TRUE(wait_for([&] { return !log_holds_marker(); })) << answer(d, "read_backend_logs");
}

}  // namespace
}  // namespace quorvanta::desktop_fixture
