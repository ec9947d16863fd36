/*
 * Exercises the shell that keeps its windows, menu, dialogs and events in memory, so the checks
 * run without a display. Each test builds its own HeadlessShell, acts on it through the calls an
 * application would make, then reads back what was recorded or delivered. Clicks and dialog
 * answers are scripted by the test: a handler must be installed before a click counts, and answers
 * are queued before the dialog that takes them. Two tests cover the text form of a monitor,
 * directly and through an environment variable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "shell/headless_shell.hpp"

namespace quorvanta::shell {
namespace {

TEST(HeadlessShell, WindowRecords) {
  HeadlessShell shell(HeadlessOptions{MonitorInfo{2560, 1440, -2560, 0, 2.0}, Theme::Dark});
  ASSERT_EQ(shell.windows().size(), 1u);
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->label(), "main");
  EXPECT_EQ(main->theme(), Theme::Dark);
  EXPECT_EQ(main->primary_monitor()->width, 2560u);
  // Labels match whole, so a prefix of an existing label finds nothing.
  EXPECT_FALSE(shell.window("mai"));

  main->set_title("标题");
  main->set_size(800, 600);
  main->center();  // logical monitor: 1280x720 at (-1280, 0)
  auto r = static_cast<HeadlessWindow&>(*main).record();
  EXPECT_EQ(r.title, "标题");
  EXPECT_EQ(r.width, 800);
  EXPECT_EQ(r.height, 600);
  // Centring works in logical units: x = -1280 + (1280 - 800) / 2 = -1040 and y = 0 + (720 - 600)
  // / 2 = 60. Physical pixels would give other numbers.
  EXPECT_EQ(r.x, -1040);
  EXPECT_EQ(r.y, 60);
  main->set_position(10.5, -3);
  // The local r is a copy, so the record has to be read again after each change.
  r = static_cast<HeadlessWindow&>(*main).record();
  EXPECT_EQ(r.x, 10.5);
  EXPECT_EQ(r.y, -3);
  EXPECT_THROW(main->set_size(0, 600), ShellError);
  // NaN compares false with everything, so a plain "not above zero" test written as size <= 0
  // would let it through.
  EXPECT_THROW(main->set_size(800, std::nan("")), ShellError);

  auto settings = shell.add_window("settings");
  EXPECT_EQ(shell.windows().size(), 2u);
  EXPECT_EQ(shell.window("settings"), settings);
  // A label identifies one window, so adding a second window under a label in use throws.
  EXPECT_THROW(shell.add_window("settings"), ShellError);

  EXPECT_TRUE(shell.remove_window("settings"));
  EXPECT_FALSE(shell.remove_window("settings"));
  EXPECT_FALSE(shell.window("settings"));
  // The handle taken before the removal can still be called, but its window is gone from the
  // shell, so calls that change or emit throw.
  EXPECT_THROW(settings->set_title("x"), ShellError);
  EXPECT_THROW(settings->emit("e", "null"), ShellError);
  EXPECT_EQ(shell.windows().size(), 1u);
}

TEST(HeadlessShell, CenterNeedsAMonitor) {
  HeadlessShell shell(HeadlessOptions{std::nullopt});
  auto main = shell.window("main");
  EXPECT_FALSE(main->primary_monitor());
  EXPECT_THROW(main->center(), ShellError);
}

TEST(HeadlessShell, MonitorDescriptions) {
  struct Case {
    const char* text;
    std::uint32_t w, h;
    std::int32_t x, y;
    double scale;
  };
  // The form is WIDTHxHEIGHT, then an optional @X,Y, then an optional *SCALE. A left out position
  // reads as 0,0 and a left out scale as 1.0, and the scale may follow the size directly.
  for (const Case& c : std::vector<Case>{{"1920x1080", 1920, 1080, 0, 0, 1.0},
                                         {"2560x1440@-2560,0*2", 2560, 1440, -2560, 0, 2.0},
                                         {"3840x2160*1.5", 3840, 2160, 0, 0, 1.5},
                                         {"800x600@100,-50", 800, 600, 100, -50, 1.0}}) {
    auto m = parse_monitor(c.text);
    ASSERT_TRUE(m) << c.text;
    // Comparing tuples of references checks the five fields in one expectation.
    EXPECT_EQ(std::tie(m->width, m->height, m->x, m->y, m->scale),
              std::tie(c.w, c.h, c.x, c.y, c.scale))
        << c.text;
  }
  // The exact word "none" is a valid answer meaning no monitor, so it gives an empty result, while
  // "None" below is an error.
  EXPECT_FALSE(parse_monitor("none"));
  // Malformed text throws instead of being partly read: zero sizes, signs before the width, a
  // capital X, a lone or third coordinate, a scale that is not positive and finite, and trailing
  // space.
  for (const char* bad :
       {"", "None", "1920", "1920x", "x1080", "0x1080", "1920x0", "1920X1080", "+1920x1080",
        "1920x1080@1", "1920x1080@1,2,3", "1920x1080@,2", "1920x1080*0", "1920x1080*-1",
        "1920x1080*abc", "1920x1080*inf", "-1920x1080", "1920x1080 "})
    EXPECT_THROW(parse_monitor(bad), ShellError) << '"' << bad << '"';
}

TEST(HeadlessShell, MonitorFromEnvironment) {
  ::setenv("QUORVANTA_HEADLESS_MONITOR", "1280x1024@5,6*1.25", 1);
  // The variable is read on each call, so the changes below take effect without a new process.
  auto m = HeadlessOptions::from_environment().monitor;
  ASSERT_TRUE(m);
  EXPECT_EQ(m->height, 1024u);
  EXPECT_EQ(m->scale, 1.25);
  ::setenv("QUORVANTA_HEADLESS_MONITOR", "none", 1);
  EXPECT_FALSE(HeadlessOptions::from_environment().monitor);
  ::setenv("QUORVANTA_HEADLESS_MONITOR", "huge", 1);  // ignored with a warning
  // Unreadable text gives the same 1920x1080 monitor as an unset variable; it does not mean "no
  // monitor" as "none" does.
  EXPECT_EQ(HeadlessOptions::from_environment().monitor->width, 1920u);
  ::unsetenv("QUORVANTA_HEADLESS_MONITOR");
  EXPECT_EQ(HeadlessOptions::from_environment().monitor->height, 1080u);
}

TEST(HeadlessShell, EventsReachEveryListener) {
  HeadlessShell shell;
  auto other = shell.add_window("other");
  std::vector<std::string> a, b;
  // The arguments are views that own no text, so the listener copies them into strings before
  // keeping them.
  shell.add_event_listener([&](std::string_view w, std::string_view e, std::string_view p) {
    a.push_back(std::string(w) + "|" + std::string(e) + "|" + std::string(p));
  });
  shell.add_event_listener(
      [&](std::string_view w, std::string_view, std::string_view) { b.emplace_back(w); });
  shell.window("main")->emit("progress", "{\"n\":1}");
  other->emit("done", "null");
  // A broadcast reaches each listener once with an empty window label, not once per window, so two
  // windows still give a single entry.
  shell.emit_all("theme", "\"dark\"");
  // The lists are compared straight after the calls with no waiting, so listeners must have run
  // before emit returns.
  EXPECT_EQ(a, (std::vector<std::string>{"main|progress|{\"n\":1}", "other|done|null",
                                         "|theme|\"dark\""}));
  EXPECT_EQ(b, (std::vector<std::string>{"main", "other", ""}));
}

TEST(HeadlessShell, MenuRecordAndClicks) {
  HeadlessShell shell;
  std::vector<std::string> clicked;
  EXPECT_FALSE(shell.dispatch_menu_event("new"));  // nothing installed yet

  MenuBar bar;
  MenuItem file{MenuItem::Kind::Submenu, "", "文件"};
  file.items.push_back({MenuItem::Kind::Text, "new", "新建\tCtrl+N"});
  file.items.push_back({MenuItem::Kind::Separator});
  // The two flags are the check mark and then whether the item is enabled.
  file.items.push_back({MenuItem::Kind::Text, "off", "不可用", false, false});
  MenuItem view{MenuItem::Kind::Submenu, "", "视图"};
  view.items.push_back({MenuItem::Kind::Check, "dark", "深色", false});
  // The submenu is disabled but the item inside it is not, which shows that a disabled parent
  // blocks its items too.
  MenuItem hidden{MenuItem::Kind::Submenu, "", "禁用", false, false};
  hidden.items.push_back({MenuItem::Kind::Text, "inside", "里面"});
  bar.menus = {file, view, hidden};
  shell.set_menu(bar);
  EXPECT_FALSE(shell.dispatch_menu_event("new"));  // no handler yet

  shell.on_menu_event([&](const std::string& id) { clicked.push_back(id); });
  EXPECT_TRUE(shell.dispatch_menu_event("new"));
  EXPECT_TRUE(shell.dispatch_menu_event("dark"));
  EXPECT_FALSE(shell.dispatch_menu_event("off"));
  EXPECT_FALSE(shell.dispatch_menu_event("inside"));
  EXPECT_FALSE(shell.dispatch_menu_event("ne"));
  // The submenus here carry an empty id, so an empty id must not count as a match for them.
  EXPECT_FALSE(shell.dispatch_menu_event(""));
  EXPECT_EQ(clicked, (std::vector<std::string>{"new", "dark"}));

  auto menu = shell.current_menu();
  ASSERT_EQ(menu.menus.size(), 3u);
  EXPECT_EQ(menu.menus[0].items[0].text, "新建\tCtrl+N");
  // A click leaves a check item as it was built: a menu built again moves the mark.
  EXPECT_FALSE(menu.menus[1].items[0].checked);
  bar.menus[1].items[0].checked = true;
  shell.set_menu(bar);
  // The handler set earlier stays in place when the menu is replaced, so the click is still
  // delivered.
  EXPECT_TRUE(shell.dispatch_menu_event("dark"));
  EXPECT_TRUE(shell.current_menu().menus[1].items[0].checked);
}

TEST(HeadlessShell, DialogsAnswerFromTheQueue) {
  HeadlessShell shell;
  auto& d = shell.headless_dialogs();
  EXPECT_EQ(&shell.dialogs(), &d);
  // Path answers and confirmations wait in separate queues, each used in the order pushed; an
  // empty optional stands for the user cancelling.
  d.push_answer("/tmp/out.csv");
  d.push_answer(std::nullopt);
  d.push_confirm(true);
  EXPECT_EQ(shell.dialogs().save_file("导出", "data.csv", {{"CSV", {"csv"}}}), "/tmp/out.csv");
  EXPECT_EQ(shell.dialogs().open_file("打开", {}), std::nullopt);  // scripted cancel
  EXPECT_EQ(shell.dialogs().pick_folder("选择"), std::nullopt);    // queue empty
  EXPECT_TRUE(shell.dialogs().message("提示", "完成", false));     // takes no answer
  // The confirmation pushed above is still there, which proves that the plain message before it
  // used none. The next question finds the queue empty and gets false.
  EXPECT_TRUE(shell.dialogs().message("确认", "删除?", true));
  EXPECT_FALSE(shell.dialogs().message("确认", "再次?", true));

  auto asked = d.requests();
  // Requests are recorded even when no answer was queued, so the six calls give six entries in
  // call order.
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[0].kind, DialogRequest::Kind::SaveFile);
  EXPECT_EQ(asked[0].title, "导出");
  EXPECT_EQ(asked[0].detail, "data.csv");
  EXPECT_EQ(asked[2].kind, DialogRequest::Kind::PickFolder);
  EXPECT_EQ(asked[5].kind, DialogRequest::Kind::Message);
  EXPECT_EQ(asked[5].detail, "再次?");
}

TEST(HeadlessShell, ExitGoesThroughTheInjectedFunction) {
  struct Exited {
    int status;
  };
  HeadlessShell shell;
  // Throwing leaves shell.exit without ending the test process and carries the status out to the
  // catch below.
  shell.set_exit_function([](int status) { throw Exited{status}; });
  try {
    shell.exit(3);
  } catch (const Exited& e) {
    EXPECT_EQ(e.status, 3);
    return;
  }
  ADD_FAILURE() << "exit returned";
}

}  // namespace
}  // namespace quorvanta::shell
