#pragma once
// Which host-service commands the interface may call directly, from which window, on which files
// and URLs: the access table and the matcher that decides each call.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::manifest {

// A path pattern ("$APPDATA/**") or a URL pattern ("https://*").
struct ScopeValue {
  enum class Kind { Path, Url };
  Kind kind = Kind::Path;
  std::string pattern;
};

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

// Where a call comes from: the application's own embedded pages, or content from an address.
enum class Context { Local, Remote };

struct Grant {
  Context context = Context::Local;
  std::vector<std::string> windows;   // glob patterns over the calling window's label
  std::vector<std::string> webviews;  // glob patterns over the calling web view's label
  std::optional<int> scope;           // a key of AccessTable::command_scopes
};

struct AccessTable {
  // Keyed by "plugin:<service>|<operation>", in byte order.
  std::map<std::string, std::vector<Grant>> allowed;
  std::map<std::string, std::vector<Grant>> denied;
  std::map<int, Scope> command_scopes;
  // By service name; applies to every command of that service.
  std::map<std::string, Scope> global_scopes;
};

// The table of the application's one capability, "default", granting the window "main".
// The devtools toggle is granted only when `debug_build`.
AccessTable build_access_table(bool debug_build);

// What the base-folder variables of path patterns stand for.
struct BaseFolders {
  std::filesystem::path config;      // $APPCONFIG
  std::filesystem::path data;        // $APPDATA
  std::filesystem::path local_data;  // $APPLOCALDATA
  std::filesystem::path cache;       // $APPCACHE
  std::filesystem::path log;         // $APPLOG

  // The application's XDG folders (utils/paths); empty paths where no home folder is known.
  static BaseFolders from_user_folders();
};

// One host-service call as the matcher sees it.
struct HostRequest {
  std::string_view command;  // "plugin:fs|read_text_file"
  std::string_view window;   // label of the calling window
  Context context = Context::Local;
  std::optional<std::string> path;  // the file the call acts on, if any
  std::optional<std::string> url;   // the address the call opens, if any
};

enum class Verdict {
  Granted,
  Denied,        // a denying grant matched
  NotGranted,    // the command is not in the table
  WrongWindow,   // no grant names the calling window
  WrongContext,  // the call does not come from the application's own pages
  OutOfScope,    // the path or URL is outside the scope
};

struct Decision {
  Verdict verdict = Verdict::NotGranted;
  bool granted() const { return verdict == Verdict::Granted; }
};

// The path of a call is refused (Denied) whatever the scopes say when it names the encryption
// key file or connections.json of `folders.config`, by name or by device and inode, or holds
// U+0000.
Decision decide(const AccessTable& table, const HostRequest& request, const BaseFolders& folders);

// The refusal text the interface receives for a verdict other than Granted.
std::string refusal_text(Verdict verdict, std::string_view command);

// Glob over a window label or a URL: "*" matches any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether an absolute path matches a path pattern whose base-folder variable is replaced.
// "$VAR" matches the folder itself, "$VAR/**" and "$VAR/**/*" everything below it.
bool path_pattern_match(std::string_view pattern, const std::filesystem::path& path,
                        const BaseFolders& folders);

}  // namespace quorvanta::manifest
