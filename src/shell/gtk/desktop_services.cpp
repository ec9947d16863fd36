// The desktop shell's services to the page: the interface scheme, file and message dialogs, the
// host services the access table grants, and the opener.

#include <libsoup/soup.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "shell/gtk/desktop_impl.hpp"
#include "shell/interface_files.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/paths.hpp"
#include "utils/paths_guard.hpp"
#include "utils/text.hpp"

// Answers the pages of the desktop shell: it serves their files over the quorvanta scheme and
// carries out their "plugin:" calls. with_host_services takes such a call off the channel and
// moves it to the blocking pool, where run_host_service asks the access table first and then does
// the work. Whatever touches GTK is carried to the window thread through impl.thread, and the pool
// thread waits for its answer. Dialogs settle that answer later, from their response signal.
// Results travel as JSON text, failures as exceptions that become error replies at the end.
QLOG_TARGET("Quorvanta::shell::gtk::desktop_services");

namespace quorvanta::shell::gtk {

namespace fs = std::filesystem;

namespace {

// Builds the whole answer to one scheme request, with the policy in its headers. Status 200 is
// sent as "OK"; every other status gets the phrase "Not Found", so a new status needs its own
// phrase here.
void finish(WebKitURISchemeRequest* request, int status, std::string body, std::string_view mime,
            const std::string& csp, std::string_view cache_control = "no-store") {
  // g_bytes_new copies the body and the stream takes its own reference to the copy, so `bytes` can
  // be released at once and `body` may end with this function.
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        status == 200 ? "OK" : "Not Found");
  // The view takes the bare media type; the parameters would hide it from its type checks.
  const auto bare = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, std::string(bare).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  // The view reads the type from these headers once they are given.
  soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", std::string(cache_control).c_str());
  // Ownership of `headers` passes to the response here, so unlike the response and the stream they
  // are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// WebKit calls this for each request to the scheme; `data` is the Impl given at registration. The
// channel script is tried first, then custom fonts, then the embedded files.
void serve_interface(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  std::string origin, token;
  {
    // Both strings are guarded by this mutex. Copying them keeps the lock short: it is free again
    // before files are read or windows looked up.
    utils::LockGuard lock(impl->mutex);
    origin = impl->channel_origin;
    token = impl->channel_token;
  }
  const std::string csp = manifest::content_security_policy(origin);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (uri.rfind(std::string(kPageOrigin) + "/", 0) != 0)
    return finish(request, 404, "未找到", "text/plain; charset=utf-8", csp);
  // The script is made anew for each request, because it carries the current origin and token and
  // the label of the window whose view asks. A view that belongs to no known window gets an empty
  // label.
  if (path == kChannelScriptPath) {
    auto window = impl->find_view(webkit_uri_scheme_request_get_web_view(request));
    return finish(request, 200, channel_script(origin, token, window ? window->label() : ""),
                  "text/javascript; charset=utf-8", csp);
  }
  if (path.starts_with(kCustomFontsPath)) {
    // The path is still percent-encoded: "%20" becomes a space here. The result is null for a
    // malformed escape; that, a missing data folder and an unreadable font all end in the same
    // 404. g_free accepts null.
    char* name = g_uri_unescape_string(path.c_str(), nullptr);
    std::optional<FontFile> font;
    auto data = paths::data_dir();
    if (name && data) font = read_custom_font(*data / "custom_fonts", name);
    g_free(name);
    if (!font) return finish(request, 404, "未找到", "text/plain; charset=utf-8", csp);
    // Unlike the "no-store" default, "no-cache" lets the view keep the font but makes it check
    // back before using it again.
    return finish(request, 200, std::move(font->body), font->mime, csp, "no-cache");
  }
  // The caller is C code, through which a C++ exception must not pass. A failure while finding or
  // reading an asset therefore becomes a load error for this request. An empty path stands for
  // "/".
  try {
    auto file = find_interface_file(*impl->description.assets, path.empty() ? "/" : path);
    std::optional<std::string> body;
    if (file) body = manifest::read_asset(*impl->description.assets, file->path);
    if (!body) return finish(request, 404, "未找到", "text/plain; charset=utf-8", csp);
    finish(request, 200, std::move(*body), file->asset->mime, csp, file->cache_control);
  } catch (const std::exception& e) {
    QLOG_ERROR("无法提供界面文件 {}: {}", path, e.what());
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

// For arguments a service cannot do without: a missing key and a value of another type both throw,
// and the key is named in the error the page receives.
std::string text_arg(const boost::json::object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->value().is_string())
    throw ShellError(fmt::format("缺少字符串参数 {}", key));
  return std::string(it->value().get_string());
}

// A value of the wrong type counts as absent, so callers apply the same default to both cases.
std::optional<std::string> optional_text(const boost::json::object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

// True only for the JSON value true; a missing key, the number 1 and the text "true" all give
// false.
bool flag(const boost::json::object& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->value().is_bool() && it->value().get_bool();
}

bool looks_like_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || text.front() == '/') return false;
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  return true;
}

// String results and error texts both pass through here, since Reply::json must hold JSON in
// either case.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

// The form follows what the page asked for, not how many paths came back: with `many`, one chosen
// file is still an array of one. A cancelled dialog gives null.
std::string paths_json(const std::optional<std::vector<std::string>>& paths, bool many) {
  if (!paths) return "null";
  // front() relies on choose() turning an empty selection into nothing.
  if (!many) return json_text(paths->front());
  json::Writer w;
  w.begin_array();
  for (const auto& p : *paths) w.string(p);
  w.end_array();
  return std::move(w).str();
}

// Runs on the window thread, because GTK may be used only there; the calling pool thread blocks
// until the text is back.
std::string read_clipboard(GtkShell::Impl& impl) {
  return impl.thread.call([] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Turns the main loop while the clipboard's owner delivers, so other events can be handled in
    // the meantime. Null means there is no text, which is answered as an empty string.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    std::string out = text ? text : "";
    g_free(text);
    return out;
  });
}

// The work borrows `text` by reference, as the caller stays blocked in call() until the answer is
// settled.
void write_clipboard(GtkShell::Impl& impl, const std::string& text) {
  impl.thread.call([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // Asks the clipboard manager to keep the text, which would otherwise be lost when the program
    // exits.
    gtk_clipboard_store(clipboard);
  });
}

}  // namespace

