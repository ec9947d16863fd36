// The file commands of the system family: plain paths and paths inside the data folder.

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "services/files/file_access.hpp"
#include "utils/base64.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kSystem);

namespace fs = std::filesystem;

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
namespace files = services::files;

// Throws when there is no home folder to build on, so the `_env` helpers use the result without
// testing it.
fs::path data_folder() {
  auto dir = paths::data_dir();
  if (!dir) throw CommandError("获取应用数据目录失败: 无法确定用户主目录");
  return *dir;
}

// The path rule of the `_env` commands; refusals answer in `phrase`.
fs::path env_path(const std::string& path, const char* phrase) {
  // Looked up before the try, so a missing data folder keeps its own message and is not wrapped in
  // `phrase`.
  fs::path base = data_folder();
  try {
    return files::env_path(base, path);
  } catch (const std::invalid_argument& e) {
    // `phrase` is known only at run time, hence fmt::runtime, which gives up the compile-time
    // check of the format. A phrase may hold one placeholder at most, which takes the reason of
    // the refusal, as in "读取文件失败: {}".
    throw CommandError(fmt::format(fmt::runtime(phrase), e.what()));
  }
}

// The same rule for the commands that remove or replace the entry: a link is acted on itself.
fs::path env_entry(const std::string& path, const char* phrase) {
  fs::path base = data_folder();
  try {
    return files::env_entry(base, path);
  } catch (const std::invalid_argument& e) {
    throw CommandError(fmt::format(fmt::runtime(phrase), e.what()));
  }
}

// Only std::invalid_argument, the refusal of a path, becomes a CommandError here; other exceptions
// pass through unchanged. Nothing is logged, so a refusal shows up in the answer alone.
fs::path plain_path(const std::string& path, const char* phrase) {
  try {
    return files::checked_plain_path(path);
  } catch (const std::invalid_argument& e) {
    throw CommandError(fmt::format(fmt::runtime(phrase), e.what()));
  }
}

// Gives the log form of a resolved path for the `_env` commands; the plain commands log the path
// as they received it.
std::string quoted(const fs::path& p) {
  return text::quote_path(p.string());
}

// Logs the folder together with the reason, but answers with the reason alone. Commands that write
// call this through write_bytes, so a failure here ends them before the target is opened.
void make_parent(const fs::path& target) {
  try {
    files::ensure_parent(target);
  } catch (const std::exception& e) {
    QLOG_ERROR("创建目录失败: {}: {}", target.parent_path().string(), e.what());
    throw CommandError(fmt::format("创建目录失败: {}", e.what()));
  }
}

// The common end of the three write commands. `bytes` goes to the target, while `shown` serves the
// log only. `log_text` needs two placeholders in fixed order, first the path and then the reason.
// The answer to a failed write is the same for text and binary data; only the log line tells them
// apart.
void write_bytes(const fs::path& target, std::string_view bytes, std::string_view shown,
                 const char* log_text) {
  // Comes first so that a folder that can't be made is answered as "创建目录失败" and not as a failed
  // write.
  make_parent(target);
  try {
    files::write_file(target, bytes);
  } catch (const std::exception& e) {
    QLOG_ERROR(fmt::runtime(log_text), shown, e.what());
    throw CommandError(fmt::format("写入文件失败: {}", e.what()));
  }
}

std::string read_file(CommandContext& c) {
  auto path = path_arg(c, "path");
  QLOG_DEBUG("读取文件: {}", path);
  // Checked outside the try, so a refused path keeps the text of plain_path and isn't logged as a
  // failed read.
  auto p = plain_path(path, "读取文件失败: {}");
  try {
    // The text is answered as a JSON value, not raw. Encoding happens inside the try, so a failure
    // there is reported as a failed read too.
    return json::write(files::read_text(p));
  } catch (const std::exception& e) {
    QLOG_ERROR("读取文件失败: {}: {}", path, e.what());
    throw CommandError(fmt::format("读取文件失败: {}", e.what()));
  }
}

