// A desktop module of another build: its entry answers with another interface version.

#include "shell/desktop.hpp"

extern "C" __attribute__((visibility("default"))) const quorvanta::shell::DesktopModule*
quorvanta_desktop_module() {
  static quorvanta::shell::DesktopModule module{quorvanta::shell::kDesktopModuleAbi + 1, "0.0.1",
                                                nullptr, nullptr};
  return &module;
}
