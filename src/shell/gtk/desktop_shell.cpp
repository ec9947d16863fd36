/*
 * Puts a desktop shell on GTK: top-level windows that each hold one WebKit view, a native menu
 * bar, notifications and the event loop. Work on widgets is handed as a closure to the window
 * thread, and closures that act on a window first check that it still exists. The window list,
 * listeners, menu handler and channel data are shared under one mutex, and callbacks are copied
 * out and called after it is released. The constructor builds the main window, attach_channel()
 * loads its page, and run() then blocks in the GTK loop. The loop ends when the main window is
 * destroyed or a signal asks to quit.
 */
#include "shell/gtk/desktop_shell.hpp"

#include <glib-unix.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shell/gtk/desktop_impl.hpp"
#include "shell/page_languages.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET("Quorvanta::shell::gtk::desktop_shell");

namespace quorvanta::shell::gtk {

namespace {

// Object data key for the id of a text or check item; submenus and separators carry none.
constexpr const char* kItemId = "quorvanta-menu-id";
// Set on a check item built checked.
constexpr const char* kItemChecked = "quorvanta-menu-checked";
// Object data key on the window for the accelerator group of its current menu, so that the next
// set_menu() can find and detach it.
constexpr const char* kAccels = "quorvanta-menu-accels";

// GLib getters may return null, from which a std::string must not be built; null becomes an empty
// string.
std::string from_utf8(const char* text) {
  return text ? std::string(text) : std::string();
}

// The work area of the monitor a window is on (the primary one before it is shown), in
// logical pixels.
struct WorkArea {
  GdkRectangle rect{};
};

// Empty without a display or a monitor; the callers then leave sizes unlimited.
std::optional<WorkArea> work_area(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  // A window has no GdkWindow until it is realized, so build_window(), which asks before showing,
  // ends up at the fallbacks below.
  if (GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr)
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  // Some desktops name no primary monitor; the first one in the list then stands in for it.
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  WorkArea out;
  gdk_monitor_get_workarea(monitor, &out.rect);
  return out;
}

}  // namespace

// ---- window thread ----

void WindowThread::post(std::function<void()> work, std::shared_ptr<PendingBase> pending) {
  {
    // The check of closed_ and the push share one lock. Work is thus either in the list that
    // close() takes or refused here, and no caller is left waiting for an abandon() that never
    // comes.
    utils::LockGuard lock(mutex_);
    if (closed_) {
      pending->abandon();
      return;
    }
    // Drops the entries of calls that nobody holds any more, so the list does not grow with each
    // post.
    std::erase_if(pending_, [](const auto& w) { return w.expired(); });
    pending_.push_back(pending);
  }
  // GLib passes a plain pointer, so the closure moves to the heap. The destroy function given
  // below frees it, whether or not the job ran.
  auto* job = new std::function<void()>(std::move(work));
  // Called with the lock released: GLib may run the job at once in this thread, and a job that
  // posts again would take mutex_ while it is still held. The null context is the default one,
  // which gtk_main() iterates.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Runs the job once; G_SOURCE_CONTINUE would repeat it on each turn of the loop.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Releases callers whose work may no longer get its turn once the loop has ended; later posts are
// abandoned at once. A second call finds an empty list, which happens when the destructor follows
// run().
void WindowThread::close() {
  std::vector<std::weak_ptr<PendingBase>> waiting;
  {
    utils::LockGuard lock(mutex_);
    closed_ = true;
    // Takes the list out so that abandon() runs without the lock.
    waiting.swap(pending_);
  }
  for (const auto& w : waiting)
    if (auto p = w.lock()) p->abandon();
}

// Uses gtk_init_check() because gtk_init() ends the process when there is no display. On failure
// the error names both display variables, an unset one as empty text; on success it is left as it
// was.
bool open_display(std::string& error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    error = fmt::format("无法打开显示器 (DISPLAY={}, WAYLAND_DISPLAY={})", display ? display : "",
                        wayland ? wayland : "");
    return false;
  }
  return true;
}

// ---- windows ----

DesktopWindow::DesktopWindow(std::shared_ptr<GtkShell::Impl> impl, std::string label)
    : impl_(impl), thread_(&impl->thread), label_(std::move(label)) {}

// The pointer is null once on_window_destroyed() has run. Closures that need no GtkWindow call
// this too, just for the check. The pointer has no lock of its own, so call it on the window
// thread.
GtkWindow* DesktopWindow::gtk_window() const {
  if (!window) throw ShellError(fmt::format("窗口 {} 已关闭", label_));
  return GTK_WINDOW(window);
}

void DesktopWindow::set_title(std::string_view title) {
  thread_->call([&] { gtk_window_set_title(gtk_window(), std::string(title).c_str()); });
}

// Dark if either sign says so: the prefer-dark setting, or "dark" in the lower-cased theme name.
// "Adwaita-dark" gives Dark even when the setting is off.
Theme DesktopWindow::theme() const {
  return thread_->call([&] {
    gtk_window();
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    gchar* name = nullptr;
    // Returns a copy of the theme name, which the caller has to free.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                 nullptr);
    std::string theme = from_utf8(name);
    g_free(name);
    std::transform(theme.begin(), theme.end(), theme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return dark || theme.find("dark") != std::string::npos ? Theme::Dark : Theme::Light;
  });
}

std::optional<MonitorInfo> DesktopWindow::primary_monitor() const {
  return thread_->call([&]() -> std::optional<MonitorInfo> {
    gtk_window();
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    MonitorInfo m;
    // GDK reports logical pixels and the result is in device pixels: a monitor of 1280x720 at
    // scale 2 gives 2560x1440. The position is scaled in the same way.
    m.width = static_cast<std::uint32_t>(area.width * scale);
    m.height = static_cast<std::uint32_t>(area.height * scale);
    m.x = area.x * scale;
    m.y = area.y * scale;
    m.scale = scale;
    return m;
  });
}

// Sizes that are not finite or not above zero are refused before any rounding, since lround() has
// no defined result for NaN or infinity.
void DesktopWindow::set_size(double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
    throw ShellError(fmt::format("无效的窗口尺寸 {}x{}", width, height));
  thread_->call([&] {
    // Logical pixels, as GTK sizes windows; the window never grows past the work area of its
    // monitor, so that a scaled or small screen still shows all of it.
    GtkWindow* w = gtk_window();
    int logical_width = static_cast<int>(std::lround(width));
    int logical_height = static_cast<int>(std::lround(height));
    if (auto area = work_area(w)) {
      // A width of 1500 on a work area 1280 wide becomes 1280, and 0.3, which rounds to 0, becomes
      // 1. The inner max keeps the upper bound at 1 or more, because std::clamp needs its bounds
      // in order.
      logical_width = std::clamp(logical_width, 1, std::max(1, area->rect.width));
      logical_height = std::clamp(logical_height, 1, std::max(1, area->rect.height));
    }
    gtk_window_resize(w, logical_width, logical_height);
  });
}

void DesktopWindow::center() {
  thread_->call([&] {
    GtkWindow* w = gtk_window();
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) throw ShellError("没有可用的主显示器");
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    // Half of the free space goes before the window: 1200x800 in a work area of 1920x1040 at
    // (0,40) lands at (360,160). A window larger than the area would give a negative half, so it
    // starts at the area's corner instead.
    gtk_window_move(w, area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
  });
}

// Negative positions are accepted, as a point may lie left of or above the origin; just NaN and
// infinity are refused.
void DesktopWindow::set_position(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y))
    throw ShellError(fmt::format("无效的窗口位置 {},{}", x, y));
  thread_->call([&] {
    gtk_window_move(gtk_window(), static_cast<int>(std::lround(x)),
                    static_cast<int>(std::lround(y)));
  });
}

