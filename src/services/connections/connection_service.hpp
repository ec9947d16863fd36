#pragma once
// The one keeper of the user's saved connections: connections.json with secrets encrypted,
// the manager of the live clients, the pool table and the health monitor. Registered among
// the shared services under "connectionService". Operations block; each throws
// ConnectionServiceError (or passes a lower error on) whose what() is the user's text.
//
// Every change of the saved connections is written to the file before it is made in memory:
// a change whose save fails throws the save's error and leaves the saved connections as they
// were. While the start-up load runs, operations on the saved connections wait for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "database/connection.hpp"
#include "database/pool.hpp"
#include "database/s3/registry.hpp"
#include "models/connection.hpp"
#include "models/connection_status.hpp"
#include "services/stores/settings_transfer.hpp"
#include "utils/encryption.hpp"
#include "utils/error.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::services {

// what() stays the message alone; the error under it is kept for logs.
class ConnectionServiceError : public utils::CausedError<> {
 public:
  using CausedError::CausedError;
};

class ConnectionService : public ConnectionStore {
 public:
  ConnectionService(std::shared_ptr<utils::EncryptionService> encryption,
                    std::filesystem::path storage_path);

  // config_dir()/"connections.json" (folder created); the relative "connections.json" with a
  // WARN when there is no configuration folder.
  static std::filesystem::path locate_storage_path();

  const std::filesystem::path& storage_path() const { return storage_path_; }

  // Marks the start-up load as under way: from now until run_initial_load ends, operations on
  // the saved connections wait for it (at most initial_load_wait, then they fail).
  void expect_initial_load();
  // The start-up load (load_connections_file). Releases the waiting operations. A file that
  // cannot be read or parsed is kept aside and the service starts with no saved connections:
  // the answer is then where the file was kept (its own path when it could not be moved). On
  // any other failure the operations answer "加载连接配置失败: {}" until a later load
  // succeeds, and the load's error is thrown.
  std::optional<std::filesystem::path> run_initial_load();
  // Where the start-up load kept an unreadable file, once: the first caller tells the user.
  std::optional<std::filesystem::path> take_kept_aside_notice();
  void set_initial_load_wait(std::chrono::milliseconds wait) { initial_load_wait_ = wait; }
  const std::shared_ptr<database::ConnectionManager>& manager() const { return manager_; }
  const std::shared_ptr<utils::EncryptionService>& encryption() const { return encryption_; }

  // The start-up load is over (or none was expected): the readers of the saved configurations
  // answer at once, without waiting for it. A start-up load's notice may still be pending.
  bool saved_connections_ready() const { return initial_settled_.load(std::memory_order_acquire); }
  bool kept_aside_notice_pending() const;
  std::size_t saved_connection_count() const;

  // Saved configurations, secrets removed.
  std::optional<models::ConnectionConfig> get_connection_config(const std::string& id) const;
  std::vector<models::ConnectionConfig> list_connection_configs() const;
  // The same list as the compact JSON array json::write makes of it, from each record's text
  // written when the record last changed.
  std::string list_connection_configs_json() const;
  // Connections with a live client.
  std::size_t count_connections() const;
  // Takes plain secrets; encrypts them, saves, then keeps the record; answers its id.
  std::string store_connection_config(models::ConnectionConfig config);
  void save_connections_file();
  void load_connections_file();

  // Registration, tests and connect.
  std::unordered_map<std::string, models::ConnectionStatus> get_connection_statuses() const;
  // An object-storage connection is also registered in `s3` when one is given, and entered
  // there again when its live client already exists but `s3` lost it.
  void register_connection_client(const std::string& id, database::S3ClientManager* s3 = nullptr);
  models::ConnectionTestResult test_saved_connection(const std::string& id);
  // Registers (as register_connection_client, `s3` included), tests, and gives the connection a
  // pool.
  void connect_saved_connection(const std::string& id, database::S3ClientManager* s3 = nullptr);

  // Saves without the record, then removes it and its live client; throws
  // "保存连接配置失败: {}" with everything left as it was.
  void delete_saved_connection(const std::string& id);
  // Replaces a saved record with one the interface sent (secrets sent empty or absent keep
  // their stored values) once it is saved, and registers a fresh live client. An
  // object-storage connection's client in `s3` is replaced as well.
  void update_saved_connection(models::ConnectionConfig sent,
                               database::S3ClientManager* s3 = nullptr);

  // Saves an empty list, then removes every saved record with its live client and every pool.
  void clear_all_connection_configs();

  // Pools made by connect_saved_connection.
  std::shared_ptr<database::ConnectionPool> connection_pool(const std::string& id) const;
  // Closes and drops the pool of the id, if any.
  void disconnect_connection_pool(const std::string& id);
  // Throws "连接池不存在: {}".
  database::PoolStats lookup_pool_stats(const std::string& id) const;

  // ConnectionStore: export and import of settings.
  std::vector<models::ConnectionConfig> list_configs() override;
  ImportedConnection decrypt_for_import(const models::ConnectionConfig& stored) override;
  // A stored record with its secrets decrypted; throws ConnectionSecretError.
  models::ConnectionConfig decrypt_secrets(const models::ConnectionConfig& stored);
  // Checks and encrypts every record first; on any failure nothing saved changes.
  void replace_all(std::vector<models::ConnectionConfig> configs) override;

