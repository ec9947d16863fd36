#pragma once
// The desktop front end as the rest of the program sees it: a shell over native windows, built
// by the desktop module, which the program loads only when it opens a window. Nothing here
// names GTK or WebKit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "manifest/app_description.hpp"
#include "shell/call.hpp"
#include "shell/shell.hpp"

namespace quorvanta::shell {

// The origin of the pages the desktop shell serves itself.
inline constexpr std::string_view kPageOrigin = "quorvanta://app";

struct DesktopOptions {
  // Lets a WebDriver session drive the main window's view.
  bool automation = false;
  // Loads this address into the main window instead of the embedded interface.
  std::optional<std::string> dev_url;
  // The web inspector may be opened.
  bool devtools = false;
};

// A shell over native windows; GTK runs on the thread that built it.
class DesktopShell : public Shell {
 public:
  // The core's dispatch with the host services in front: "plugin:<service>|<operation>" calls
  // are decided by the access table and served by the shell on the runtime's blocking pool;
  // every other call goes to `core`.
  virtual Dispatch with_host_services(Dispatch core, base::Runtime& runtime) = 0;

  // Points the pages at the command channel (its origin and token) and loads the main window.
  virtual void attach_channel(std::string origin, std::string token) = 0;

  // Shows the main window and runs the window event loop until the main window is closed or
  // SIGINT or SIGTERM arrives; then calls still waiting for the window thread fail. The exit
  // status.
  virtual int run() = 0;
};

// The desktop module's entry points, handed back by its one C function.
struct DesktopModule {
  // kDesktopModuleAbi and the program's version of the build that made the module; a module
  // from another build is refused.
  std::uint32_t abi = 0;
  const char* version = nullptr;
  // Opens the display on the calling thread, which becomes the window thread. False, with the
  // reason, when there is no display to open.
  bool (*open_display)(std::string& error) = nullptr;
  // Builds the main window (not yet showing a page) from the description's window record. The
  // display must be open.
  std::unique_ptr<DesktopShell> (*create_shell)(const manifest::AppDescription& description,
                                                DesktopOptions options) = nullptr;
};

// Raised with every change to the types above.
inline constexpr std::uint32_t kDesktopModuleAbi = 1;

// The module's file, and the C function it exports: it takes nothing and returns the module's
// entry points.
inline constexpr const char* kDesktopModuleFile = "quorvanta-desktop.so";
inline constexpr const char* kDesktopModuleEntry = "quorvanta_desktop_module";
using DesktopModuleEntry = const DesktopModule* (*)();

}  // namespace quorvanta::shell
