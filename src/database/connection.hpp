#pragma once
// The live clients of the registered connections and the status of each. The one place
// where a command turns a connection id into a DatabaseClient. Knows nothing of saved files
// or encrypted fields: the connection service hands it plain configurations.

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "database/client.hpp"
#include "models/connection.hpp"
#include "models/connection_status.hpp"
#include "utils/error.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::database {

// A failure of the manager with the error under it; what() is the message alone.
class ConnectionManagerError : public utils::CausedError<ClientError> {
 public:
  using CausedError::CausedError;
};

// The two maps sit behind two locks that are never held together and never across a network
// call. Shared by the connection service and the health monitor.
class ConnectionManager {
 public:
  // Builds the client (the factory first, the plain InfluxDB clients when it fails) and stores
  // it with a fresh "disconnected" status, replacing what the id had. Throws ClientError.
  void add_connection_client(models::ConnectionConfig config);
  // Stores a client built elsewhere under the id, as add_connection_client stores its own.
  void put_connection_client(const std::string& id, DatabaseClientHandle client);
  // Throws ClientError "连接 '{}' 不存在".
  DatabaseClientHandle get_connection_client(const std::string& id) const;
  bool has_connection_client(const std::string& id) const;
  void remove_connection_client(const std::string& id);

  // Records "connecting", then the outcome. Throws only when no client is registered.
  models::ConnectionTestResult test_registered_connection(const std::string& id);
  // Tests a configuration that is not registered, through a temporary client; never throws.
  models::ConnectionTestResult test_connection_config(const models::ConnectionConfig& config);
  // One test per registered client, one after another.
  std::map<std::string, models::ConnectionTestResult> check_all_connections_health();

  std::unordered_map<std::string, models::ConnectionStatus> collect_connection_statuses() const;
  std::optional<models::ConnectionStatus> lookup_connection_status(const std::string& id) const;
  std::size_t client_count() const;

 private:
  // Applies `change` to the status of the id under the statuses lock; warns when it has none.
  template <typename Fn>
  void update_status(const std::string& id, Fn&& change);

  mutable utils::SharedMutex clients_mutex_;
  std::unordered_map<std::string, DatabaseClientHandle> clients_ QV_GUARDED_BY(clients_mutex_);
  mutable utils::SharedMutex statuses_mutex_;
  std::unordered_map<std::string, models::ConnectionStatus> statuses_
      QV_GUARDED_BY(statuses_mutex_);
};

// The short message of a failed test, from the error text. A refusal names the credentials
// the client's requests carried.
std::string classify_connection_error(const std::string& error,
                                      Credentials credentials = Credentials::Password);
// The short message of a failed test: from the kind of the transport failure behind the error
// (refused, timed out, unreachable, host not found, TLS) when there is one, otherwise from the
// first line of its text.
std::string classify_test_failure(const std::exception& error,
                                  Credentials credentials = Credentials::Password);

// The client of a configuration with plain secrets: the factory first, then the plain InfluxDB
// client of the configured generation. Throws ConnectionManagerError "创建数据库客户端失败".
DatabaseClientHandle build_connection_client(const models::ConnectionConfig& config);

// The generation a version text names by its major number ("1.8", "1x", "v2", "3.1.0"); 0 when
// it names none.
int influx_major_version(std::string_view version);

}  // namespace quorvanta::database
