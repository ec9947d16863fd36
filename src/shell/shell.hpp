#pragma once
// The shell layer: what the core needs of a desktop shell (windows, events, the native menu,
// dialogs, exit). The headless shell keeps windows and menus as records; a desktop shell can
// implement the same interfaces over real windows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::shell {

// A failed shell operation; what() says why.
class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MonitorInfo {
  std::uint32_t width = 0;  // device pixels
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale = 1.0;
};

enum class Theme { Light, Dark };

// One window of the interface.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Each operation throws ShellError when the shell cannot perform it.
  virtual void set_title(std::string_view title) = 0;
  virtual Theme theme() const = 0;
  // Nothing when no primary monitor is reported.
  virtual std::optional<MonitorInfo> primary_monitor() const = 0;
  virtual void set_size(double width, double height) = 0;  // logical units
  virtual void center() = 0;
  virtual void set_position(double x, double y) = 0;  // logical units
  // Sends an event to this window only; payload is JSON text.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // Makes a built window visible.
  virtual void show() { throw ShellError("此外壳不能显示窗口"); }
  // Paints the native window behind the web view; components from 0 to 1 in sRGB.
  virtual void set_background_color(double red, double green, double blue, double alpha) {
    (void)red, (void)green, (void)blue, (void)alpha;
    throw ShellError("此外壳没有原生窗口");
  }
  // Draws the window's own native parts (its menu bar) in the page's light or dark style; a
  // shell that draws none keeps nothing but the choice.
  virtual void set_style(Theme theme) { (void)theme; }
};

// What a new window is built from; sizes and positions in logical units.
struct WindowSpec {
  std::string label;
  std::string url;  // start address inside the embedded interface
  std::string title;
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
};

// Whether a label is one the shell accepts: alphanumeric, "-", "/", ":" and "_", not empty.
inline bool valid_window_label(std::string_view label) {
  if (label.empty()) return false;
  for (unsigned char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One entry of the native menu.
struct MenuItem {
  enum class Kind { Text, Separator, Submenu, Check };
  Kind kind = Kind::Text;
  std::string id;    // Text and Check
  std::string text;  // label (with "\t" and shortcut text), or the submenu title
  bool checked = false;
  bool enabled = true;
  std::vector<MenuItem> items;  // Submenu
};

// The menu bar: its top-level entries are submenus.
struct MenuBar {
  std::vector<MenuItem> menus;
};

// A file-type filter of a file dialog.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path, or nothing when the user cancelled.
  virtual std::optional<std::string> save_file(std::string_view title,
                                               std::string_view default_name,
                                               const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> open_file(std::string_view title,
                                               const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> pick_folder(std::string_view title) = 0;
  // A message box; true when confirmed.
  virtual bool message(std::string_view title, std::string_view text, bool ask) = 0;

  enum class MessageKind { Info, Warning };
  // An open dialog for several files: the chosen paths, or nothing when cancelled.
  virtual std::optional<std::vector<std::string>> open_files(
      std::string_view title, const std::vector<FileFilter>& filters) {
    auto one = open_file(title, filters);
    if (!one) return std::nullopt;
    return std::vector<std::string>{std::move(*one)};
  }
  // A save dialog starting in `folder` (none: the platform's choice) proposing `name`.
  virtual std::optional<std::string> save_file_in(const std::optional<std::string>& folder,
                                                  const std::optional<std::string>& name,
                                                  const std::vector<FileFilter>& filters) {
    (void)folder;
    return save_file({}, name.value_or(std::string()), filters);
  }
  // A box with one confirming button; true when the user confirmed it.
  virtual bool show_message(std::string_view title, std::string_view text, MessageKind kind) {
    return message(title, text, kind == MessageKind::Warning);
  }
};

// Receives every event: the window label (empty for an application-wide event), the name and
// the JSON payload.
using EventListener =
    std::function<void(std::string_view window, std::string_view event, std::string_view payload)>;

class Shell {
 public:
  virtual ~Shell() = default;

  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  // Builds a window (not yet shown); ShellError when the label is taken or refused.
  virtual std::shared_ptr<Window> create_window(const WindowSpec& spec) {
    (void)spec;
    throw ShellError("此外壳不能创建窗口");
  }
  // Closes the window with the label; ShellError when it cannot.
  virtual void close_window(std::string_view label) {
    throw ShellError("此外壳不能关闭窗口: " + std::string(label));
  }

  // Sends an event on the application-wide channel: every window receives it.
  virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;
  virtual void add_event_listener(EventListener listener) = 0;

  // Installs the menu bar in place of the current one.
  virtual void set_menu(MenuBar menu) = 0;
  // The one callback for chosen menu items (their identifiers).
  virtual void on_menu_event(std::function<void(const std::string& id)> handler) = 0;
  // The installed menu bar as the shell shows it.
  virtual MenuBar current_menu() const { return {}; }
  // Delivers a choice of the enabled item `id` to the installed handler, as a click would.
  // False when no handler is installed or the menu has no such enabled item.
  virtual bool dispatch_menu_event(std::string_view id) {
    (void)id;
    return false;
  }

  // Desktop notifications, where the shell has them.
  virtual bool has_notifications() const { return false; }
  // Shows one; ShellError when it cannot be shown.
  virtual void notify(std::string_view title, std::string_view body) {
    (void)title, (void)body;
    throw ShellError("桌面通知不可用");
  }

  virtual Dialogs& dialogs() = 0;

  // Ends the process with the status.
  [[noreturn]] virtual void exit(int status) = 0;
};

}  // namespace quorvanta::shell
