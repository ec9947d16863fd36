#pragma once
// The shell without a screen: windows, the menu and dialogs are records, events go to the
// registered listeners (the command channel forwards them to its clients), dialogs answer from
// a scripted queue. Used by `quorvanta --headless` and by tests.

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::shell {

struct HeadlessOptions {
  // The primary monitor every window reports; nothing: no monitor is reported.
  std::optional<MonitorInfo> monitor = MonitorInfo{1920, 1080, 0, 0, 1.0};
  Theme theme = Theme::Light;

  // The defaults, with QUORVANTA_HEADLESS_MONITOR applied when it is set and well formed.
  static HeadlessOptions from_environment();
};

// Reads a monitor description: "WxH", optionally followed by "@X,Y" and "*SCALE"
// (for example "2560x1440@-2560,0*2"), or "none" for no monitor. Throws ShellError.
std::optional<MonitorInfo> parse_monitor(std::string_view text);

// A window's state as the headless shell keeps it; sizes and positions in logical units.
struct WindowRecord {
  std::string label;
  std::string title;
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  Theme theme = Theme::Light;
  std::string url;                                  // start address of a built window
  bool visible = true;                              // built windows start hidden until shown
  std::optional<std::array<double, 4>> background;  // red, green, blue, alpha
  std::optional<Theme> style;                       // of the native parts, once the page chose
};

namespace detail {
struct EventHub;
}

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::string label, std::optional<MonitorInfo> monitor, Theme theme,
                 std::shared_ptr<detail::EventHub> hub);

  std::string label() const override;
  void set_title(std::string_view title) override;
  Theme theme() const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  void set_size(double width, double height) override;
  // Centres the window on the primary monitor; ShellError when there is none.
  void center() override;
  void set_position(double x, double y) override;
  void emit(std::string_view event, std::string_view payload_json) override;
  void show() override;
  void set_background_color(double red, double green, double blue, double alpha) override;
  void set_style(Theme theme) override;

  WindowRecord record() const;
  // A built window: its start address, hidden until shown.
  void prepare(const WindowSpec& spec);
  void set_theme(Theme theme);
  // After removal from the shell every operation throws ShellError.
  void mark_closed();

 private:
  void check_open() const QV_REQUIRES(mutex_);

  mutable utils::Mutex mutex_;
  WindowRecord record_ QV_GUARDED_BY(mutex_);
  std::optional<MonitorInfo> monitor_ QV_GUARDED_BY(mutex_);
  bool closed_ QV_GUARDED_BY(mutex_) = false;
  std::shared_ptr<detail::EventHub> hub_;
};

// A dialog the core asked for, kept so tests can check what was shown.
struct DialogRequest {
  enum class Kind { SaveFile, OpenFile, PickFolder, Message };
  Kind kind = Kind::Message;
  std::string title;
  std::string detail;                 // the default file name, or the message text
  std::optional<std::string> folder;  // the starting folder of a save dialog
  bool multiple = false;              // an open dialog for several files
  bool warning = false;               // a message box of the warning kind
  std::vector<FileFilter> filters;
};

class HeadlessDialogs final : public Dialogs {
 public:
  // The next file or folder dialog answers with this path; nothing answers "cancelled".
  void push_answer(std::optional<std::string> path);
  // The next asking message box answers with this.
  void push_confirm(bool confirmed);
  std::vector<DialogRequest> requests() const;

  // Each answers from its queue; an empty queue cancels (nothing, or false when asking).
  std::optional<std::string> save_file(std::string_view title, std::string_view default_name,
                                       const std::vector<FileFilter>& filters) override;
  std::optional<std::string> open_file(std::string_view title,
                                       const std::vector<FileFilter>& filters) override;
  std::optional<std::string> pick_folder(std::string_view title) override;
  // A box that does not ask is acknowledged (true) without taking an answer from the queue.
  bool message(std::string_view title, std::string_view text, bool ask) override;
  // Each answers from its queue; an empty queue answers as a cancelled dialog and logs why.
  std::optional<std::vector<std::string>> open_files(
      std::string_view title, const std::vector<FileFilter>& filters) override;
  std::optional<std::string> save_file_in(const std::optional<std::string>& folder,
                                          const std::optional<std::string>& name,
                                          const std::vector<FileFilter>& filters) override;
  bool show_message(std::string_view title, std::string_view text, MessageKind kind) override;

 private:
  std::optional<std::string> next_path(DialogRequest request);

  mutable utils::Mutex mutex_;
  std::deque<std::optional<std::string>> answers_ QV_GUARDED_BY(mutex_);
  std::deque<bool> confirms_ QV_GUARDED_BY(mutex_);
  std::vector<DialogRequest> requests_ QV_GUARDED_BY(mutex_);
};

class HeadlessShell final : public Shell {
 public:
  // Called by exit() after stdout and stderr were flushed. It should not return; when it does,
  // the process ends with std::_Exit.
  using ExitFunction = std::function<void(int status)>;

  // Starts with one window, "main".
  explicit HeadlessShell(HeadlessOptions options = {});
  ~HeadlessShell() override;

  std::vector<std::shared_ptr<Window>> windows() const override;
  // Nothing when no window has the label.
  std::shared_ptr<Window> window(std::string_view label) const override;

  // ShellError when a window already has the label.
  std::shared_ptr<HeadlessWindow> add_window(std::string label);
  // False when no window has the label.
  bool remove_window(std::string_view label);
  std::shared_ptr<Window> create_window(const WindowSpec& spec) override;
  void close_window(std::string_view label) override;

  void emit_all(std::string_view event, std::string_view payload_json) override;
  void add_event_listener(EventListener listener) override;

  void set_menu(MenuBar menu) override;
  void on_menu_event(std::function<void(const std::string& id)> handler) override;
  MenuBar current_menu() const override;
  // Delivers a choice of the enabled Text or Check item `id` to the installed handler, as a
  // click would (a Check item keeps its mark until the menu is built again). False when no
  // handler is installed or the current menu has no such enabled item.
  bool dispatch_menu_event(std::string_view id) override;

  Dialogs& dialogs() override;
  HeadlessDialogs& headless_dialogs();

  // By default: the log sink is dropped (flushing it), then std::_Exit.
  void set_exit_function(ExitFunction fn);
  [[noreturn]] void exit(int status) override;

 private:
  HeadlessOptions options_;
  std::shared_ptr<detail::EventHub> hub_;
  HeadlessDialogs dialogs_;

  mutable utils::Mutex mutex_;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_ QV_GUARDED_BY(mutex_);
  MenuBar menu_ QV_GUARDED_BY(mutex_);
  std::shared_ptr<const std::function<void(const std::string&)>> menu_handler_
      QV_GUARDED_BY(mutex_);
  ExitFunction exit_fn_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvanta::shell