// Does not switch to the window thread: the listeners run in the calling thread before this
// returns.
void DesktopWindow::emit(std::string_view event, std::string_view payload_json) {
  // The window holds the shell state weakly; this local pointer keeps it alive until the delivery
  // is over.
  auto impl = impl_.lock();
  if (!impl) throw ShellError(fmt::format("窗口 {} 已关闭", label_));
  if (!impl->find(label_)) throw ShellError(fmt::format("窗口 {} 已关闭", label_));
  impl->deliver(label_, event, payload_json);
}

void DesktopWindow::show() {
  thread_->call([&] {
    // GTK 3 widgets start hidden, so the box, the view and any menu bar need show_all, not just
    // the window.
    gtk_widget_show_all(GTK_WIDGET(gtk_window()));
    gtk_window_present(gtk_window());
  });
}

void DesktopWindow::set_background_color(double red, double green, double blue, double alpha) {
  thread_->call([&] {
    // Needed for its check: after the window is closed, view is null.
    gtk_window();
    // GdkRGBA channels run from 0.0 to 1.0, not to 255; the values are passed on unchanged.
    GdkRGBA color{red, green, blue, alpha};
    webkit_web_view_set_background_color(view, &color);
  });
}

namespace {

// Style class that switches the dark look on. The selectors in kDarkMenuStyle spell it out, so
// both must change together.
constexpr const char* kDarkMenus = "quorvanta-dark";

// The page's dark colours (app.css) for the menu bar and its menus.
constexpr const char* kDarkMenuStyle = R"css(
menubar.quorvanta-dark, menu.quorvanta-dark, .quorvanta-dark menuitem {
  background-color: #161b22; background-image: none; color: #e0e6ed; }
menubar.quorvanta-dark { border-color: #30363d; box-shadow: none; }
menu.quorvanta-dark { border: 1px solid #30363d; }
.quorvanta-dark menuitem:hover { background-color: #1f3a5f; color: #ffffff; }
.quorvanta-dark menuitem:disabled, .quorvanta-dark menuitem accelerator { color: #9aa5b1; }
.quorvanta-dark separator { background-color: #30363d; }
)css";

// Installs the style sheet once. Without a screen the flag stays false, so a later switch to dark
// tries again.
void install_menu_style(GtkShell::Impl& impl) {
  if (impl.menu_style_installed) return;
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kDarkMenuStyle, -1, nullptr);
  // The provider covers the whole screen, but its selectors ask for the dark class, so unmarked
  // menus keep the desktop's look. The screen holds its own reference, hence the unref after it.
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  impl.menu_style_installed = true;
}

// Marks a menu shell and every menu below it light or dark.
void style_menus(GtkWidget* shell, bool dark) {
  // Adding a class that is present, or removing one that is absent, changes nothing, so a menu can
  // be styled repeatedly.
  GtkStyleContext* style = gtk_widget_get_style_context(shell);
  if (dark)
    gtk_style_context_add_class(style, kDarkMenus);
  else
    gtk_style_context_remove_class(style, kDarkMenus);
  // The list belongs to the caller and is freed below; the widgets in it do not.
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next)
    if (GTK_IS_MENU_ITEM(c->data))
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(c->data)))
        style_menus(sub, dark);
  g_list_free(children);
}

}  // namespace

void DesktopWindow::set_style(Theme theme) {
  auto impl = impl_.lock();
  if (!impl) throw ShellError(fmt::format("窗口 {} 已关闭", label_));
  thread_->call([&] {
    gtk_window();
    // The menu bar is the main window's; other windows have no native parts of their own.
    if (impl->description.main_window().label != label_) return;
    // Remembered even when there is no menu bar yet: set_menu() reads it to style the bar it
    // builds. Going light needs no style sheet, as that just removes the class.
    impl->menu_dark = theme == Theme::Dark;
    if (impl->menu_dark) install_menu_style(*impl);
    if (impl->menu_bar) style_menus(impl->menu_bar, impl->menu_dark);
  });
}

// Call it on the window thread and hold a shared pointer meanwhile: destroying the widget runs
// on_window_destroyed(), which drops the list's reference to this object. That handler also clears
// the pointer, so a second call does nothing.
void DesktopWindow::close() {
  if (window) gtk_widget_destroy(window);
}

// ---- shell state ----

std::shared_ptr<DesktopWindow> GtkShell::Impl::find(std::string_view label) const {
  // The shared pointer returned keeps the object alive after the lock is gone, but not its
  // widgets: the window may close in between, so callers still check for null.
  utils::LockGuard lock(mutex);
  for (const auto& w : windows)
    if (w->label() == label) return w;
  return nullptr;
}

// Compares addresses without using the view; a closed window no longer matches, as its pointer has
// been cleared.
std::shared_ptr<DesktopWindow> GtkShell::Impl::find_view(WebKitWebView* view) const {
  utils::LockGuard lock(mutex);
  for (const auto& w : windows)
    if (w->view == view) return w;
  return nullptr;
}

// Does nothing for a window that is not in the list. Anyone who still holds the object can go on
// calling it and gets the "closed" error.
void GtkShell::Impl::forget(const DesktopWindow* window) {
  utils::LockGuard lock(mutex);
  std::erase_if(windows, [&](const auto& w) { return w.get() == window; });
}

void GtkShell::Impl::deliver(std::string_view window, std::string_view event,
                             std::string_view payload) {
  // With the lock released, a listener may itself look up windows or add listeners. One added
  // during a delivery first hears the next event. Listeners run in the order they were added.
  std::vector<std::shared_ptr<const EventListener>> copy;
  {
    utils::LockGuard lock(mutex);
    copy = listeners;
  }
  for (const auto& l : copy) (*l)(window, event, payload);
}

// Leading slashes are dropped, so "/index.html" and "index.html" give the same address; an empty
// path gives the origin followed by one slash.
std::string GtkShell::Impl::page_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", kPageOrigin, path);
}

