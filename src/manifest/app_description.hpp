#pragma once
// The application's fixed description: who it is and the one window it opens.

#include <string_view>

namespace quorvanta::manifest {

struct WindowDescription {
  std::string_view label = "main";
  std::string_view title = "Quorvanta";
  std::string_view url = "index.html";
  double width = 1400;
  double height = 900;
  double min_width = 1000;
  double min_height = 700;
  bool center = true;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool focus = true;
  bool accept_first_mouse = true;
};

struct AppDescription {
  std::string_view product_name = "Quorvanta";
  std::string_view version = QV_VERSION;
  std::string_view identifier = "quorvanta";
  WindowDescription main_window;
};

// Built once at start-up; constant for the life of the process.
AppDescription build_application_context();

}  // namespace quorvanta::manifest
