#pragma once
// The held-back saves of user_preferences.json: updates that follow each other within a second
// are kept in the store at once, and the file receives the latest record once, after a delay.

#include <chrono>
#include <memory>

#include "base/runtime.hpp"
#include "models/preferences.hpp"
#include "services/stores/settings_service.hpp"
#include "utils/guarded.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::services {

using PreferencesGuard = utils::Guarded<models::UserPreferences>;

// Saves the stored preferences later, once per delay however many updates asked for it. A save
// still held back when the runtime shuts down is written then. Lock order: the store's lock,
// then the saver's own, then the persistence manager's.
class PreferencesSaver : public std::enable_shared_from_this<PreferencesSaver> {
 public:
  static constexpr std::chrono::milliseconds kDelay{1000};

  // Writes what is held back at the runtime's shutdown.
  static std::shared_ptr<PreferencesSaver> create(base::Runtime& runtime,
                                                  std::shared_ptr<PreferencesGuard> store,
                                                  std::shared_ptr<PersistenceGuard> persistence,
                                                  std::chrono::milliseconds delay = kDelay);

  // With the store's lock held, after its record was replaced without being saved: the file
  // follows within the delay.
  void hold_back();
  // With the store's lock held, after the stored record was written: nothing is held back.
  void saved();
  // Writes a held-back record now, under the store's lock. A failed save stays held back for
  // the next flush; a poisoned store is logged and nothing is written.
  void flush();
  bool pending() const;

  PreferencesSaver(base::Runtime& runtime, std::shared_ptr<PreferencesGuard> store,
                   std::shared_ptr<PersistenceGuard> persistence, std::chrono::milliseconds delay);

 private:
  base::Runtime& runtime_;
  std::shared_ptr<PreferencesGuard> store_;
  std::shared_ptr<PersistenceGuard> persistence_;
  std::chrono::milliseconds delay_;
  mutable utils::Mutex mutex_;
  // The store holds a record the file does not.
  bool pending_ QV_GUARDED_BY(mutex_) = false;
  bool armed_ QV_GUARDED_BY(mutex_) = false;  // a timer will flush
};

}  // namespace quorvanta::services