// Null when the main window is gone; callers have to allow for that.
GtkWindow* GtkShell::Impl::main_gtk_window() const {
  auto main = find(description.main_window().label);
  return main && main->window ? GTK_WINDOW(main->window) : nullptr;
}

namespace {

// What the destroy handler needs to know about its window. GTK owns it through the signal
// connection and deletes it with that connection.
struct DestroyContext {
  // Weak, so that the connection does not keep the shell state alive.
  std::weak_ptr<GtkShell::Impl> impl;
  DesktopWindow* window;
  bool main;
};

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* ctx = static_cast<DestroyContext*>(data);
  // Cleared first, so that whatever runs later on this thread sees the window as closed and does
  // not touch dead widgets.
  ctx->window->window = nullptr;
  ctx->window->view = nullptr;
  ctx->window->box = nullptr;
  if (auto impl = ctx->impl.lock()) {
    QLOG_INFO("窗口 {} 已关闭", ctx->window->label());
    if (ctx->main) {
      // The bar is a child of this window and dies with it; a pointer left here would be used by
      // the next set_menu().
      impl->menu_bar = nullptr;
      gtk_main_quit();
    }
    // Must come last: it may release the final reference to the DesktopWindow, after which
    // ctx->window is gone.
    impl->forget(ctx->window);
  }
}

