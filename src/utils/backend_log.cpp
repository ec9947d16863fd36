/*
 * Starts backend.log afresh and then routes log records into it. init_backend_logger prepares the
 * folder, removes the old file, writes the session banner and calls configure_logging, which opens
 * the file again for appending and installs a FileSink with the filter. The banner's open
 * truncates the file, so it has to be done before the sink exists. Failing to remove the old file
 * is only a warning.
 */
#include "utils/backend_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/build_info.hpp"
#include "utils/fd.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET(quorvanta::log_modules::kLogger);

namespace quorvanta::log {
namespace {

// Appends each record with one write on a descriptor opened for appending.
class FileSink : public Sink {
 public:
  explicit FileSink(utils::Fd fd) : fd_(std::move(fd)) {}

  // The line is built in a thread-local string before the lock is taken, so threads wait for each
  // other only while writing.
  void write(const Record& r) override {
    thread_local std::string line;
    line = format_record_line(time::format_micros(time::now()), level_name(r.level), r.target,
                              r.file, r.line, r.message);
    line.push_back('\n');
    utils::LockGuard lock(mutex_);
    const char* p = line.data();
    std::size_t left = line.size();
    // A short write goes on with the remaining bytes. The lock is held across the whole loop, so
    // another thread's record cannot land in the middle of this one.
    while (left > 0) {
      ssize_t n = ::write(fd_.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      // Any error but EINTR drops the rest of the record, and the caller gets no sign of it.
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  utils::Fd fd_;
  utils::Mutex mutex_;
};

// Standard output carries only the interface line: the progress goes to standard error too.
void out(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}
void err(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

void configure_logging(const std::filesystem::path& logs_dir) {
  auto file = logs_dir / "backend.log";
  out("🔍 [Logger] 日志文件路径: " + text::quote_path(file.string()));
  // O_APPEND puts every write at the current end of the file, after the banner, and O_CLOEXEC
  // keeps the descriptor from programs started with exec.
  utils::Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    std::string e = errno_text(errno);
    err("❌ [Logger] 创建文件日志 appender 失败: " + e);
    throw std::runtime_error("创建文件日志 appender 失败: " + e);
  }
  out("✅ [Logger] 文件 appender 创建成功");
  out("✅ [Logger] 文件日志层配置完成");
  out("⚠️ [Logger] 控制台日志层已禁用（生产模式）");
  std::optional<Filter> filter;
  if (const char* v = std::getenv(kFilterVariable)) filter = Filter::parse(v);
  // The built-in filter steps in only when nothing has been set by now, as when the variable is
  // absent.
  if (!filter) {
    out("🔍 [Logger] 生产模式：使用 WARN 级别（仅记录警告和错误）");
    filter = Filter::builtin();
  }
  install(std::move(*filter), std::make_shared<FileSink>(std::move(fd)));
  out("✅ [Logger] subscriber 初始化成功");
}

}  // namespace

std::string format_record_line(std::string_view time, std::string_view level,
                               std::string_view target, std::string_view file, unsigned line,
                               std::string_view message) {
  // The level is right-aligned to five columns, so "WARN" gets one leading space and lines up with
  // "ERROR".
  return fmt::format("{} {:>5} {}: {}:{}: {}", time, level, target, file, line, message);
}

void init_backend_logger(const std::optional<std::filesystem::path>& logs_dir) {
  if (!logs_dir) throw std::runtime_error("获取应用数据目录失败: 无法获取用户主目录");
  const auto& dir = *logs_dir;
  out("🔍 [Logger] 日志目录: " + text::quote_path(dir.string()));
  std::error_code ec;
  // The error_code form does not throw: a working directory that cannot be found is reported and
  // start-up goes on.
  auto cwd = std::filesystem::current_path(ec);
  out("🔍 [Logger] 当前工作目录: " +
      (ec ? "获取失败 (" + ec.message() + ")" : text::quote_path(cwd.string())));
  out(fmt::format("🔍 [Logger] 操作系统: {} {}", base::kOs, base::kArch));

  try {
    paths::ensure_dir(dir);
  } catch (const std::system_error& e) {
    err("❌ [Logger] 创建日志目录失败: " + e.code().message());
    throw std::runtime_error("创建日志目录失败: " + e.code().message());
  }
  out("✅ [Logger] 日志目录创建成功");

  auto file = dir / "backend.log";
  bool cleared = true;
  // symlink_status does not follow links, so even a dangling link counts as present, and unlink
  // removes the link rather than its target.
  if (std::filesystem::symlink_status(file).type() != std::filesystem::file_type::not_found) {
    if (::unlink(file.c_str()) == 0) {
      out("已清除旧的后端日志");
    } else {
      err("⚠️ [Logger] 清除旧日志失败: " + errno_text(errno));
      cleared = false;
    }
  }
  if (cleared) out("✅ [Logger] 清除旧日志成功");

  auto id_time = std::chrono::system_clock::now();
  auto session_time = time::now();
  std::string banner = "\n" + std::string(80, '=') + "\n=== 后端日志会话开始 ===\n";
  banner += fmt::format(
      "Session ID: session-{}\n",
      std::chrono::duration_cast<std::chrono::seconds>(id_time.time_since_epoch()).count());
  banner += "时间: " + time::format_rfc3339(session_time, time::Offset::PlusZero) + "\n";
  banner += fmt::format("版本: {}\n平台: {} {}\n", base::kVersion, base::kOs, base::kArch);
  banner += std::string(80, '=') + "\n";
  {
    // If the old file could not be removed, O_TRUNC still empties it, while a symbolic link left
    // at the name makes the open fail. fchmod is needed because the mode given to open applies
    // only to a file it creates.
    utils::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    bool ok = fd && ::fchmod(fd.get(), 0600) == 0;
    // errno is saved at once, before closing the descriptor or building a message can change it.
    int e = errno;
    if (ok) {
      ok = ::write(fd.get(), banner.data(), banner.size()) == static_cast<ssize_t>(banner.size());
      e = errno;
      fd.reset();
    }
    if (!ok) {
      err("❌ [Logger] 写入会话标记失败: " + errno_text(e));
      throw std::runtime_error("写入会话标记失败: " + errno_text(e));
    }
  }
  out("✅ [Logger] 写入会话标记成功");
  out("🔍 [Logger] 开始配置日志系统...");
  try {
    configure_logging(dir);
  } catch (const std::exception& e) {
    // The inner text is kept and prefixed, so the caller's message names both this step and its
    // cause.
    err(std::string("❌ [Logger] 配置日志系统失败: ") + e.what());
    throw std::runtime_error(std::string("配置日志系统失败: ") + e.what());
  }
  out("✅ [Logger] 日志系统配置成功");
  // These records already pass through the new filter and sink, so a filter set to warnings and
  // above leaves them out of the file.
  QLOG_INFO("📝 后端日志系统已启动 [{}环境]", "生产");
  QLOG_INFO("日志目录: {}", text::quote_path(dir.string()));
  out("✅ [Logger] 日志系统初始化完成");
  std::fflush(stderr);
}

}  // namespace quorvanta::log
