/*
 * Holds one connection's settings beside a list of pooled entries and turns that list into counts
 * that can be written as JSON. The entry list is shared and sits behind a reader-writer mutex,
 * whereas the permit numbers are fixed by the constructor and read without it.
 */
#include "database/pool.hpp"

#include "utils/logger.hpp"
#include "utils/mutex.hpp"

QLOG_TARGET("Quorvanta::database::pool");

namespace quorvanta::database {

ConnectionPool::ConnectionPool(models::ConnectionConfig config, std::uint32_t max_connections)
    : config_(std::move(config)),
      available_permits_(max_connections),
      max_connections_(max_connections) {}

void ConnectionPool::close_pool() {
  QLOG_INFO("关闭连接池");
  utils::LockGuard lock(entries_mutex_);
  entries_.clear();
  QLOG_INFO("连接池已关闭");
}

PoolStats ConnectionPool::pool_stats() const {
  PoolStats stats;
  {
    // Total and in-use entries are counted under one shared lock, so the in-use count cannot
    // exceed the total and the unsigned subtraction below cannot wrap: 3 entries with 1 in use
    // leave 2 idle.
    utils::SharedLock lock(entries_mutex_);
    stats.total_connections = entries_.size();
    for (const auto& entry : entries_)
      if (entry.in_use) ++stats.active_connections;
  }
  stats.idle_connections = stats.total_connections - stats.active_connections;
  stats.available_permits = available_permits_;
  stats.max_connections = max_connections_;
  return stats;
}

std::shared_ptr<ConnectionPool> create_connection_pool(models::ConnectionConfig config) {
  return std::make_shared<ConnectionPool>(std::move(config), 10);
}

}  // namespace quorvanta::database

namespace {
using quorvanta::database::PoolStats;
using quorvanta::json::field;

constexpr auto kPoolStatsFields =
    std::make_tuple(field("total_connections", &PoolStats::total_connections),
                    field("active_connections", &PoolStats::active_connections),
                    field("idle_connections", &PoolStats::idle_connections),
                    field("available_permits", &PoolStats::available_permits),
                    field("max_connections", &PoolStats::max_connections));
}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::database::PoolStats, "PoolStats", kPoolStatsFields)
