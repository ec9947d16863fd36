/*
 * Handles a chosen menu item by its identifier: quit ends the application, a few identifiers
 * become navigation actions, and other known ones are sent on as they are. handle_menu_event first
 * settles on a window, main or else the first available, and then tries these cases in order.
 * forward_menu_action broadcasts the result, so the window chosen appears only in its log. Unknown
 * identifiers are logged and go no further.
 */
#include "app/menu_handler.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "app/menu.hpp"
#include "base/build_info.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kProgram);

namespace quorvanta::app {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRoutes{{
    {"view_datasource", "navigate:/connections"},
    {"view_query", "navigate:/query"},
    {"view_visualization", "navigate:/visualization"},
    {"view_performance", "navigate:/performance"},
    {"extensions", "navigate:/extensions"},
}};

// Accepted and forwarded although no menu item carries them.
constexpr std::array<std::string_view, 3> kExtraForwarded{"theme_zinc", "dev_tools",
                                                          "theme_settings"};

// ["main", "second"]
std::string window_list(const shell::Shell& shell) {
  std::string out = "[";
  bool first = true;
  for (const auto& w : shell.windows()) {
    if (!first) out += ", ";
    first = false;
    out += text::debug_quote(w->label());
  }
  out += ']';
  return out;
}

// Known identifiers come from the menu table itself, so a new menu item is forwarded without a
// change here. quit is in that table too and is ruled out first, so it never reaches the interface
// as an action.
bool forwarded_unchanged(std::string_view id) {
  if (id == "quit") return false;
  if (std::find(kExtraForwarded.begin(), kExtraForwarded.end(), id) != kExtraForwarded.end())
    return true;
  const auto& ids = app_menu_ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

void forward_menu_action(shell::Shell& shell, shell::Window& target, std::string_view action) {
  QLOG_INFO("📤 发送菜单动作: {} 到窗口: {}", action, target.label());
  std::string payload;
  json::append_escaped(payload, action);
  // A failed send is logged and not passed on to the menu event's caller.
  try {
    shell.emit_all("menu-action", payload);
    QLOG_INFO("✅ 菜单事件发送成功: {}", action);
  } catch (const std::exception& e) {
    QLOG_ERROR("❌ 发送菜单事件失败 '{}': {}", action, e.what());
  }
}

void handle_menu_event(shell::Shell& shell, const std::string& id) {
  QLOG_INFO("🎯 菜单事件处理器被调用，事件ID: {}", id);
  QLOG_INFO("🎯 菜单事件触发: {}", id);
  QLOG_INFO("🔍 当前平台: {}", base::kOs);
  QLOG_INFO("📋 可用窗口列表: {}", window_list(shell));

  // The shared pointer keeps the window alive until the event has been handled.
  std::shared_ptr<shell::Window> target = shell.window("main");
  if (target) {
    QLOG_INFO("✅ 找到主窗口: main");
  } else {
    QLOG_WARN("⚠️ 未找到 'main' 窗口，尝试获取第一个可用窗口");
    auto all = shell.windows();
    if (all.empty()) {
      QLOG_ERROR("❌ 没有找到任何可用窗口");
      return;
    }
    target = all.front();
    QLOG_INFO("✅ 使用第一个可用窗口: {}", target->label());
  }

  if (id == "quit") shell.exit(0);

  // Routes must be tried before the general check, because their identifiers are menu items too:
  // view_query has to go out as navigate:/query, not as view_query.
  for (const auto& [from, route] : kRoutes) {
    if (id == from) {
      forward_menu_action(shell, *target, route);
      return;
    }
  }
  if (forwarded_unchanged(id)) {
    forward_menu_action(shell, *target, id);
    return;
  }
  QLOG_WARN("🚫 未处理的菜单事件ID: {}", id);
  QLOG_WARN("📋 所有可用窗口: {}", window_list(shell));
}

}  // namespace quorvanta::app