// Keeps the pages on the embedded interface; web, mail and telephone links open outside.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // FALSE leaves responses to WebKit's default handling. The two remaining types carry a
  // navigation decision, which the cast below relies on.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* impl = static_cast<GtkShell::Impl*>(data);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = from_utf8(webkit_uri_request_get_uri(request));
  // The slash after the origin is part of the comparison, so a longer host name that merely begins
  // with the same text does not count as the shell's own page.
  const bool own = uri.rfind(std::string(kPageOrigin) + "/", 0) == 0 ||
                   (impl->options.dev_url && uri.rfind(*impl->options.dev_url, 0) == 0) ||
                   uri == "about:blank";
  // Own pages load in place. A request for a new window falls through and is ignored, even for an
  // own page.
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A navigation that a script starts without a click or key press ends here, with nothing opened
  // outside.
  if (webkit_navigation_action_is_user_gesture(action)) {
    // An exception must not travel through the C frames of GTK and WebKit that called this
    // handler.
    try {
      // Asks the access rules the same question as for a shell open command with this address, so
      // links obey them too. Despite the name, the result may be a grant.
      auto refusal = manifest::decide(
          impl->description.access,
          {"plugin:shell|open", "main", manifest::Context::Local, std::nullopt, uri},
          impl->folders);
      if (refusal.granted())
        open_with_default_handler(*impl, uri);
      else
        QLOG_WARN("拒绝打开外部地址: {}", uri);
    } catch (const std::exception& e) {
      QLOG_WARN("打开外部地址失败: {}", e.what());
    }
  }
  // TRUE marks the decision as made, so WebKit's default handler does not decide again.
  return TRUE;
}

// The focused page gets each key before the window's shortcuts. The view hands a key to the
// page and answers at once; a key the page leaves alone comes back here a second time, and
// only then may a menu shortcut take it. Were the shortcuts first, Ctrl+Enter would start a
// run through the menu while the keys typed before it were still on their way to the editor.
gboolean on_window_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  // The key that opens the menu bar (F10), which the bar itself would otherwise catch.
  if (impl->menu_bar && gtk_widget_get_toplevel(impl->menu_bar) == widget) {
    // Reached just for the window that holds the bar, though build_window() connects this handler
    // to each window it makes.
    gchar* accel = nullptr;
    g_object_get(gtk_widget_get_settings(widget), "gtk-menu-bar-accel", &accel, nullptr);
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    if (accel) gtk_accelerator_parse(accel, &key, &mods);
    g_free(accel);
    // Leaves out Caps Lock, Num Lock and the like, so F10 still matches while Num Lock is on. If
    // the setting is missing or unreadable, key stays 0 and nothing matches.
    const auto state = event->state & gtk_accelerator_get_default_mod_mask();
    if (key != 0 && gdk_keyval_to_lower(event->keyval) == gdk_keyval_to_lower(key) &&
        state == static_cast<guint>(mods)) {
      gtk_menu_shell_select_first(GTK_MENU_SHELL(impl->menu_bar), FALSE);
      return TRUE;
    }
  }
  // Never back to the window's own handler: it would hand the key to the page once more.
  gtk_bindings_activate_event(G_OBJECT(widget), event);
  return TRUE;
}

// Null tells WebKit that no new view was made, so a page cannot get a second window this way.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// SIGINT or SIGTERM: ends the event loop, or keeps it from starting when it is not running yet.
gboolean on_quit_signal(gpointer data) {
  QLOG_INFO("收到结束信号，正在关闭窗口");
  // run() reads this flag before it enters the loop. gtk_main_quit() needs a running loop, hence
  // the test of the level. GLib calls this from the main loop and not inside the signal itself, so
  // logging is allowed.
  static_cast<GtkShell::Impl*>(data)->quit_asked = true;
  if (gtk_main_level() > 0) gtk_main_quit();
  // The source stays installed: a second signal is handled too, and the destructor still finds the
  // source id it removes.
  return G_SOURCE_CONTINUE;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  QLOG_INFO("自动化会话已开始");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->description.product_name.c_str());
  const auto& v = impl->description.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session gets the existing main view, which was built as controlled by automation, instead
  // of a fresh one; null if the main window is gone.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     auto* impl = static_cast<GtkShell::Impl*>(d);
                     auto main = impl->find(impl->description.main_window().label);
                     return main ? main->view : nullptr;
                   }),
                   impl);
}

}  // namespace

