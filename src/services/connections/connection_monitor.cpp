// The connection health monitor: a runtime loop that tests every registered client once per
// interval and writes one health record per test to the backend log. Also the on-demand
// tests of every registered client and of a configuration that is not saved.

#include <algorithm>
#include <chrono>
#include <stop_token>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "services/connections/connection_service.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/time.hpp"

QLOG_TARGET(quorvanta::log_modules::kConnectionService);

namespace quorvanta::services {

// One run of the monitor. Stopping it ends the loop between ticks and between two tests of a
// pass; the object waits for the test under way when it goes.
struct ConnectionService::MonitorTask {
  std::stop_source stop;
  base::LoopEnd end;

  void halt() {
    stop.request_stop();
    end.wait();
  }

  ~MonitorTask() { halt(); }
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
void run_pass(const std::stop_token& stop, database::ConnectionManager& manager) {
  std::vector<std::string> ids;
  for (const auto& [id, status] : manager.collect_connection_statuses()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    if (stop.stop_requested()) return;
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

}  // namespace

bool ConnectionService::start_connection_monitoring(base::Runtime& runtime,
                                                    std::uint64_t interval_seconds) {
  QLOG_DEBUG("启动健康监控，间隔: {}秒", interval_seconds);
  if (interval_seconds == 0) throw ConnectionServiceError("监控间隔必须大于 0 秒");
  if (monitoring_active_->exchange(true)) {
    QLOG_WARN("健康监控已经在运行");
    return false;
  }
  auto task = std::make_shared<MonitorTask>();
  std::shared_ptr<MonitorTask> previous;
  {
    utils::LockGuard lock(monitor_mutex_);
    // A stop that came between the flag and here has already ended this run.
    task->end = runtime.every(
        std::chrono::seconds(interval_seconds), task->stop.get_token(),
        [stop = task->stop, active = monitoring_active_, manager = manager_]() mutable {
          if (!active->load()) {
            stop.request_stop();
            return;
          }
          try {
            run_pass(stop.get_token(), *manager);
          } catch (const std::exception& e) {
            QLOG_WARN("健康检查失败: {}", e.what());
          }
        });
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
    utils::LockGuard lock(monitor_mutex_);
    monitoring_active_->store(false);
    task = std::move(monitor_task_);
  }
  if (task) task->halt();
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
