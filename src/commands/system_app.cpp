// The system family's dialogs, machine and application information, health check, log-folder
// commands, application control and clean-up.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "app/application.hpp"
#include "app/menu.hpp"
#include "commands/families.hpp"
#include "commands/support.hpp"
#include "models/dialog.hpp"
#include "services/connections/connection_service.hpp"
#include "services/files/file_access.hpp"
#include "services/files/resource_cleanup.hpp"
#include "services/monitoring/system_info.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

// The QLOG_ lines below log under this target. rebuild_native_menu names it again in its LockTexts
// because with_locked logs under the target it is handed.
QLOG_TARGET(quorvanta::log_modules::kSystem);

namespace fs = std::filesystem;

namespace quorvanta::commands {

namespace {

using app::CommandContext;
using app::CommandError;

// No filters and an empty filter list both give an empty vector, so the dialogs see no difference
// between them.
std::vector<shell::FileFilter> to_shell(
    const std::optional<std::vector<models::DialogFileFilter>>& f) {
  std::vector<shell::FileFilter> out;
  if (f)
    for (const auto& x : *f) out.push_back({x.name, x.extensions});
  return out;
}

// Both modes end in one path: with `multiple` set, the first file of the list is the one answered.
// Leaving the dialog without a choice is a normal outcome and answers JSON null, not an error.
std::string open_file_dialog(CommandContext& c) {
  auto access = c.service<app::ShellAccess>();
  QLOG_DEBUG("打开文件对话框");
  auto title = c.opt<std::string>("title");
  auto filters = to_shell(c.opt<std::vector<models::DialogFileFilter>>("filters"));
  bool multiple = c.opt<bool>("multiple").value_or(false);
  std::optional<std::string> chosen;
  if (multiple) {
    auto list = access->shell.dialogs().open_files(title.value_or(""), filters);
    if (!list) {
      QLOG_INFO("用户取消了文件打开对话框");
      return "null";
    }
    // An empty list is kept apart from a cancelled dialog, which is logged; this check also keeps
    // front() from being called on an empty vector.
    if (list->empty()) return "null";
    chosen = list->front();
  } else {
    chosen = access->shell.dialogs().open_file(title.value_or(""), filters);
    if (!chosen) {
      QLOG_INFO("用户取消了文件打开对话框");
      return "null";
    }
  }
  auto result = models::file_dialog_result(*chosen);
  QLOG_INFO("文件打开对话框结果: {}", models::debug_form(result));
  return json::write(result);
}

// The starting folder and proposed name of a default path, by its "/"-separated components.
struct SaveTarget {
  std::optional<std::string> folder;
  std::optional<std::string> name;
};

// Works on the text alone and never looks at the disk. "/home/a/x.csv" gives folder "/home/a" and
// name "x.csv"; a bare "x.csv" gives a folder that is set but empty, plus the name. An empty path
// or "/" has no components, so both fields stay unset.
SaveTarget split_default_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // Equal positions mean an empty component, from a leading, doubled or trailing slash; skipping
    // it makes "a//b/" split like "a/b".
    if (j > i) {
      std::string part = path.substr(i, j - i);
      // A "." is kept only as the first component, so "./a/./b" becomes ".", "a", "b" and its
      // folder reads "./a".
      if (part != "." || parts.empty()) parts.push_back(part);
    }
    i = j + 1;
  }
  SaveTarget t;
  bool absolute = !path.empty() && path.front() == '/';
  if (parts.empty()) {
    QLOG_INFO("没有父目录，使用纯文件名");
  } else {
    std::string parent = absolute ? "/" : "";
    // Stops before the last component, which is the name. The separator is left out for the first
    // component, since an absolute path already starts with its slash.
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      if (k) parent += "/";
      parent += parts[k];
    }
    QLOG_INFO("设置目录: {}", parent);
    t.folder = parent;
  }
  // A final "." or ".." denotes a folder and is not proposed as a file name: "a/.." yields folder
  // "a" and no name.
  if (!parts.empty() && parts.back() != "." && parts.back() != "..") {
    t.name = text::to_lossy_utf8(parts.back());
    QLOG_INFO("设置文件名: {}", *t.name);
  } else {
    QLOG_INFO("无法提取文件名");
  }
  return t;
}

