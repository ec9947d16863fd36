#include "services/query/history_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/persistence.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::services::query::history_journal");

namespace quorvanta::services {
namespace {

std::string quoted(const std::filesystem::path& p) {
  return text::quote_path(p.native());
}

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

HistoryJournal::Parsed HistoryJournal::parse(std::string_view text) {
  Parsed out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      // Only a write cut short leaves a line without its line feed.
      out.torn = true;
      break;
    }
    out.whole_bytes = end + 1;
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    out.entries.push_back(json::read<QueryHistoryEntry>(line));
  }
  return out;
}

HistoryJournal::HistoryJournal(std::shared_ptr<QueryHistoryStore> store, std::filesystem::path file,
                               Spawn spawn)
    : store_(std::move(store)), path_(std::move(file)), spawn_(std::move(spawn)) {}

void HistoryJournal::start(std::size_t lines, bool replace, std::function<void()> then) {
  utils::LockGuard lock(mutex_);
  auto history = store_->lock();
  appended_ = history->appended();
  reshaped_ = history->reshaped();
  lines_ = lines;
  replace_ = replace;
  then_ = std::move(then);
}

bool HistoryJournal::cut_at(std::uint64_t size) {
  const utils::Fd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  const bool cut = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                   ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0 &&
                   ::fdatasync(fd.get()) == 0;
  if (!cut) QLOG_WARN("无法截去查询历史中不完整的一行: {}: {}", quoted(path_), system_text(errno));
  return cut;
}

std::uint64_t HistoryJournal::replacements() const {
  utils::LockGuard lock(mutex_);
  return replacements_;
}

std::size_t HistoryJournal::lines() const {
  utils::LockGuard lock(mutex_);
  return lines_;
}

void HistoryJournal::fail(const char* step, int error) const {
  const std::string reason = system_text(error);
  throw utils::PersistenceError(fmt::format("{}: {}", step, quoted(path_)),
                                fmt::format("{}: {}", quoted(path_), reason), reason);
}

bool HistoryJournal::take(bool replace, Taken& out) {
  auto history = store_->lock();
  out.appended = history->appended();
  out.reshaped = history->reshaped();
  const auto& held = history->held();
  const std::uint64_t fresh = out.appended - appended_;
  out.whole = replace || out.reshaped != reshaped_ || fresh > held.size() ||
              (!spawn_ && lines_ + fresh > QueryHistory::kCapacity + kSlack);
  out.entries.clear();
  if (!out.whole && fresh == 0) return false;
  if (out.whole)
    out.entries.assign(held.begin(), held.end());
  else
    out.entries.assign(held.end() - static_cast<std::ptrdiff_t>(fresh), held.end());
  return true;
}

void HistoryJournal::write() {
  utils::LockGuard lock(mutex_);
  Taken taken;
  if (!take(replace_, taken)) return;
  if (!taken.whole && !fd_ && !open_for_append()) {
    // The file is gone, or something else stands in its place: written anew.
    replace_ = true;
    take(true, taken);
  }
  std::string text;
  for (const auto& e : taken.entries) {
    text += json::write(*e);
    text.push_back('\n');
  }
  if (taken.whole)
    replace_file(text, taken.entries.size());
  else
    append(text, taken.entries.size());
  appended_ = taken.appended;
  reshaped_ = taken.reshaped;
  if (then_) std::exchange(then_, {})();
  if (spawn_ && !compacting_ && lines_ > QueryHistory::kCapacity + kSlack) {
    compacting_ = true;
    spawn_([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->compact();
    });
  }
}

void HistoryJournal::replace_file(const std::string& text, std::size_t lines) {
  // The appending descriptor would go on writing to the file replaced.
  fd_.reset();
  ++generation_;
  try {
    paths::atomic_write_file(path_, text, 0600);
  } catch (const paths::FileError& e) {
    const std::string reason = e.code().message();
    throw utils::PersistenceError("写入查询历史失败: " + quoted(path_),
                                  std::string(e.what()) + ": " + reason, reason);
  }
  ++replacements_;
  lines_ = lines;
  size_ = text.size();
  replace_ = false;
  sync_wanted_ = false;
}

bool HistoryJournal::open_for_append() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Removed, or replaced by something else, while the program ran: written anew.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR) return false;
    fail("打开查询历史失败", errno);
  }
  fd_.emplace(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    fd_.reset();
    fail("打开查询历史失败", error);
  }
  if (!S_ISREG(st.st_mode)) {
    fd_.reset();
    return false;
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

void HistoryJournal::append(const std::string& text, std::size_t lines) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_->get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      // What went in of these lines is taken out again; when that fails too, the next write
      // replaces the file, so that no later line follows a torn one.
      if (::ftruncate(fd_->get(), static_cast<off_t>(size_)) != 0) {
        fd_.reset();
        replace_ = true;
      }
      fail("写入查询历史失败", error);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  lines_ += lines;
  size_ += text.size();
  // In the file now, whatever becomes of the process; the sync is for the disk.
  if (spawn_) {
    want_sync();
    return;
  }
  if (::fdatasync(fd_->get()) != 0) {
    const int error = errno;
    // Whether the lines reached the disk is not known: the next write starts the file anew.
    fd_.reset();
    replace_ = true;
    fail("同步查询历史失败", error);
  }
}

