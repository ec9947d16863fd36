/*
 * Removes old temporary entries, expired logs and empty cache folders, with a StepResult as the
 * outcome of a step. The two age-based steps read the clock once, walk only the top level and
 * compare an entry's own modification time, links not followed, with the limit. A missing folder
 * is success with value 0, whereas a failed step carries error text and may already have removed
 * entries. measure_cache wraps dir_size, whose walk is recursive.
 */
#include "services/files/resource_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "services/files/file_access.hpp"
#include "services/files/log_files.hpp"

namespace fs = std::filesystem;

namespace quorvanta::services::cleanup {
namespace {

std::string sys_text(int e) {
  return files::describe({e, std::generic_category()});
}

std::int64_t age_of(const struct stat& st, std::int64_t now) {
  std::int64_t m = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // A modification time ahead of the clock counts as age 0. With now 1000 and mtime 400 the age is
  // 600, which a limit of 600 still keeps, because the callers remove only above the limit.
  return m > now ? 0 : now - m;
}

}  // namespace

StepResult clean_temp_entries(const fs::path& dir, std::int64_t max_age) {
  StepResult r;
  struct stat dst {};
  // lstat makes a link standing in place of the folder fail the directory test below.
  if (::lstat(dir.c_str(), &dst) != 0) {
    r.ok = true;
    return r;
  }
  if (!S_ISDIR(dst.st_mode) || dst.st_uid != ::geteuid()) {
    r.error = fmt::format("读取临时目录失败: 目录不属于当前用户: {}", dir.string());
    return r;
  }
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (now < 0) {
    r.error = "获取当前时间失败: 时钟早于 1970 年";
    return r;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    r.error = fmt::format("读取临时目录失败: {}", files::describe(ec));
    return r;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      r.error = fmt::format("获取文件元数据失败: {}", sys_text(errno));
      return r;
    }
    if (st.st_mtim.tv_sec < 0) continue;
    // A failed unlink is not an error; the entry is just left out of the count.
    if (age_of(st, now) > max_age && !S_ISDIR(st.st_mode) && ::unlink(it->path().c_str()) == 0)
      ++r.value;
  }
  if (ec) {
    r.error = fmt::format("读取目录项失败: {}", files::describe(ec));
    return r;
  }
  r.ok = true;
  return r;
}

StepResult clean_expired_logs(const std::optional<fs::path>& dir, std::int64_t max_age,
                              const std::optional<fs::path>& keep_open) {
  StepResult r;
  if (!dir) {
    r.error = "无法获取本地数据目录";
    return r;
  }
  struct stat dst {};
  if (::stat(dir->c_str(), &dst) != 0) {
    r.ok = true;
    return r;
  }
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (now < 0) {
    r.error = "获取当前时间失败: 时钟早于 1970 年";
    return r;
  }
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    r.error = fmt::format("读取日志目录失败: {}", files::describe(ec));
    return r;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    bool has = false;
    if (logs::extension_of(it->path(), has) != "log" || !has) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
    if (age_of(st, now) <= max_age) continue;
    // Only the file names are compared. The logger still holds this file open, so unlinking it
    // would leave later writes going to a file without a name.
    if (keep_open && it->path().filename() == keep_open->filename()) {
      try {
        logs::truncate_log(it->path());
        ++r.value;
      } catch (const std::exception&) {
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode) && ::unlink(it->path().c_str()) == 0) ++r.value;
  }
  if (ec) {
    r.error = fmt::format("读取目录项失败: {}", files::describe(ec));
    return r;
  }
  r.ok = true;
  return r;
}

std::uint64_t dir_size(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // With lstat the walk does not enter linked folders; a link adds its own size.
    if (S_ISDIR(st.st_mode))
      total += dir_size(entry.path());
    else
      total += static_cast<std::uint64_t>(st.st_size);
  }
  // Runs after the children, so a chain of folders holding no files collapses from the bottom, up
  // to and including the folder first passed in.
  if (fs::directory_iterator(dir) == fs::directory_iterator()) ::rmdir(dir.c_str());
  return total;
}

StepResult measure_cache(const std::optional<fs::path>& dir) {
  StepResult r;
  if (!dir) {
    r.error = "无法获取缓存目录";
    return r;
  }
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) {
    r.ok = true;
    return r;
  }
  try {
    r.value = dir_size(*dir);
    r.ok = true;
  } catch (const fs::filesystem_error& e) {
    r.error = fmt::format("清理缓存目录失败: {}", files::describe(e.code()));
  }
  return r;
}

}  // namespace quorvanta::services::cleanup
