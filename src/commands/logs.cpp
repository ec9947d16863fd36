// The log-file commands: the backend log's path, content and clearing, and the logs folder.

#include <cstdint>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/files/file_access.hpp"
#include "services/files/log_files.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

// Turns requests about log files into calls on the log and path services and answers each with
// JSON text, `null` where there is nothing to report. Handlers work out the logs folder anew on
// each call and keep no state here. Listing and cleanup share list_in_folder, while single
// deletion and cleanup share delete_one, so both paths treat the open backend log alike. Service
// failures that are handled here leave as CommandError, whose text is the answer the caller gets.
QLOG_TARGET("Quorvanta::commands::logs");

namespace fs = std::filesystem;

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
namespace logs = services::logs;

// Used in two ways: as the whole message in logs_folder, and as the reason filled into a command's
// own phrase in backend_log.
constexpr const char* kFolderError = "获取应用数据目录失败: 无法确定用户主目录";

// Throws rather than returning an empty path, so callers can use the result directly. It does not
// look at the disk: callers that need the folder to exist check that themselves.
fs::path logs_folder() {
  auto dir = paths::logs_dir();
  if (!dir) throw CommandError(kFolderError);
  return *dir;
}

// The backend log; a missing folder answers `phrase` over the folder error.
fs::path backend_log(const char* phrase) {
  auto dir = paths::logs_dir();
  // The phrase is known only at run time, hence fmt::runtime and no compile-time check. It needs a
  // `{}`, or the reason is silently dropped from the message.
  if (!dir) throw CommandError(fmt::format(fmt::runtime(phrase), kFolderError));
  return *dir / "backend.log";
}

std::vector<models::LogFileInfo> list_in_folder() {
  QLOG_DEBUG("列出日志文件");
  fs::path dir = logs_folder();
  // A folder that does not exist yet is an empty list, not an error, so cleanup then answers 0.
  if (!services::files::exists(dir)) {
    QLOG_DEBUG("日志目录不存在: {}", text::quote_path(dir.string()));
    return {};
  }
  std::vector<models::LogFileInfo> files;
  try {
    files = logs::list_log_files(dir);
  } catch (const logs::LogFileError& e) {
    throw CommandError(e.what());
  }
  QLOG_INFO("找到 {} 个日志文件", files.size());
  return files;
}

// Deletes one log file of the logs folder; the open backend log is emptied in place.
void delete_one(const fs::path& dir, const std::string& path) {
  QLOG_DEBUG("删除日志文件: {}", path);
  fs::path p(path);
  std::error_code ec;
  // Both the file name and the parent folder must match, so a backend.log in some other folder
  // does not count. The path is made absolute first because a bare file name has no parent to
  // compare. With an error code, equivalent answers false instead of throwing, and the path then
  // goes to delete_log_file.
  bool is_backend =
      p.filename() == "backend.log" && fs::equivalent(fs::absolute(p, ec).parent_path(), dir, ec);
  try {
    if (is_backend) {
      logs::truncate_log(p);
    } else {
      logs::delete_log_file(dir, path);
    }
  } catch (const logs::LogFileError& e) {
    std::string what = e.what();
    // `rfind(..., 0) == 0` is a prefix test. Failures of the deletion itself and of the backend
    // log are logged here; other refusals are just passed on to the caller.
    if (what.rfind("删除文件失败: ", 0) == 0 || is_backend)
      QLOG_ERROR("删除日志文件失败: {}: {}", path, what);
    throw CommandError(what);
  }
  QLOG_INFO("成功删除日志文件: {}", path);
}

std::string get_backend_log_path(CommandContext&) {
  return json::write(text::to_lossy_utf8(backend_log("获取后端日志路径失败: {}").string()));
}

std::string read_backend_logs(CommandContext&) {
  fs::path file = backend_log("读取后端日志失败: {}");
  // The raw literal is two quote characters, the JSON form of an empty string: a log not yet
  // written reads as empty.
  if (!services::files::exists(file)) return R"("")";
  try {
    // The core's own log is read whole, however long the session made it.
    return json::write(services::files::read_text(file, UINT64_MAX));
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("读取后端日志失败: {}", e.what()));
  }
}

