#include "services/connections/database_version_detector.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "database/iotdb/properties_probe.hpp"
#include "utils/log_modules.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

QLOG_TARGET(quorvanta::log_modules::kVersionDetection);

namespace quorvanta::services {
namespace {

using Clock = std::chrono::steady_clock;
using database::influxdb::ProbeFailure;
using database::iotdb::PropertiesAnswer;
using models::DatabaseVersionInfo;
using models::DetectionRequest;
using models::VersionDetectionResult;

constexpr std::string_view kNotDetected = "无法检测数据库类型和版本，请检查连接信息";
// The first, brief question to IoTDB: a server on the network answers it in milliseconds.
constexpr std::chrono::milliseconds kQuickIoTDBProbe{1500};

// One detection: the InfluxDB probes, the IoTDB question and the shared limits.
class Detection {
 public:
  Detection(const utils::HttpClient& client, const DetectorLimits& limits,
            const DetectionRequest& request)
      : probes(client, limits, request), limits_(limits), request_(request) {}

  database::influxdb::VersionProbes probes;

  // A Thrift server never answers the HTTP probes (it waits for the rest of a frame they do not
  // send), so IoTDB is asked first, briefly: a server that answers as IoTDB is one, and the
  // HTTP probes are not sent. Any other outcome is kept for the IoTDB stage and the probes
  // run in their order.
  std::optional<DatabaseVersionInfo> quick_iotdb() {
    early_wait_ = std::min(limits_.probe, kQuickIoTDBProbe);
    early_ = probe_iotdb(early_wait_);
    if (early_->kind != PropertiesAnswer::Kind::Found) return std::nullopt;
    probes.tried.emplace_back("iotdb_tcp_connect");
    return iotdb_info(early_->version);
  }

  DatabaseVersionInfo iotdb_stage() {
    probes.tried.emplace_back("iotdb_tcp_connect");
    // Asked again only when the first question went unanswered in less than the probe's limit.
    const bool again =
        !early_ || (early_->kind == PropertiesAnswer::Kind::Silent && early_wait_ < limits_.probe);
    const PropertiesAnswer answer = again ? probe_iotdb(limits_.probe) : *early_;
    switch (answer.kind) {
      case PropertiesAnswer::Kind::Found:
        return iotdb_info(answer.version);
      case PropertiesAnswer::Kind::Unreachable:
        throw ProbeFailure("无法连接到 IoTDB");
      case PropertiesAnswer::Kind::Silent:
        // A connection that never opened is no open port.
        if (!answer.opened) throw ProbeFailure("无法连接到 IoTDB");
        break;
      case PropertiesAnswer::Kind::Other:
        break;
    }
    port_open_ = true;
    throw ProbeFailure(fmt::format("端口已开放，但不是 IoTDB: {}", answer.reason));
  }

  bool port_open() const { return port_open_; }

 private:
  PropertiesAnswer probe_iotdb(std::chrono::milliseconds wait) const {
    return database::iotdb::probe_iotdb_properties(request_.host, request_.port, wait);
  }

  DatabaseVersionInfo iotdb_info(const std::optional<std::string>& version) const {
    // The version the server's properties name; "1.x.x" only when they name none.
    DatabaseVersionInfo info =
        database::influxdb::build_version_info(version.value_or("1.x.x"), "iotdb");
    info.database_type = "IoTDB";
    info.api_endpoints = {fmt::format("thrift://{}:{}", request_.host, request_.port)};
    info.supported_features = {"SQL", "Thrift API"};
    return info;
  }

  const DetectorLimits& limits_;
  const DetectionRequest& request_;
  bool port_open_ = false;
  std::optional<PropertiesAnswer> early_;
  std::chrono::milliseconds early_wait_{0};
};

utils::HttpClient build_detector_client(const DetectorLimits& limits) {
  try {
    return utils::build_plain_http_client(limits.request, limits.probe);
  } catch (const utils::HttpError&) {
    throw std::runtime_error("Failed to create HTTP client");
  }
}

}  // namespace

DatabaseVersionDetector::DatabaseVersionDetector(DetectorLimits limits)
    : limits_(limits), client_(build_detector_client(limits_)) {}

VersionDetectionResult DatabaseVersionDetector::run_version_detection(
    const DetectionRequest& request) {
  const auto start = Clock::now();
  QLOG_INFO("开始检测数据库版本: {}:{}", request.host, request.port);
  Detection detection(client_, limits_, request);
  VersionDetectionResult result;
  const auto finish = [&](std::optional<DatabaseVersionInfo> info,
                          std::optional<std::string> error) {
    result.success = info.has_value();
    result.version_info = std::move(info);
    result.error_message = std::move(error);
    result.detection_time_ms = time::elapsed_ms(start);
    result.tried_methods = std::move(detection.probes.tried);
    result.credentials_notice = std::move(detection.probes.credentials_notice);
    return std::move(result);
  };

  if (auto info = detection.quick_iotdb()) {
    QLOG_INFO("成功检测到 IoTDB 版本: {}", info->version);
    if (request.username)
      result.credentials_accepted = database::iotdb::iotdb_session_opens(request, limits_.probe);
    return finish(std::move(*info), std::nullopt);
  }
  try {
    DatabaseVersionInfo info = detection.probes.influxdb_stage();
    QLOG_INFO("成功检测到 InfluxDB 版本: {}", info.version);
    if (detection.probes.refused_token()) {
      result.credentials_accepted = false;
    } else {
      try {
        detection.probes.check_credentials(info, result);
      } catch (const ProbeFailure& e) {
        QLOG_DEBUG("凭据检查失败: {}", e.what());
      }
    }
    if (result.credentials_accepted == false)
      QLOG_WARN("服务器拒绝了提供的凭据: {}:{}", request.host, request.port);
    return finish(std::move(info), std::nullopt);
  } catch (const ProbeFailure& e) {
    QLOG_DEBUG("InfluxDB 检测失败: {}", e.what());
  }
  try {
    DatabaseVersionInfo info = detection.iotdb_stage();
    QLOG_INFO("成功检测到 IoTDB 版本: {}", info.version);
    if (request.username)
      result.credentials_accepted = database::iotdb::iotdb_session_opens(request, limits_.probe);
    return finish(std::move(info), std::nullopt);
  } catch (const ProbeFailure& e) {
    QLOG_DEBUG("IoTDB 检测失败: {}", e.what());
  }
  QLOG_WARN("无法检测数据库版本: {}:{}", request.host, request.port);
  if (detection.port_open())
    return finish(std::nullopt, fmt::format("端口 {}:{} 已开放，但无法识别数据库类型", request.host,
                                            request.port));
  return finish(std::nullopt, std::string(kNotDetected));
}

}  // namespace quorvanta::services
