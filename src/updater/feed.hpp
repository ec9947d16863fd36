#pragma once
// The update check: the release feed's newest stable release, version comparison, skipped
// versions and the package of this platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/update.hpp"
#include "updater/config.hpp"

namespace quorvanta::updater {

// The numbers of a version text: every leading lower-case "v" dropped, pieces split at ".",
// each piece the unsigned 32-bit decimal it spells (an optional leading "+"), otherwise 0.
std::vector<std::uint32_t> parse_version_parts(std::string_view version);

// Compares major, minor and patch (a missing number counts as 0, later ones are ignored):
// negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);

// The package of the release for Linux on `arch` ("x86_64" or "aarch64"): the first pattern,
// in order of preference, that an asset's name ends with (compared in lower case), never a
// checksum, a signature or another platform's package. Nothing when no asset matches.
std::optional<std::size_t> choose_asset(const std::vector<models::GitHubAsset>& assets,
                                        std::string_view arch);

// The feed's "/latest" release; a feed without one (404) gives the newest stable release of the
// full list. Throws UpdateError with the interface's text.
models::GitHubRelease fetch_latest_release(const UpdaterConfig& config);

// The feed's full release list. Throws UpdateError.
std::vector<models::GitHubRelease> fetch_release_list(const UpdaterConfig& config);

// The whole check against the running version; the package is chosen for `arch` and skipped
// versions are read from updater_settings.json. Throws UpdateError.
models::UpdateInfo check_for_updates(const UpdaterConfig& config, std::string_view current_version,
                                     std::string_view arch);

}  // namespace quorvanta::updater
