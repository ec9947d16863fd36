/*
 * Finds a shared object relative to the running executable, loads it and hands back the address of
 * one entry function. The search takes the first candidate that is a regular file, and a failure
 * at any stage throws with a message of its own.
 */
#include "utils/program_module.hpp"

#include <dlfcn.h>

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::utils::program_module");

namespace quorvanta::utils {

namespace fs = std::filesystem;

std::vector<fs::path> program_module_places(const fs::path& exe, std::string_view file) {
  const fs::path dir = exe.parent_path();
  return {dir / file, (dir / QV_MODULE_FROM_BIN / file).lexically_normal()};
}

void* load_program_module(std::string_view what, std::string_view file, const char* entry) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw ProgramModuleError(fmt::format("无法确定程序所在的文件夹: {}", ec.message()));
  const auto places = program_module_places(exe, file);
  const fs::path* found = nullptr;
  for (const auto& place : places)
    if (fs::is_regular_file(place, ec)) {
      found = &place;
      break;
    }
  if (!found) {
    std::string looked;
    for (const auto& place : places) looked += (looked.empty() ? "" : ", ") + place.string();
    throw ProgramModuleError(fmt::format("找不到{} {} (查找了 {})", what, file, looked));
  }
  void* handle = ::dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when called, so the result is kept and used twice.
    const char* why = ::dlerror();
    throw ProgramModuleError(
        fmt::format("无法加载{} {}: {}", what, found->string(), why ? why : "未知原因"));
  }
  void* function = ::dlsym(handle, entry);
  if (!function)
    throw ProgramModuleError(fmt::format("{} {} 没有入口 {}", what, found->string(), entry));
  QLOG_INFO("已加载{} {}", what, found->string());
  // The handle is dropped without dlclose, which keeps this address valid.
  return function;
}

}  // namespace quorvanta::utils
