#pragma once
// config.json: read once at start-up from the configuration folder, or defaulted when missing;
// then dropped. Nothing writes it.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/app_config.hpp"
#include "utils/error.hpp"

namespace quorvanta::config {

// what() is "创建配置管理器失败"; step() names the step that failed, cause() what was under it.
class ConfigError : public utils::CausedError<> {
 public:
  ConfigError(std::string step, std::string cause)
      : CausedError("创建配置管理器失败", std::move(cause)), step_(std::move(step)) {}
  const std::string& step() const { return step_; }

 private:
  std::string step_;
};

class ConfigManager {
 public:
  // `config_dir`: the application configuration folder (nothing when it cannot be found).
  static ConfigManager create(const std::optional<std::filesystem::path>& config_dir);

  const std::filesystem::path& path() const { return path_; }
  const AppConfig& config() const { return config_; }

 private:
  std::filesystem::path path_;
  AppConfig config_;
};

// The start-up step: makes the manager and drops it. Throws ConfigError.
void init_app_config(const std::optional<std::filesystem::path>& config_dir);

}  // namespace quorvanta::config
