#pragma once
// The files of the logs folder: listing, deleting and pruning log files, and emptying the
// backend log in place while the logger keeps appending to it.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/file_info.hpp"

namespace quorvanta::services::logs {

// A failed log-file operation; what() is the answer text.
class LogFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The extension of the last component: after its last dot, none for a leading only dot or "..".
std::string extension_of(const std::filesystem::path& path, bool& has_extension);

// The log files (regular, extension exactly "log") directly in `dir`, newest first. Throws
// LogFileError with "读取日志目录失败: {}", "读取目录项失败: {}" or "获取文件元数据失败: {}".
std::vector<models::LogFileInfo> list_log_files(const std::filesystem::path& dir);

// Removes one log file, only when its resolved parent is `dir`. Throws LogFileError with
// "文件没有扩展名", "只能删除 .log 文件", "文件不存在: {}", "只能删除日志目录中的文件: {}" or
// "删除文件失败: {}".
void delete_log_file(const std::filesystem::path& dir, const std::string& path);

// Empties the file in place (the logger's descriptor appends from offset 0 afterwards); a
// missing file is fine. Throws LogFileError with the system's description.
void truncate_log(const std::filesystem::path& file);

}  // namespace quorvanta::services::logs