// Builds a window and enters it in the list, but neither shows it nor loads a page; the callers do
// that. It needs an Impl that a shared_ptr already owns, because of shared_from_this().
std::shared_ptr<DesktopWindow> GtkShell::Impl::build_window(const manifest::WindowConfig& config,
                                                            bool automation) {
  auto w = std::make_shared<DesktopWindow>(shared_from_this(), config.label);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  // Sizes of the configuration are logical pixels; none may exceed the work area, so that a
  // scaled or small screen still shows the whole window.
  const auto area = work_area(GTK_WINDOW(window));
  // Cuts off the fraction and limits to the work area: 1440.0 becomes 1280 on an area 1280 wide.
  // Without a known area the value stays as configured.
  auto fit = [&](double size, bool horizontal) {
    int value = static_cast<int>(size);
    if (area)
      value = std::min(value, std::max(1, horizontal ? area->rect.width : area->rect.height));
    return value;
  };
  gtk_window_set_default_size(GTK_WINDOW(window), fit(config.width, true),
                              fit(config.height, false));
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    // A side without a minimum gets 1, which leaves it free. The minimum is limited as well, or it
    // would force the window past the work area again.
    hints.min_width = fit(config.min_width.value_or(1), true);
    hints.min_height = fit(config.min_height.value_or(1), false);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  gtk_window_set_keep_below(GTK_WINDOW(window), config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), config.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // A position needs both coordinates; one alone is ignored.
  if (config.x && config.y)
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (const auto default_icon = description.default_icon()) {
    const auto& icon = *default_icon;
    // Eight bits for each of four channels, so a row takes width * 4 bytes: 128 for an icon 32
    // pixels wide.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.devtools);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The context and the automation mark can be set just while the view is being constructed, hence
  // g_object_new() with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  w->view = view;
  // This handler and the key handler get a plain pointer to the Impl, which therefore has to
  // outlive the widgets.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_window_key_press), this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  w->box = box;
  // Packed from the end and expanding, so the menu bar that set_menu() packs from the start later
  // sits above the view.
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  auto* ctx = new DestroyContext{weak_from_this(), w.get(),
                                 config.label == description.main_window().label};
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_window_destroyed), ctx,
      [](gpointer data, GClosure*) { delete static_cast<DestroyContext*>(data); },
      GConnectFlags(0));
  {
    // Entered last, when the widget pointers are set, so that a thread that finds the window finds
    // it complete.
    utils::LockGuard lock(mutex);
    windows.push_back(w);
  }
  return w;
}

// ---- the shell ----

GtkShell::GtkShell(const manifest::AppDescription& description, DesktopOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->description = description;
  impl_->options = std::move(options);
  impl_->folders = manifest::BaseFolders::from_user_folders();
  impl_->dialogs = std::make_unique<DesktopDialogs>(*impl_);
  // The names and notify_init() come before the first window and before any notification, which
  // libnotify requires.
  g_set_prgname(description.identifier.c_str());
  g_set_application_name(description.product_name.c_str());
  notify_init(description.product_name.c_str());

  impl_->context = webkit_web_context_new();
  // Left alone, the view hands a C locale to the page as navigator.language "C", which the
  // page's Intl formatters refuse.
  std::vector<std::string> names;
  // GLib lists the user's locales by preference in an array that ends with null; "C" is among
  // them.
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  const auto languages = page_languages(names);
  // Holds pointers into languages, which must therefore stay alive and unchanged until the call
  // below. The null at the end marks the end of the list.
  std::vector<const gchar*> list;
  for (const auto& l : languages) list.push_back(l.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(impl_->context, list.data());
  if (impl_->options.automation) {
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(impl_->context, "automation-started", G_CALLBACK(on_automation_started),
                     impl_.get());
  }
  // Registered on the context before any view loads a page from it.
  register_interface_scheme(*impl_);
  // The main window alone can be under automation; create_window() passes false.
  impl_->build_window(impl_->description.main_window(), impl_->options.automation);
  // Watched from now on, before the channel opens: a signal that comes before run() ends it as
  // soon as it starts, and one during the shutdown after it is ignored.
  impl_->signal_sources[0] = g_unix_signal_add(SIGINT, on_quit_signal, impl_.get());
  impl_->signal_sources[1] = g_unix_signal_add(SIGTERM, on_quit_signal, impl_.get());
}

GtkShell::~GtkShell() {
  // Wakes callers still waiting for the window thread before the rest is taken down.
  impl_->thread.close();
  // The signal handlers hold a plain pointer to the Impl and must not be called after it is gone.
  for (guint source : impl_->signal_sources) g_source_remove(source);
}

// A snapshot: a window in it may close at any time, and its methods then throw.
std::vector<std::shared_ptr<Window>> GtkShell::windows() const {
  utils::LockGuard lock(impl_->mutex);
  return {impl_->windows.begin(), impl_->windows.end()};
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) const {
  return impl_->find(label);
}

std::shared_ptr<Window> GtkShell::create_window(const WindowSpec& spec) {
  if (!valid_window_label(spec.label))
    throw ShellError(fmt::format("窗口标签 `{}` 含有不允许的字符", spec.label));
  return impl_->thread.call([&]() -> std::shared_ptr<Window> {
    // The test and the building run in one closure on the window thread, so two callers cannot
    // both get a window with the same label.
    if (impl_->find(spec.label)) throw ShellError(fmt::format("窗口 {} 已存在", spec.label));
    manifest::WindowConfig config;
    config.label = spec.label;
    config.title = spec.title;
    config.url = spec.url;
    // A size of zero or less means the default of WindowConfig.
    config.width = spec.width > 0 ? spec.width : config.width;
    config.height = spec.height > 0 ? spec.height : config.height;
    config.x = spec.x;
    config.y = spec.y;
    auto w = impl_->build_window(config, false);
    // The page starts loading while the window is still hidden; it appears when show() is called.
    webkit_web_view_load_uri(w->view, Impl::page_url(spec.url).c_str());
    return w;
  });
}

void GtkShell::close_window(std::string_view label) {
  impl_->thread.call([&] {
    // This pointer keeps the object alive through close(), during which the list lets go of it.
    auto w = impl_->find(label);
    if (!w) throw ShellError(fmt::format("窗口 {} 不存在", label));
    w->close();
  });
}

void GtkShell::emit_all(std::string_view event, std::string_view payload_json) {
  // The empty label says that the event is not meant for one particular window. The listeners run
  // in the calling thread.
  impl_->deliver({}, event, payload_json);
}

void GtkShell::add_event_listener(EventListener listener) {
  utils::LockGuard lock(impl_->mutex);
  // Wrapped in a shared pointer, so that deliver() copies pointers and not the functions with what
  // they capture.
  impl_->listeners.push_back(std::make_shared<const EventListener>(std::move(listener)));
}

// ---- menu ----

namespace {

void on_item_activated(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  // Setting a check item's state emits "activate" as well, so the reset below enters this handler
  // again; the flag stops that second round from being reported as a click.
  if (impl->menu_building) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
  if (!id) return;
  // A check item has toggled itself by now; it shows what the menu was built with until the
  // menu is built again from the settings, so that a group never shows two checked items.
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    impl->menu_building = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                   g_object_get_data(G_OBJECT(item), kItemChecked) != nullptr);
    impl->menu_building = false;
  }
  // Copied under the lock and called without it, so the handler may replace itself through
  // on_menu_event().
  std::shared_ptr<const std::function<void(const std::string&)>> handler;
  {
    utils::LockGuard lock(impl->mutex);
    handler = impl->menu_handler;
  }
  QLOG_DEBUG("菜单事件 {}", id);
  // The id is turned into a string of its own for the call, so it stays valid even if the handler
  // rebuilds the menu and frees this item.
  if (handler) (*handler)(id);
}

