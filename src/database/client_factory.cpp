// The client factory: a saved connection becomes the live client of its server kind.

#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database/client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "database/influxdb/v2_driver.hpp"
#include "database/influxdb2x_client.hpp"
#include "database/s3_database_client.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::database::client");

namespace quorvanta::database {
namespace {

bool header_text_is_visible(std::string_view value) {
  for (const unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

namespace detector {
QLOG_TARGET("Quorvanta::database::influxdb::detector");

influxdb::DriverCapabilities probe_v1(const std::string& base_url, const utils::HttpClient& client,
                                      const models::ConnectionConfig& config) {
  QLOG_DEBUG("尝试探测 InfluxDB 1.x");
  utils::HttpRequest request;
  request.url = base_url + "/ping";
  if (config.username && config.password)
    request.basic_auth.emplace(*config.username, *config.password);
  const utils::HttpResponse response = client.send(request);
  if (response.status < 200 || response.status > 299)
    throw influxdb::DriverError("不是 InfluxDB 1.x");
  const std::optional<std::string> version = response.header("X-Influxdb-Version");
  if (!version || !header_text_is_visible(*version))
    throw influxdb::DriverError("不是 InfluxDB 1.x");
  QLOG_DEBUG("检测到 InfluxDB 1.x 版本: {}", *version);
  influxdb::DriverCapabilities caps = influxdb::v1_capabilities();
  caps.version = *version;
  return caps;
}

}  // namespace detector

namespace unified {
QLOG_TARGET("Quorvanta::database::influxdb_client");

using Probe = influxdb::DriverCapabilities (*)(const std::string&, const utils::HttpClient&,
                                               const models::ConnectionConfig&);

influxdb::DriverCapabilities detect(const std::string& base_url, const utils::HttpClient& client,
                                    const models::ConnectionConfig& config) {
  if (config.version) QLOG_INFO("配置中指定版本: {}", *config.version);
  if (auto configured = configured_influxdb_version(config)) {
    switch (configured->generation) {
      case 2:
        QLOG_INFO("根据配置直接识别为 InfluxDB 2.x");
        break;
      case 3:
        QLOG_INFO("根据配置直接识别为 InfluxDB 3.x");
        break;
      default:
        QLOG_INFO("根据配置直接识别为 InfluxDB 1.x");
        break;
    }
    return *configured;
  }

  const Probe v1 = &probe_influxdb_v1;
  const Probe v2 = &probe_influxdb_v2;
  const Probe v3 = &probe_influxdb_v3;
  std::vector<Probe> order;
  if (config.v2_config) {
    QLOG_INFO("检测到 v2_config，优先尝试 InfluxDB 2.x");
    order = {v2, v3, v1, v2, v3};
  } else {
    order = {v1, v2, v3};
  }
  for (const Probe probe : order) {
    try {
      influxdb::DriverCapabilities caps = probe(base_url, client, config);
      switch (caps.generation) {
        case 2:
          QLOG_INFO("检测到 InfluxDB 2.x: {}", caps.version);
          break;
        case 3:
          QLOG_INFO("检测到 InfluxDB 3.x: {}", caps.version);
          break;
        default:
          QLOG_INFO("检测到 InfluxDB 1.x: {}", caps.version);
          break;
      }
      return caps;
    } catch (const std::exception&) {
      // Each probe logs its own steps; the next one is tried.
    }
  }
  throw ClientError("无法识别 InfluxDB 版本，请检查连接配置");
}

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

DatabaseClientHandle create_influxdb(models::ConnectionConfig config) {
  using unified::qlog_target_;
  QLOG_INFO("创建 InfluxDB 客户端: {}:{}", config.host, config.port);
  const std::string base_url = influxdb::influx_base_url(config);
  const utils::HttpClient probe_client = utils::build_http_client(config);
  QLOG_INFO("开始探测 InfluxDB 版本: {}", base_url);
  const influxdb::DriverCapabilities caps = unified::detect(base_url, probe_client, config);

  std::shared_ptr<influxdb::InfluxDBDriver> driver;
  switch (caps.generation) {
    case 1:
      driver = v1_driver::build(config, base_url);
      break;
    case 2:
      driver = v2_driver::build(config, base_url);
      break;
    case 3:
      if (!caps.supports_flight_sql) throw ClientError("InfluxDB 3.x 轻量客户端暂未实现");
      if (!config.v2_config) throw ClientError("缺少 InfluxDB 3.x 配置");
      throw ClientError("InfluxDB 3.x FlightSQL 驱动暂未实现");
    default:
      throw ClientError(fmt::format("不支持的 InfluxDB 版本: {}", caps.generation));
  }
  return std::make_shared<const DatabaseClient>(
      std::make_shared<UnifiedInfluxDBClient>(std::move(config), std::move(driver)));
}

}  // namespace

std::optional<unsigned> version_major(std::string_view version) {
  std::size_t i = 0;
  unsigned major = 0;
  while (i < version.size() && std::isdigit(static_cast<unsigned char>(version[i]))) {
    if (major > 100000) return std::nullopt;
    major = major * 10 + static_cast<unsigned>(version[i] - '0');
    ++i;
  }
  if (i == 0) return std::nullopt;
  return major;
}

std::optional<influxdb::DriverCapabilities> configured_influxdb_version(
    const models::ConnectionConfig& config) {
  if (!config.version) return std::nullopt;
  const std::optional<unsigned> major = version_major(text::trim_unicode(*config.version));
  if (!major) return std::nullopt;
  influxdb::DriverCapabilities caps;
  if (*major == 2 && config.v2_config) {
    caps = influxdb::v2_capabilities();
  } else if (*major == 3 && config.v2_config) {
    // A 3.x server named by configuration: SQL, no InfluxQL, no Flight SQL port known.
    caps = influxdb::v3_capabilities();
    caps.supports_influxql = false;
    caps.supports_flight_sql = false;
  } else if (*major == 1) {
    caps = influxdb::v1_capabilities();
  } else {
    return std::nullopt;
  }
  caps.version = *config.version;
  return caps;
}

influxdb::DriverCapabilities probe_influxdb_v1(const std::string& base_url,
                                               const utils::HttpClient& probe_client,
                                               const models::ConnectionConfig& config) {
  return detector::probe_v1(base_url, probe_client, config);
}

influxdb::DriverCapabilities detect_influxdb_version(const std::string& base_url,
                                                     const utils::HttpClient& probe_client,
                                                     const models::ConnectionConfig& config) {
  return unified::detect(base_url, probe_client, config);
}

DatabaseClientHandle create_unified_client(models::ConnectionConfig config) {
  switch (config.db_type) {
    case models::DbType::InfluxDB:
      QLOG_INFO("创建统一 InfluxDB 客户端: {}:{}", config.host, config.port);
      return create_influxdb(std::move(config));
    case models::DbType::IoTDB:
      // The IoTDB client is not part of this build yet.
      throw ClientError("不支持的数据库类型: IoTDB");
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
