#pragma once
// The desktop module, loaded the first time a window is to open, so that a run without a
// window maps none of the desktop libraries.

#include "shell/desktop.hpp"

namespace quorvanta::app {

// The loaded module's entry points; loads it on the first call. Throws StartupError saying why
// when the module is missing, cannot be loaded (a library it needs is missing, among others) or
// comes from another build.
const shell::DesktopModule& load_desktop_module();

}  // namespace quorvanta::app
