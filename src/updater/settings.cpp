#include "updater/settings.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "updater/error.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/persistence.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kUpdater);

namespace quorvanta::updater {
namespace {

namespace fs = std::filesystem;

fs::path config_dir() {
  auto dir = paths::config_dir();
  if (!dir) throw UpdateError("Failed to get config directory: 无法获取系统配置目录");
  return *dir;
}

std::string with_cause(const utils::PersistenceError& e) {
  return e.cause().empty() ? e.what() : fmt::format("{}: {}", e.what(), e.cause());
}

UpdaterSettings read_settings(const fs::path& dir) {
  const fs::path path = dir / kSettingsFile;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
  std::string text;
  std::string error;
  if (!paths::read_file(path, text, error))
    throw UpdateError(fmt::format("Failed to read settings: {}", error));
  if (!text::is_valid_utf8(text))
    throw UpdateError("Failed to read settings: stream did not contain valid UTF-8");
  try {
    return json::read<UpdaterSettings>(text);
  } catch (const json::JsonError& e) {
    throw UpdateError(fmt::format("Failed to parse settings: {}", e.what()));
  }
}

void write_settings(const UpdaterSettings& settings) {
  config_dir();
  std::optional<utils::PersistenceManager> manager;
  try {
    manager.emplace(utils::PersistenceManager::create());
  } catch (const utils::PersistenceError& e) {
    throw UpdateError(fmt::format("Failed to create config directory: {}", with_cause(e)));
  }
  try {
    manager->write_json_file(kSettingsFile, settings);
  } catch (const utils::PersistenceError& e) {
    throw UpdateError(fmt::format("Failed to write settings: {}", with_cause(e)));
  }
}

}  // namespace

UpdaterSettings load_updater_settings() {
  return read_settings(config_dir());
}

void skip_version(const std::string& version) {
  UpdaterSettings settings = read_settings(config_dir());
  boost::json::array list;
  if (auto it = settings.find("skipped_versions"); it != settings.end() && it->second.is_array())
    for (const auto& item : it->second.get_array())
      if (item.is_string()) list.push_back(item);
  const bool listed = std::any_of(list.begin(), list.end(), [&](const boost::json::value& item) {
    return item.get_string() == version;
  });
  if (!listed) list.emplace_back(version);
  settings["skipped_versions"] = std::move(list);
  write_settings(settings);
  QLOG_INFO("已跳过版本: {}", version);
}

void save_updater_settings(const UpdaterSettings& settings) {
  write_settings(settings);
}

bool is_version_skipped(std::string_view tag) {
  auto dir = paths::config_dir();
  if (!dir) {
    QLOG_WARN("Failed to get config directory: {}", "无法获取系统配置目录");
    return false;
  }
  UpdaterSettings settings;
  try {
    settings = read_settings(*dir);
  } catch (const UpdateError&) {
    return false;
  }
  auto it = settings.find("skipped_versions");
  if (it == settings.end() || !it->second.is_array()) return false;
  for (const auto& item : it->second.get_array())
    if (item.is_string() && item.get_string() == tag) return true;
  return false;
}

}  // namespace quorvanta::updater
