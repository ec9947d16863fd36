// The connection health monitor: a thread of its own that tests every registered client once
// per interval and writes one health record per test to the backend log. Also the on-demand
// tests of every registered client and of a configuration that is not saved.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "services/connection_service.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::services::connection_service");

namespace quorvanta::services {

// One run of the monitor. Stopping it wakes the thread between ticks and between two tests of
// a pass; the object joins its thread when it goes.
struct ConnectionService::MonitorTask {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  std::thread thread;

  bool stopping() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    wake.notify_all();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

  ~MonitorTask() { stop(); }
};

namespace {

std::string health_record(const std::string& id, const models::ConnectionTestResult& result) {
  boost::json::object record;
  record["type"] = "connection_health_update";
  record["connection_id"] = id;
  record["health"] = json::to_value(result);
  record["timestamp"] = time::format_rfc3339(time::now(), time::Offset::PlusZero);
  return json::write(boost::json::value(std::move(record)));
}

// Tests the registered clients in id order, one after another; ends early when stopped.
void run_pass(ConnectionService::MonitorTask& task, database::ConnectionManager& manager) {
  std::vector<std::string> ids;
  for (const auto& [id, status] : manager.collect_connection_statuses()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    if (task.stopping()) return;
    if (!manager.has_connection_client(id)) continue;
    models::ConnectionTestResult result;
    try {
      result = manager.test_registered_connection(id);
    } catch (const std::exception&) {
      continue;  // removed since the list was taken
    }
    QLOG_DEBUG("健康检查事件: {}", health_record(id, result));
  }
}

void run_connection_monitoring(ConnectionService::MonitorTask* task,
                               std::shared_ptr<std::atomic<bool>> active,
                               std::shared_ptr<database::ConnectionManager> manager,
                               std::chrono::seconds period) {
  // The first tick is due at once; each later one a period after the one before, so ticks
  // missed by a long pass come one after another.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(task->mutex);
      if (task->stopped || !active->load()) return;
      if (task->wake.wait_until(lock, due, [task] { return task->stopped; })) return;
    }
    due += period;
    run_pass(*task, *manager);
  }
}

}  // namespace

bool ConnectionService::start_connection_monitoring(std::uint64_t interval_seconds) {
  QLOG_DEBUG("启动健康监控，间隔: {}秒", interval_seconds);
  if (interval_seconds == 0) throw ConnectionServiceError("监控间隔必须大于 0 秒");
  if (monitoring_active_->exchange(true)) {
    QLOG_WARN("健康监控已经在运行");
    return false;
  }
  auto task = std::make_shared<MonitorTask>();
  std::shared_ptr<MonitorTask> previous;
  {
    std::lock_guard lock(monitor_mutex_);
    task->thread = std::thread(run_connection_monitoring, task.get(), monitoring_active_, manager_,
                               std::chrono::seconds(interval_seconds));
    previous = std::exchange(monitor_task_, task);
  }
  previous.reset();  // a run that had already ended by itself
  QLOG_INFO("健康监控已启动");
  return true;
}

void ConnectionService::stop_connection_monitoring() {
  QLOG_DEBUG("停止健康监控");
  std::shared_ptr<MonitorTask> task;
  {
    std::lock_guard lock(monitor_mutex_);
    monitoring_active_->store(false);
    task = std::move(monitor_task_);
  }
  if (task) task->stop();
  QLOG_INFO("健康监控已停止");
}

}  // namespace quorvanta::services

namespace quorvanta::services {

models::ConnectionTestResult ConnectionService::test_new_connection(
    const models::ConnectionConfig& config) {
  QLOG_INFO("🆕 测试新连接: {}", config.name);
  if (config.password)
    QLOG_DEBUG("✓ 密码已提供（应该是明文）");
  else
    QLOG_DEBUG("⚠️  未提供密码");
  return manager_->test_connection_config(config);
}

std::map<std::string, models::ConnectionTestResult>
ConnectionService::check_all_connections_health() {
  QLOG_DEBUG("执行所有连接的健康检查");
  return manager_->check_all_connections_health();
}

}  // namespace quorvanta::services
