// The client factory: a saved connection becomes the live client of its server kind; for an
// InfluxDB connection, after the generation of its server is found (from the configuration, or
// by the probes of influxdb/detector in turn).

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

// Turns a connection configuration into a ready client by switching on its server kind. Only the
// InfluxDB path asks the server anything first: it settles the generation, checks that the
// configuration that generation needs is present, may look for Flight SQL, and then pairs the
// matching driver with the unified client. One probe budget runs through the version probes and
// the Flight SQL look, so a single deadline bounds both and silence noted in it becomes one error.
// The configuration is passed by value and moved into the client as the last step, so anything
// read from it must be read earlier.
QLOG_TARGET(quorvanta::log_modules::kUnifiedClient);

namespace quorvanta::database {
namespace {

namespace v1_driver {
// base_url serves the log line only; the driver is made from config alone. The same holds for the
// 2.x builder below.
std::shared_ptr<influxdb::InfluxDBDriver> build(const models::ConnectionConfig& config,
                                                const std::string& base_url) {
  QV_LOG_AS(log_modules::kV1Driver, Info, "创建 InfluxDB 1.x 驱动: {}", base_url);
  return influxdb::make_v1_driver(config);
}
}  // namespace v1_driver

namespace v2_driver {
std::shared_ptr<influxdb::InfluxDBDriver> build(const models::ConnectionConfig& config,
                                                const std::string& base_url) {
  // Reached without a v2Config when the configured version did not decide and a probe then found a
  // 2.x server. Checking before the driver is made gives the user this text.
  if (!config.v2_config) throw ClientError("缺少 InfluxDB 2.x 配置");
  auto driver = influxdb::make_v2_driver(config);
  QV_LOG_AS(log_modules::kV2Driver, Info, "创建 InfluxDB 2.x 驱动: {}", base_url);
  return driver;
}
}  // namespace v2_driver

// Used when the probe client's own time-out is zero or less, so that the Flight SQL look still
// gets a bound: a client time-out of 30000 ms is used as it is, while 0 becomes 5000 ms.
constexpr std::chrono::milliseconds kFlightLookLimit{5000};

DatabaseClientHandle create_influxdb(models::ConnectionConfig config,
                                     std::optional<utils::Deadline> deadline) {
  QLOG_INFO("创建 InfluxDB 客户端: {}:{}", config.host, config.port);
  const std::string base_url = influxdb::influx_base_url(config);
  const utils::HttpClient probe_client = database::build_http_client(config);
  QLOG_INFO("开始探测 InfluxDB 版本: {}", base_url);
  // Shared by the version probes and the Flight SQL look below. A second budget for the look would
  // lose both the common deadline and the record of a silent server.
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
      // Tested before the Flight SQL look, so a configuration that cannot give a 3.x driver fails
      // without waiting on the network.
      if (!config.v2_config) throw ClientError("缺少 InfluxDB 3.x 配置");
      // A 3.x server named by configuration or found over HTTP is looked at for Flight SQL as
      // a detected one is; where its port does not answer HTTP/2 the statements go over HTTP.
      bool flight = caps.supports_flight_sql;
      // Capabilities that already claim Flight SQL skip the look. Those of a configured 3.x
      // version have the flag cleared, so such a server comes through here.
      if (!flight) {
        const std::chrono::milliseconds limit =
            probe_client.timeout().count() > 0 ? probe_client.timeout() : kFlightLookLimit;
        flight = influxdb::flight_sql_answers(config, limit, &budget);
        // Must come before the driver is chosen: a look that ended in silence says nothing about
        // the port, and going on would hand out a client for a server that did not answer in time.
        if (budget.silent) throw_server_silent(budget, config);
      }
      driver = flight ? influxdb::make_v3_driver(config)
                      : influxdb::make_v3_driver(config, influxdb::http_sql_connector(), false);
      break;
    }
    default:
      throw ClientError(fmt::format("不支持的 InfluxDB 版本: {}", caps.generation));
  }
  // config is moved only here, after the driver has been made from it and the error paths have
  // read its host and port.
  return std::make_shared<const DatabaseClient>(
      std::make_shared<UnifiedInfluxDBClient>(std::move(config), std::move(driver)));
}

// No connection is opened here: the first statement connects.
DatabaseClientHandle create_iotdb(models::ConnectionConfig config) {
  QLOG_INFO("创建IoTDB官方客户端: {}:{}", config.host, config.port);
  // The session client is built first and handed to the slot's constructor, so the slot is never
  // shared empty and its guarded member needs no lock here.
  auto slot =
      std::make_shared<IoTDBSlot>(std::make_unique<iotdb::IoTDBOfficialClient>(std::move(config)));
  QLOG_INFO("IoTDB官方客户端创建成功");
  return std::make_shared<const DatabaseClient>(std::move(slot));
}

using Probe = influxdb::DriverCapabilities (*)(const std::string&, const utils::HttpClient&,
                                               const models::ConnectionConfig&,
                                               influxdb::ProbeBudget*);

