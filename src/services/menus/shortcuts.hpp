#pragma once
// The application's one table of keyboard shortcuts. The native menu shows and binds the keys
// of its items from it, and the interface binds, lists and lets the person change the same rows
// (get_default_shortcuts). Keys are written "Ctrl+Shift+S": modifiers first, one key last, no
// key bound twice.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::services {

struct ShortcutRow {
  std::string_view id;           // the action: a menu identifier, or an action of the page alone
  std::string_view keys;         // "Ctrl+Shift+S", "F5", "Ctrl+-"
  std::string_view name;         // Chinese name of the action
  std::string_view description;  // Chinese description
  std::string_view category;     // Chinese category
};

// Every row, grouped by category.
std::span<const ShortcutRow> shortcut_table();

// The row of an action, or null when the action has no shortcut.
const ShortcutRow* shortcut_of(std::string_view id);

// "Ctrl+Shift+S" as its parts: "Ctrl", "Shift", "S".
std::vector<std::string> shortcut_keys(std::string_view keys);

}  // namespace quorvanta::services
