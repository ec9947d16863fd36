/*
 * Finds, checks and parses config.json in a fixed order, turning each failure into a ConfigError
 * that names the step.
 */
#include "config/config_manager.hpp"

#include <system_error>

#include "utils/json/error.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kConfig);

namespace quorvanta::config {
ConfigManager ConfigManager::create(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) throw ConfigError("获取应用配置目录失败", "no home folder");
  try {
    paths::ensure_dir(*config_dir);
  } catch (const std::system_error& e) {
    throw ConfigError("创建配置目录失败", e.what());
  }
  ConfigManager m;
  m.path_ = *config_dir / "config.json";
  QLOG_DEBUG("配置文件路径: {}", text::quote_path(m.path_.string()));
  std::error_code ec;
  auto status = std::filesystem::status(m.path_, ec);
  // A status that cannot be read counts like a missing file and gives the defaults; past this
  // point, a file that cannot be read, decoded or parsed is an error.
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    QLOG_INFO("配置文件不存在，使用默认配置");
    return m;
  }
  QLOG_DEBUG("加载配置文件: {}", text::quote_path(m.path_.string()));
  std::string content, error;
  if (!paths::read_file(m.path_, content, error)) throw ConfigError("读取配置文件失败", error);
  // Checked ahead of parsing, so wrong bytes are reported as a reading failure and not as bad
  // JSON.
  if (!text::is_valid_utf8(content))
    throw ConfigError("读取配置文件失败", "stream did not contain valid UTF-8");
  try {
    m.config_ = json::read<AppConfig>(content);
  } catch (const json::JsonError& e) {
    throw ConfigError("解析配置文件失败", e.what());
  }
  QLOG_INFO("配置文件加载成功");
  return m;
}

void init_app_config(const std::optional<std::filesystem::path>& config_dir) {
  QLOG_INFO("初始化应用配置");
  // Made only for its checks: a ConfigError from here passes to the caller and skips the success
  // line.
  ConfigManager manager = ConfigManager::create(config_dir);
  QLOG_INFO("应用配置初始化成功");
}

}  // namespace quorvanta::config
