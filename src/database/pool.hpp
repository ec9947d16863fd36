#pragma once
// The pool of one connected saved connection and its counts. Nothing hands entries out yet,
// so a pool's list stays empty and its permits free.

#include <cstdint>
#include <memory>
#include <vector>

#include "database/influxdb/plain/v1_client.hpp"
#include "models/connection.hpp"
#include "utils/json/record.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::database {

struct PooledConnection {
  std::shared_ptr<InfluxDB1xClient> client;
  bool in_use = false;
};

struct PoolStats {
  std::uint64_t total_connections = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t idle_connections = 0;
  std::uint64_t available_permits = 0;
  std::uint64_t max_connections = 0;
};

class ConnectionPool {
 public:
  // `config` carries its password decrypted, its other secrets as stored.
  explicit ConnectionPool(models::ConnectionConfig config, std::uint32_t max_connections = 10);

  const models::ConnectionConfig& config() const { return config_; }
  void close_pool();
  PoolStats pool_stats() const;

 private:
  models::ConnectionConfig config_;
  mutable utils::SharedMutex entries_mutex_;
  std::vector<PooledConnection> entries_ QV_GUARDED_BY(entries_mutex_);
  std::uint32_t available_permits_;
  std::uint32_t max_connections_;
};

std::shared_ptr<ConnectionPool> create_connection_pool(models::ConnectionConfig config);

}  // namespace quorvanta::database

QV_JSON_RECORD(quorvanta::database::PoolStats);