void HistoryJournal::want_sync() {
  sync_wanted_ = true;
  if (syncing_) return;
  syncing_ = true;
  spawn_([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->sync_loop();
  });
}

// One sync at a time; the appends made while it runs are synced by the next round.
void HistoryJournal::sync_loop() {
  for (;;) {
    int fd_copy = -1;
    int folder_fd = -1;
    std::uint64_t generation = 0;
    {
      utils::LockGuard lock(mutex_);
      if ((!sync_wanted_ || !fd_) && !folder_sync_wanted_) {
        syncing_ = false;
        return;
      }
      if (sync_wanted_ && fd_) fd_copy = ::fcntl(fd_->get(), F_DUPFD_CLOEXEC, 0);
      if (folder_sync_wanted_)
        folder_fd = ::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      sync_wanted_ = false;
      folder_sync_wanted_ = false;
      generation = generation_;
    }
    const utils::Fd fd(fd_copy);
    const utils::Fd folder(folder_fd);
    if (folder.get() >= 0 && ::fsync(folder.get()) != 0)
      QLOG_WARN("同步目录失败: {}: {}", quoted(path_.parent_path()), system_text(errno));
    if (fd.get() < 0 || ::fdatasync(fd.get()) == 0) continue;
    const int error = errno;
    QLOG_ERROR("同步查询历史失败: {}: {}", quoted(path_), system_text(error));
    utils::LockGuard lock(mutex_);
    // Whether the lines reached the disk is not known: the next write starts the file anew.
    if (generation == generation_) {
      fd_.reset();
      replace_ = true;
    }
  }
}

void HistoryJournal::finish() {
  utils::LockGuard lock(mutex_);
  if (fd_ && ::fdatasync(fd_->get()) != 0)
    QLOG_ERROR("同步查询历史失败: {}: {}", quoted(path_), system_text(errno));
  if (folder_sync_wanted_) {
    utils::Fd folder(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0)
      QLOG_WARN("同步目录失败: {}: {}", quoted(path_.parent_path()), system_text(errno));
  }
  sync_wanted_ = false;
  folder_sync_wanted_ = false;
}

// The file written anew from the history, beside the writer: the history is rendered and the
// new file written and synced while appends go on into the old one; then, under the journal's
// lock, the lines appended meanwhile are copied over and the new file takes the old one's
// place. Given up when the file was replaced or the history reshaped in between.
void HistoryJournal::compact() {
  std::vector<HeldEntry> entries;
  std::uint64_t upto = 0;
  std::uint64_t reshaped = 0;
  std::uint64_t generation = 0;
  {
    utils::LockGuard lock(mutex_);
    generation = generation_;
  }
  {
    auto history = store_->lock();
    // Pointers only: the appends wait for this copy, not for a copy of 10,000 entries.
    entries.assign(history->held().begin(), history->held().end());
    upto = history->appended();
    reshaped = history->reshaped();
  }
  std::string text;
  for (const auto& e : entries) {
    text += json::write(*e);
    text.push_back('\n');
  }
  auto done = [this] {
    utils::LockGuard lock(mutex_);
    compacting_ = false;
  };
  paths::TempFile temp;
  try {
    temp = paths::create_temp_file(path_, 0600);
  } catch (const paths::FileError& e) {
    QLOG_ERROR("重写查询历史失败: {}: {}", e.what(), e.code().message());
    done();
    return;
  }
  utils::Fd file(temp.fd);
  auto give_up = [&](const char* step, int error) {
    if (error != 0)
      QLOG_ERROR("重写查询历史失败: {}: {}: {}", step, quoted(path_), system_text(error));
    ::unlink(temp.path.c_str());
  };
  auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (::fchmod(file.get(), 0600) != 0 || !write_all(text) || ::fsync(file.get()) != 0) {
    give_up("写入临时文件", errno);
    done();
    return;
  }

  utils::LockGuard lock(mutex_);
  compacting_ = false;
  if (generation != generation_ || reshaped != reshaped_ || replace_) {
    give_up("", 0);
    return;
  }
  // What the old file holds past the history taken: the latest runs, copied over.
  std::string tail;
  std::size_t tail_lines = 0;
  if (appended_ > upto) {
    auto history = store_->lock();
    const auto& held = history->held();
    const std::uint64_t newer = history->appended() - upto;
    if (history->reshaped() != reshaped || newer > held.size()) {
      give_up("", 0);
      return;
    }
    tail_lines = static_cast<std::size_t>(appended_ - upto);
    const auto first = held.end() - static_cast<std::ptrdiff_t>(newer);
    for (auto it = first; it != first + static_cast<std::ptrdiff_t>(tail_lines); ++it) {
      tail += json::write(**it);
      tail.push_back('\n');
    }
  }
  if (!write_all(tail) || ::fcntl(file.get(), F_SETFL, O_APPEND) != 0) {
    give_up("写入临时文件", errno);
    return;
  }
  if (::rename(temp.path.c_str(), path_.c_str()) != 0) {
    give_up("重命名", errno);
    return;
  }
  fd_.emplace(file.release());
  lines_ = entries.size() + tail_lines;
  size_ = text.size() + tail.size();
  if (upto > appended_) appended_ = upto;
  ++replacements_;
  ++generation_;
  folder_sync_wanted_ = true;
  want_sync();
}

}  // namespace quorvanta::services
