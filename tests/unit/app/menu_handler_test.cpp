/*
 * Feeds menu identifiers to handle_menu_event and checks the event it emits, its log lines and
 * whether it exits. The handler first needs a window, preferring main over the first one open,
 * then exits for quit, turns five identifiers into navigation actions, forwards the other known
 * ones as they are and warns about the rest. The window it finds is named in the log, while the
 * event goes out on the application channel. The fake shell records emitted events and exit
 * statuses for the tests to compare.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/menu.hpp"
#include "app/menu_handler.hpp"
#include "fake_shell.hpp"

namespace quorvanta::app {
namespace {

using test_support::LogCapture;
using testing::ExitCalled;
using testing::FakeShell;
using Emitted = std::vector<std::pair<std::string, std::string>>;

// The one event expected for a handled identifier. The payload is raw JSON text, so a string has
// to come with its quotes.
Emitted action(const std::string& payload) {
  return {{"menu-action", payload}};
}

class MenuHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.add("main");
    shell.add("second");
    capture = testing::capture_app_log();
  }
  void TearDown() override { log::reset(); }

  Emitted run(const std::string& id) {
    // Events of an earlier call are dropped, so the result holds just what this identifier caused.
    // The log capture is not cleared here.
    shell.emitted.clear();
    handle_menu_event(shell, id);
    return shell.emitted;
  }

  FakeShell shell;
  std::shared_ptr<LogCapture> capture;
};

// The first five identifiers become routes, and view_datasource leads to /connections, so a route
// cannot be derived from the identifier. The others are sent under their own name.
TEST_F(MenuHandler, RoutesAndForwardsOnTheApplicationChannel) {
  struct Case {
    const char* id;
    const char* payload;
  } cases[] = {
      {"view_datasource", R"("navigate:/connections")"},
      {"view_query", R"("navigate:/query")"},
      {"view_visualization", R"("navigate:/visualization")"},
      {"view_performance", R"("navigate:/performance")"},
      {"extensions", R"("navigate:/extensions")"},
      {"save", R"("save")"},
      {"theme_rose", R"("theme_rose")"},
      {"theme_zinc", R"("theme_zinc")"},
      {"dev_tools", R"("dev_tools")"},
      {"theme_settings", R"("theme_settings")"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.id), action(c.payload)) << c.id;
  // Sent once for the whole application, never through a single window.
  for (const auto& w : shell.open) EXPECT_TRUE(w->calls.empty()) << w->label();
}

TEST_F(MenuHandler, EveryOtherMenuIdentifierIsForwardedUnchanged) {
  const std::set<std::string> special{
      "quit",      "view_datasource", "view_query", "view_visualization", "view_performance",
      "extensions"};
  std::size_t forwarded = 0;
  for (auto id : app_menu_ids()) {
    // These six have tests of their own: quit ends the application and the other five are
    // translated into routes.
    if (special.count(std::string(id))) continue;
    ++forwarded;
    EXPECT_EQ(run(std::string(id)), action("\"" + std::string(id) + "\"")) << id;
  }
  // The menu has 73 identifiers; without the six special ones 67 are forwarded, and the three
  // accepted without a menu item make 70.
  EXPECT_EQ(forwarded + 3, 70u);  // with theme_zinc, dev_tools, theme_settings
}

// Identifiers are matched exactly: another case, a trailing blank or line break, the empty string
// and a route in place of an identifier are all unknown.
TEST_F(MenuHandler, UnknownIdentifiersWarnAndSendNothing) {
  for (const char* id :
       {"Quit", "quit ", "", "Save", "theme_zinc ", "navigate:/query", "new_query\n"}) {
    capture->clear();
    EXPECT_TRUE(run(id).empty()) << '"' << id << '"';
    auto lines = capture->lines();
    // Stops the test before the index size - 2 below could wrap around.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "WARN 🚫 未处理的菜单事件ID: " + std::string(id));
    EXPECT_EQ(lines.back(), R"(WARN 📋 所有可用窗口: ["main", "second"])");
  }
  // "Quit" and "quit " were among the identifiers above, and neither may end the application.
  EXPECT_TRUE(shell.exits.empty());
}

// The fake's exit records the status and throws ExitCalled, so the handler does not carry on after
// it. The inner catch checks the status and rethrows for EXPECT_THROW to see.
TEST_F(MenuHandler, QuitExitsAtOnceWithoutAnEvent) {
  EXPECT_THROW(
      {
        try {
          handle_menu_event(shell, "quit");
        } catch (const ExitCalled& e) {
          EXPECT_EQ(e.status, 0);
          throw;
        }
      },
      ExitCalled);
  EXPECT_EQ(shell.exits, std::vector<int>{0});
  EXPECT_TRUE(shell.emitted.empty());
}

// The search for a window comes before the identifier is looked at, so without one even quit does
// nothing but log an error.
TEST_F(MenuHandler, NoWindowDropsEveryEventIncludingQuit) {
  shell.open.clear();
  for (const char* id : {"quit", "save", "view_query", "bogus"}) {
    capture->clear();
    EXPECT_NO_THROW(run(id)) << id;
    EXPECT_TRUE(shell.emitted.empty()) << id;
    auto lines = capture->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR ❌ 没有找到任何可用窗口") << id;
  }
  EXPECT_TRUE(shell.exits.empty());
}

// The log shows the action as plain text; the JSON quotes belong to the emitted payload alone.
TEST_F(MenuHandler, LogLinesOfASentEvent) {
  run("view_query");
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{
                                  "INFO 🎯 菜单事件处理器被调用，事件ID: view_query",
                                  "INFO 🎯 菜单事件触发: view_query",
                                  "INFO 🔍 当前平台: linux",
                                  R"(INFO 📋 可用窗口列表: ["main", "second"])",
                                  "INFO ✅ 找到主窗口: main",
                                  "INFO 📤 发送菜单动作: navigate:/query 到窗口: main",
                                  "INFO ✅ 菜单事件发送成功: navigate:/query",
                              }));
}

TEST_F(MenuHandler, WithoutMainTheFirstWindowIsTheTarget) {
  // Removes main, which was added first, so second now leads the list and becomes the target.
  shell.open.erase(shell.open.begin());
  shell.add("third");
  EXPECT_EQ(run("save"), action(R"("save")"));
  auto lines = capture->lines();
  // The last five lines are enough here: the ones before them do not depend on which windows are
  // open.
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      R"(INFO 📋 可用窗口列表: ["second", "third"])",
                      "WARN ⚠️ 未找到 'main' 窗口，尝试获取第一个可用窗口",
                      "INFO ✅ 使用第一个可用窗口: second",
                      "INFO 📤 发送菜单动作: save 到窗口: second",
                      "INFO ✅ 菜单事件发送成功: save",
                  }));
}

TEST_F(MenuHandler, SendFailureIsLoggedAndSwallowed) {
  shell.fail_emit = true;
  EXPECT_NO_THROW(run("about"));
  EXPECT_EQ(capture->lines().back(), "ERROR ❌ 发送菜单事件失败 'about': channel closed");
  shell.fail_emit = false;
  // A failed send leaves nothing behind: the same identifier goes through once the channel works
  // again.
  EXPECT_EQ(run("about"), action(R"("about")"));
}

TEST(ForwardMenuAction, PayloadIsAJsonString) {
  FakeShell shell;
  auto w = shell.add("main");
  // The quote, the backslash and the line break must each be escaped, so these six characters
  // become eleven with the outer quotes.
  forward_menu_action(shell, *w, "a\"b\\c\n");
  EXPECT_EQ(shell.emitted, action(R"("a\"b\\c\n")"));
}

}  // namespace
}  // namespace quorvanta::app
