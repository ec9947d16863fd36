#pragma once
// Inside the desktop shell: the window thread's call queue, the windows and the shared state.
// Included only by the desktop shell's own files.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "manifest/app_description.hpp"
#include "shell/gtk/desktop_shell.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::shell::gtk {

// A call waiting for the window thread; abandoned (failed) when the event loop has ended.
struct PendingBase {
  virtual ~PendingBase() = default;
  virtual void abandon() = 0;
};

template <typename R>
struct Pending final : PendingBase {
  std::promise<R> promise;
  std::atomic<bool> settled{false};

  void settle(R value) {
    if (!settled.exchange(true)) promise.set_value(std::move(value));
  }
  void fail(std::exception_ptr error) {
    if (!settled.exchange(true)) promise.set_exception(std::move(error));
  }
  void abandon() override { fail(std::make_exception_ptr(ShellError("桌面窗口已关闭"))); }
};

// Carries work over to the window thread.
class WindowThread {
 public:
  WindowThread() : id_(std::this_thread::get_id()) {}

  bool current() const { return std::this_thread::get_id() == id_; }

  // Runs `start` on the window thread with a pending answer that it, or a callback it sets
  // up, settles; waits for the answer. On the window thread itself, the loop turns until then.
  template <typename R>
  R await(std::function<void(std::shared_ptr<Pending<R>>)> start) {
    auto pending = std::make_shared<Pending<R>>();
    auto answer = pending->promise.get_future();
    if (current()) {
      start(pending);
      while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        gtk_main_iteration();
      return answer.get();
    }
    post([pending, start = std::move(start)] { start(pending); }, pending);
    return answer.get();
  }

  // Runs `fn` on the window thread and returns its result (or throws what it threw).
  template <typename F>
  auto call(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (current()) return fn();
    if constexpr (std::is_void_v<R>) {
      await<bool>([fn = std::move(fn)](std::shared_ptr<Pending<bool>> p) mutable {
        try {
          fn();
          p->settle(true);
        } catch (...) {
          p->fail(std::current_exception());
        }
      });
    } else {
      return await<R>([fn = std::move(fn)](std::shared_ptr<Pending<R>> p) mutable {
        try {
          p->settle(fn());
        } catch (...) {
          p->fail(std::current_exception());
        }
      });
    }
  }

  // After the event loop: every waiting call fails and later ones fail at once.
  void close();

 private:
  void post(std::function<void()> work, std::shared_ptr<PendingBase> pending);

  std::thread::id id_;
  utils::Mutex mutex_;
  bool closed_ QV_GUARDED_BY(mutex_) = false;
  std::vector<std::weak_ptr<PendingBase>> pending_ QV_GUARDED_BY(mutex_);
};

class DesktopWindow;
class DesktopDialogs;

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  manifest::AppDescription description;
  DesktopOptions options;
  manifest::BaseFolders folders;
  WindowThread thread;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<DesktopDialogs> dialogs;

  mutable utils::Mutex mutex;
  std::vector<std::shared_ptr<DesktopWindow>> windows QV_GUARDED_BY(mutex);
  std::vector<std::shared_ptr<const EventListener>> listeners QV_GUARDED_BY(mutex);
  std::shared_ptr<const std::function<void(const std::string&)>> menu_handler QV_GUARDED_BY(mutex);
  std::string channel_origin QV_GUARDED_BY(mutex);
  std::string channel_token QV_GUARDED_BY(mutex);

  // Window thread only.
  GtkWidget* menu_bar = nullptr;
  bool menu_building = false;
  // The menu bar and its menus in the page's dark style (set_style), by a style class that the
  // screen's style sheet colours; the sheet is given to the screen once, which keeps it.
  bool menu_dark = false;
  bool menu_style_installed = false;
  int exit_status = 0;
  // The SIGINT and SIGTERM sources, from the shell's construction until its destruction, and
  // whether one of them has asked the event loop to end (perhaps before it ran).
  guint signal_sources[2] = {0, 0};
  bool quit_asked = false;

  std::shared_ptr<DesktopWindow> find(std::string_view label) const;
  std::shared_ptr<DesktopWindow> find_view(WebKitWebView* view) const;
  void forget(const DesktopWindow* window);
  void deliver(std::string_view window, std::string_view event, std::string_view payload);
  // Builds a window with its view on the window thread.
  std::shared_ptr<DesktopWindow> build_window(const manifest::WindowConfig& config,
                                              bool automation);
  // "quorvanta://app/<path>"
  static std::string page_url(std::string_view path);
  GtkWindow* main_gtk_window() const;
};

class DesktopWindow final : public Window {
 public:
  DesktopWindow(std::shared_ptr<GtkShell::Impl> impl, std::string label);

  std::string label() const override { return label_; }
  void set_title(std::string_view title) override;
  Theme theme() const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  void set_size(double width, double height) override;
  void center() override;
  void set_position(double x, double y) override;
  void emit(std::string_view event, std::string_view payload_json) override;
  void show() override;
  void set_background_color(double red, double green, double blue, double alpha) override;
  void set_style(Theme theme) override;

  // Window thread only.
  GtkWidget* window = nullptr;  // null once destroyed
  GtkWidget* box = nullptr;
  WebKitWebView* view = nullptr;
  void close();

 private:
  GtkWindow* gtk_window() const;  // throws ShellError once closed

  std::weak_ptr<GtkShell::Impl> impl_;
  WindowThread* thread_;
  std::string label_;
};

class DesktopDialogs final : public Dialogs {
 public:
  explicit DesktopDialogs(GtkShell::Impl& impl) : impl_(impl) {}

  std::optional<std::string> save_file(std::string_view title, std::string_view default_name,
                                       const std::vector<FileFilter>& filters) override;
  std::optional<std::string> open_file(std::string_view title,
                                       const std::vector<FileFilter>& filters) override;
  std::optional<std::string> pick_folder(std::string_view title) override;
  bool message(std::string_view title, std::string_view text, bool ask) override;
  std::optional<std::vector<std::string>> open_files(
      std::string_view title, const std::vector<FileFilter>& filters) override;
  std::optional<std::string> save_file_in(const std::optional<std::string>& folder,
                                          const std::optional<std::string>& name,
                                          const std::vector<FileFilter>& filters) override;
  bool show_message(std::string_view title, std::string_view text, MessageKind kind) override;

  struct Chooser {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title;
    std::optional<std::string> folder;
    std::optional<std::string> name;
    std::vector<FileFilter> filters;
    bool multiple = false;
  };
  // The chosen paths; nothing when cancelled.
  std::optional<std::vector<std::string>> choose(Chooser chooser);
  // True when confirmed.
  bool ask(std::string title, std::string text, GtkMessageType type, bool cancellable);

 private:
  GtkShell::Impl& impl_;
};

// Serves the embedded interface and the channel's address to the views.
void register_interface_scheme(GtkShell::Impl& impl);

// A host-service call: the answer's JSON, or a ShellError with the refusal or failure.
std::string run_host_service(GtkShell::Impl& impl, const Call& call);

// Shows a desktop notification; ShellError when none can be shown.
void show_notification(GtkShell::Impl& impl, const std::string& title, const std::string& body);

// Opens an address or a file with the desktop's default handler.
void open_with_default_handler(GtkShell::Impl& impl, const std::string& uri);

}  // namespace quorvanta::shell::gtk
