#pragma once
// The native menu bar of the application, built as a value in Chinese or English.

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace quorvanta::app {

// The settings values the check items of the Tools submenus compare with.
struct MenuChecks {
  std::string color_scheme;  // visualization.color_scheme
  std::string theme;         // general.theme
  std::string language;      // general.language
};

// The whole menu bar; English texts only for the language "en-US" exactly.
shell::MenuBar create_app_menu(std::string_view language, const MenuChecks& checks);

// The identifiers of every item of the menu, in menu order.
const std::vector<std::string_view>& app_menu_ids();

}  // namespace quorvanta::app