// A menu shortcut as written in the menu model ("Cmd+Shift+S", "Cmd,", "F5"), as this desktop
// binds and shows it: the command key of the model is Ctrl here.
struct Shortcut {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
  std::string text;  // "Ctrl+Shift+S"
};

// Strips modifier words from the front until none fits; the rest names the key. "Cmd+Shift+S"
// leaves "S", with Control and Shift set and the text "Ctrl+Shift+S". "Cmd," works without a plus
// and gives "Ctrl+,".
std::optional<Shortcut> parse_shortcut(std::string_view written) {
  Shortcut out;
  std::string_view rest = written;
  auto take = [&](std::string_view word, GdkModifierType mod, std::string_view shown) {
    if (!rest.starts_with(word)) return false;
    rest.remove_prefix(word.size());
    // A plus is skipped just when something follows it, so in "Cmd++" the second plus remains as
    // the key.
    if (rest.size() > 1 && rest.front() == '+') rest.remove_prefix(1);
    out.modifiers = GdkModifierType(out.modifiers | mod);
    out.text += shown;
    return true;
  };
  while (!rest.empty() &&
         (take("Cmd", GDK_CONTROL_MASK, "Ctrl+") || take("Ctrl", GDK_CONTROL_MASK, "Ctrl+") ||
          take("Shift", GDK_SHIFT_MASK, "Shift+") || take("Alt", GDK_MOD1_MASK, "Alt+"))) {
  }
  // Modifiers without a key, or an empty text, are no shortcut.
  if (rest.empty()) return std::nullopt;
  const std::string name(rest);
  // Single characters bind in lower case, with Shift carried by the modifiers. "Enter" is named
  // Return in GDK; other names, such as "F5", are looked up as GDK spells them.
  if (name.size() == 1)
    out.key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(name[0])));
  else if (name == "Enter")
    out.key = GDK_KEY_Return;
  else
    out.key = gdk_keyval_from_name(name.c_str());
  // An unknown key name ends here, and the item goes without a shortcut.
  if (out.key == 0 || out.key == GDK_KEY_VoidSymbol) return std::nullopt;
  out.text += name;
  return out;
}

// Editing keys stay with the focused page, which performs them itself; their items only show
// the shortcut.
bool shortcut_left_to_page(std::string_view id) {
  // The ids are compared exactly, so an editing item under another id would have its shortcut
  // bound in the window.
  for (std::string_view own : {"undo", "redo", "cut", "copy", "paste", "select_all"})
    if (id == own) return true;
  return false;
}

