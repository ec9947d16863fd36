/*
 * Drives the main window's start-up against a fake shell and compares the exact window calls and
 * log lines. compute_window_placement turns a monitor's size, origin and scale into a window size
 * and position, fit_main_window_to_screen applies them to one window, and prepare_main_window sets
 * the title and reads the theme before that fitting. Tests of the last two choose a path by
 * setting the fake window's monitor, theme or failing call names before the call. A failed window
 * call shows up as a log line and a further step, not as an exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/main_window.hpp"
#include "fake_shell.hpp"

namespace quorvanta::app {
namespace {

using test_support::LogCapture;
using testing::FakeShell;
using testing::FakeWindow;
using Lines = std::vector<std::string>;

// Ordered comparisons with NaN are false, so a NaN scale cannot reach the high-density threshold.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(WindowPlacement, SizeAndCentreForMonitors) {
  struct Case {
    shell::MonitorInfo monitor;
    WindowPlacement expected;
  } cases[] = {
      {{2880, 1800, 0, 0, 2.0}, {1400, 900, 740, 450, true}},  // 2016x1260 capped
      {{1920, 1080, 0, 0, 1.0}, {1440, 810, 240, 135, false}},
      {{1280, 800, 0, 0, 1.0}, {1000, 700, 140, 50, false}},  // 960x600 floored
      {{1366, 768, 0, 0, 1.0}, {1024.5, 700, 170.75, 34, false}},
      {{1920, 1080, 0, 0, 1.5}, {1344, 756, 288, 162, true}},  // threshold inclusive
      {{1920, 1080, 0, 0, 1.4999}, {1440, 810, 240, 135, false}},
      {{1920, 1080, 1920, 0, 1.0}, {1440, 810, 2160, 135, false}},
      {{2880, 1800, 0, 0, kNaN}, {1600, 1000, 640, 400, false}},  // NaN: standard branch
      {{3840, 2160, 0, 0, 1.25}, {1600, 1000, 1120, 580, false}},
      {{800, 600, -1920, -100, 1.0}, {1000, 700, -1920, -100, false}},  // never left of the monitor
      {{0, 0, 0, 0, 3.0}, {1000, 700, 0, 0, true}},
  };
  for (const auto& c : cases) {
    const auto& m = c.monitor;
    auto p = compute_window_placement(m);
    const auto where = fmt::format("{}x{}@({},{}) s={}", m.width, m.height, m.x, m.y, m.scale);
    // Compared within four units in the last place: 0.7 has no exact binary form, so 70% of 1920
    // may miss 1344 in the last bits.
    EXPECT_DOUBLE_EQ(p.width, c.expected.width) << where;
    EXPECT_DOUBLE_EQ(p.height, c.expected.height) << where;
    EXPECT_DOUBLE_EQ(p.x, c.expected.x) << where;
    EXPECT_DOUBLE_EQ(p.y, c.expected.y) << where;
    EXPECT_EQ(p.high_density, c.expected.high_density) << where;
  }
}

// Sizes, positions and scales appear in the log in this form. Whole numbers carry no decimal part,
// and very large or small ones are written out without an exponent.
TEST(WindowPlacement, NumbersPrintInShortestForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1400, "1400"},
               {1024.5, "1024.5"},
               {170.75, "170.75"},
               {2.0, "2"},
               {0.1, "0.1"},
               {-0.5, "-0.5"},
               {0, "0"},
               {1e20, "100000000000000000000"},
               {1.25e-5, "0.0000125"},
               {kNaN, "NaN"},
               {std::numeric_limits<double>::infinity(), "inf"}};
  for (const auto& c : cases) EXPECT_EQ(format_number(c.v), c.text);
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    main = shell.add("main");
    // Installed before the code under test runs, so index 0 of the captured lines is the first
    // thing it logs.
    capture = testing::capture_app_log();
  }
  // The log is shared by the whole process, so it is reset before the next test sets up its own
  // capture.
  void TearDown() override { log::reset(); }

  FakeShell shell;
  std::shared_ptr<FakeWindow> main;
  std::shared_ptr<LogCapture> capture;
};

TEST_F(MainWindow, FitsTheMonitorAndCentres) {
  main->monitor = shell::MonitorInfo{1366, 768, 0, 0, 1.0};
  main->current_theme = shell::Theme::Dark;
  prepare_main_window(shell);
  // The size is set before centring, because the centred position depends on the size. No
  // set_position appears: the computed position is logged, but is applied just when centring
  // fails.
  EXPECT_EQ(main->calls, (Lines{"set_title Quorvanta", "theme", "primary_monitor",
                                "set_size 1024.5 700", "center"}));
  EXPECT_EQ(capture->lines(), (Lines{
                                  "INFO 窗口标题已设置为: Quorvanta",
                                  "INFO 检测到系统深色主题，使用深色背景",
                                  "INFO 正在设置响应式窗口大小...",
                                  "INFO 检测到屏幕大小: 1366x768, 缩放因子: 1",
                                  "INFO 标准DPI模式: 使用屏幕比例 1024.5x700",
                                  "INFO 计算出的窗口大小: 1024.5x700",
                                  "INFO 显示器位置: (0, 0), 计算出的中心位置: (170.75, 34)",
                                  "INFO 窗口大小已设置: 1024.5x700",
                                  "INFO 窗口已使用系统方法居中显示",
                                  "INFO 响应式窗口大小设置完成: 1024.5x700",
                                  "INFO 窗口已通过配置设置为可见状态",
                                  "INFO 生产环境：上下文菜单禁用将由前端处理",
                              }));
}

TEST_F(MainWindow, HighDensityAndFailedTitleAndTheme) {
  main->monitor = shell::MonitorInfo{2880, 1800, -200, 50, 2.0};
  main->failing = {"set_title", "theme"};
  prepare_main_window(shell);
  // Index 3 is set_size because the failed title and theme calls are recorded too, followed by
  // primary_monitor.
  EXPECT_EQ(main->calls.at(3), "set_size 1400 900");
  auto lines = capture->lines();
  EXPECT_EQ(lines.at(0), "ERROR 设置窗口标题失败: set_title failed");
  EXPECT_EQ(lines.at(1), "WARN 获取系统主题失败: theme failed, 使用默认浅色背景");
  EXPECT_EQ(lines.at(3), "INFO 检测到屏幕大小: 2880x1800, 缩放因子: 2");
  EXPECT_EQ(lines.at(4), "INFO 高DPI模式: 使用固定尺寸 1400x900");
  // The monitor's origin shifts the centre: (2880 - 1400) / 2 - 200 = 540 and (1800 - 900) / 2 +
  // 50 = 500.
  EXPECT_EQ(lines.at(6), "INFO 显示器位置: (-200, 50), 计算出的中心位置: (540, 500)");
}

// No theme is set here; the fake window reports the light one by default.
TEST_F(MainWindow, LightThemeAndNaNScale) {
  main->monitor = shell::MonitorInfo{2880, 1800, 0, 0, kNaN};
  prepare_main_window(shell);
  auto lines = capture->lines();
  EXPECT_EQ(lines.at(1), "INFO 检测到系统浅色主题，使用浅色背景");
  EXPECT_EQ(lines.at(3), "INFO 检测到屏幕大小: 2880x1800, 缩放因子: NaN");
  EXPECT_EQ(lines.at(4), "INFO 标准DPI模式: 使用屏幕比例 1600x1000");
}

// The fake has no monitor until a test sets one. Here the query itself succeeds but yields
// nothing, which is logged as a warning, while a failed query is logged as an error.
TEST_F(MainWindow, NoMonitorUsesTheDefaultSizeAndSystemCentring) {
  prepare_main_window(shell);
  EXPECT_EQ(main->calls, (Lines{"set_title Quorvanta", "theme", "primary_monitor",
                                "set_size 1400 900", "center"}));
  auto lines = capture->lines();
  // The first two lines belong to the title and the theme; the fitting starts at the third.
  const Lines fit(lines.begin() + 2, lines.end());
  EXPECT_EQ(fit, (Lines{
                     "INFO 正在设置响应式窗口大小...",
                     "WARN 无法获取主显示器信息，使用默认窗口大小和居中",
                     "INFO 默认窗口大小已设置: 1400x900",
                     "INFO 默认窗口已居中显示",
                     "INFO 窗口已通过配置设置为可见状态",
                     "INFO 生产环境：上下文菜单禁用将由前端处理",
                 }));

  // Failures on this path are warnings and the centring still runs.
  capture->clear();
  // The fake adds to its call list on each run, so the first run's calls are dropped before the
  // whole list is compared again.
  main->calls.clear();
  main->failing = {"set_size", "center"};
  fit_main_window_to_screen(*main);
  EXPECT_EQ(main->calls, (Lines{"primary_monitor", "set_size 1400 900", "center"}));
  EXPECT_EQ(capture->lines(), (Lines{
                                  "INFO 正在设置响应式窗口大小...",
                                  "WARN 无法获取主显示器信息，使用默认窗口大小和居中",
                                  "WARN 设置默认窗口大小失败: set_size failed",
                                  "WARN 窗口居中失败: center failed",
                              }));
}

// A failed monitor query ends in the same 1400x900 size and system centring as a missing monitor,
// but its success lines have their own wording.
TEST_F(MainWindow, MonitorReadFailureTakesTheRecoveryPath) {
  main->failing = {"primary_monitor"};
  fit_main_window_to_screen(*main);
  EXPECT_EQ(main->calls, (Lines{"primary_monitor", "set_size 1400 900", "center"}));
  EXPECT_EQ(capture->lines(),
            (Lines{
                "INFO 正在设置响应式窗口大小...",
                "ERROR 获取显示器信息失败: primary_monitor failed, 使用错误恢复模式",
                "INFO 错误恢复模式下窗口大小已设置: 1400x900",
                "INFO 错误恢复模式下窗口已居中显示",
            }));
  capture->clear();
  // Even with all three calls failing, the fitting returns normally. The two warnings are the same
  // as on the path without a monitor.
  main->failing = {"primary_monitor", "set_size", "center"};
  fit_main_window_to_screen(*main);
  EXPECT_EQ(capture->lines(),
            (Lines{
                "INFO 正在设置响应式窗口大小...",
                "ERROR 获取显示器信息失败: primary_monitor failed, 使用错误恢复模式",
                "WARN 设置默认窗口大小失败: set_size failed",
                "WARN 窗口居中失败: center failed",
            }));
}

TEST_F(MainWindow, FailedCentringFallsBackToTheComputedPosition) {
  // This monitor lies to the right of another, so the fallback position must include its origin:
  // 1920 + (1920 - 1440) / 2 = 2160, and (1080 - 810) / 2 = 135.
  main->monitor = shell::MonitorInfo{1920, 1080, 1920, 0, 1.0};
  main->failing = {"set_size", "center"};
  fit_main_window_to_screen(*main);
  EXPECT_EQ(main->calls,
            (Lines{"primary_monitor", "set_size 1440 810", "center", "set_position 2160 135"}));
  auto lines = capture->lines();
  // A failed set_size stops neither the centring nor the manual positioning, and the closing line
  // still reports the computed size.
  EXPECT_EQ(Lines(lines.end() - 4, lines.end()),
            (Lines{
                "WARN 设置窗口大小失败: set_size failed",
                "WARN 系统居中方法失败: center failed，尝试手动设置位置",
                "INFO 窗口已手动定位到计算位置: (2160, 135)",
                "INFO 响应式窗口大小设置完成: 1440x810",
            }));

  capture->clear();
  // The size can be set this time, but both ways of positioning fail; the function still finishes
  // with its usual closing line.
  main->failing = {"center", "set_position"};
  fit_main_window_to_screen(*main);
  lines = capture->lines();
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{
                "WARN 系统居中方法失败: center failed，尝试手动设置位置",
                "WARN 手动设置窗口位置也失败: set_position failed",
                "INFO 响应式窗口大小设置完成: 1440x810",
            }));
}

TEST_F(MainWindow, WithoutAMainWindowNothingIsTouched) {
  // The fixture's own pointer keeps the window object alive, but the shell no longer lists it.
  shell.open.clear();
  // Another open window is no substitute for main here: the title, theme and size steps are all
  // skipped, leaving one warning.
  auto other = shell.add("second");
  prepare_main_window(shell);
  EXPECT_TRUE(other->calls.empty());
  EXPECT_EQ(capture->lines(), (Lines{"WARN 无法获取主窗口，跳过响应式大小设置"}));
}

}  // namespace
}  // namespace quorvanta::app
