/*
 * Loads the desktop module, checks that it belongs to this build and hands out its entry points; a
 * failure on the way becomes a StartupError.
 */
#include "app/desktop_module.hpp"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "app/application.hpp"
#include "utils/program_module.hpp"

namespace quorvanta::app {

namespace {

const shell::DesktopModule& load() {
  const shell::DesktopModule* module = nullptr;
  try {
    auto entry = reinterpret_cast<shell::DesktopModuleEntry>(utils::load_program_module(
        "桌面模块", shell::kDesktopModuleFile, shell::kDesktopModuleEntry));
    module = entry();
  } catch (const utils::ProgramModuleError& e) {
    throw StartupError(fmt::format("{}；没有桌面时请使用 --headless", e.what()));
  }
  if (!module)
    throw StartupError(fmt::format("桌面模块 {} 没有给出入口", shell::kDesktopModuleFile));
  // The version must match QV_VERSION exactly, and null entry points are refused here so that
  // callers need not test them.
  if (module->abi != shell::kDesktopModuleAbi || !module->version ||
      std::strcmp(module->version, QV_VERSION) != 0 || !module->open_display ||
      !module->create_shell)
    throw StartupError(fmt::format("桌面模块 {} 来自另一个版本 ({})，与程序 {} 不符",
                                   shell::kDesktopModuleFile,
                                   module->version ? module->version : "?", QV_VERSION));
  return *module;
}

}  // namespace

const shell::DesktopModule& load_desktop_module() {
  // Concurrent first calls wait for a single load. If load throws, the static stays uninitialized
  // and the next call tries again.
  static const shell::DesktopModule& module = load();
  return module;
}

}  // namespace quorvanta::app