std::string clear_backend_logs(CommandContext&) {
  fs::path file = backend_log("清空后端日志失败: {}");
  try {
    logs::truncate_log(file);
  } catch (const std::exception& e) {
    throw CommandError(fmt::format("清空后端日志失败: {}", e.what()));
  }
  return "null";
}

std::string list_log_files(CommandContext&) {
  return json::write(list_in_folder());
}

std::string delete_log_file(CommandContext& c) {
  auto path = path_arg(c, "path");
  delete_one(logs_folder(), path);
  return "null";
}

std::string cleanup_old_log_files(CommandContext& c) {
  auto keep = c.arg<std::uint64_t>("keepCount");
  QLOG_DEBUG("清理旧日志文件，保留最新 {} 个", keep);
  auto files = list_in_folder();
  // Past this check `keep` is smaller than files.size(), so the cast to size_t below cannot lose
  // bits even where size_t is narrower than 64 bits.
  if (files.size() <= keep) {
    QLOG_DEBUG("日志文件数量 {} 未超过限制 {}", files.size(), keep);
    return "0";
  }
  fs::path dir = logs_folder();
  std::uint64_t deleted = 0;
  // The first `keep` entries stay, so the order of the list decides what goes. With 5 files and
  // keepCount 3, indexes 3 and 4 are deleted.
  for (std::size_t i = static_cast<std::size_t>(keep); i < files.size(); ++i) {
    // One file that cannot be deleted does not stop the rest; it is logged and left out of the
    // count. A backend log emptied in place does count as deleted.
    try {
      delete_one(dir, files[i].path);
      ++deleted;
    } catch (const CommandError& e) {
      QLOG_ERROR("删除日志文件失败: {}", e.what());
    }
  }
  QLOG_INFO("成功清理 {} 个旧日志文件", deleted);
  return std::to_string(deleted);
}

std::string get_log_dir_path(CommandContext&) {
  QLOG_DEBUG("获取日志目录路径");
  std::string path = text::to_lossy_utf8(logs_folder().string());
  QLOG_INFO("日志目录路径: {}", path);
  return json::write(path);
}

std::string open_log_folder(CommandContext&) {
  QLOG_DEBUG("打开日志文件夹");
  fs::path dir = logs_folder();
  // Created on demand, so that the opener gets a folder that exists even before the first log is
  // written.
  if (!services::files::exists(dir)) {
    try {
      paths::ensure_dir(dir);
    } catch (const std::exception& e) {
      throw CommandError(fmt::format("创建日志目录失败: {}", e.what()));
    }
  }
  std::string error;
  if (!services::files::start_folder_opener(dir, error))
    throw CommandError(fmt::format("打开文件夹失败: {}", error));
  QLOG_INFO("成功打开日志文件夹: {}", text::quote_path(dir.string()));
  return "null";
}

// Bound to two command names in the table below, both of which are refused with the same text.
std::string release_only(CommandContext&) {
  throw CommandError("此功能仅在开发环境下可用");
}

std::string save_missing_i18n_keys(CommandContext& c) {
  (void)c.arg<std::vector<std::string>>("missingKeys");
  throw CommandError("此功能仅在开发环境下可用");
}

}  // namespace

std::vector<app::CommandRow> logs_commands() {
  return {
      {"get_backend_log_path", get_backend_log_path},
      {"read_backend_logs", read_backend_logs},
      {"clear_backend_logs", clear_backend_logs},
      {"list_log_files", list_log_files},
      {"delete_log_file", delete_log_file},
      {"cleanup_old_log_files", cleanup_old_log_files},
      {"get_log_dir_path", get_log_dir_path},
      {"open_log_folder", open_log_folder},
      {"clear_missing_i18n_keys", release_only},
      {"read_missing_i18n_keys", release_only},
      {"save_missing_i18n_keys", save_missing_i18n_keys},
  };
}

}  // namespace quorvanta::commands
