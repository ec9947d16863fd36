#pragma once
// The desktop shell: the shell interfaces over GTK 3 windows with a WebKitGTK view each, the
// native menu bar, file and message dialogs, clipboard, notifications and the opener. The page
// is the embedded interface, served through the "quorvanta" URI scheme, and calls the core
// through the command channel. GTK runs on the thread that built the shell; calls from other
// threads are carried over to it and wait for their answer.
//
// This header stays free of GTK and WebKit: the core never sees them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "manifest/app_description.hpp"
#include "shell/call.hpp"
#include "shell/shell.hpp"

namespace quorvanta::shell::gtk {

// The origin of the pages the shell serves itself.
inline constexpr std::string_view kPageOrigin = "quorvanta://app";

struct DesktopOptions {
  // Lets a WebDriver session drive the main window's view.
  bool automation = false;
  // Loads this address into the main window instead of the embedded interface.
  std::optional<std::string> dev_url;
  // The web inspector may be opened.
  bool devtools = false;
};

// Opens the display on the calling thread, which becomes the window thread. False, with the
// reason, when there is no display to open.
bool open_display(std::string& error);

class DesktopShell final : public Shell {
 public:
  // Builds the main window (not yet showing a page) from the description's window record.
  // The display must be open.
  DesktopShell(const manifest::AppDescription& description, DesktopOptions options);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  std::vector<std::shared_ptr<Window>> windows() const override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::shared_ptr<Window> create_window(const WindowSpec& spec) override;
  void close_window(std::string_view label) override;

  void emit_all(std::string_view event, std::string_view payload_json) override;
  void add_event_listener(EventListener listener) override;

  void set_menu(MenuBar menu) override;
  void on_menu_event(std::function<void(const std::string& id)> handler) override;
  // Read back from the menu widgets.
  MenuBar current_menu() const override;
  // Activates the menu widget, as a click does.
  bool dispatch_menu_event(std::string_view id) override;

  bool has_notifications() const override;
  void notify(std::string_view title, std::string_view body) override;

  Dialogs& dialogs() override;
  [[noreturn]] void exit(int status) override;

  // The core's dispatch with the host services in front: "plugin:<service>|<operation>" calls
  // are decided by the access table and served by the shell on the runtime's blocking pool;
  // every other call goes to `core`.
  Dispatch with_host_services(Dispatch core, base::Runtime& runtime);

  // Points the pages at the command channel (its origin and token) and loads the main window.
  void attach_channel(std::string origin, std::string token);

  // Shows the main window and runs the window event loop until the main window is closed or
  // SIGINT or SIGTERM arrives; then calls still waiting for the window thread fail. The exit
  // status.
  int run();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvanta::shell::gtk