influxdb::DriverCapabilities detect(const std::string& base_url, const utils::HttpClient& client,
                                    const models::ConnectionConfig& config,
                                    influxdb::ProbeBudget* budget) {
  if (config.version) QLOG_INFO("配置中指定版本: {}", *config.version);
  // A version that decides the generation ends the detection without a request. One that does not,
  // such as "2.7" without a v2Config, falls through to the probes.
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

  const Probe v1 = &influxdb::probe_influxdb_v1;
  const Probe v2 = &influxdb::probe_influxdb_v2;
  const Probe v3 = &influxdb::probe_influxdb_v3;
  std::vector<Probe> order;
  // With a v2Config the 2.x and 3.x probes run both before and after the 1.x one, so a server that
  // fails all of them is probed five times, not three. The first probe that succeeds decides,
  // which makes the order significant.
  if (config.v2_config) {
    QLOG_INFO("检测到 v2_config，优先尝试 InfluxDB 2.x");
    order = {v2, v3, v1, v2, v3};
  } else {
    order = {v1, v2, v3};
  }
  for (const Probe probe : order) {
    try {
      influxdb::DriverCapabilities caps = probe(base_url, client, config, budget);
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
  // Asked after the loop because the loop swallows the probes' exceptions. Silence is the more
  // exact cause, so it wins over the general text; a probe that succeeded has already returned,
  // and a null budget leaves only the general text.
  if (budget != nullptr && budget->silent) throw_server_silent(*budget, config);
  throw ClientError("无法识别 InfluxDB 版本，请检查连接配置");
}

}  // namespace

void throw_server_silent(const influxdb::ProbeBudget& budget,
                         const models::ConnectionConfig& config) {
  const std::string message =
      fmt::format("服务器 {}:{} 在时限内没有应答", config.host, config.port);
  QV_LOG_AS(log_modules::kDetector, Warn, "{}", message);
  try {
    // The stored failure is rethrown only to make it the current exception: std::throw_with_nested
    // attaches whatever is being handled, so callers can still reach the transport failure behind
    // the message. Without a stored failure the plain error below is thrown.
    if (budget.silence) std::rethrow_exception(budget.silence);
  } catch (...) {
    std::throw_with_nested(ServerSilentError(message));
  }
  throw ServerSilentError(message);
}

std::optional<influxdb::DriverCapabilities> configured_influxdb_version(
    const models::ConnectionConfig& config) {
  // Three things lead to probing: no version, a version without a leading number, and a number the
  // branches below do not accept. "3.1" decides with a v2Config and gives nothing without one;
  // "1.8" decides either way; "4.0" never does.
  if (!config.version) return std::nullopt;
  const std::optional<unsigned> major = influxdb::version_major(*config.version);
  if (!major) return std::nullopt;
  influxdb::DriverCapabilities caps;
  if (*major == 2 && config.v2_config) {
    caps = influxdb::v2_capabilities();
  } else if (*major == 3 && config.v2_config) {
    // A 3.x server named by configuration: SQL, no InfluxQL, no Flight SQL port known.
    caps = influxdb::v3_capabilities();
    caps.supports_influxql = false;
    // With this flag cleared, create_influxdb looks for Flight SQL itself before it settles on
    // HTTP.
    caps.supports_flight_sql = false;
  } else if (*major == 1) {
    caps = influxdb::v1_capabilities();
  } else {
    return std::nullopt;
  }
  // Keeps the text as configured, replacing whatever version the generation's default capabilities
  // carry.
  caps.version = *config.version;
  return caps;
}

influxdb::DriverCapabilities detect_influxdb_version(const std::string& base_url,
                                                     const utils::HttpClient& probe_client,
                                                     const models::ConnectionConfig& config,
                                                     influxdb::ProbeBudget* budget) {
  return detect(base_url, probe_client, config, budget);
}

DatabaseClientHandle create_unified_client(models::ConnectionConfig config,
                                           std::optional<utils::Deadline> deadline) {
  // There is no default label, so a compiler that checks switches over enumerations can point out
  // a new server kind; the throw after the switch catches a value outside the listed ones. The
  // deadline goes to the InfluxDB branch alone.
  switch (config.db_type) {
    case models::DbType::InfluxDB:
      QV_LOG_AS(log_modules::kClient, Info, "创建统一 InfluxDB 客户端: {}:{}", config.host,
                config.port);
      return create_influxdb(std::move(config), deadline);
    case models::DbType::IoTDB:
      return create_iotdb(std::move(config));
    case models::DbType::ObjectStorage:
      QV_LOG_AS(log_modules::kClient, Info, "创建S3/对象存储客户端: {}:{}", config.host,
                config.port);
      return std::make_shared<const DatabaseClient>(std::make_shared<ObjectStorageClient>(config));
    case models::DbType::Prometheus:
      throw ClientError("不支持的数据库类型: Prometheus");
    case models::DbType::Elasticsearch:
      throw ClientError("不支持的数据库类型: Elasticsearch");
  }
  throw ClientError("不支持的数据库类型");
}

}  // namespace quorvanta::database