// Object data key for the shortcut's shown text, from which read_menu() restores the part after
// the tab.
constexpr const char* kItemShortcut = "quorvanta-menu-shortcut";

// Sets the label of an item and, when the model gives one, its shortcut: bound in `accels`
// and shown by the item's accelerator label.
void label_item(GtkWidget* widget, const MenuItem& item, GtkAccelGroup* accels) {
  // The text holds label and shortcut with a tab between: "Save" and "Cmd+S" give the label "Save"
  // and a binding to Ctrl+S. Without a tab, the whole text is the label.
  const auto tab = item.text.find('\t');
  const std::string label = item.text.substr(0, tab);
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget), label.c_str());
  if (tab == std::string::npos) return;
  const auto shortcut = parse_shortcut(std::string_view(item.text).substr(tab + 1));
  if (!shortcut) return;
  g_object_set_data_full(G_OBJECT(widget), kItemShortcut, g_strdup(shortcut->text.c_str()), g_free);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  // A bound shortcut is shown by the label on its own. One that is left to the page, or has no
  // group to go into, is set on the label for display and does not react to the key.
  if (accels && !shortcut_left_to_page(item.id)) {
    gtk_widget_add_accelerator(widget, "activate", accels, shortcut->key, shortcut->modifiers,
                               GTK_ACCEL_VISIBLE);
  } else if (GTK_IS_ACCEL_LABEL(child)) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), shortcut->key, shortcut->modifiers);
  }
}

// Submenus are built by recursion with the same accelerator group, so the shortcuts of all levels
// end up in the one attached to the window. The menu returned has no parent yet; the caller
// attaches it to an item.
GtkWidget* build_menu(GtkShell::Impl& impl, const std::vector<MenuItem>& items,
                      GtkAccelGroup* accels) {
  GtkWidget* menu = gtk_menu_new();
  if (accels) gtk_menu_set_accel_group(GTK_MENU(menu), accels);
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(impl, item.items, accels));
        break;
      case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label("");
        label_item(widget, item, accels);
        // Done before the handler is connected below, so a box that starts checked reports no
        // event.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        // Serves as a mark: any pointer but null would do. on_item_activated() reads it to put the
        // box back to its built state.
        if (item.checked) g_object_set_data(G_OBJECT(widget), kItemChecked, widget);
        break;
      case MenuItem::Kind::Text:
        widget = gtk_menu_item_new_with_label("");
        label_item(widget, item, accels);
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == MenuItem::Kind::Text || item.kind == MenuItem::Kind::Check) {
      // A copy of its own, freed with the widget, as the menu model need not live as long as the
      // menu.
      g_object_set_data_full(G_OBJECT(widget), kItemId, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), &impl);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

// The reverse of build_menu(), read from the live widgets. Shortcuts come back as this desktop
// shows them, so "Cmd+S" returns as "Ctrl+S".
std::vector<MenuItem> read_menu(GtkWidget* shell) {
  std::vector<MenuItem> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* widget = GTK_WIDGET(c->data);
    MenuItem item;
    // Tested first, because a separator is also a GtkMenuItem and would pass the next test.
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      item.kind = MenuItem::Kind::Separator;
      out.push_back(std::move(item));
      continue;
    }
    if (!GTK_IS_MENU_ITEM(widget)) continue;
    item.text = from_utf8(gtk_menu_item_get_label(GTK_MENU_ITEM(widget)));
    if (const char* shortcut =
            static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kItemShortcut)))
      item.text += "\t" + std::string(shortcut);
    item.enabled = gtk_widget_get_sensitive(widget);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      item.kind = MenuItem::Kind::Submenu;
      item.items = read_menu(sub);
    } else {
      item.kind = GTK_IS_CHECK_MENU_ITEM(widget) ? MenuItem::Kind::Check : MenuItem::Kind::Text;
      if (item.kind == MenuItem::Kind::Check)
        item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
      item.id = from_utf8(static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kItemId)));
    }
    out.push_back(std::move(item));
  }
  g_list_free(children);
  return out;
}

// Searches depth first and returns the first match. Disabled items are skipped with everything
// below them, so an id inside a disabled submenu is not found.
GtkWidget* find_item(GtkWidget* shell, std::string_view id) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c && !found; c = c->next) {
    GtkWidget* widget = GTK_WIDGET(c->data);
    if (!GTK_IS_MENU_ITEM(widget) || !gtk_widget_get_sensitive(widget)) continue;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      found = find_item(sub, id);
    } else if (const char* own =
                   static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kItemId));
               own && id == own) {
      found = widget;
    }
  }
  g_list_free(children);
  return found;
}

}  // namespace

