#pragma once
// The one keeper of the user's saved connections: connections.json with secrets encrypted,
// the manager of the live clients, the pool table and the health monitor. Registered among
// the shared services under "connectionService". Operations block; each throws
// ConnectionServiceError (or passes a lower error on) whose what() is the user's text.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/connection.hpp"
#include "database/pool.hpp"
#include "models/connection.hpp"
#include "models/connection_status.hpp"
#include "services/settings_transfer.hpp"
#include "utils/encryption.hpp"

namespace quorvanta::services {

class ConnectionServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConnectionService : public ConnectionStore {
 public:
  ConnectionService(std::shared_ptr<utils::EncryptionService> encryption,
                    std::filesystem::path storage_path);

  const std::filesystem::path& storage_path() const { return storage_path_; }
  const std::shared_ptr<database::ConnectionManager>& manager() const { return manager_; }
  const std::shared_ptr<utils::EncryptionService>& encryption() const { return encryption_; }

  // Saved configurations, secrets removed.
  std::optional<models::ConnectionConfig> get_connection_config(const std::string& id) const;
  std::vector<models::ConnectionConfig> list_connection_configs() const;
  // Connections with a live client.
  std::size_t count_connections() const;
  // Takes plain secrets; encrypts them, keeps and saves the record; answers its id.
  std::string store_connection_config(models::ConnectionConfig config);
  void save_connections_file();
  void load_connections_file();

  // Registration, tests and connect.
  std::unordered_map<std::string, models::ConnectionStatus> get_connection_statuses() const;
  void register_connection_client(const std::string& id);
  models::ConnectionTestResult test_saved_connection(const std::string& id);
  void connect_saved_connection(const std::string& id);

  // Tests a configuration that is not saved (secrets in clear); never throws.
  models::ConnectionTestResult test_new_connection(const models::ConnectionConfig& config);
  // One test per registered client, one after another.
  std::map<std::string, models::ConnectionTestResult> check_all_connections_health();

  // Health monitor (connection_monitor.cpp): tests every registered client every
  // `interval_seconds` on a thread of its own and logs one record per test. Answers false when
  // it already runs; an interval of 0 is refused with ConnectionServiceError.
  bool start_connection_monitoring(std::uint64_t interval_seconds);
  // Ends the monitor, also in the middle of a pass; waits for the test under way.
  void stop_connection_monitoring();
  bool monitoring_active() const { return monitoring_active_->load(); }
  struct MonitorTask;  // one run of the monitor

 private:
  std::filesystem::path storage_path_;
  std::shared_ptr<database::ConnectionManager> manager_;
  std::shared_ptr<utils::EncryptionService> encryption_;
  mutable std::shared_mutex configs_mutex_;
  std::unordered_map<std::string, models::ConnectionConfig> configs_;
  mutable std::shared_mutex pools_mutex_;
  std::unordered_map<std::string, std::shared_ptr<database::ConnectionPool>> pools_;
  std::shared_ptr<std::atomic<bool>> monitoring_active_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex monitor_mutex_;
  std::shared_ptr<MonitorTask> monitor_task_;  // joined when the last share goes
};

}  // namespace quorvanta::services
