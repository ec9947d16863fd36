/*
 * Decides whether a window's page may call a host command, and on which file or address.
 * build_access_table fills a table with the grants by command and the scopes by service or by
 * number. For each request, decide looks up the grants, checks window and context, guards the core
 * files, and then holds the path or URL against the scopes' patterns. Path patterns start with a
 * folder variable that BaseFolders resolves. The Verdict says which step refused, and refusal_text
 * turns it into the message.
 */
#include "manifest/access.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "utils/paths.hpp"

namespace quorvanta::manifest {

namespace fs = std::filesystem;

namespace {

// The views point at string literals, which live as long as the program, so nothing is copied.
struct Service {
  std::string_view name;
  std::vector<std::string_view> operations;
};

// The operations granted to the window "main", by host service.
const std::vector<Service>& granted_services() {
  // Built once, on the first call. An operation missing here gets no entry in the allowed table,
  // so decide answers NotGranted for it.
  static const std::vector<Service> services = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "set_app_theme", "shell_version", "supports_multiple_windows", "version"}},
      {"clipboard-manager", {"read_image", "read_text", "write_image", "write_text"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"copy_file",
        "create",
        "exists",
        "fstat",
        "ftruncate",
        "lstat",
        "mkdir",
        "open",
        "read",
        "read_dir",
        "read_file",
        "read_text_file",
        "read_text_file_lines",
        "read_text_file_lines_next",
        "remove",
        "rename",
        "seek",
        "stat",
        "truncate",
        "unwatch",
        "watch",
        "write",
        "write_file",
        "write_text_file"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_theme",
        "theme",
        "title"}},
  };
  return services;
}

// These numbers link a grant's scope to its entry in command_scopes. Both sides must use the same
// one, because decide skips a number it cannot find.
constexpr int kOpenPathScope = 1;
constexpr int kShellOpenScope = 2;

// The pattern must begin with a variable base_folder knows, or path_pattern_match refuses every
// path.
ScopeValue path_value(std::string pattern) {
  return {ScopeValue::Kind::Path, std::move(pattern)};
}
// The scheme in the pattern must be lower case, because normal_url lowers the scheme of the
// address before the two are compared.
ScopeValue url_value(std::string pattern) {
  return {ScopeValue::Kind::Url, std::move(pattern)};
}

std::vector<ScopeValue> fs_allow_values() {
  std::vector<ScopeValue> out;
  for (const char* v : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG",
                        "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                        "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**",
                        "$APPCACHE", "$APPCACHE/**", "$APPCACHE", "$APPCACHE/**"})
    out.push_back(path_value(v));
  return out;
}

// decide uses this to refuse such a command when it carries no address, as there would be nothing
// to hold against the URL values.
bool is_url_kind_command(std::string_view command) {
  return command == "plugin:opener|open_url";
}

// Splits "plugin:<service>|<operation>" and returns the service; empty when malformed.
std::string_view service_of(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (command.substr(0, prefix.size()) != prefix) return {};
  auto rest = command.substr(prefix.size());
  auto bar = rest.find('|');
  // Both halves must be non-empty: "plugin:fs|open" gives "fs", while "plugin:|open" and
  // "plugin:fs|" give an empty view.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return {};
  return rest.substr(0, bar);
}

// Context and window must both fit. decide uses this for the denied grants; for the allowed ones
// it tests the halves separately, to tell which of them failed.
bool grant_matches(const Grant& grant, const HostRequest& request) {
  if (grant.context != request.context) return false;
  for (const auto& pattern : grant.windows)
    if (glob_match(pattern, request.window)) return true;
  return false;
}

// The pointer refers into `folders`, so it is valid no longer than that object. An unknown
// variable gives null, which the caller treats as no match.
const fs::path* base_folder(std::string_view variable, const BaseFolders& folders) {
  if (variable == "$APPCONFIG") return &folders.config;
  if (variable == "$APPDATA") return &folders.data;
  if (variable == "$APPLOCALDATA") return &folders.local_data;
  if (variable == "$APPCACHE") return &folders.cache;
  if (variable == "$APPLOG") return &folders.log;
  return nullptr;
}

