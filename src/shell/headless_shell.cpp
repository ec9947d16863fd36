/*
 * Implements the shell interfaces in memory, with no display: window calls change a record that
 * can be read back, and dialogs note each request and answer it from queues filled beforehand. The
 * shell owns the window list and the menu, and shares one EventHub with its windows, so events
 * sent from either reach the same listeners, on the caller's thread. Shell, windows, dialogs and
 * hub have a mutex each; listeners and the menu handler run after these are released, so they may
 * call back in. Answers must be pushed before the dialog call meant to use them, or a path dialog
 * counts as cancelled and a question as not confirmed.
 */
#include "shell/headless_shell.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET("Quorvanta::shell::headless_shell");

namespace quorvanta::shell {

namespace detail {

// The listeners every window and the shell deliver events to.
struct EventHub {
  utils::Mutex mutex;
  // Held by shared_ptr so that deliver copies pointers, not the functions, and a listener stays
  // alive while it is being called.
  std::vector<std::shared_ptr<const EventListener>> listeners QV_GUARDED_BY(mutex);

  void deliver(std::string_view window, std::string_view event, std::string_view payload) {
    // The calls run on a copy, outside the lock, so a listener may itself emit or add a listener.
    // One added during a delivery first hears a later event.
    std::vector<std::shared_ptr<const EventListener>> copy;
    {
      utils::LockGuard lock(mutex);
      copy = listeners;
    }
    for (const auto& l : copy) (*l)(window, event, payload);
  }
};

}  // namespace detail

namespace {

constexpr double kDefaultWidth = 1280;
constexpr double kDefaultHeight = 800;
constexpr std::string_view kDefaultTitle = "Quorvanta";

// Succeeds only if the whole text is one number: from_chars stops at the first character it can't
// use, so "12px" fails on the end check. Empty text and a leading plus are refused.
template <typename T>
bool read_number(std::string_view text, T& out) {
  if (text.empty() || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

[[noreturn]] void bad_monitor(std::string_view text) {
  throw ShellError(fmt::format("无效的显示器描述 \"{}\"，应为 WxH@X,Y*SCALE 或 none", text));
}

}  // namespace

// Cuts the text from the back: first the scale after '*', then the position after '@', then the
// size around 'x'. "3840x2160@100,50*2" gives scale 2, position 100,50 and size 3840 by 2160.
// Scale and position may be left out and keep the defaults of MonitorInfo; the size is required.
// The order of the parts is fixed: in "800x600*2@0,0" the scale text would be "2@0,0", which is
// refused.
std::optional<MonitorInfo> parse_monitor(std::string_view text) {
  if (text == "none") return std::nullopt;
  MonitorInfo m;
  std::string_view rest = text;
  std::string_view scale_part, position_part;
  if (auto star = rest.find('*'); star != std::string_view::npos) {
    scale_part = rest.substr(star + 1);
    rest = rest.substr(0, star);
    // from_chars also reads "inf" and "nan", hence the finite check. The scale must be above zero
    // because center() divides by it.
    if (!read_number(scale_part, m.scale) || !std::isfinite(m.scale) || m.scale <= 0)
      bad_monitor(text);
  }
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    position_part = rest.substr(at + 1);
    rest = rest.substr(0, at);
    auto comma = position_part.find(',');
    if (comma == std::string_view::npos || !read_number(position_part.substr(0, comma), m.x) ||
        !read_number(position_part.substr(comma + 1), m.y))
      bad_monitor(text);
  }
  auto x = rest.find('x');
  if (x == std::string_view::npos || !read_number(rest.substr(0, x), m.width) ||
      !read_number(rest.substr(x + 1), m.height) || m.width == 0 || m.height == 0)
    bad_monitor(text);
  return m;
}

// A malformed value is logged and leaves the default monitor in place, so a bad setting doesn't
// stop the start. The value "none" is valid and means no monitor, which makes center() throw.
HeadlessOptions HeadlessOptions::from_environment() {
  HeadlessOptions options;
  if (const char* v = std::getenv("QUORVANTA_HEADLESS_MONITOR"); v && *v) {
    try {
      options.monitor = parse_monitor(v);
    } catch (const ShellError& e) {
      QLOG_WARN("忽略 QUORVANTA_HEADLESS_MONITOR: {}", e.what());
    }
  }
  return options;
}

// ---- window ----

HeadlessWindow::HeadlessWindow(std::string label, std::optional<MonitorInfo> monitor, Theme theme,
                               std::shared_ptr<detail::EventHub> hub)
    : monitor_(monitor), hub_(std::move(hub)) {
  record_.label = std::move(label);
  record_.title = kDefaultTitle;
  record_.width = kDefaultWidth;
  record_.height = kDefaultHeight;
  record_.theme = theme;
}

// The caller must hold mutex_, since this reads closed_ and the label. The methods that skip this
// check, such as label() and record(), still work on a closed window.
void HeadlessWindow::check_open() const {
  if (closed_) throw ShellError(fmt::format("窗口 {} 已关闭", record_.label));
}

std::string HeadlessWindow::label() const {
  utils::LockGuard lock(mutex_);
  return record_.label;
}

void HeadlessWindow::set_title(std::string_view title) {
  utils::LockGuard lock(mutex_);
  check_open();
  record_.title = title;
}

Theme HeadlessWindow::theme() const {
  utils::LockGuard lock(mutex_);
  check_open();
  return record_.theme;
}

std::optional<MonitorInfo> HeadlessWindow::primary_monitor() const {
  utils::LockGuard lock(mutex_);
  check_open();
  return monitor_;
}

void HeadlessWindow::set_size(double width, double height) {
  utils::LockGuard lock(mutex_);
  check_open();
  // NaN compares false with everything, so "<= 0" alone would let it through.
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
    throw ShellError(fmt::format("无效的窗口尺寸 {}x{}", width, height));
  record_.width = width;
  record_.height = height;
}

void HeadlessWindow::center() {
  utils::LockGuard lock(mutex_);
  check_open();
  if (!monitor_) throw ShellError("没有可用的主显示器");
  // Monitor values are in physical pixels and the window's in logical ones, so the former are
  // divided by the scale. For 3840x2160 at 0,0 with scale 2 the logical area is 1920x1080, and a
  // 1280x800 window lands at x = (1920 - 1280) / 2 = 320 and y = (1080 - 800) / 2 = 140. A window
  // larger than the monitor gets a position outside its edge.
  const auto& m = *monitor_;
  record_.x = m.x / m.scale + (m.width / m.scale - record_.width) / 2;
  record_.y = m.y / m.scale + (m.height / m.scale - record_.height) / 2;
}

void HeadlessWindow::set_position(double x, double y) {
  utils::LockGuard lock(mutex_);
  check_open();
  if (!std::isfinite(x) || !std::isfinite(y))
    throw ShellError(fmt::format("无效的窗口位置 {},{}", x, y));
  record_.x = x;
  record_.y = y;
}

void HeadlessWindow::emit(std::string_view event, std::string_view payload_json) {
  // The label is copied so that the lock can be dropped before the delivery; a listener may then
  // use this window again.
  std::string label;
  {
    utils::LockGuard lock(mutex_);
    check_open();
    label = record_.label;
  }
  hub_->deliver(label, event, payload_json);
}

void HeadlessWindow::show() {
  utils::LockGuard lock(mutex_);
  check_open();
  record_.visible = true;
}

void HeadlessWindow::set_background_color(double red, double green, double blue, double alpha) {
  utils::LockGuard lock(mutex_);
  check_open();
  record_.background = std::array<double, 4>{red, green, blue, alpha};
}

void HeadlessWindow::set_style(Theme theme) {
  utils::LockGuard lock(mutex_);
  check_open();
  record_.style = theme;
}

// Overwrites what the constructor set, except the label and the theme. The window stays hidden
// until show().
void HeadlessWindow::prepare(const WindowSpec& spec) {
  utils::LockGuard lock(mutex_);
  record_.url = spec.url;
  record_.title = spec.title;
  record_.width = spec.width;
  record_.height = spec.height;
  record_.x = spec.x;
  record_.y = spec.y;
  record_.visible = false;
}

WindowRecord HeadlessWindow::record() const {
  utils::LockGuard lock(mutex_);
  return record_;
}

void HeadlessWindow::set_theme(Theme theme) {
  utils::LockGuard lock(mutex_);
  record_.theme = theme;
}

void HeadlessWindow::mark_closed() {
  utils::LockGuard lock(mutex_);
  closed_ = true;
}

// ---- dialogs ----

namespace {
DialogRequest make_request(DialogRequest::Kind kind, std::string title, std::string detail) {
  DialogRequest r;
  r.kind = kind;
  r.title = std::move(title);
  r.detail = std::move(detail);
  return r;
}
}  // namespace

void HeadlessDialogs::push_answer(std::optional<std::string> path) {
  utils::LockGuard lock(mutex_);
  answers_.push_back(std::move(path));
}

void HeadlessDialogs::push_confirm(bool confirmed) {
  utils::LockGuard lock(mutex_);
  confirms_.push_back(confirmed);
}

std::vector<DialogRequest> HeadlessDialogs::requests() const {
  utils::LockGuard lock(mutex_);
  return requests_;
}

std::optional<std::string> HeadlessDialogs::next_path(DialogRequest request) {
  utils::LockGuard lock(mutex_);
  // Recorded before the queue is looked at, so requests() also lists dialogs that were cancelled.
  requests_.push_back(std::move(request));
  if (answers_.empty()) {
    QLOG_INFO("无桌面环境，文件对话框按取消处理");
    return std::nullopt;
  }
  // Answers are used in the order they were pushed. A pushed nullopt is a cancel and uses up its
  // place in the queue.
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::optional<std::string> HeadlessDialogs::save_file(std::string_view title,
                                                      std::string_view default_name,
                                                      const std::vector<FileFilter>&) {
  return next_path(
      make_request(DialogRequest::Kind::SaveFile, std::string(title), std::string(default_name)));
}

std::optional<std::string> HeadlessDialogs::open_file(std::string_view title,
                                                      const std::vector<FileFilter>&) {
  return next_path(make_request(DialogRequest::Kind::OpenFile, std::string(title), std::string()));
}

std::optional<std::string> HeadlessDialogs::pick_folder(std::string_view title) {
  return next_path(
      make_request(DialogRequest::Kind::PickFolder, std::string(title), std::string()));
}

bool HeadlessDialogs::message(std::string_view title, std::string_view text, bool ask) {
  utils::LockGuard lock(mutex_);
  requests_.push_back(
      make_request(DialogRequest::Kind::Message, std::string(title), std::string(text)));
  // A plain notice has nothing to decide, so it returns true and leaves the queued confirmations
  // for later questions.
  if (!ask) return true;
  if (confirms_.empty()) return false;
  bool answer = confirms_.front();
  confirms_.pop_front();
  return answer;
}

// The request is marked as multiple, but one queued answer serves it, so the result holds exactly
// one path, or is nullopt on cancel.
std::optional<std::vector<std::string>> HeadlessDialogs::open_files(
    std::string_view title, const std::vector<FileFilter>& filters) {
  auto request = make_request(DialogRequest::Kind::OpenFile, std::string(title), {});
  request.multiple = true;
  request.filters = filters;
  auto path = next_path(std::move(request));
  if (!path) return std::nullopt;
  return std::vector<std::string>{std::move(*path)};
}

// The suggested name goes into the request's detail, as in save_file; a missing name becomes an
// empty string there. The title stays empty.
std::optional<std::string> HeadlessDialogs::save_file_in(const std::optional<std::string>& folder,
                                                         const std::optional<std::string>& name,
                                                         const std::vector<FileFilter>& filters) {
  auto request = make_request(DialogRequest::Kind::SaveFile, {}, name.value_or(std::string()));
  request.folder = folder;
  request.filters = filters;
  return next_path(std::move(request));
}

// Unlike message(), this takes a queued confirmation on every call, whatever the kind.
bool HeadlessDialogs::show_message(std::string_view title, std::string_view text,
                                   MessageKind kind) {
  utils::LockGuard lock(mutex_);
  auto request = make_request(DialogRequest::Kind::Message, std::string(title), std::string(text));
  request.warning = kind == MessageKind::Warning;
  requests_.push_back(std::move(request));
  if (confirms_.empty()) {
    QLOG_INFO("无桌面环境，消息对话框按未确认处理: {}", title);
    return false;
  }
  bool answer = confirms_.front();
  confirms_.pop_front();
  return answer;
}

// ---- shell ----

HeadlessShell::HeadlessShell(HeadlessOptions options)
    : options_(std::move(options)), hub_(std::make_shared<detail::EventHub>()) {
  windows_.push_back(
      std::make_shared<HeadlessWindow>("main", options_.monitor, options_.theme, hub_));
}

HeadlessShell::~HeadlessShell() = default;

std::vector<std::shared_ptr<Window>> HeadlessShell::windows() const {
  utils::LockGuard lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

std::shared_ptr<Window> HeadlessShell::window(std::string_view label) const {
  utils::LockGuard lock(mutex_);
  // record() takes the window's mutex while the shell's is held. Keep this order: window code must
  // not call the shell under its own lock, or the two could deadlock.
  for (const auto& w : windows_)
    if (w->record().label == label) return w;
  return nullptr;
}

// The duplicate check and the insertion share one lock, so two threads can't both add the same
// label.
std::shared_ptr<HeadlessWindow> HeadlessShell::add_window(std::string label) {
  utils::LockGuard lock(mutex_);
  for (const auto& w : windows_)
    if (w->record().label == label) throw ShellError(fmt::format("窗口 {} 已存在", label));
  auto w =
      std::make_shared<HeadlessWindow>(std::move(label), options_.monitor, options_.theme, hub_);
  windows_.push_back(w);
  return w;
}

// Marks the window closed before dropping it, because callers may still hold it; their later calls
// then throw through check_open. Returning right after the erase avoids using the invalid
// iterator.
bool HeadlessShell::remove_window(std::string_view label) {
  utils::LockGuard lock(mutex_);
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if ((*it)->record().label == label) {
      (*it)->mark_closed();
      windows_.erase(it);
      return true;
    }
  }
  return false;
}

std::shared_ptr<Window> HeadlessShell::create_window(const WindowSpec& spec) {
  if (!valid_window_label(spec.label))
    throw ShellError(fmt::format("窗口标签 `{}` 含有不允许的字符", spec.label));
  auto w = add_window(spec.label);
  w->prepare(spec);
  return w;
}

void HeadlessShell::close_window(std::string_view label) {
  if (!remove_window(label)) throw ShellError(fmt::format("窗口 {} 不存在", label));
}

void HeadlessShell::emit_all(std::string_view event, std::string_view payload_json) {
  // The empty window label tells listeners that the event is for no single window.
  hub_->deliver({}, event, payload_json);
}

void HeadlessShell::add_event_listener(EventListener listener) {
  utils::LockGuard lock(hub_->mutex);
  hub_->listeners.push_back(std::make_shared<const EventListener>(std::move(listener)));
}

void HeadlessShell::set_menu(MenuBar menu) {
  utils::LockGuard lock(mutex_);
  menu_ = std::move(menu);
}

void HeadlessShell::on_menu_event(std::function<void(const std::string& id)> handler) {
  utils::LockGuard lock(mutex_);
  // Replaces the former handler. A dispatch already under way holds its own reference and finishes
  // with the old one.
  menu_handler_ =
      std::make_shared<const std::function<void(const std::string&)>>(std::move(handler));
}

MenuBar HeadlessShell::current_menu() const {
  utils::LockGuard lock(mutex_);
  return menu_;
}

namespace {

// Searches depth first and returns the first match. A disabled submenu hides everything below it,
// and a submenu's own id is not matched. The pointer leads into the given items, so it is valid
// only while they are unchanged.
MenuItem* find_item(std::vector<MenuItem>& items, std::string_view id) {
  for (auto& item : items) {
    if (item.kind == MenuItem::Kind::Submenu) {
      if (!item.enabled) continue;
      if (auto* found = find_item(item.items, id)) return found;
    } else if ((item.kind == MenuItem::Kind::Text || item.kind == MenuItem::Kind::Check) &&
               item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

}  // namespace

bool HeadlessShell::dispatch_menu_event(std::string_view id) {
  // Taken under the lock and called after it, so the handler may replace the menu or itself.
  // Returns false, with nothing called, if the item is unknown or disabled or no handler is set.
  std::shared_ptr<const std::function<void(const std::string&)>> handler;
  {
    utils::LockGuard lock(mutex_);
    MenuItem* item = find_item(menu_.menus, id);
    if (!item || !item->enabled || !menu_handler_) return false;
    // A check item keeps the mark it was built with, as the window's does: the menu built
    // again from the settings moves it, so a group never shows two or none.
    handler = menu_handler_;
  }
  QLOG_DEBUG("菜单事件 {}", id);
  (*handler)(std::string(id));
  return true;
}

Dialogs& HeadlessShell::dialogs() {
  return dialogs_;
}
// The same object as dialogs(), by its concrete type, which gives access to push_answer,
// push_confirm and requests().
HeadlessDialogs& HeadlessShell::headless_dialogs() {
  return dialogs_;
}

void HeadlessShell::set_exit_function(ExitFunction fn) {
  utils::LockGuard lock(mutex_);
  exit_fn_ = std::move(fn);
}

void HeadlessShell::exit(int status) {
  QLOG_INFO("进程退出，状态 {}", status);
  // _Exit isn't bound to write out buffered output, so the streams are flushed here by hand.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ExitFunction fn;
  {
    utils::LockGuard lock(mutex_);
    fn = exit_fn_;
  }
  // The exit function runs without the lock. If it returns, the process still ends below, which
  // keeps the promise not to return; if it throws, the exception leaves this method.
  if (fn) {
    fn(status);
  } else {
    // Other threads may still be running: static destructors are not run.
    log::reset();
  }
  // Flushes again for anything written since the first flush, by the exit function or the log
  // reset.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quorvanta::shell
