// A desktop module that cannot load: it needs a library that is nowhere to be found.

#include "shell/desktop.hpp"

extern "C" int qv_absent_library_answer();

extern "C" __attribute__((visibility("default"))) const quorvanta::shell::DesktopModule*
quorvanta_desktop_module() {
  static quorvanta::shell::DesktopModule module;
  module.abi = static_cast<std::uint32_t>(qv_absent_library_answer());
  return &module;
}