// Absolute, with "." and ".." removed and links resolved as far as the path exists.
std::optional<fs::path> settle(const fs::path& path) {
  // A relative path is refused, since its meaning would depend on the working directory.
  if (path.empty() || !path.is_absolute()) return std::nullopt;
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet, so a file about to be created
  // can be checked too.
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return out.lexically_normal();
}

// Drops the root and the empty part a trailing slash leaves, so "/a/b/" and "/a/b" both give "a",
// "b".
std::vector<std::string> segments(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    auto s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Matches the pattern from `pi` on against the path from `si` on; both must be used up together.
// Apart from "**", each pattern part takes exactly one segment, so a "*" inside a part cannot
// cross a "/".
bool match_segments(const std::vector<std::string_view>& pattern, std::size_t pi,
                    const std::vector<std::string>& path, std::size_t si) {
  if (pi == pattern.size()) return si == path.size();
  if (pattern[pi] == "**") {
    for (std::size_t k = si; k <= path.size(); ++k)
      if (match_segments(pattern, pi + 1, path, k)) return true;
    return false;
  }
  if (si == path.size()) return false;
  if (!glob_match(pattern[pi], path[si])) return false;
  return match_segments(pattern, pi + 1, path, si + 1);
}

// A URL with its scheme in lower case, or nothing when the text is not an absolute URL.
std::optional<std::string> normal_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  std::string scheme(parsed->scheme());
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme + std::string(text.substr(parsed->scheme().size()));
}

// A request without a target of the value's kind does not match. Paths are compared segment by
// segment, URLs as one text, so there a "*" may run across slashes.
bool value_matches(const ScopeValue& value, const HostRequest& request,
                   const BaseFolders& folders) {
  if (value.kind == ScopeValue::Kind::Path) {
    if (!request.path) return false;
    return path_pattern_match(value.pattern, fs::path(*request.path), folders);
  }
  if (!request.url) return false;
  auto url = normal_url(*request.url);
  return url && glob_match(value.pattern, *url);
}

// Whether the path is the encryption key file or connections.json of the configuration
// folder: by name once links are resolved, or by device and inode, so that a hard link or a
// /proc path to either counts as well. A path holding U+0000 counts too: the system would see
// only its first part.
bool names_core_secret(const std::string& path, const BaseFolders& folders) {
  if (path.find('\0') != std::string::npos) return true;
  if (folders.config.empty()) return false;
  struct stat target {};
  // stat follows links, so the device and inode are those of the file a link leads to.
  const bool exists = ::stat(path.c_str(), &target) == 0;
  const auto settled = settle(fs::path(path));
  for (const char* name : {"encryption.key", "connections.json"}) {
    const fs::path secret = folders.config / name;
    struct stat st {};
    if (exists && ::stat(secret.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino)
      return true;
    // Comparing by name also works while the secret file does not exist yet. `settled` is tested
    // first because two empty optionals would compare equal.
    if (settled && settle(secret) == settled) return true;
  }
  return false;
}

// Looks at the allow lists alone; a deny value does not make a scope limit that kind of target.
bool has_kind(const std::vector<const Scope*>& scopes, ScopeValue::Kind kind) {
  for (const Scope* s : scopes)
    for (const auto& v : s->allow)
      if (v.kind == kind) return true;
  return false;
}

}  // namespace

