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
};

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
  virtual std::optional<std::string> save_file(std::string_view title, std::string_view default_name,
                                               const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> open_file(std::string_view title,
                                               const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> pick_folder(std::string_view title) = 0;
  // A message box; true when confirmed.
  virtual bool message(std::string_view title, std::string_view text, bool ask) = 0;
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

  // Sends an event on the application-wide channel: every window receives it.
  virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;
  virtual void add_event_listener(EventListener listener) = 0;

  // Installs the menu bar in place of the current one.
  virtual void set_menu(MenuBar menu) = 0;
  // The one callback for chosen menu items (their identifiers).
  virtual void on_menu_event(std::function<void(const std::string& id)> handler) = 0;

  virtual Dialogs& dialogs() = 0;

  // Ends the process with the status.
  [[noreturn]] virtual void exit(int status) = 0;
};

}  // namespace quorvanta::shell
