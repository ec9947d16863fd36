/*
 * Writes a store's rendered text to its file, at once through save or later through the timer that
 * hold_back starts and flush serves. Both paths hold write_mutex_ and end in write_locked, while
 * pending_ and armed_, under state_mutex_, record what is still owed. A failed write marks the
 * change as pending again but starts no timer, so it waits for the next hold_back, save or flush.
 */
#include "services/store_file.hpp"

#include <optional>

#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/persistence.hpp"

QLOG_TARGET("Quorvanta::services::store_file");

namespace quorvanta::services {

StoreFile::StoreFile(base::Runtime& runtime, std::shared_ptr<PersistenceGuard> persistence,
                     std::string file_name, Render render, std::chrono::milliseconds delay)
    : runtime_(runtime),
      persistence_(std::move(persistence)),
      file_name_(std::move(file_name)),
      render_(std::move(render)),
      delay_(delay) {}

std::shared_ptr<StoreFile> StoreFile::create(base::Runtime& runtime,
                                             std::shared_ptr<PersistenceGuard> persistence,
                                             std::string file_name, Render render,
                                             std::chrono::milliseconds delay) {
  auto file = std::make_shared<StoreFile>(runtime, std::move(persistence), std::move(file_name),
                                          std::move(render), delay);
  // Runs once no command task runs any more, so nothing is held back after it.
  runtime.at_shutdown([file] { file->flush(); });
  return file;
}

void StoreFile::write_locked() {
  {
    // Cleared before the snapshot: a change arriving during the render or the write sets the flag
    // again, whereas clearing it afterwards would lose that mark. The lock ends before render_
    // runs, because render_ takes the store's lock and hold_back may take this one while holding
    // the store's.
    utils::LockGuard state(state_mutex_);
    pending_ = false;
  }
  try {
    std::string text = render_();
    std::optional<utils::PersistenceError> failed;
    {
      auto manager = persistence_->lock();
      // Caught while the manager is held: an exception leaving the holder would poison it for
      // every other file of the folder.
      try {
        manager->write_text_file(file_name_, text);
      } catch (const utils::PersistenceError& e) {
        failed = e;
      }
    }
    if (failed) throw *failed;
    writes_.fetch_add(1, std::memory_order_relaxed);
  } catch (const utils::PersistenceError& e) {
    {
      utils::LockGuard state(state_mutex_);
      pending_ = true;
    }
    throw StoreFileError(e.what(), e.cause());
  } catch (const std::exception& e) {
    {
      utils::LockGuard state(state_mutex_);
      pending_ = true;
    }
    throw StoreFileError("存储访问失败", e.what());
  }
}

void StoreFile::save() {
  utils::LockGuard write(write_mutex_);
  try {
    write_locked();
  } catch (const StoreFileError& e) {
    QLOG_ERROR("保存 {} 失败: {} ({})", file_name_, e.what(), e.cause());
    throw;
  }
}

void StoreFile::hold_back() {
  utils::LockGuard state(state_mutex_);
  pending_ = true;
  // The delay runs from the first call and later calls do not extend it: with 1000 ms, calls at 0,
  // 400 and 900 ms share one flush due at about 1000 ms.
  if (armed_) return;
  armed_ = true;
  // A weak pointer keeps a waiting timer from prolonging the writer's life.
  runtime_.spawn_after(delay_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

void StoreFile::flush() {
  utils::LockGuard write(write_mutex_);
  {
    utils::LockGuard state(state_mutex_);
    // Reset before the write, so a hold_back during it can start a new timer. An earlier save may
    // already have cleared pending_, and then there is nothing to write.
    armed_ = false;
    if (!pending_) return;
  }
  try {
    write_locked();
  } catch (const StoreFileError& e) {
    QLOG_ERROR("保存 {} 失败: {} ({})", file_name_, e.what(), e.cause());
  }
}

bool StoreFile::pending() const {
  utils::LockGuard state(state_mutex_);
  return pending_;
}

}  // namespace quorvanta::services
