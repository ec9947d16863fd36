/*
 * Reads and replaces whole text files in the configuration folder, turning lower-level failures
 * into PersistenceError. The header's templates drive the private helpers: a read goes through
 * read_text, the JSON parser, then read_succeeded, while a write goes through begin_write, the
 * serializer, then write_bytes. Serializing finishes before write_bytes touches the disk, so a
 * record that cannot be serialized leaves the old file as it was.
 */
#include "utils/persistence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::utils::persistence");

namespace fs = std::filesystem;

namespace quorvanta::utils {
namespace {

std::string quoted(const fs::path& p) {
  return text::quote_path(p.native());
}

}  // namespace

PersistenceManager PersistenceManager::create() {
  auto dir = paths::config_dir();
  if (!dir) throw PersistenceError("无法获取系统配置目录");
  QLOG_DEBUG("配置目录: {}", quoted(*dir));
  try {
    paths::ensure_dir(*dir);
  } catch (const std::system_error& e) {
    throw PersistenceError("创建配置目录失败", e.what());
  }
  QLOG_INFO("持久化管理器初始化成功，配置目录: {}", quoted(*dir));
  // The path is moved out here, so the log line above has to come first.
  return PersistenceManager(std::move(*dir));
}

std::string PersistenceManager::read_text(std::string_view file_name) const {
  fs::path path = config_dir_ / file_name;
  struct stat st {};
  // lstat looks at a link itself, so even a dangling link counts as present and fails later in
  // read_file, as a read error.
  if (::lstat(path.c_str(), &st) != 0) throw PersistenceError("配置文件不存在: " + quoted(path));
  QLOG_DEBUG("读取配置文件: {}", quoted(path));
  std::string content;
  std::string error;
  if (!paths::read_file(path, content, error))
    throw PersistenceError("读取配置文件失败: " + quoted(path), error);
  if (!text::is_valid_utf8(content))
    throw PersistenceError("读取配置文件失败: " + quoted(path),
                           "stream did not contain valid UTF-8");
  return content;
}

// Called from the catch block in read_json_file; if this returned, the default-constructed record
// would be handed out as if it had been read.
void PersistenceManager::parse_failed(std::string_view file_name, const std::exception& e) const {
  throw PersistenceError("解析配置文件失败: " + quoted(config_dir_ / file_name), e.what());
}

void PersistenceManager::read_succeeded(std::string_view file_name) const {
  QLOG_INFO("配置文件读取成功: {}", file_name);
}

fs::path PersistenceManager::begin_write(std::string_view file_name) const {
  fs::path target = config_dir_ / file_name;
  QLOG_DEBUG("写入配置文件: {}", quoted(target));
  return target;
}

void PersistenceManager::serialize_failed(const std::exception& e) {
  throw PersistenceError("序列化配置失败", e.what());
}

void PersistenceManager::write_bytes(std::string_view file_name, const fs::path& target,
                                     const std::string& bytes, mode_t mode) const {
  try {
    paths::atomic_write_file(target, bytes, mode);
  } catch (const paths::FileError& e) {
    std::string reason = e.code().message();
    // On a full disk, reason is "No space left on device", and cause is the failed step's message,
    // ": " and that same text.
    std::string cause = std::string(e.what()) + ": " + reason;
    switch (e.step()) {
      case paths::FileError::Step::OpenTemp:
      case paths::FileError::Step::WriteTemp:
      case paths::FileError::Step::SyncTemp:
        throw PersistenceError("写入临时配置文件失败: " + quoted(e.path()), cause, reason);
      // Leaves the switch for the throw below, which names the target; the earlier steps name the
      // path carried by the error instead.
      case paths::FileError::Step::Rename:
        break;
    }
    throw PersistenceError("重命名配置文件失败: " + quoted(target), cause, reason);
  }
  QLOG_INFO("配置文件写入成功: {}", file_name);
}

}  // namespace quorvanta::utils
