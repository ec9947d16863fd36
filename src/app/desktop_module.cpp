#include "app/desktop_module.hpp"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/application.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::app::desktop_module");

namespace quorvanta::app {

namespace fs = std::filesystem;

std::vector<fs::path> desktop_module_places(const fs::path& exe) {
  const fs::path dir = exe.parent_path();
  return {dir / shell::kDesktopModuleFile,
          (dir / QV_DESKTOP_MODULE_FROM_BIN / shell::kDesktopModuleFile).lexically_normal()};
}

namespace {

const shell::DesktopModule& load() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw StartupError(fmt::format("无法确定程序所在的文件夹: {}", ec.message()));
  const auto places = desktop_module_places(exe);
  const fs::path* found = nullptr;
  for (const auto& place : places)
    if (fs::is_regular_file(place, ec)) {
      found = &place;
      break;
    }
  if (!found) {
    std::string looked;
    for (const auto& place : places) looked += (looked.empty() ? "" : ", ") + place.string();
    throw StartupError(fmt::format("找不到桌面模块 {} (查找了 {})；没有桌面时请使用 --headless",
                                   shell::kDesktopModuleFile, looked));
  }
  // Every symbol is bound now: a library the module needs that is missing shows here, not
  // when the window first calls into it.
  void* handle = ::dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw StartupError(fmt::format("无法加载桌面模块 {}: {}；没有桌面时请使用 --headless",
                                   found->string(), why ? why : "未知原因"));
  }
  auto entry =
      reinterpret_cast<shell::DesktopModuleEntry>(::dlsym(handle, shell::kDesktopModuleEntry));
  const shell::DesktopModule* module = entry ? entry() : nullptr;
  if (!module)
    throw StartupError(
        fmt::format("桌面模块 {} 没有入口 {}", found->string(), shell::kDesktopModuleEntry));
  if (module->abi != shell::kDesktopModuleAbi || !module->version ||
      std::strcmp(module->version, QV_VERSION) != 0 || !module->open_display ||
      !module->create_shell)
    throw StartupError(fmt::format("桌面模块 {} 来自另一个版本 ({})，与程序 {} 不符",
                                   found->string(), module->version ? module->version : "?",
                                   QV_VERSION));
  QLOG_INFO("已加载桌面模块 {}", found->string());
  return *module;
}

}  // namespace

const shell::DesktopModule& load_desktop_module() {
  // The module stays loaded for the life of the process.
  static const shell::DesktopModule& module = load();
  return module;
}

}  // namespace quorvanta::app
