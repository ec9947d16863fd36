// The desktop module's one exported function: the entry points the program loads it for.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/desktop.hpp"
#include "shell/gtk/desktop_shell.hpp"

namespace quorvanta::shell::gtk {
namespace {

std::unique_ptr<DesktopShell> create_shell(const manifest::AppDescription& description,
                                           DesktopOptions options) {
  return std::make_unique<GtkShell>(description, std::move(options));
}

constexpr DesktopModule kModule{kDesktopModuleAbi, QV_VERSION, &open_display, &create_shell};

}  // namespace
}  // namespace quorvanta::shell::gtk

extern "C" __attribute__((visibility("default"))) const quorvanta::shell::DesktopModule*
quorvanta_desktop_module() {
  return &quorvanta::shell::gtk::kModule;
}

static_assert(
    std::is_same_v<decltype(&quorvanta_desktop_module), quorvanta::shell::DesktopModuleEntry>);
