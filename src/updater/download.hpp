#pragma once
// Downloading an update package that the release feed lists into the per-user download
// folder, with progress events; the package is checked against the feed before it is kept.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "models/update.hpp"
#include "updater/config.hpp"

namespace quorvanta::updater {

// Sends one update event (name and payload) to every window; failures are the sink's to drop.
using EventSink =
    std::function<void(std::string_view event, const models::UpdateProgressEvent& payload)>;

inline constexpr std::string_view kDownloadStarted = "update-download-started";
inline constexpr std::string_view kDownloadProgress = "update-download-progress";
inline constexpr std::string_view kDownloadCompleted = "update-download-completed";

// The file name a package address names: the last segment of its path, percent-decoded (the
// query and fragment never count). Throws UpdateError for an empty name, "." and "..", and a
// name holding "/", NUL or text that is not UTF-8.
std::string package_file_name(std::string_view url);

// The download folder (paths::update_downloads_dir), created 0700 when missing, refused when it
// is a link or another user's. Throws UpdateError("创建下载目录失败: …").
std::filesystem::path update_folder();

// Downloads the asset at `url` of the release tagged `version`: the feed must list it, its size
// must match the feed (and the declared length), and its SHA-256 digest (the asset's digest, or
// a "<name>.sha256" asset) must match. The bytes go to "<name>.part" (created exclusively, not
// through links) and replace "<name>" only when every check passed; a "<name>.sig" asset is
// kept beside the package. Sends the started, progress (at most every 500 ms) and completed
// events; answers the package's path. Throws UpdateError; a failure leaves an earlier package of
// that name in place.
std::string download_update_package(const UpdaterConfig& config, const std::string& url,
                                    const std::string& version, const EventSink& emit);

}  // namespace quorvanta::updater
