/*
 * Lists, deletes and empties log files, reporting failed system calls as LogFileError. Listing and
 * deleting share extension_of, so both go by the same reading of a name, and both check the entry
 * through links. Deleting also needs the entry's resolved folder to be the logs folder, while
 * truncate_log takes the path as given and refuses a final link.
 */
#include "services/files/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "services/files/file_access.hpp"
#include "utils/fd.hpp"
#include "utils/text.hpp"

namespace fs = std::filesystem;

namespace quorvanta::services::logs {

std::string extension_of(const fs::path& path, bool& has_extension) {
  std::string name = path.filename().string();
  // "a.b.log" gives "log", ".log" gives none, and "app." has an extension that is empty, so
  // has_extension and the returned text must be read together.
  auto dot = name.rfind('.');
  has_extension = !(dot == std::string::npos || dot == 0 || name == "..");
  return has_extension ? name.substr(dot + 1) : std::string();
}

namespace {
bool is_log_file(const fs::path& p) {
  bool has = false;
  if (extension_of(p, has) != "log" || !has) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::vector<models::LogFileInfo> list_log_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw LogFileError(fmt::format("读取日志目录失败: {}", files::describe(ec)));
  std::vector<models::LogFileInfo> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw LogFileError(fmt::format("读取目录项失败: {}", files::describe(ec)));
    fs::path p = dir / it->path().filename();
    if (!is_log_file(p)) continue;
    models::FileInfo info;
    try {
      info = files::file_info(p);
    } catch (const std::exception& e) {
      throw LogFileError(fmt::format("获取文件元数据失败: {}", e.what()));
    }
    std::string name = p.filename().string();
    out.push_back({text::is_valid_utf8(name) ? name : "unknown", text::to_lossy_utf8(p.string()),
                   info.size, info.modified, info.created});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop without
  // reaching the check inside it, so the error is picked up here.
  if (ec) throw LogFileError(fmt::format("读取目录项失败: {}", files::describe(ec)));
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.modified > b.modified; });
  return out;
}

void delete_log_file(const fs::path& dir, const std::string& path) {
  fs::path p(path);
  bool has = false;
  std::string ext = extension_of(p, has);
  if (!has) throw LogFileError("文件没有扩展名");
  if (ext != "log") throw LogFileError("只能删除 .log 文件");
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw LogFileError(fmt::format("文件不存在: {}", path));
  std::error_code ec;
  fs::path parent = fs::canonical(fs::absolute(p, ec).parent_path(), ec);
  // This call overwrites ec, but a failed first one leaves parent empty, and an empty path never
  // equals a resolved folder.
  fs::path logs = fs::canonical(dir, ec);
  if (ec || parent != logs) throw LogFileError(fmt::format("只能删除日志目录中的文件: {}", path));
  // Only the parent was resolved, so a link in the folder is removed itself and its target stays.
  if (::unlink(p.c_str()) != 0)
    throw LogFileError(
        fmt::format("删除文件失败: {}", files::describe({errno, std::generic_category()})));
}

void truncate_log(const fs::path& file) {
  utils::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return;
    throw LogFileError(files::describe({errno, std::generic_category()}));
  }
  int rc = ::ftruncate(fd.get(), 0);
  // Kept before reset closes the descriptor, since closing may change errno.
  int e = errno;
  fd.reset();
  if (rc != 0) throw LogFileError(files::describe({e, std::generic_category()}));
}

}  // namespace quorvanta::services::logs