std::string save_file_dialog(CommandContext& c) {
  auto access = c.service<app::ShellAccess>();
  auto params = c.arg<models::SaveFileDialogParams>("params");
  QLOG_DEBUG("保存文件对话框");
  QLOG_DEBUG("接收到的参数结构体: {}", models::debug_form(params));
  // Stays with both fields unset when no default path is given, and the dialog is then asked
  // without a folder or a name.
  SaveTarget target;
  if (!params.default_path) {
    QLOG_INFO("没有提供默认路径");
  } else {
    QLOG_INFO("设置默认路径: {}", *params.default_path);
    target = split_default_path(*params.default_path);
  }
  auto chosen =
      access->shell.dialogs().save_file_in(target.folder, target.name, to_shell(params.filters));
  if (!chosen) {
    QLOG_INFO("用户取消了文件保存对话框");
    return "null";
  }
  auto result = models::file_dialog_result(*chosen);
  QLOG_INFO("文件保存对话框结果: {}", models::debug_form(result));
  return json::write(result);
}

// The dialog reports only confirmed or not, and the button count decides how that becomes a
// number. One button always answers 0; two answer 0 or 1; any other count answers 0 or 2, so three
// buttons left unconfirmed give 2, the index of the last one.
std::string show_message_dialog(CommandContext& c) {
  auto access = c.service<app::ShellAccess>();
  auto title = c.arg<std::string>("title");
  auto message = c.arg<std::string>("message");
  auto buttons = c.arg<std::vector<std::string>>("buttons");
  (void)c.opt<std::uint64_t>("defaultButton");
  QLOG_DEBUG("显示消息对话框: {}", title);
  using Kind = shell::Dialogs::MessageKind;
  Kind kind = buttons.size() == 1 ? Kind::Info : Kind::Warning;
  bool confirmed = access->shell.dialogs().show_message(title, message, kind);
  int answer = 0;
  if (buttons.size() == 2)
    answer = confirmed ? 0 : 1;
  else if (buttons.size() != 1)
    answer = confirmed ? 0 : 2;
  QLOG_INFO("对话框结果: {}", answer);
  return std::to_string(answer);
}

std::string get_system_info(CommandContext& c) {
  QLOG_DEBUG("处理获取系统信息命令");
  return json::write(services::snapshot_system(*c.service<services::monitoring::LocalSampler>()));
}

std::string now_text() {
  return time::format_rfc3339(time::now());
}

std::string get_app_config(CommandContext&) {
  QLOG_DEBUG("处理获取应用配置信息命令");
  // These flags are constants; no service is asked whether the feature is active.
  boost::json::object features{{"connection_pooling", true},
                               {"encryption", true},
                               {"health_monitoring", true},
                               {"query_validation", true}};
  boost::json::object meta{
      {"authors", boost::json::array{"Quorvanta Developers"}},
      {"build_timestamp", now_text()},
      {"description", "A desktop client for time-series databases and object storage"},
      {"features", features},
      {"license", "MIT"},
      {"name", "Quorvanta"},
      {"repository", "https://github.com/quorvanta/quorvanta"},
      {"version", QV_VERSION}};
  return json::write_value(meta);
}

// Two kinds of failure are kept apart. A test that returns with success unset is a regular answer
// with status "unhealthy"; only a test that throws makes the command itself fail.
std::string health_check(CommandContext& c) {
  auto id = c.arg<std::string>("connectionId");
  auto service = c.service<services::ConnectionService>();
  QLOG_DEBUG("处理健康检查命令: {}", id);
  models::ConnectionTestResult r;
  try {
    r = service->test_saved_connection(id);
  } catch (const std::exception& e) {
    QLOG_ERROR("健康检查失败: {}", e.what());
    throw CommandError(fmt::format("健康检查失败: {}", e.what()));
  }
  boost::json::object out;
  // Missing values are written as null, so the answer has the same keys whatever the outcome.
  out["error"] = r.error ? boost::json::value(*r.error) : boost::json::value(nullptr);
  out["latency"] = r.latency ? boost::json::value(*r.latency) : boost::json::value(nullptr);
  out["server_version"] =
      r.server_version ? boost::json::value(*r.server_version) : boost::json::value(nullptr);
  out["status"] = r.success ? "healthy" : "unhealthy";
  out["timestamp"] = now_text();
  return json::write_value(out);
}

