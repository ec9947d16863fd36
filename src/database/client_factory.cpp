// The client factory: a saved connection becomes the live client of its server kind.

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database/client.hpp"
#include "database/connection_http.hpp"
#include "database/influxdb/detector.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "database/influxdb/v2_driver.hpp"
#include "database/influxdb/v3_driver.hpp"
#include "database/iotdb/official_client.hpp"
#include "database/s3/object_storage_client.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::database::client");

namespace quorvanta::database {
namespace {

namespace unified {
QLOG_TARGET("Quorvanta::database::influxdb_client");
}  // namespace unified

namespace v1_driver {
QLOG_TARGET("Quorvanta::database::influxdb::v1_driver");
std::shared_ptr<influxdb::InfluxDBDriver> build(const models::ConnectionConfig& config,
                                                const std::string& base_url) {
  QLOG_INFO("创建 InfluxDB 1.x 驱动: {}", base_url);
  return influxdb::make_v1_driver(config);
}
}  // namespace v1_driver

namespace v2_driver {
QLOG_TARGET("Quorvanta::database::influxdb::v2_driver");
std::shared_ptr<influxdb::InfluxDBDriver> build(const models::ConnectionConfig& config,
                                                const std::string& base_url) {
  if (!config.v2_config) throw ClientError("缺少 InfluxDB 2.x 配置");
  auto driver = influxdb::make_v2_driver(config);
  QLOG_INFO("创建 InfluxDB 2.x 驱动: {}", base_url);
  return driver;
}
}  // namespace v2_driver

constexpr std::chrono::milliseconds kFlightLookLimit{5000};

DatabaseClientHandle create_influxdb(models::ConnectionConfig config,
                                     std::optional<utils::Deadline> deadline) {
  using unified::qlog_target_;
  QLOG_INFO("创建 InfluxDB 客户端: {}:{}", config.host, config.port);
  const std::string base_url = influxdb::influx_base_url(config);
  const utils::HttpClient probe_client = database::build_http_client(config);
  QLOG_INFO("开始探测 InfluxDB 版本: {}", base_url);
  influxdb::ProbeBudget budget;
  budget.deadline = deadline;
  const influxdb::DriverCapabilities caps =
      detect_influxdb_version(base_url, probe_client, config, &budget);

  std::shared_ptr<influxdb::InfluxDBDriver> driver;
  switch (caps.generation) {
    case 1:
      driver = v1_driver::build(config, base_url);
      break;
    case 2:
      driver = v2_driver::build(config, base_url);
      break;
    case 3: {
      if (!config.v2_config) throw ClientError("缺少 InfluxDB 3.x 配置");
      // A 3.x server named by configuration or found over HTTP is looked at for Flight SQL as
      // a detected one is; where its port does not answer HTTP/2 the statements go over HTTP.
      bool flight = caps.supports_flight_sql;
      if (!flight) {
        const std::chrono::milliseconds limit =
            probe_client.timeout().count() > 0 ? probe_client.timeout() : kFlightLookLimit;
        flight = influxdb::flight_sql_answers(config, limit, &budget);
        if (budget.silent) throw_server_silent(budget, config);
      }
      driver = flight ? influxdb::make_v3_driver(config)
                      : influxdb::make_v3_driver(config, influxdb::http_sql_connector(), false);
      break;
    }
    default:
      throw ClientError(fmt::format("不支持的 InfluxDB 版本: {}", caps.generation));
  }
  return std::make_shared<const DatabaseClient>(
      std::make_shared<UnifiedInfluxDBClient>(std::move(config), std::move(driver)));
}

namespace unified {
// No connection is opened here: the first statement connects.
DatabaseClientHandle create_iotdb(models::ConnectionConfig config) {
  QLOG_INFO("创建IoTDB官方客户端: {}:{}", config.host, config.port);
  auto slot = std::make_shared<IoTDBSlot>();
  slot->client = std::make_unique<iotdb::IoTDBOfficialClient>(std::move(config));
  QLOG_INFO("IoTDB官方客户端创建成功");
  return std::make_shared<const DatabaseClient>(std::move(slot));
}
}  // namespace unified
using unified::create_iotdb;

}  // namespace

DatabaseClientHandle create_unified_client(models::ConnectionConfig config,
                                           std::optional<utils::Deadline> deadline) {
  switch (config.db_type) {
    case models::DbType::InfluxDB:
      QLOG_INFO("创建统一 InfluxDB 客户端: {}:{}", config.host, config.port);
      return create_influxdb(std::move(config), deadline);
    case models::DbType::IoTDB:
      return create_iotdb(std::move(config));
    case models::DbType::ObjectStorage:
      QLOG_INFO("创建S3/对象存储客户端: {}:{}", config.host, config.port);
      return std::make_shared<const DatabaseClient>(std::make_shared<ObjectStorageClient>(config));
    case models::DbType::Prometheus:
      throw ClientError("不支持的数据库类型: Prometheus");
    case models::DbType::Elasticsearch:
      throw ClientError("不支持的数据库类型: Elasticsearch");
  }
  throw ClientError("不支持的数据库类型");
}

}  // namespace quorvanta::database