std::string write_file(CommandContext& c) {
  auto path = path_arg(c, "path");
  auto content = c.arg<std::string>("content");
  QLOG_DEBUG("写入文件: {}", path);
  // Arguments are evaluated before the call, so a refused path throws before write_bytes can make
  // any folder.
  write_bytes(plain_path(path, "写入文件失败: {}"), content, path, "写入文件失败: {}: {}");
  // The JSON word for an answer without a value; the matching `_env` command answers true instead.
  return "null";
}

// Decodes before the path is checked or the disk is touched, so malformed data leaves an existing
// target as it was. For example "SGk=" becomes the two bytes "Hi". The std::string is only a byte
// buffer here and may hold zero bytes, since its length travels with it.
std::string write_binary_file(CommandContext& c) {
  auto path = path_arg(c, "path");
  auto data = c.arg<std::string>("data");
  QLOG_DEBUG("写入二进制文件: {}", path);
  std::string bytes;
  try {
    bytes = utils::base64_decode(data);
  } catch (const utils::Base64Error& e) {
    QLOG_ERROR("Base64 解码失败: {}", e.what());
    throw CommandError(fmt::format("数据格式错误: {}", e.what()));
  }
  write_bytes(plain_path(path, "写入文件失败: {}"), bytes, path, "写入二进制文件失败: {}: {}");
  QLOG_INFO("成功写入二进制文件: {}", path);
  return "null";
}

std::string create_dir(CommandContext& c) {
  auto path = path_arg(c, "path");
  QLOG_DEBUG("创建目录: {}", path);
  try {
    files::create_dirs(path);
  } catch (const std::exception& e) {
    QLOG_ERROR("创建目录失败: {}: {}", path, e.what());
    throw CommandError(fmt::format("创建目录失败: {}", e.what()));
  }
  QLOG_INFO("成功创建目录: {}", path);
  return "null";
}

// An absent file is a normal answer, the bare JSON word false, and not an error.
std::string file_exists(CommandContext& c) {
  auto path = path_arg(c, "path");
  QLOG_DEBUG("检查文件是否存在: {}", path);
  bool found = files::exists(path);
  QLOG_INFO("文件 {} 存在性检查结果: {}", path, found);
  return found ? "true" : "false";
}

std::string delete_file(CommandContext& c) {
  auto path = path_arg(c, "path");
  QLOG_DEBUG("删除文件: {}", path);
  auto p = plain_path(path, "删除文件失败: {}");
  // Tested first to give absence its own message; delete_file_env has no such test and leaves that
  // case to remove_file.
  if (!files::exists(p)) throw CommandError(fmt::format("文件不存在: {}", path));
  try {
    files::remove_file(p);
  } catch (const std::exception& e) {
    QLOG_ERROR("删除文件失败: {}: {}", path, e.what());
    throw CommandError(fmt::format("删除文件失败: {}", e.what()));
  }
  QLOG_INFO("成功删除文件: {}", path);
  return "null";
}

std::string get_file_info(CommandContext& c) {
  auto path = path_arg(c, "path");
  // Absence is an error here, whereas get_file_info_env answers a default record for it.
  if (!files::exists(path)) throw CommandError(fmt::format("文件不存在: {}", path));
  try {
    return json::write(files::file_info(path));
  } catch (const std::exception& e) {
    QLOG_ERROR("获取文件信息失败: {}: {}", path, e.what());
    throw CommandError(fmt::format("获取文件信息失败: {}", e.what()));
  }
}

std::string get_downloads_dir(CommandContext&) {
  QLOG_DEBUG("获取下载目录");
  auto dir = files::downloads_dir();
  // The fallback flag changes the log line only; the caller gets the path in both cases and isn't
  // told which one it was.
  if (dir.fallback)
    QLOG_INFO("使用备用下载目录: {}", dir.path);
  else
    QLOG_INFO("下载目录: {}", dir.path);
  return json::write(dir.path);
}