// WebKit keeps the bare address of `impl` and no destroy callback is given, so `impl` must outlive
// every request the context can still make. The context must already be set.
void register_interface_scheme(GtkShell::Impl& impl) {
  webkit_web_context_register_uri_scheme(impl.context, "quorvanta", serve_interface, &impl,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  // Lets pages of another origin make CORS requests to the scheme; the browser engine would
  // otherwise turn them down.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorvanta");
}

// Errors thrown in the lambda are caught by WindowThread::call and thrown again on the calling
// thread, so a ShellError reaches the page like any other.
void open_with_default_handler(GtkShell::Impl& impl, const std::string& uri) {
  impl.thread.call([&] {
    GError* error = nullptr;
    std::string target = uri;
    if (!looks_like_url(uri)) {
      gchar* file_uri = g_filename_to_uri(uri.c_str(), nullptr, &error);
      if (!file_uri) {
        std::string why = error ? error->message : "";
        if (error) g_error_free(error);
        throw ShellError("无效的路径: " + why);
      }
      target = file_uri;
      g_free(file_uri);
    }
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      // The message is copied before the GError that owns it is freed. The error names the target
      // as the caller gave it, not the converted URI.
      std::string why = error ? error->message : "未知错误";
      if (error) g_error_free(error);
      throw ShellError(fmt::format("无法打开 {}: {}", uri, why));
    }
  });
}

// ---- dialogs ----

