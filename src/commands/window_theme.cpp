// The main window's native background in the interface's light or dark colour.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "app/application.hpp"
#include "commands/families.hpp"
#include "shell/shell.hpp"

namespace quorvanta::commands {
namespace {

// Reads "#rrggbb" (any number of leading "#"); throws std::invalid_argument.
void read_hex_color(std::string_view text, std::uint8_t& red, std::uint8_t& green,
                    std::uint8_t& blue) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // Only the six-digit form passes once the leading "#" are gone, so "#fff" leaves three
  // characters and throws. The check also keeps the reads at positions 0 to 5 inside the text.
  if (text.size() != 6) throw std::invalid_argument(fmt::format("Invalid hex color: {}", text));
  // Folds two digits into one byte, the first counting sixteenfold: "2a" gives 2, then 2 * 16 + 10
  // = 42. Two digits give at most 255, so the cast loses nothing.
  auto pair = [&](std::size_t at) {
    std::uint8_t v = 0;
    for (std::size_t i = at; i < at + 2; ++i) {
      char ch = text[i];
      int d = ch >= '0' && ch <= '9'   ? ch - '0'
              : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
              : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                       : -1;
      if (d < 0) throw std::invalid_argument("invalid digit found in string");
      v = static_cast<std::uint8_t>(v * 16 + d);
    }
    return v;
  };
  // The outputs are written one by one, so a bad digit in a later pair leaves the earlier colours
  // already changed.
  red = pair(0);
  green = pair(2);
  blue = pair(4);
}

std::string set_window_background(app::CommandContext& c) {
  auto access = c.service<app::ShellAccess>();
  auto theme = c.arg<std::string>("theme");
  const char* color = nullptr;
  if (theme == "light")
    color = "#ffffff";
  else if (theme == "dark")
    color = "#0f172a";
  else
    throw app::CommandError(fmt::format(
        "invalid args `theme` for command `set_window_background`: unknown variant `{}`, "
        "expected `light` or `dark`",
        theme));
  // The theme is settled before the window is looked up, so an unknown theme is reported even when
  // there is no main window.
  auto main = access->shell.window("main");
  if (!main) throw app::CommandError("Failed to get main window");
  std::uint8_t r = 0, g = 0, b = 0;
  try {
    read_hex_color(color, r, g, b);
    // The bytes become fractions of 1: for "#0f172a" they are 15, 23 and 42, or about 0.059, 0.090
    // and 0.165.
    main->set_background_color(r / 255.0, g / 255.0, b / 255.0, 1.0);
    // The menu bar over the page follows the page as well.
    main->set_style(theme == "dark" ? shell::Theme::Dark : shell::Theme::Light);
  } catch (const std::exception& e) {
    throw app::CommandError(e.what());
  }
  // The reply is JSON text, so a command without a result answers with the literal null.
  return "null";
}

}  // namespace

std::vector<app::CommandRow> window_theme_commands() {
  return {{"set_window_background", set_window_background}};
}

}  // namespace quorvanta::commands
