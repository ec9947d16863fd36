/*
 * Ties the members of the two config.json records to their JSON keys in constexpr tables, from
 * which the macros at the end make the JSON support declared in the header.
 */
#include "config/app_config.hpp"

namespace {

using namespace quorvanta::config;
using quorvanta::json::field;

// A new setting needs an entry here besides its member, or config.json has no key for it.
constexpr auto kSettingsFields = std::make_tuple(
    field("theme", &ConfigAppSettings::theme), field("language", &ConfigAppSettings::language),
    field("query_timeout", &ConfigAppSettings::query_timeout),
    field("max_query_history", &ConfigAppSettings::max_query_history),
    field("enable_logging", &ConfigAppSettings::enable_logging),
    field("log_level", &ConfigAppSettings::log_level));

constexpr auto kConfigFields = std::make_tuple(field("version", &AppConfig::version),
                                               field("connections", &AppConfig::connections),
                                               field("settings", &AppConfig::settings));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::config::ConfigAppSettings, "AppSettings", kSettingsFields)
QV_JSON_RECORD_IMPL(quorvanta::config::AppConfig, "AppConfig", kConfigFields)