std::string read_file_env(CommandContext& c) {
  auto p = env_path(path_arg(c, "path"), "读取文件失败: {}");
  try {
    return json::write(files::read_text(p));
  } catch (const std::exception& e) {
    QLOG_ERROR("读取文件失败: {}: {}", quoted(p), e.what());
    throw CommandError(fmt::format("读取文件失败: {}", e.what()));
  }
}

std::string write_file_env(CommandContext& c) {
  auto path = path_arg(c, "path");
  auto content = c.arg<std::string>("content");
  auto p = env_entry(path, "写入文件失败: {}");
  // The temporary from quoted(p) lives until the call returns, so the string_view made from it
  // stays valid inside write_bytes.
  write_bytes(p, content, quoted(p), "写入文件失败: {}: {}");
  return "true";
}

std::string delete_file_env(CommandContext& c) {
  auto path = path_arg(c, "path");
  auto p = env_entry(path, "删除文件失败: {}");
  QLOG_DEBUG("删除文件 [环境感知]: {} -> {}", path, quoted(p));
  try {
    files::remove_file(p);
  } catch (const std::exception& e) {
    QLOG_ERROR("删除文件失败: {}: {}", quoted(p), e.what());
    throw CommandError(fmt::format("删除文件失败: {}", e.what()));
  }
  QLOG_INFO("成功删除文件: {}", quoted(p));
  return "true";
}

// Calls files::env_path directly because the local env_path would turn a refusal into a
// CommandError. Here a path the rule refuses simply counts as not existing, and the answer is
// false.
std::string file_exists_env(CommandContext& c) {
  fs::path p;
  try {
    p = files::env_path(data_folder(), path_arg(c, "path"));
  } catch (const std::invalid_argument&) {
    return "false";
  }
  return files::exists(p) ? "true" : "false";
}

std::string create_dir_env(CommandContext& c) {
  auto p = env_path(path_arg(c, "path"), "创建目录失败: {}");
  try {
    files::create_dirs(p);
  } catch (const std::exception& e) {
    QLOG_ERROR("创建目录失败: {}: {}", quoted(p), e.what());
    throw CommandError(fmt::format("创建目录失败: {}", e.what()));
  }
  QLOG_INFO("成功创建目录: {}", quoted(p));
  return "true";
}

// An absent file and a failed lookup both answer the default record, so a caller can't tell the
// two apart; only the log can. A path refused by env_path is still an error.
std::string get_file_info_env(CommandContext& c) {
  auto p = env_path(path_arg(c, "path"), "获取文件信息失败: {}");
  if (!files::exists(p)) return json::write(files::default_file_info());
  try {
    return json::write(files::file_info(p));
  } catch (const std::exception& e) {
    // A warning and not an error, because the command still answers.
    QLOG_WARN("获取文件信息失败: {}: {}，返回默认值", quoted(p), e.what());
    return json::write(files::default_file_info());
  }
}

}  // namespace

// The handlers have internal linkage, so this table is their only way out of the file: a handler
// without a row can't be reached. The strings are the names callers use and must not change
// without them.
std::vector<app::CommandRow> system_file_commands() {
  return {
      {"read_file", read_file},
      {"write_file", write_file},
      {"write_binary_file", write_binary_file},
      {"create_dir", create_dir},
      {"file_exists", file_exists},
      {"delete_file", delete_file},
      {"get_file_info", get_file_info},
      {"get_downloads_dir", get_downloads_dir},
      {"read_file_env", read_file_env},
      {"write_file_env", write_file_env},
      {"delete_file_env", delete_file_env},
      {"file_exists_env", file_exists_env},
      {"create_dir_env", create_dir_env},
      {"get_file_info_env", get_file_info_env},
  };
}

}  // namespace quorvanta::commands
