/*
 * Delays preference writes so that a burst of updates costs one. hold_back() marks the record
 * pending and arms a timer, flush() writes whatever the store holds by then, and saved() drops the
 * mark when the record was written by another path.
 */
#include "services/stores/preferences_saver.hpp"

#include "utils/logger.hpp"
#include "utils/mutex.hpp"

// Part of update_user_preferences, whose lines it shares.
QLOG_TARGET(quorvanta::log_modules::kUserExperience);

namespace quorvanta::services {

PreferencesSaver::PreferencesSaver(base::Runtime& runtime, std::shared_ptr<PreferencesGuard> store,
                                   std::shared_ptr<PersistenceGuard> persistence,
                                   std::chrono::milliseconds delay)
    : runtime_(runtime),
      store_(std::move(store)),
      persistence_(std::move(persistence)),
      delay_(delay) {}

std::shared_ptr<PreferencesSaver> PreferencesSaver::create(
    base::Runtime& runtime, std::shared_ptr<PreferencesGuard> store,
    std::shared_ptr<PersistenceGuard> persistence, std::chrono::milliseconds delay) {
  // The shutdown callback owns the saver, while the timer holds it weakly and does nothing once it
  // is gone.
  auto saver =
      std::make_shared<PreferencesSaver>(runtime, std::move(store), std::move(persistence), delay);
  // Runs once no command task runs any more, so nothing is held back after it.
  runtime.at_shutdown([saver] { saver->flush(); });
  return saver;
}

void PreferencesSaver::hold_back() {
  utils::LockGuard lock(mutex_);
  pending_ = true;
  // A running timer is not restarted: with a 1000 ms delay, updates at 0, 300 and 900 ms give one
  // write at about 1000 ms, with the last record.
  if (armed_) return;
  armed_ = true;
  runtime_.spawn_after(delay_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

void PreferencesSaver::saved() {
  utils::LockGuard lock(mutex_);
  pending_ = false;
}

void PreferencesSaver::flush() {
  try {
    auto preferences = store_->lock();
    {
      utils::LockGuard lock(mutex_);
      // Cleared even when nothing is pending, or the next hold_back() would count on a timer that
      // has already fired.
      armed_ = false;
      if (!pending_) return;
      pending_ = false;
    }
    // A returned text means the save failed. The record is pending again with no timer armed, so
    // the next hold_back() or flush() carries it.
    if (save_user_preferences(*persistence_, *preferences)) {
      utils::LockGuard lock(mutex_);
      pending_ = true;
    }
  } catch (const utils::LockPoisoned& e) {
    utils::LockGuard lock(mutex_);
    armed_ = false;
    if (pending_) QLOG_ERROR("获取偏好设置存储锁失败: {}", e.what());
  }
}

bool PreferencesSaver::pending() const {
  utils::LockGuard lock(mutex_);
  return pending_;
}

}  // namespace quorvanta::services
