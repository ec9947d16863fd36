#pragma once
// A store the user builds, kept as one JSON file of the configuration folder: changes that are
// acknowledged (a saved query, a dashboard, an extension) are written before their command
// answers; frequent ones (the history, the open tabs) are held back and written once per delay
// and at shutdown. Every write replaces the whole file atomically (utils/persistence), 0600.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "services/settings_service.hpp"
#include "utils/encryption.hpp"
#include "utils/error.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::services {

// The files of the kept stores, in the configuration folder.
inline constexpr const char* kSavedQueriesFile = "saved_queries.json";
inline constexpr const char* kHistoryFile = "query_history.json";
inline constexpr const char* kDashboardsFile = "dashboards.json";
inline constexpr const char* kWorkspaceFile = "workspace.json";
inline constexpr const char* kExtensionsFile = "extensions.json";

// A failed write: what() is the text a command answers, cause() the system's reason.
class StoreFileError : public utils::CausedError<> {
 public:
  using CausedError::CausedError;
};

// Lock order: the writer's own write lock, then the store's lock (taken by Render), then the
// persistence manager's. hold_back() may be called with the store's lock held.
class StoreFile : public std::enable_shared_from_this<StoreFile> {
 public:
  static constexpr std::chrono::milliseconds kDelay{1000};
  // The file's whole text, taken from the store under its lock.
  using Render = std::function<std::string()>;

  // Writes what is held back at the runtime's shutdown.
  static std::shared_ptr<StoreFile> create(base::Runtime& runtime,
                                           std::shared_ptr<PersistenceGuard> persistence,
                                           std::string file_name, Render render,
                                           std::chrono::milliseconds delay = kDelay);

  // Writes the store now. Throws StoreFileError; the change then stays held back, so a later
  // write or the shutdown tries again.
  void save();
  // The file follows within the delay; a burst of calls writes it once.
  void hold_back();
  // Writes a held-back change now; a failure is logged and stays held back.
  void flush();

  bool pending() const;
  // Completed writes of this file since start (each one a rename over the file).
  std::uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  const std::string& file_name() const { return file_name_; }

  StoreFile(base::Runtime& runtime, std::shared_ptr<PersistenceGuard> persistence,
            std::string file_name, Render render, std::chrono::milliseconds delay);

 private:
  void write_locked() QV_REQUIRES(write_mutex_);

  base::Runtime& runtime_;
  std::shared_ptr<PersistenceGuard> persistence_;
  std::string file_name_;
  Render render_;
  std::chrono::milliseconds delay_;
  // One write at a time, in the order of their snapshots.
  utils::Mutex write_mutex_ QV_ACQUIRED_BEFORE(state_mutex_);
  mutable utils::Mutex state_mutex_;
  // The store holds a change the file does not.
  bool pending_ QV_GUARDED_BY(state_mutex_) = false;
  bool armed_ QV_GUARDED_BY(state_mutex_) = false;  // a timer will flush
  std::atomic<std::uint64_t> writes_{0};
};

// The writers of the kept stores; reachable by type only. A store without a writer (a test's
// registry) is simply not kept.
struct KeptStores {
  std::shared_ptr<StoreFile> saved_queries;
  std::shared_ptr<StoreFile> history;
  std::shared_ptr<StoreFile> dashboards;
  std::shared_ptr<StoreFile> workspace;
  std::shared_ptr<StoreFile> extensions;
  // The connections' key, which seals the extensions' secrets (in the file and in exports).
  std::shared_ptr<utils::EncryptionService> encryption;
};

}  // namespace quorvanta::services