// The logs folder this process last found or made: get_logs_dir answers it on the lane while it
// is still the folder the environment names.
std::atomic<std::shared_ptr<const fs::path>> g_logs_folder;

// Touches the disk, so get_logs_dir calls it only off the lane. It throws CommandError when no
// data folder can be determined or the logs folder cannot be made.
fs::path logs_folder_created() {
  auto data = paths::data_dir();
  if (!data) throw CommandError("获取应用数据目录失败: 无法确定用户主目录");
  fs::path dir = *data / "logs";
  if (!services::files::exists(dir)) {
    try {
      paths::ensure_dir(dir);
    } catch (const std::exception& e) {
      QLOG_ERROR("创建日志目录失败: {}: {}", text::quote_path(dir.string()), e.what());
      throw CommandError(fmt::format("创建日志目录失败: {}", e.what()));
    }
  }
  // Published last, once the folder is known to exist; a failure above leaves the earlier value in
  // place. Readers load their own shared_ptr, so a later store cannot invalidate the path they
  // hold.
  g_logs_folder.store(std::make_shared<const fs::path>(dir));
  return dir;
}

std::string get_logs_dir(CommandContext& c) {
  if (c.on_lane()) {
    // The folder made by an earlier call of this process (the backend log writes there since):
    // no file is looked at on the lane. The first call makes it, on the pool.
    const auto known = g_logs_folder.load();
    const auto data = paths::data_dir();
    // The line after this dereferences `known`, so the code relies on leave_lane not returning
    // when the pointer is null.
    if (!known || !data || *known != *data / "logs") c.leave_lane();
    return json::write(text::to_lossy_utf8(known->string()));
  }
  // Off the lane the folder is checked again on each call, so one deleted meanwhile is made anew
  // and the remembered path is refreshed.
  return json::write(text::to_lossy_utf8(logs_folder_created().string()));
}

std::string open_logs_dir(CommandContext&) {
  // Made first, so the opener is not pointed at a folder that was never created.
  fs::path dir = logs_folder_created();
  QLOG_INFO("打开日志目录: {}", text::quote_path(dir.string()));
  std::string error;
  if (!services::files::start_folder_opener(dir, error))
    throw CommandError(fmt::format("打开目录失败: {}", error));
  return "null";
}

// A failure to announce the closing is only logged, because it must not keep the application from
// ending.
std::string close_app(CommandContext& c) {
  auto access = c.service<app::ShellAccess>();
  QLOG_DEBUG("关闭应用");
  try {
    access->shell.emit_all("app-closing", "null");
  } catch (const std::exception& e) {
    QLOG_WARN("发送应用关闭事件失败: {}", e.what());
  }
  // The answer goes out before the application ends.
  if (access->exit_after) {
    // Hands the exit over with a delay of 500 ms and returns at once, leaving that time for the
    // answer.
    access->exit_after(0, std::chrono::milliseconds(500));
  } else {
    // Without that hook this thread itself waits 100 ms and then asks the shell to exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    access->shell.exit(0);
  }
  return "null";
}

std::string toggle_devtools(CommandContext& c) {
  auto access = c.service<app::ShellAccess>();
  QLOG_DEBUG("切换开发者工具");
  // Every path of this command throws; the window check only selects which of the two texts is
  // answered.
  if (!access->shell.window("main")) throw CommandError("找不到主窗口");
  throw CommandError("开发者工具仅在调试模式下可用");
}

