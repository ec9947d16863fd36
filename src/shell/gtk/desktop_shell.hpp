#pragma once
// The desktop shell: the shell interfaces over GTK 3 windows with a WebKitGTK view each, the
// native menu bar, file and message dialogs, clipboard, notifications and the opener. The page
// is the embedded interface, served through the "quorvanta" URI scheme, and calls the core
// through the command channel. GTK runs on the thread that built the shell; calls from other
// threads are carried over to it and wait for their answer.
//
// This header stays free of GTK and WebKit. The program reaches the shell only through the
// module's entry (shell/desktop.hpp), in desktop_module.cpp.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "manifest/app_description.hpp"
#include "shell/call.hpp"
#include "shell/desktop.hpp"
#include "shell/shell.hpp"

namespace quorvanta::shell::gtk {

// Opens the display on the calling thread, which becomes the window thread. False, with the
// reason, when there is no display to open.
bool open_display(std::string& error);

class GtkShell final : public DesktopShell {
 public:
  // Builds the main window (not yet showing a page) from the description's window record.
  // The display must be open.
  GtkShell(const manifest::AppDescription& description, DesktopOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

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

  Dispatch with_host_services(Dispatch core, base::Runtime& runtime) override;
  void attach_channel(std::string origin, std::string token) override;
  int run() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvanta::shell::gtk
