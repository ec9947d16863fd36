#pragma once
// What a server-kind detection learned: the version record of a recognised server, the outcome
// of one detection and the request the interface sends for one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace quorvanta::models {

struct DatabaseVersionInfo {
  std::string database_type;  // "InfluxDB" or "IoTDB"
  std::string version;
  std::uint32_t major_version = 0;
  std::uint32_t minor_version = 0;
  std::uint32_t patch_version = 0;
  std::string detected_type;  // "influxdb1", "influxdb2", "influxdb3", "iotdb"
  std::vector<std::string> api_endpoints;
  std::vector<std::string> supported_features;
};

struct VersionDetectionResult {
  bool success = false;
  std::optional<DatabaseVersionInfo> version_info;
  std::optional<std::string> error_message;
  std::uint64_t detection_time_ms = 0;
  std::vector<std::string> tried_methods;
  // Why credentials that were given did not travel (plain HTTP to a host that is not local), or
  // that the server refused the probes for want of a token none was given for; left out
  // otherwise.
  std::optional<std::string> credentials_notice;
  // Whether the server took the credentials given for its kind: false after a 401 or 403;
  // left out when none were checked.
  std::optional<bool> credentials_accepted;
  // What the server listed to the request that checked the credentials: its first database
  // (1.x, 3.x), organisation and bucket (2.x), system ones left aside; left out when it listed
  // none or was not asked.
  std::optional<std::string> first_database;
  std::optional<std::string> first_organization;
  std::optional<std::string> first_bucket;
};

struct DetectionRequest {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;  // secret
  std::optional<std::string> token;     // secret
};

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::DatabaseVersionInfo);
QV_JSON_RECORD(quorvanta::models::VersionDetectionResult);
QV_JSON_RECORD(quorvanta::models::DetectionRequest);