std::optional<std::vector<std::string>> DesktopDialogs::choose(Chooser c) {
  using Answer = std::optional<std::vector<std::string>>;
  // The lambda only sets up and shows the dialog, then returns; the answer is settled by the
  // response handler. A pool thread blocks meanwhile, while a call on the window thread itself
  // keeps the loop turning.
  return impl_.thread.await<Answer>([this, c = std::move(c)](std::shared_ptr<Pending<Answer>> p) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        c.title.c_str(), impl_.main_gtk_window(), c.action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, c.multiple);
    if (c.action == GTK_FILE_CHOOSER_ACTION_SAVE)
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (c.folder) gtk_file_chooser_set_current_folder(chooser, c.folder->c_str());
    if (c.name && c.action == GTK_FILE_CHOOSER_ACTION_SAVE)
      gtk_file_chooser_set_current_name(chooser, c.name->c_str());
    for (const auto& f : c.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions come without a dot: "png" becomes the pattern "*.png", while "*" stays as it is
      // and matches every file.
      for (const auto& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, (ext == "*" ? std::string("*") : "*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // The signal carries a plain pointer, so a heap copy of the shared_ptr keeps the pending
    // answer alive as long as the handler exists. If the wait was abandoned and the user answers
    // later, the handler still finds a valid object, and its settle() does nothing.
    auto* holder = new std::shared_ptr<Pending<Answer>>(p);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto& pending = *static_cast<std::shared_ptr<Pending<Answer>>*>(data);
          Answer answer;
          // Every other response, such as cancel or closing the dialog, leaves the answer empty.
          if (response == GTK_RESPONSE_ACCEPT) {
            answer.emplace();
            // The list and each name in it belong to the caller, so each string is freed once
            // copied and the list after the loop.
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* f = files; f; f = f->next) {
              answer->emplace_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
            // Files without a local path are left out of the list, so an accepted dialog can still
            // yield none. Treating that as cancelled lets callers use front() unchecked.
            if (answer->empty()) answer.reset();
          }
          pending->settle(std::move(answer));
          // Drops the reference from the dialog's creation. The holder goes with the handler when
          // the dialog ends, so `pending` must not be used after this.
          g_object_unref(d);
        }),
        holder,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<Pending<Answer>>*>(data);
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

// Works like choose(): the response signal settles the answer and the holder keeps it alive. Only
// the OK button gives true; cancelling or closing the window gives false, even when OK is the only
// button.
bool DesktopDialogs::ask(std::string title, std::string text, GtkMessageType type,
                         bool cancellable) {
  return impl_.thread.await<bool>([this, title = std::move(title), text = std::move(text), type,
                                   cancellable](std::shared_ptr<Pending<bool>> p) {
    // The "%s" format keeps percent signs in the title from being read as conversions. The title
    // serves as both the main text and the window title.
    GtkWidget* dialog = gtk_message_dialog_new(impl_.main_gtk_window(), GTK_DIALOG_MODAL, type,
                                               cancellable ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                                               "%s", title.c_str());
    if (!text.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* holder = new std::shared_ptr<Pending<bool>>(p);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          (*static_cast<std::shared_ptr<Pending<bool>>*>(data))
              ->settle(response == GTK_RESPONSE_OK);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        holder,
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending<bool>>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  });
}

// The default name only fills the name field; the user may change it. GTK asks before an existing
// file is chosen.
std::optional<std::string> DesktopDialogs::save_file(std::string_view title,
                                                     std::string_view default_name,
                                                     const std::vector<FileFilter>& filters) {
  Chooser c{GTK_FILE_CHOOSER_ACTION_SAVE,
            std::string(title),
            std::nullopt,
            std::string(default_name),
            filters,
            false};
  auto paths = choose(std::move(c));
  if (!paths) return std::nullopt;
  return paths->front();
}

std::optional<std::string> DesktopDialogs::open_file(std::string_view title,
                                                     const std::vector<FileFilter>& filters) {
  auto paths = choose({GTK_FILE_CHOOSER_ACTION_OPEN, std::string(title), std::nullopt, std::nullopt,
                       filters, false});
  if (!paths) return std::nullopt;
  return paths->front();
}

std::optional<std::string> DesktopDialogs::pick_folder(std::string_view title) {
  auto paths = choose({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                       std::string(title),
                       std::nullopt,
                       std::nullopt,
                       {},
                       false});
  if (!paths) return std::nullopt;
  return paths->front();
}

// `ask_user` adds the cancel button and the question icon, so only then does the result reflect a
// choice between two buttons.
bool DesktopDialogs::message(std::string_view title, std::string_view text, bool ask_user) {
  return ask(std::string(title), std::string(text),
             ask_user ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, ask_user);
}

std::optional<std::vector<std::string>> DesktopDialogs::open_files(
    std::string_view title, const std::vector<FileFilter>& filters) {
  return choose({GTK_FILE_CHOOSER_ACTION_OPEN, std::string(title), std::nullopt, std::nullopt,
                 filters, true});
}

// Without a folder or a name, GTK's own starting point stays in effect.
std::optional<std::string> DesktopDialogs::save_file_in(const std::optional<std::string>& folder,
                                                        const std::optional<std::string>& name,
                                                        const std::vector<FileFilter>& filters) {
  auto paths = choose({GTK_FILE_CHOOSER_ACTION_SAVE, std::string(), folder, name, filters, false});
  if (!paths) return std::nullopt;
  return paths->front();
}

bool DesktopDialogs::show_message(std::string_view title, std::string_view text, MessageKind kind) {
  return ask(std::string(title), std::string(text),
             kind == MessageKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, false);
}

// ---- host services ----

std::string run_host_service(GtkShell::Impl& impl, const Call& call) {
  // Stands in for arguments that are missing or not an object, so that the services below can look
  // up keys without checking first. It is static because `args` refers to it.
  static const boost::json::object kNoArgs;
  const boost::json::object& args =
      call.args && call.args->is_object() ? call.args->get_object() : kNoArgs;
  const std::string& name = call.name;

  // Only an origin exactly equal to the shell's own counts as local; any other, and a call without
  // one, is judged as remote.
  manifest::HostRequest request{
      name, call.window,
      call.origin == kPageOrigin ? manifest::Context::Local : manifest::Context::Remote,
      std::nullopt, std::nullopt};
  // The target is put into the request so that the access table judges the very address or path
  // that is used further down. A service that gains a target argument must fill it in here as
  // well.
  if (name == "plugin:opener|open_url") {
    request.url = optional_text(args, "url");
  } else if (name == "plugin:shell|open") {
    auto target = optional_text(args, "path");
    if (target && looks_like_url(*target))
      request.url = target;
    else
      request.path = target;
  } else if (name.rfind("plugin:fs|", 0) == 0 || name == "plugin:opener|open_path" ||
             name == "plugin:opener|reveal_item_in_dir") {
    request.path = optional_text(args, "path");
  }
  // Must come before any service runs, as none of the branches below checks access again.
  auto decision = manifest::decide(impl.description.access, request, impl.folders);
  if (!decision.granted()) {
    QLOG_WARN("拒绝宿主服务调用 {} (窗口 {})", name, call.window);
    throw ShellError(manifest::refusal_text(decision.verdict, name));
  }
  // Both branches dereference the path later. Checking after the decision means that a refused
  // call gets the refusal, not a hint about its arguments.
  if ((name == "plugin:fs|exists" || name == "plugin:fs|read_text_file") && !request.path)
    throw ShellError("缺少字符串参数 path");

  const auto& d = impl.description;
  if (name == "plugin:app|name") return json_text(d.package.name);
  if (name == "plugin:app|version") return json_text(d.version);
  if (name == "plugin:app|identifier") return json_text(d.identifier);
  if (name == "plugin:app|shell_version") return json_text(d.version);
  if (name == "plugin:app|supports_multiple_windows") return "true";
  // These answers are already JSON text, hence the quotes inside the literals.
  if (name == "plugin:os|platform" || name == "plugin:os|os_type") return "\"linux\"";
  if (name == "plugin:os|family") return "\"unix\"";
  if (name == "plugin:os|exe_extension") return "\"\"";
  if (name == "plugin:os|arch") {
#if defined(__aarch64__)
    return "\"aarch64\"";
#else
    return "\"x86_64\"";
#endif
  }
  if (name == "plugin:clipboard-manager|read_text") return json_text(read_clipboard(impl));
  if (name == "plugin:clipboard-manager|write_text") {
    write_clipboard(impl, text_arg(args, "text"));
    return "null";
  }
  // The access table has already decided, so the page is told yes and no prompt is shown.
  if (name == "plugin:notification|is_permission_granted") return "true";
  if (name == "plugin:notification|request_permission") return "\"granted\"";
  if (name == "plugin:notification|notify" || name == "plugin:notification|show") {
    auto title = optional_text(args, "title").value_or(d.product_name);
    auto body = optional_text(args, "body").value_or(std::string());
    show_notification(impl, title, body);
    return "null";
  }
  if (name == "plugin:opener|open_url") {
    open_with_default_handler(impl, *request.url);
    return "null";
  }
  if (name == "plugin:opener|open_path" || name == "plugin:shell|open") {
    // The address is set only for "plugin:shell|open" with a URL; otherwise the path is used. A
    // missing and an empty target end in the same error.
    const auto target = request.url ? *request.url : request.path.value_or("");
    if (target.empty()) throw ShellError("缺少要打开的目标");
    open_with_default_handler(impl, target);
    return "null";
  }
  if (name == "plugin:opener|reveal_item_in_dir") {
    auto path = text_arg(args, "path");
    // Opens the folder that holds the item: "/home/u/a.txt" opens "/home/u".
    open_with_default_handler(impl, fs::path(path).parent_path().string());
    return "null";
  }
  if (name == "plugin:dialog|message") {
    const auto kind = optional_text(args, "kind").value_or("info");
    // An unknown kind falls back to the information icon. The call holds its pool thread until the
    // user answers.
    const bool ok = impl.dialogs->ask(optional_text(args, "title").value_or(d.product_name),
                                      optional_text(args, "message").value_or(""),
                                      kind == "warning" ? GTK_MESSAGE_WARNING
                                      : kind == "error" ? GTK_MESSAGE_ERROR
                                                        : GTK_MESSAGE_INFO,
                                      flag(args, "cancellable"));
    return ok ? "true" : "false";
  }
  if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
    DesktopDialogs::Chooser c;
    c.title = optional_text(args, "title").value_or("");
    c.multiple = flag(args, "multiple");
    if (name == "plugin:dialog|save") {
      c.action = GTK_FILE_CHOOSER_ACTION_SAVE;
      // A save dialog yields a single path, so "multiple" is ignored and the answer is a string,
      // not an array.
      c.multiple = false;
      if (auto p = optional_text(args, "defaultPath")) {
        // "/home/u/a.txt" splits into the folder "/home/u" and the name "a.txt". A bare "a.txt"
        // has an empty parent, which is reset so that GTK is not handed an empty folder.
        c.folder = fs::path(*p).parent_path().string();
        c.name = fs::path(*p).filename().string();
        if (c.folder->empty()) c.folder.reset();
      }
    } else if (flag(args, "directory")) {
      c.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    }
    // Read before `c` is moved into choose() in the next statement.
    const bool many = c.multiple;
    return paths_json(impl.dialogs->choose(std::move(c)), many);
  }
  if (name == "plugin:fs|exists") {
    // With an error code the check does not throw: a path that cannot be examined is answered with
    // false.
    std::error_code ec;
    return fs::exists(*request.path, ec) ? "true" : "false";
  }
  if (name == "plugin:fs|read_text_file") {
    // The file commands' guard: regular files only, opened without waiting, no larger than a
    // channel answer, never the core's secret files.
    std::string text;
    try {
      text = paths::read_guarded(*request.path);
    } catch (const paths::ReadRefused& e) {
      throw ShellError(e.what());
    } catch (const std::system_error& e) {
      throw ShellError(fmt::format("无法读取文件 {}: {}", *request.path, e.code().message()));
    }
    // A file may hold any bytes, but JSON text must be UTF-8, so other content is refused instead
    // of being passed on.
    if (!text::is_valid_utf8(text))
      throw ShellError(fmt::format("文件 {} 不是有效的 UTF-8 文本", *request.path));
    return json_text(text);
  }
  if (name == "plugin:webview|internal_toggle_devtools") {
    impl.thread.call([&] {
      // The window may have closed since the page made the call, so it is looked up afresh on the
      // window thread.
      auto w = impl.find(call.window);
      if (!w || !w->view) throw ShellError("窗口已关闭");
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
      webkit_web_inspector_show(inspector);
    });
    return "null";
  }
  // Reached by operations that the access table grants but this shell does not implement; the page
  // gets an error reply.
  throw ShellError(fmt::format("{} 在此桌面外壳中不可用", name));
}

// The returned callable shares ownership of the shell's state, so calls still running keep it
// alive. The runtime is held by plain pointer and must outlive the callable.
Dispatch GtkShell::with_host_services(Dispatch core, base::Runtime& runtime) {
  return [impl = impl_, core = std::move(core), rt = &runtime](Call&& call) -> bool {
    // Other commands go to the core on the calling thread, and its false for an unknown name
    // passes through unchanged.
    if (call.name.rfind("plugin:", 0) != 0) return core(std::move(call));
    // Services may wait for the window thread or for the user, so they must not hold up the thread
    // that delivers calls.
    rt->spawn_blocking([impl, call = std::move(call)]() mutable {
      // A large body arrives unparsed with `args` empty; parsing it here keeps that work off the
      // channel's thread too.
      if (!call.args && !call.text.empty()) {
        try {
          call.args = json::parse_value(call.text);
        } catch (const json::JsonError&) {
          // Not an argument object: no arguments.
        }
        call.text.clear();
      }
      Reply reply{true, {}};
      try {
        reply.json = run_host_service(*impl, call);
      } catch (const std::exception& e) {
        // A failed service still answers, with the error text as JSON, so the page is not left
        // waiting.
        reply = {false, json_text(e.what())};
      }
      call.reply(std::move(reply));
    });
    // True means the call was taken, not that it succeeded: an unknown "plugin:" name is answered
    // by run_host_service's error.
    return true;
  };
}

}  // namespace quorvanta::shell::gtk
