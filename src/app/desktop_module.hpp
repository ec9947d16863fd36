#pragma once
// The desktop module: found beside the program (or in its install layout's library folder) and
// loaded the first time a window is to open, so that a run without a window maps none of the
// desktop libraries.

#include <filesystem>
#include <vector>

#include "shell/desktop.hpp"

namespace quorvanta::app {

// Where the module is looked for, in order, for the program at `exe`.
std::vector<std::filesystem::path> desktop_module_places(const std::filesystem::path& exe);

// The loaded module's entry points; loads it on the first call. Throws StartupError saying why
// when the module is missing, cannot be loaded (a library it needs is missing, among others) or
// comes from another build.
const shell::DesktopModule& load_desktop_module();

}  // namespace quorvanta::app
