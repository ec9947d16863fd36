#pragma once
// Start-up preparation of the main window: title, theme report, size fitted to the primary
// monitor, centring.

#include <string>

#include "shell/shell.hpp"

namespace quorvanta::app {

// Window size and centre position computed from a monitor (logical units).
struct WindowPlacement {
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  bool high_density = false;  // scale factor 1.5 or more
};

WindowPlacement compute_window_placement(const shell::MonitorInfo& monitor);

// Sizes and centres the window for its primary monitor; every failure is logged and passed over.
void fit_main_window_to_screen(shell::Window& window);

// The whole main-window step of start-up; never fails.
void prepare_main_window(shell::Shell& shell);

// The shortest decimal form of a number, without a fractional part when whole (1400, 1024.5).
std::string format_number(double value);

}  // namespace quorvanta::app