// Adds grants and scopes but no denied entries. The command ids built here must be spelled exactly
// as requests spell them, since decide looks them up as whole strings.
AccessTable build_access_table(bool debug_build) {
  AccessTable table;
  // The template copied for each operation: the window "main", the Local context and no scope of
  // its own.
  const Grant main_grant{Context::Local, {"main"}, {}, std::nullopt};
  for (const auto& service : granted_services()) {
    for (auto op : service.operations) {
      // Left out of the table entirely unless this is a debug build, so the call ends as
      // NotGranted.
      if (service.name == "webview" && op == "internal_toggle_devtools" && !debug_build) continue;
      Grant grant = main_grant;
      std::string id = fmt::format("plugin:{}|{}", service.name, op);
      if (id == "plugin:opener|open_path") grant.scope = kOpenPathScope;
      if (id == "plugin:shell|open") grant.scope = kShellOpenScope;
      table.allowed[id].push_back(std::move(grant));
    }
  }
  table.command_scopes[kOpenPathScope].allow = {
      path_value("$APPCACHE/**/*"), path_value("$APPDATA/**/*"), path_value("$APPLOCALDATA/**/*")};
  // Opening with the default handler: web and mail addresses, and files inside the file scope.
  Scope shell_open;
  // This scope holds values of both kinds, so decide checks an address against these three and a
  // path against the file values added next.
  shell_open.allow = {url_value("http://*"), url_value("https://*"), url_value("mailto:*")};
  for (auto& v : fs_allow_values()) shell_open.allow.push_back(std::move(v));
  table.command_scopes[kShellOpenScope] = std::move(shell_open);
  // Global scopes are keyed by the service name that service_of returns and apply to every command
  // of that service.
  table.global_scopes["fs"].allow = fs_allow_values();
  table.global_scopes["opener"].allow = {url_value("mailto:*"), url_value("tel:*"),
                                         url_value("http://*"), url_value("https://*")};
  return table;
}

// A folder that cannot be determined becomes an empty path, and path_pattern_match then refuses
// every pattern built on it. Local data shares the data folder.
BaseFolders BaseFolders::from_user_folders() {
  BaseFolders f;
  f.config = paths::config_dir().value_or(fs::path());
  f.data = paths::data_dir().value_or(fs::path());
  f.local_data = f.data;
  f.cache = paths::cache_dir().value_or(fs::path());
  f.log = paths::logs_dir().value_or(fs::path());
  return f;
}

// The whole text must match, byte by byte, so "?" stands for one byte and not for a multi-byte
// character.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtracking point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more byte and matching resumes after it. With "a*c"
      // and "abcc" the star first takes nothing, then "b", then "bc", and the final "c" fits.
      // Earlier stars need no retry, since the last one can absorb whatever they would.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end stand for nothing and were skipped; anything else left over is a
  // mismatch, as with "abc" against "ab".
  return p == pattern.size();
}

