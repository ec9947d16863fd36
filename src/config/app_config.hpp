#pragma once
// The record of config.json: a version text, connection configurations and a small settings
// section. Read once at start-up; nothing acts on its values.

#include <cstdint>
#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "models/connection.hpp"
#include "models/settings.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::config {

// The settings section of config.json (not the application settings of app_settings.json);
// its reading messages name it "struct AppSettings".
struct ConfigAppSettings {
  std::string theme = "light";
  std::string language = models::detect_system_language();
  std::uint64_t query_timeout = 30;
  std::uint64_t max_query_history = 100;
  bool enable_logging = true;
  std::string log_level = "info";

  bool operator==(const ConfigAppSettings&) const = default;
};

// A default-constructed record is the configuration used when config.json does not exist.
struct AppConfig {
  std::string version = std::string(base::kVersion);
  std::vector<models::ConnectionConfig> connections;
  ConfigAppSettings settings;
};

}  // namespace quorvanta::config

QV_JSON_RECORD(quorvanta::config::ConfigAppSettings);
QV_JSON_RECORD(quorvanta::config::AppConfig);
