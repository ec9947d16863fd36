// Detached windows: tearing an editor tab out into its own window and handing it back.

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/application.hpp"
#include "base/runtime.hpp"
#include "commands/families.hpp"
#include "models/detached_tab.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::commands::window");

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;

// The time between sending the reattach event and closing the detached window.
constexpr std::chrono::milliseconds kReattachCloseDelay{300};

// Blocks its thread for the delay and looks for the window only afterwards, since it may have been
// closed meanwhile. Failures are logged and not thrown, because reattach_tab may have answered
// already.
void close_window_after_delay(shell::Shell& shell, const std::string& label) {
  std::this_thread::sleep_for(kReattachCloseDelay);
  if (!shell.window(label)) {
    QLOG_ERROR("❌ 找不到独立窗口: {}", label);
    return;
  }
  try {
    shell.close_window(label);
    QLOG_INFO("✅ 成功关闭独立窗口: {}", label);
  } catch (const std::exception& e) {
    QLOG_ERROR("❌ 关闭独立窗口失败: {}", e.what());
  }
}

std::string create_detached_window(CommandContext& c) {
  auto access = c.service<app::ShellAccess>();
  shell::WindowSpec spec;
  spec.label = c.arg<std::string>("label");
  spec.title = c.arg<std::string>("title");
  spec.x = c.arg<double>("x");
  spec.y = c.arg<double>("y");
  spec.width = c.arg<double>("width");
  spec.height = c.arg<double>("height");
  auto tab = c.arg<models::DetachedTab>("tab");
  QLOG_DEBUG("创建分离窗口: {} - {}", spec.label, spec.title);
  try {
    // The tab travels to the new window inside its address. Building the address before the window
    // means a tab that can't be serialised leaves no empty window behind.
    spec.url = models::detached_tab_address(tab);
  } catch (const std::exception& e) {
    QLOG_ERROR("序列化tab数据失败: {}", e.what());
    throw CommandError(fmt::format("序列化tab数据失败: {}", e.what()));
  }
  std::shared_ptr<shell::Window> window;
  try {
    window = access->shell.create_window(spec);
  } catch (const std::exception& e) {
    QLOG_ERROR("创建窗口失败: {}", e.what());
    throw CommandError(fmt::format("创建窗口失败: {}", e.what()));
  }
  QLOG_INFO("成功创建分离窗口: {}", spec.label);
  try {
    window->show();
  } catch (const std::exception& e) {
    QLOG_ERROR("显示窗口失败: {}", e.what());
    throw CommandError(fmt::format("显示窗口失败: {}", e.what()));
  }
  return json::write(spec.label);
}

std::string reattach_tab(CommandContext& c) {
  auto access = c.service<app::ShellAccess>();
  auto tab = c.arg<models::DetachedTab>("tab");
  QLOG_DEBUG("重新附加tab到主窗口: {}", tab.id);
  auto label = tab.window_label;
  // Checked before the event goes out, so without a main window the detached one stays open and
  // keeps its tab.
  if (!access->shell.window("main")) throw CommandError("找不到主窗口");
  // The tab's JSON is spliced in unquoted and becomes a nested object, giving
  // {"type":"detached-tab","tab":{...}}.
  std::string payload = R"({"type":"detached-tab","tab":)" + json::write(tab) + "}";
  try {
    access->shell.emit_all("reattach-tab", payload);
  } catch (const std::exception& e) {
    QLOG_ERROR("发送重新附加事件失败: {}", e.what());
    throw CommandError(fmt::format("发送重新附加事件失败: {}", e.what()));
  }
  QLOG_INFO("成功发送重新附加事件");
  // A tab without a window label only has its event sent; there is nothing to close.
  if (label) {
    QLOG_DEBUG("准备关闭独立窗口: {}", *label);
    // Guards the main window against a tab that names it as its own; the command still succeeds.
    if (*label == "main") {
      QLOG_WARN("不关闭主窗口: {}", *label);
    } else if (auto runtime = c.services().get<base::Runtime>()) {
      shell::Shell* shell = &access->shell;
      // The label is copied into the task because the task can outlast this call and its local
      // variables.
      runtime->spawn_blocking([shell, l = *label] { close_window_after_delay(*shell, l); });
    } else {
      // Without a runtime the wait happens on this thread, so the answer comes at least 300 ms
      // later.
      close_window_after_delay(access->shell, *label);
    }
  }
  return "null";
}

std::string close_detached_window(CommandContext& c) {
  auto access = c.service<app::ShellAccess>();
  auto label = c.arg<std::string>("label");
  QLOG_DEBUG("关闭分离窗口: {}", label);
  // A missing window is an error here, unlike in the delayed close, where it is only logged.
  if (!access->shell.window(label)) throw CommandError(fmt::format("找不到窗口: {}", label));
  try {
    access->shell.close_window(label);
  } catch (const std::exception& e) {
    QLOG_ERROR("关闭窗口失败: {}", e.what());
    throw CommandError(fmt::format("关闭窗口失败: {}", e.what()));
  }
  QLOG_INFO("成功关闭分离窗口: {}", label);
  return "null";
}

std::string get_all_windows(CommandContext& c) {
  auto access = c.service<app::ShellAccess>();
  QLOG_DEBUG("获取所有窗口列表");
  std::vector<std::string> labels;
  for (const auto& w : access->shell.windows()) labels.push_back(w->label());
  // Builds the list for the log only; the answer is encoded separately from the same labels. The
  // separator goes before every label but the first, so no labels give "[]" and two give one
  // comma.
  std::string shown = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) shown += ", ";
    shown += text::debug_quote(labels[i]);
  }
  QLOG_INFO("当前窗口列表: {}", shown + "]");
  return json::write(labels);
}

}  // namespace

std::vector<app::CommandRow> window_commands() {
  return {
      {"create_detached_window", create_detached_window},
      {"reattach_tab", reattach_tab},
      {"close_detached_window", close_detached_window},
      {"get_all_windows", get_all_windows},
  };
}

}  // namespace quorvanta::commands