bool path_pattern_match(std::string_view pattern, const fs::path& path,
                        const BaseFolders& folders) {
  auto slash = pattern.find('/');
  const fs::path* base = base_folder(pattern.substr(0, slash), folders);
  if (!base || base->empty()) return false;
  // Both sides are settled, so a link or ".." in either the path or the base folder cannot make
  // them differ by spelling.
  auto target = settle(path);
  auto root = settle(*base);
  if (!target || !root) return false;
  auto t = segments(*target), r = segments(*root);
  // Whole segments are compared, so "/data/app2" is not below "/data/app". The length test comes
  // first because std::equal reads as many elements of `t` as `r` has.
  if (t.size() < r.size() || !std::equal(r.begin(), r.end(), t.begin())) return false;
  std::vector<std::string> below(t.begin() + static_cast<std::ptrdiff_t>(r.size()), t.end());
  // A pattern that is just a variable stands for the folder itself and for nothing below it.
  if (slash == std::string_view::npos) return below.empty();
  if (below.empty()) return false;
  std::vector<std::string_view> parts;
  auto rest = pattern.substr(slash + 1);
  while (!rest.empty()) {
    auto next = rest.find('/');
    auto part = rest.substr(0, next);
    // Empty parts from doubled or trailing slashes are dropped, as segments does for the path.
    if (!part.empty()) parts.push_back(part);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  return match_segments(parts, 0, below, 0);
}

// The order matters: a matching denied grant wins over any allowed one, and scopes are consulted
// only after a grant fits.
Decision decide(const AccessTable& table, const HostRequest& request, const BaseFolders& folders) {
  if (auto it = table.denied.find(std::string(request.command)); it != table.denied.end())
    for (const auto& grant : it->second)
      if (grant_matches(grant, request)) return {Verdict::Denied};
  auto it = table.allowed.find(std::string(request.command));
  if (it == table.allowed.end()) return {Verdict::NotGranted};
  const Grant* match = nullptr;
  // Remembers that some grant named this window, so that a refusal can tell WrongContext from
  // WrongWindow.
  bool window_seen = false;
  for (const auto& grant : it->second) {
    bool window_ok = false;
    for (const auto& pattern : grant.windows)
      window_ok = window_ok || glob_match(pattern, request.window);
    window_seen = window_seen || window_ok;
    if (window_ok && grant.context == request.context) {
      // The first fitting grant settles the command scope; later grants for the same command are
      // not looked at.
      match = &grant;
      break;
    }
  }
  if (!match) return {window_seen ? Verdict::WrongContext : Verdict::WrongWindow};
  // The folder grants never reach the key and the saved connections, which decrypt each other.
  if (request.path && names_core_secret(*request.path, folders)) return {Verdict::Denied};

  // The pointers refer into `table`. The service's global scope and the grant's own scope are
  // pooled: a deny in either refuses, an allow in either is enough.
  std::vector<const Scope*> scopes;
  if (auto g = table.global_scopes.find(std::string(service_of(request.command)));
      g != table.global_scopes.end())
    scopes.push_back(&g->second);
  if (match->scope)
    if (auto c = table.command_scopes.find(*match->scope); c != table.command_scopes.end())
      scopes.push_back(&c->second);
  // Commands with no scope at all, such as "plugin:clipboard-manager|read_text", need nothing
  // beyond the grant.
  if (scopes.empty()) return {Verdict::Granted};

  for (const Scope* s : scopes)
    for (const auto& v : s->deny)
      if (value_matches(v, request, folders)) return {Verdict::OutOfScope};

  // A scope limits the kinds of target it names values for: a path against its path values,
  // an address against its URL values.
  const bool path_limited = request.path && has_kind(scopes, ScopeValue::Kind::Path);
  const bool url_limited = request.url && has_kind(scopes, ScopeValue::Kind::Url);
  // A command that opens addresses must name one that its scope allows.
  if (is_url_kind_command(request.command) && !request.url) return {Verdict::OutOfScope};
  auto allowed = [&](ScopeValue::Kind kind) {
    for (const Scope* s : scopes)
      for (const auto& v : s->allow)
        if (v.kind == kind && value_matches(v, request, folders)) return true;
    return false;
  };
  if (path_limited && !allowed(ScopeValue::Kind::Path)) return {Verdict::OutOfScope};
  // An address sent to a command whose scopes hold no URL values is refused, for example one sent
  // with "plugin:fs|open".
  if (request.url && !url_limited) return {Verdict::OutOfScope};
  if (url_limited && !allowed(ScopeValue::Kind::Url)) return {Verdict::OutOfScope};
  return {Verdict::Granted};
}

// Granted gives an empty text. The switch has no default, so the final return serves a value
// outside the listed verdicts.
std::string refusal_text(Verdict verdict, std::string_view command) {
  switch (verdict) {
    case Verdict::Granted:
      return {};
    case Verdict::Denied:
      return fmt::format("{} 被访问规则拒绝", command);
    case Verdict::NotGranted:
      return fmt::format("{} 未被授权", command);
    case Verdict::WrongWindow:
      return fmt::format("{} 未授权给当前窗口", command);
    case Verdict::WrongContext:
      return fmt::format("{} 只允许应用自带的页面调用", command);
    case Verdict::OutOfScope:
      return fmt::format("{} 的目标不在允许的范围内", command);
  }
  return {};
}

}  // namespace quorvanta::manifest
