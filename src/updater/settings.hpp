#pragma once
// updater_settings.json in the configuration folder: the versions the user chose to skip
// ("skipped_versions") and any keys the interface keeps there of its own.

#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quorvanta::updater {

using UpdaterSettings = std::map<std::string, boost::json::value>;

inline constexpr std::string_view kSettingsFile = "updater_settings.json";

// The stored object; an empty one when there is no file. Creates nothing. Throws UpdateError
// ("Failed to get config directory: …", "Failed to read settings: …",
// "Failed to parse settings: …").
UpdaterSettings load_updater_settings();

// Appends the version to skipped_versions unless it is listed (exact text); other keys stay.
// Elements of the list that are not texts are dropped. Throws UpdateError.
void skip_version(const std::string& version);

// Replaces the whole file with the object. Throws UpdateError.
void save_updater_settings(const UpdaterSettings& settings);

// True when skipped_versions lists the tag exactly. A missing or unusable file lists nothing.
bool is_version_skipped(std::string_view tag);

}  // namespace quorvanta::updater