  // Tests a configuration that is not saved (secrets in clear); never throws.
  models::ConnectionTestResult test_new_connection(const models::ConnectionConfig& config);
  // One test per registered client, one after another.
  std::map<std::string, models::ConnectionTestResult> check_all_connections_health();

  // Health monitor (connection_monitor.cpp): tests every registered client every
  // `interval_seconds` on a loop of the runtime and logs one record per test. Answers false when
  // it already runs; an interval of 0 is refused with ConnectionServiceError.
  bool start_connection_monitoring(base::Runtime& runtime, std::uint64_t interval_seconds);
  // Ends the monitor, also in the middle of a pass; waits for the test under way.
  void stop_connection_monitoring();
  bool monitoring_active() const { return monitoring_active_->load(); }
  struct MonitorTask;  // one run of the monitor

 private:
  using ConfigMap = std::unordered_map<std::string, models::ConnectionConfig>;
  // A saved record and its text in connections.json, written once when the record changes, so
  // that a save of one change copies the other records' texts instead of writing them again.
  struct Saved {
    models::ConnectionConfig config;
    std::string text;
    std::string shown;  // its compact JSON without its secrets, as the lists answer it
  };
  using SavedMap = std::unordered_map<std::string, Saved>;

  // Waits for the start-up load; throws its failure, or a time-out.
  void await_initial_load() const QV_EXCLUDES(initial_mutex_);
  // Applies `edit` to a copy of the saved records, writes the copy, and only then makes it the
  // saved records; `touched` names the ids the edit changes (nothing: all of them). Throws the
  // save's error with nothing changed. Every record is written again: for changes of many.
  template <typename Edit>
  void commit_change(const std::optional<std::vector<std::string>>& touched, Edit&& edit)
      QV_EXCLUDES(save_mutex_, configs_mutex_);
  // The same for a change of the one record `id`: `edit` gets a copy of it (nothing when it is
  // not saved) and leaves it changed, or nothing to delete it. Only that record is written
  // anew; the file takes the others' texts as they are.
  template <typename Edit>
  void commit_one(const std::string& id, Edit&& edit) QV_EXCLUDES(save_mutex_, configs_mutex_);
  // Writes the saved records to the file, with the record `id` replaced by `changed` (nothing:
  // left out) when `id` is not empty.
  void write_file_locked(const SavedMap& saved, const std::string& id = {},
                         const std::optional<Saved>& changed = std::nullopt)
      QV_REQUIRES(save_mutex_);
  // The stored (encrypted) record of the id.
  std::optional<models::ConnectionConfig> stored_config(const std::string& id) const;
  // The record and its text in the file.
  static Saved saved_form(models::ConnectionConfig config);
  static SavedMap saved_forms(ConfigMap configs);
  // Looks for "_internal" on a connected InfluxDB server; never fails.
  void check_internal_database(const std::string& id);
  void drop_all_pools();

  std::filesystem::path storage_path_;
  std::shared_ptr<database::ConnectionManager> manager_;
  std::shared_ptr<utils::EncryptionService> encryption_;
  // One change or load commit at a time, taken before configs_mutex_; guards the fields of
  // the load under way.
  utils::Mutex save_mutex_ QV_ACQUIRED_BEFORE(configs_mutex_);
  mutable utils::SharedMutex configs_mutex_;
  SavedMap configs_ QV_GUARDED_BY(configs_mutex_);
  // While a load reads the file: the ids changed meanwhile, which the load leaves as they are.
  bool load_running_ QV_GUARDED_BY(save_mutex_) = false;
  bool load_touched_all_ QV_GUARDED_BY(save_mutex_) = false;
  std::unordered_set<std::string> load_touched_ QV_GUARDED_BY(save_mutex_);
  // One load at a time.
  utils::Mutex load_mutex_ QV_ACQUIRED_BEFORE(save_mutex_);
  // The start-up load: waited for by the operations on the saved connections.
  enum class InitialLoad : std::uint8_t { None, Running, Failed };
  mutable utils::Mutex initial_mutex_;
  mutable std::condition_variable initial_done_;
  InitialLoad initial_state_ QV_GUARDED_BY(initial_mutex_) = InitialLoad::None;
  std::string initial_error_ QV_GUARDED_BY(initial_mutex_);
  std::atomic<bool> initial_settled_{true};
  std::chrono::milliseconds initial_load_wait_{std::chrono::seconds(30)};
  mutable utils::SharedMutex pools_mutex_;
  std::unordered_map<std::string, std::shared_ptr<database::ConnectionPool>> pools_
      QV_GUARDED_BY(pools_mutex_);
  // Set when connections.json could be neither read nor moved aside: no save overwrites it.
  std::atomic<bool> unreadable_file_{false};
  // Where the last load kept an unreadable file.
  std::optional<std::filesystem::path> kept_aside_ QV_GUARDED_BY(load_mutex_);
  // The same for the start-up load, until take_kept_aside_notice.
  std::optional<std::filesystem::path> kept_aside_notice_ QV_GUARDED_BY(initial_mutex_);
  std::shared_ptr<std::atomic<bool>> monitoring_active_ =
      std::make_shared<std::atomic<bool>>(false);
  utils::Mutex monitor_mutex_;
  // Joined when the last share goes.
  std::shared_ptr<MonitorTask> monitor_task_ QV_GUARDED_BY(monitor_mutex_);
};

}  // namespace quorvanta::services
