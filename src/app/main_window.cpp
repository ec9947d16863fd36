/*
 * Prepares the window labelled main at start-up in steps that catch their own exceptions, so a
 * failed step is logged and the next one still runs. prepare_main_window sets the title, logs the
 * theme and hands over to fit_main_window_to_screen, which reads the primary monitor, has
 * compute_window_placement turn it into numbers and applies them. When the monitor can't be read,
 * a fixed size takes their place. The computed position is used only if the system's own centring
 * throws.
 */
#include "app/main_window.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <memory>

#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kProgram);

namespace quorvanta::app {
namespace {

// The scale picks one whole set of values: at 1.5 and above the 0.7 fraction with the lower caps,
// below it the 0.75 fraction with the higher caps.
constexpr double kHighDensityScale = 1.5;
constexpr double kHighDensityFraction = 0.7;
constexpr double kStandardFraction = 0.75;
constexpr double kHighDensityMaxWidth = 1400;
constexpr double kHighDensityMaxHeight = 900;
constexpr double kStandardMaxWidth = 1600;
constexpr double kStandardMaxHeight = 1000;
constexpr double kMinWidth = 1000;
constexpr double kMinHeight = 700;
constexpr double kFallbackWidth = 1400;
constexpr double kFallbackHeight = 900;

// The size and system centring of the error-recovery and no-monitor paths.
void apply_fallback(shell::Window& window, bool recovery) {
  const auto w = format_number(kFallbackWidth);
  const auto h = format_number(kFallbackHeight);
  // Resizing and centring have separate try blocks, so a window that refuses the size is still
  // centred. The recovery flag only picks the log wording.
  try {
    window.set_size(kFallbackWidth, kFallbackHeight);
    if (recovery)
      QLOG_INFO("错误恢复模式下窗口大小已设置: {}x{}", w, h);
    else
      QLOG_INFO("默认窗口大小已设置: {}x{}", w, h);
  } catch (const std::exception& e) {
    QLOG_WARN("设置默认窗口大小失败: {}", e.what());
  }
  try {
    window.center();
    if (recovery)
      QLOG_INFO("错误恢复模式下窗口已居中显示");
    else
      QLOG_INFO("默认窗口已居中显示");
  } catch (const std::exception& e) {
    QLOG_WARN("窗口居中失败: {}", e.what());
  }
}

}  // namespace

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Tiny values need more room than huge ones: 5e-324 is written out as 326 characters, which
  // still fits.
  char buf[400];  // the fixed form of the largest double has 309 digits
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

WindowPlacement compute_window_placement(const shell::MonitorInfo& monitor) {
  const double w = monitor.width;
  const double h = monitor.height;
  const double x = monitor.x;
  const double y = monitor.y;
  WindowPlacement p;
  // A scale factor that is not a number compares false and takes the standard branch.
  p.high_density = monitor.scale >= kHighDensityScale;
  if (p.high_density) {
    // A 2560x1440 monitor at scale 2 gives 1792x1008, which the caps cut to 1400x900.
    p.width = std::fmin(w * kHighDensityFraction, kHighDensityMaxWidth);
    p.height = std::fmin(h * kHighDensityFraction, kHighDensityMaxHeight);
  } else {
    // A 1920x1080 monitor at scale 1 gives 1440x810, below both caps, and with its origin at 0, 0
    // the position becomes 240, 135.
    p.width = std::fmin(w * kStandardFraction, kStandardMaxWidth);
    p.height = std::fmin(h * kStandardFraction, kStandardMaxHeight);
  }
  // The minimum is applied after the caps and wins even over the monitor's own size: 1280x720 at
  // scale 1 gives 960x540, raised to 1000x700.
  p.width = std::fmax(p.width, kMinWidth);
  p.height = std::fmax(p.height, kMinHeight);
  // The monitor's origin is added because a primary monitor's coordinates need not start at 0. If
  // the window is wider than the monitor the offset turns negative, (800 - 1000) * 0.5 = -100, and
  // fmax moves it back to the left edge; the same holds for the top.
  p.x = std::fmax((w - p.width) * 0.5 + x, x);
  p.y = std::fmax((h - p.height) * 0.5 + y, y);
  return p;
}

void fit_main_window_to_screen(shell::Window& window) {
  QLOG_INFO("正在设置响应式窗口大小...");
  std::optional<shell::MonitorInfo> monitor;
  try {
    monitor = window.primary_monitor();
  } catch (const std::exception& e) {
    QLOG_ERROR("获取显示器信息失败: {}, 使用错误恢复模式", e.what());
    apply_fallback(window, true);
    return;
  }
  if (!monitor) {
    QLOG_WARN("无法获取主显示器信息，使用默认窗口大小和居中");
    apply_fallback(window, false);
    return;
  }

  QLOG_INFO("检测到屏幕大小: {}x{}, 缩放因子: {}", monitor->width, monitor->height,
            format_number(monitor->scale));
  const WindowPlacement p = compute_window_placement(*monitor);
  const auto pw = format_number(p.width);
  const auto ph = format_number(p.height);
  const auto px = format_number(p.x);
  const auto py = format_number(p.y);
  if (p.high_density)
    QLOG_INFO("高DPI模式: 使用固定尺寸 {}x{}", pw, ph);
  else
    QLOG_INFO("标准DPI模式: 使用屏幕比例 {}x{}", pw, ph);
  QLOG_INFO("计算出的窗口大小: {}x{}", pw, ph);
  QLOG_INFO("显示器位置: ({}, {}), 计算出的中心位置: ({}, {})", monitor->x, monitor->y, px, py);

  try {
    window.set_size(p.width, p.height);
    QLOG_INFO("窗口大小已设置: {}x{}", pw, ph);
  } catch (const std::exception& e) {
    QLOG_WARN("设置窗口大小失败: {}", e.what());
  }

  try {
    window.center();
    QLOG_INFO("窗口已使用系统方法居中显示");
  } catch (const std::exception& e) {
    QLOG_WARN("系统居中方法失败: {}，尝试手动设置位置", e.what());
    try {
      // This position was computed for the size requested above, so it centres the window only if
      // that size was applied.
      window.set_position(p.x, p.y);
      QLOG_INFO("窗口已手动定位到计算位置: ({}, {})", px, py);
    } catch (const std::exception& e2) {
      QLOG_WARN("手动设置窗口位置也失败: {}", e2.what());
    }
  }

  QLOG_INFO("响应式窗口大小设置完成: {}x{}", pw, ph);
}

void prepare_main_window(shell::Shell& shell) {
  std::shared_ptr<shell::Window> window = shell.window("main");
  if (!window) {
    QLOG_WARN("无法获取主窗口，跳过响应式大小设置");
    return;
  }

  try {
    window->set_title("Quorvanta");
    QLOG_INFO("窗口标题已设置为: Quorvanta");
  } catch (const std::exception& e) {
    QLOG_ERROR("设置窗口标题失败: {}", e.what());
  }

  // The theme only decides which line is logged; no colour is set here.
  try {
    if (window->theme() == shell::Theme::Dark)
      QLOG_INFO("检测到系统深色主题，使用深色背景");
    else
      QLOG_INFO("检测到系统浅色主题，使用浅色背景");
  } catch (const std::exception& e) {
    QLOG_WARN("获取系统主题失败: {}, 使用默认浅色背景", e.what());
  }

  fit_main_window_to_screen(*window);

  QLOG_INFO("窗口已通过配置设置为可见状态");
  QLOG_INFO("生产环境：上下文菜单禁用将由前端处理");
}

}  // namespace quorvanta::app
