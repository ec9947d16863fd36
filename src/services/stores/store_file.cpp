/*
 * Writes a store's contents to its file, either at once (save, commit_change) or after a delay
 * (hold_back, then flush). These paths meet in write_locked, which runs the write callback under
 * write_mutex_ and turns its failures into StoreFileError. The flags about waiting changes sit
 * behind state_mutex_, which is not held during the write, so hold_back need not wait for the
 * disk.
 */
#include "services/stores/store_file.hpp"

#include <chrono>
#include <optional>

#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/persistence.hpp"

QLOG_TARGET("Quorvanta::services::stores::store_file");

namespace quorvanta::services {

StoreFile::StoreFile(base::Runtime& runtime, std::string file_name, Write write, Options options)
    : runtime_(runtime),
      file_name_(std::move(file_name)),
      write_(std::move(write)),
      options_(std::move(options)) {}

std::shared_ptr<StoreFile> StoreFile::create(base::Runtime& runtime, std::string file_name,
                                             Write write, Options options) {
  // The object must be owned by a shared_ptr: hold_back uses weak_from_this, which would otherwise
  // be empty and make its timer do nothing.
  auto file = std::make_shared<StoreFile>(runtime, std::move(file_name), std::move(write),
                                          std::move(options));
  // Runs once no command task runs any more, so nothing is held back after it.
  runtime.at_shutdown([file] { file->flush(); });
  return file;
}

std::shared_ptr<StoreFile> StoreFile::create(base::Runtime& runtime,
                                             std::shared_ptr<PersistenceGuard> persistence,
                                             std::string file_name, Render render,
                                             Options options) {
  // The lambda takes its own copy of the name, because file_name is moved into the writer below.
  auto write = [persistence = std::move(persistence), name = file_name,
                render = std::move(render)] {
    // The text is rendered before the manager is locked, so the store's lock is not taken inside
    // the manager's.
    std::string text = render();
    std::optional<utils::PersistenceError> failed;
    {
      auto manager = persistence->lock();
      // Caught while the manager is held: an exception leaving the holder would poison it for
      // every other file of the folder.
      try {
        manager->write_text_file(name, text);
      } catch (const utils::PersistenceError& e) {
        failed = e;
      }
    }
    if (failed) throw *failed;
  };
  return create(runtime, std::move(file_name), std::move(write), std::move(options));
}

void StoreFile::write_locked() {
  {
    utils::LockGuard state(state_mutex_);
    // Cleared before write_ reads the store. A hold_back arriving during the write sets it again
    // and so still gets its flush; clearing it afterwards would lose that change.
    pending_ = false;
  }
  auto failed = [this] {
    utils::LockGuard state(state_mutex_);
    pending_ = true;
  };
  try {
    write_();
    writes_.fetch_add(1, std::memory_order_relaxed);
  } catch (const utils::PersistenceError& e) {
    failed();
    throw StoreFileError(e.what(), e.cause(), e.reason());
  } catch (const std::exception& e) {
    failed();
    throw StoreFileError("存储访问失败", e.what(), e.what());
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
  // A good write ends the silence, so the next held-back failure is told again.
  failure_told_ = false;
}

void StoreFile::commit_change(const std::function<void()>& change) {
  utils::LockGuard write(write_mutex_);
  bool was_pending = false;
  {
    utils::LockGuard state(state_mutex_);
    was_pending = pending_;
  }
  // Taken before the change, under the write lock: no other change of this store comes
  // between the copy and its restoring.
  std::function<void()> restore;
  if (options_.snapshot) restore = options_.snapshot();
  change();
  try {
    write_locked();
  } catch (const StoreFileError& e) {
    QLOG_ERROR("保存 {} 失败，已撤销此次更改: {} ({})", file_name_, e.what(), e.cause());
    if (restore) {
      restore();
      // What the store holds is again what the file held before.
      utils::LockGuard state(state_mutex_);
      pending_ = was_pending;
    }
    throw;
  }
  failure_told_ = false;
}

void StoreFile::hold_back() {
  utils::LockGuard state(state_mutex_);
  pending_ = true;
  // While a timer is armed, further calls neither add one nor postpone it. With a delay of 250 ms,
  // calls at 0, 100 and 200 ms share the flush at about 250 ms.
  if (armed_) return;
  armed_ = true;
  armed_at_ = std::chrono::steady_clock::now();
  // The timer holds a weak pointer, so it does not keep the writer alive.
  runtime_.spawn_after(options_.delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

void StoreFile::flush() {
  const auto called = std::chrono::steady_clock::now();
  utils::LockGuard write(write_mutex_);
  std::chrono::steady_clock::time_point armed_at;
  {
    utils::LockGuard state(state_mutex_);
    armed_at = armed_at_;
    // Disarmed before the write begins: a change that comes during the write then arms a timer of
    // its own.
    armed_ = false;
    // A save or commit may have written the change while this call waited for the write lock.
    if (!pending_) return;
  }
  try {
    const auto began = std::chrono::steady_clock::now();
    write_locked();
    failure_told_ = false;
    using ms = std::chrono::milliseconds;
    const auto done = std::chrono::steady_clock::now();
    QLOG_DEBUG("已写入 {}: 变更后 {} ms 开始 (等待写锁 {} ms), 写入用时 {} ms", file_name_,
               std::chrono::duration_cast<ms>(began - armed_at).count(),
               std::chrono::duration_cast<ms>(began - called).count(),
               std::chrono::duration_cast<ms>(done - began).count());
  } catch (const StoreFileError& e) {
    QLOG_ERROR("保存 {} 失败: {} ({})", file_name_, e.what(), e.cause());
    // No timer is armed for a retry. pending_ stays set, and the next hold_back or the shutdown
    // flush tries again.
    if (failure_told_ || !options_.failed) return;
    failure_told_ = true;
    try {
      options_.failed(e);
    } catch (const std::exception& told) {
      QLOG_ERROR("无法告知 {} 的保存失败: {}", file_name_, told.what());
    }
  }
}

bool StoreFile::pending() const {
  utils::LockGuard state(state_mutex_);
  return pending_;
}

}  // namespace quorvanta::services
