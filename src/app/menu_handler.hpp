#pragma once
// Turns a chosen native menu item into quitting or a "menu-action" event for the interface.

#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace quorvanta::app {

// The one menu event handler of the application.
void handle_menu_event(shell::Shell& shell, const std::string& id);

// Sends "menu-action" with the action text on the application-wide channel; target names the
// window the action is meant for.
void forward_menu_action(shell::Shell& shell, shell::Window& target, std::string_view action);

}  // namespace quorvanta::app