std::string rebuild_native_menu(CommandContext& c) {
  auto store = c.service<app::SettingsStorage>();
  auto access = c.service<app::ShellAccess>();
  QLOG_DEBUG("重建原生菜单");
  // The settings are copied out under the lock, so building and installing the menu run without
  // holding it.
  const models::AppSettings copy =
      with_locked(*store, LockTexts{log_modules::kSystem, "获取设置存储锁失败: {}", "获取设置失败"},
                  [](const models::AppSettings& s) { return s; });
  // Declared outside the try blocks so that building and installing can fail with different texts.
  // The shell is touched only after a successful build, so a failed one leaves the current menu
  // alone.
  shell::MenuBar menu;
  try {
    menu = app::create_app_menu(copy.general.language,
                                app::MenuChecks{copy.visualization.color_scheme, copy.general.theme,
                                                copy.general.language});
  } catch (const std::exception& e) {
    QLOG_ERROR("重建菜单失败: {}", e.what());
    throw CommandError(fmt::format("重建菜单失败: {}", e.what()));
  }
  QLOG_INFO("菜单重建成功，正在更新应用菜单...");
  try {
    access->shell.set_menu(std::move(menu));
  } catch (const std::exception& e) {
    QLOG_ERROR("更新菜单失败: {}", e.what());
    throw CommandError(fmt::format("更新菜单失败: {}", e.what()));
  }
  QLOG_INFO("应用菜单更新成功");
  return "null";
}

// Turns one clean-up result into its summary line and logs it. The success texts are formatted
// with the value and the failure text with the error; being runtime formats, they are not checked
// at compile time, and a malformed one throws when used.
std::string step_line(const services::cleanup::StepResult& r, const char* ok_line,
                      const char* ok_debug, const char* fail_line) {
  if (r.ok) {
    QLOG_DEBUG(fmt::runtime(ok_debug), r.value);
    return fmt::format(fmt::runtime(ok_line), r.value);
  }
  std::string line = fmt::format(fmt::runtime(fail_line), r.error);
  // Passed as an argument, not as the format, because an error text may itself contain braces.
  QLOG_WARN("{}", line);
  return line;
}

// Runs three steps in order and collects one line from each. A step that reports failure adds a
// failure line and the next still runs; the command answers null, and the details go to the log
// only.
std::string cleanup_resources(CommandContext&) {
  namespace cl = services::cleanup;
  QLOG_DEBUG("处理清理资源命令");
  std::vector<std::string> lines;
  cl::StepResult temp;
  try {
    temp = cl::clean_temp_entries(paths::user_temp_dir(), 3600);
  } catch (const std::exception& e) {
    // Only the error is set; `ok` keeps its default, and step_line picks the failure text only if
    // that default is false.
    temp.error = e.what();
  }
  lines.push_back(
      step_line(temp, "清理临时文件: {} 个", "清理临时文件成功: {} 个", "清理临时文件失败: {}"));
  auto logs = paths::logs_dir();
  std::optional<fs::path> open_log;
  // Built only when there is a logs folder; otherwise the optional goes to the step empty.
  if (logs) open_log = *logs / "backend.log";
  lines.push_back(step_line(cl::clean_expired_logs(logs, 604800, open_log), "清理过期日志: {} 个",
                            "清理过期日志成功: {} 个", "清理过期日志失败: {}"));
  auto cache = cl::measure_cache(paths::cache_dir());
  if (cache.ok) {
    // The debug line gives plain bytes while the summary divides by 1024 twice: 1572864 bytes
    // reads "1.50 MB".
    QLOG_DEBUG("清理缓存文件成功: {} 字节", cache.value);
    lines.push_back(
        fmt::format("清理缓存文件: {:.2f} MB", static_cast<double>(cache.value) / 1024.0 / 1024.0));
  } else {
    lines.push_back(fmt::format("清理缓存文件失败: {}", cache.error));
    QLOG_WARN("{}", lines.back());
  }
  QLOG_INFO("资源清理完成: {}", fmt::join(lines, ", "));
  return "null";
}

}  // namespace

// A row without a third value takes the default of CommandRow. get_logs_dir is listed for the lane
// but moves off it when its remembered folder cannot be used.
std::vector<app::CommandRow> system_app_commands() {
  return {
      {"open_file_dialog", open_file_dialog},
      {"save_file_dialog", save_file_dialog},
      {"show_message_dialog", show_message_dialog},
      {"get_system_info", get_system_info},
      {"get_app_config", get_app_config, app::Runs::Lane},
      {"health_check", health_check},
      {"get_logs_dir", get_logs_dir, app::Runs::Lane},
      {"open_logs_dir", open_logs_dir},
      {"close_app", close_app},
      {"toggle_devtools", toggle_devtools},
      {"rebuild_native_menu", rebuild_native_menu},
      {"cleanup_resources", cleanup_resources},
  };
}

}  // namespace quorvanta::commands
