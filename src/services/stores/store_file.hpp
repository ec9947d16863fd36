#pragma once
// A store the user builds, kept in one file of the configuration folder: changes that are
// acknowledged (a saved query, a dashboard, an extension) are written before their command
// answers, and a change whose write fails is taken back; frequent ones (the history, the open
// tabs) are held back and written once per delay and at shutdown, a failed write tried again
// with the next change. Whole files are replaced atomically (utils/persistence), 0600.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/runtime.hpp"
#include "services/stores/settings_service.hpp"
#include "utils/encryption.hpp"
#include "utils/error.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::services {

// The files of the kept stores, in the configuration folder.
inline constexpr const char* kSavedQueriesFile = "saved_queries.json";
// One JSON record a line (services/query/history_journal); the history of earlier versions was one
// JSON array in kOldHistoryFile, read once and then replaced.
inline constexpr const char* kHistoryFile = "query_history.jsonl";
inline constexpr const char* kOldHistoryFile = "query_history.json";
inline constexpr const char* kDashboardsFile = "dashboards.json";
inline constexpr const char* kWorkspaceFile = "workspace.json";
inline constexpr const char* kExtensionsFile = "extensions.json";
inline constexpr const char* kNoticesFile = "notices.json";

// A failed write: what() is the text a log shows, cause() the error under it, reason() the
// system's own words for what went wrong ("No space left on device").
class StoreFileError : public utils::CausedError<> {
 public:
  StoreFileError(const std::string& message, std::string cause, std::string reason)
      : CausedError(message, std::move(cause)), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// The file's whole text, taken from the store under its lock.
using StoreRender = std::function<std::string()>;
// Writes what the store holds (all of it, or what its file lacks); throws
// utils::PersistenceError. Runs under the writer's own lock: two never overlap.
using StoreWrite = std::function<void()>;
// Copies what the store holds and gives back what puts the copy in place again.
using StoreSnapshot = std::function<std::function<void()>()>;
// Told of a held-back write that failed, once until a write succeeds again.
using StoreWriteFailed = std::function<void(const StoreFileError&)>;

// How long a held-back change waits for the ones that follow it: with the write itself it stays
// well inside the second the program promises.
inline constexpr std::chrono::milliseconds kHeldBackDelay{250};

struct StoreFileOptions {
  std::chrono::milliseconds delay = kHeldBackDelay;
  StoreSnapshot snapshot;  // what commit() takes a change back with
  StoreWriteFailed failed;
};

// Lock order: the writer's own write lock, then the store's lock (taken by the write and the
// snapshot), then the persistence manager's. hold_back() may be called with the store's lock
// held.
class StoreFile : public std::enable_shared_from_this<StoreFile> {
 public:
  using Render = StoreRender;
  using Write = StoreWrite;
  using Options = StoreFileOptions;
  // Writes what is held back at the runtime's shutdown.
  static std::shared_ptr<StoreFile> create(base::Runtime& runtime, std::string file_name,
                                           Write write, Options options = {});
  // A store kept whole in one file of the persistence manager's folder.
  static std::shared_ptr<StoreFile> create(base::Runtime& runtime,
                                           std::shared_ptr<PersistenceGuard> persistence,
                                           std::string file_name, Render render,
                                           Options options = {});

  // Writes the store now. Throws StoreFileError; the change then stays held back, so a later
  // write or the shutdown tries again.
  void save();
  // Applies `change` to the store, then writes the file; when the write fails the store is put
  // back as it was before the change (the options' snapshot) and StoreFileError is thrown. An
  // exception of `change` itself is passed on, nothing written. Answers what `change` answers.
  template <typename Change>
  auto commit(Change&& change) {
    using Answer = std::invoke_result_t<Change&>;
    if constexpr (std::is_void_v<Answer>) {
      commit_change([&] { change(); });
    } else {
      std::optional<Answer> answer;
      commit_change([&] { answer.emplace(change()); });
      return std::move(*answer);
    }
  }
  // The file follows within the delay; a burst of calls writes it once.
  void hold_back();
  // Writes a held-back change now; a failure is logged, told (options.failed) and stays held
  // back.
  void flush();

  bool pending() const;
  // Completed writes of this file since start.
  std::uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  const std::string& file_name() const { return file_name_; }

  StoreFile(base::Runtime& runtime, std::string file_name, Write write, Options options);

 private:
  void write_locked() QV_REQUIRES(write_mutex_);
  void commit_change(const std::function<void()>& change);

  base::Runtime& runtime_;
  std::string file_name_;
  Write write_;
  Options options_;
  // One write at a time, in the order of their snapshots.
  utils::Mutex write_mutex_ QV_ACQUIRED_BEFORE(state_mutex_);
  mutable utils::Mutex state_mutex_;
  // The store holds a change the file does not.
  bool pending_ QV_GUARDED_BY(state_mutex_) = false;
  bool armed_ QV_GUARDED_BY(state_mutex_) = false;  // a timer will flush
  std::chrono::steady_clock::time_point armed_at_ QV_GUARDED_BY(state_mutex_);
  // A failed held-back write was told; the next good write ends that.
  bool failure_told_ QV_GUARDED_BY(write_mutex_) = false;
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
