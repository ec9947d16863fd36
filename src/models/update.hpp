#pragma once
// The updater's records: releases as the feed describes them, the answer of an update check,
// the payload of the update events and a release-notes file as the interface receives it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace quorvanta::models {

// One downloadable file of a release.
struct GitHubAsset {
  std::string name;
  std::string browser_download_url;
  std::string content_type;
  std::uint64_t size = 0;
  // "sha256:<hex>" when the feed publishes the file's digest.
  std::optional<std::string> digest;
};

// One release of the feed; keys the feed adds beyond these are ignored.
struct GitHubRelease {
  std::string tag_name;
  std::string name;
  std::string body;  // Markdown as written on the release
  std::string html_url;
  std::string published_at;
  bool prerelease = false;
  bool draft = false;
  std::vector<GitHubAsset> assets;
};

// The answer of an update check.
struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::string release_notes;
  std::optional<std::string> download_url;
  std::string release_url;
  std::string published_at;
  bool is_skipped = false;
};

// Counters of a running or finished download.
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // the declared length; 0 when none was declared
  double percentage = 0;
  double speed = 0;  // bytes per second since the request was about to be sent
};

// The payload of every update event.
struct UpdateProgressEvent {
  std::string status;  // "downloading", "completed" or "installing"
  std::optional<DownloadProgress> progress;
  std::string message;
  std::optional<std::string> error;
};

// A release-notes file: its Markdown is text from outside the program, to be shown escaped.
struct ReleaseNotesFile {
  std::string name;
  std::string content;
  std::string format = "markdown";
  bool untrusted = true;
};

}  // namespace quorvanta::models

QV_JSON_RECORD(quorvanta::models::GitHubAsset);
QV_JSON_RECORD(quorvanta::models::GitHubRelease);
QV_JSON_RECORD(quorvanta::models::UpdateInfo);
QV_JSON_RECORD(quorvanta::models::DownloadProgress);
QV_JSON_RECORD(quorvanta::models::UpdateProgressEvent);
QV_JSON_RECORD(quorvanta::models::ReleaseNotesFile);