void GtkShell::set_menu(MenuBar menu) {
  impl_->thread.call([&] {
    auto main = impl_->find(impl_->description.main_window().label);
    // Also tests the box, which is null as soon as the window is destroyed.
    if (!main || !main->box) throw ShellError("主窗口已关闭");
    impl_->menu_building = true;
    // The shortcuts of the new menu replace those of the old one on the window.
    GtkWindow* window = GTK_WINDOW(main->window);
    // The old group must leave the window before its data entry is replaced below, or its
    // shortcuts would go on working beside the new ones.
    if (auto* old = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), kAccels)))
      gtk_window_remove_accel_group(window, old);
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accels);
    // The entry takes over the reference made at creation. Storing it also releases the group that
    // was there before.
    g_object_set_data_full(G_OBJECT(window), kAccels, accels, g_object_unref);
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& top : menu.menus) {
      GtkWidget* item = gtk_menu_item_new_with_label(top.text.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(*impl_, top.items, accels));
      gtk_widget_set_sensitive(item, top.enabled);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    }
    impl_->menu_building = false;
    if (impl_->menu_dark) style_menus(bar, true);
    // The old bar goes just after the new one is complete. Its items and their ids are freed with
    // it.
    if (impl_->menu_bar) gtk_widget_destroy(impl_->menu_bar);
    impl_->menu_bar = bar;
    gtk_box_pack_start(GTK_BOX(main->box), bar, FALSE, FALSE, 0);
    // New widgets start hidden, also when the window is already on screen.
    gtk_widget_show_all(bar);
  });
}

void GtkShell::on_menu_event(std::function<void(const std::string& id)> handler) {
  utils::LockGuard lock(impl_->mutex);
  // Replaces the earlier handler; a call in progress keeps its own reference to the old one.
  impl_->menu_handler =
      std::make_shared<const std::function<void(const std::string&)>>(std::move(handler));
}

MenuBar GtkShell::current_menu() const {
  return impl_->thread.call([&] {
    MenuBar bar;
    // The bar pointer is null before the first set_menu() and after the main window has closed;
    // the result is then an empty menu.
    if (impl_->menu_bar) bar.menus = read_menu(impl_->menu_bar);
    return bar;
  });
}

bool GtkShell::dispatch_menu_event(std::string_view id) {
  return impl_->thread.call([&] {
    if (!impl_->menu_bar) return false;
    {
      // Held for this check alone: activating the item below leads to on_item_activated(), which
      // takes the same mutex.
      utils::LockGuard lock(impl_->mutex);
      if (!impl_->menu_handler) return false;
    }
    GtkWidget* item = find_item(impl_->menu_bar, id);
    if (!item) return false;
    // Takes the same path as a click, so a check item is put back too, and the handler has run by
    // the time this returns true.
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
  });
}

// ---- notifications, dialogs, exit ----

bool GtkShell::has_notifications() const {
  // Answers without asking the desktop; a notification that cannot be shown is reported by the
  // exception from show_notification().
  return true;
}

void show_notification(GtkShell::Impl& impl, const std::string& title, const std::string& body) {
  impl.thread.call([&] {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      // The message is copied before the error is freed, because the exception is thrown after
      // that.
      std::string why = error ? error->message : "未知错误";
      if (error) g_error_free(error);
      throw ShellError("显示桌面通知失败: " + why);
    }
  });
}

void GtkShell::notify(std::string_view title, std::string_view body) {
  // The views need not end in a null character, which the C interface expects, so both are copied
  // into strings.
  show_notification(*impl_, std::string(title), std::string(body));
}

Dialogs& GtkShell::dialogs() {
  return *impl_->dialogs;
}

void GtkShell::exit(int status) {
  QLOG_INFO("进程退出，状态 {}", status);
  // std::_Exit() flushes no streams and runs no exit handlers, so pending output has to be written
  // here first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Other threads may still be running: static destructors are not run.
  log::reset();
  // A second flush, for output that reached the C buffers after the first one.
  std::fflush(nullptr);
  std::_Exit(status);
}

// ---- channel and event loop ----

void GtkShell::attach_channel(std::string origin, std::string token) {
  {
    // Stored before the page starts to load below, so that both values are in place when it makes
    // its first request.
    utils::LockGuard lock(impl_->mutex);
    impl_->channel_origin = std::move(origin);
    impl_->channel_token = std::move(token);
  }
  impl_->thread.call([&] {
    auto main = impl_->find(impl_->description.main_window().label);
    if (!main || !main->view) throw ShellError("主窗口已关闭");
    // A development address, when given, replaces the embedded page.
    const std::string url = impl_->options.dev_url
                                ? *impl_->options.dev_url
                                : Impl::page_url(impl_->description.main_window().url);
    QLOG_INFO("主窗口加载 {}", url);
    webkit_web_view_load_uri(main->view, url.c_str());
  });
}

int GtkShell::run() {
  if (auto main = impl_->find(impl_->description.main_window().label);
      main && main->window && impl_->description.main_window().visible)
    gtk_widget_show_all(main->window);
  // A signal handled before this point has set the flag; the loop is then not entered, as nothing
  // would end it again.
  if (!impl_->quit_asked) gtk_main();
  // With the loop over, posted work would wait for a turn that does not come, so its callers are
  // released.
  impl_->thread.close();
  return impl_->exit_status;
}

}  // namespace quorvanta::shell::gtk
