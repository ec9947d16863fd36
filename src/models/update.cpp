/*
 * Lists the JSON keys of the updater's records and the members they stand for. Each constexpr
 * tuple pairs key texts with pointers to members, and the macro lines at the end give each tuple
 * to the JSON layer together with its record's type and name. The tuples have to stand above those
 * lines, and a member added to a record stays out of its JSON form until its tuple gets an entry
 * too.
 */
#include "models/update.hpp"

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

// The digest alone is marked omit_if_absent, so an asset without one has no "digest" key in the
// JSON written for it.
constexpr auto kAssetFields = std::make_tuple(
    field("name", &GitHubAsset::name),
    field("browser_download_url", &GitHubAsset::browser_download_url),
    field("content_type", &GitHubAsset::content_type), field("size", &GitHubAsset::size),
    field("digest", &GitHubAsset::digest).omit_if_absent());

// The elements of "assets" are records themselves and take their keys from kAssetFields.
constexpr auto kReleaseFields = std::make_tuple(
    field("tag_name", &GitHubRelease::tag_name), field("name", &GitHubRelease::name),
    field("body", &GitHubRelease::body), field("html_url", &GitHubRelease::html_url),
    field("published_at", &GitHubRelease::published_at),
    field("prerelease", &GitHubRelease::prerelease), field("draft", &GitHubRelease::draft),
    field("assets", &GitHubRelease::assets));

// download_url is optional as well but carries no omit_if_absent mark, unlike the digest of an
// asset.
constexpr auto kInfoFields = std::make_tuple(field("available", &UpdateInfo::available),
                                             field("current_version", &UpdateInfo::current_version),
                                             field("latest_version", &UpdateInfo::latest_version),
                                             field("release_notes", &UpdateInfo::release_notes),
                                             field("download_url", &UpdateInfo::download_url),
                                             field("release_url", &UpdateInfo::release_url),
                                             field("published_at", &UpdateInfo::published_at),
                                             field("is_skipped", &UpdateInfo::is_skipped));

constexpr auto kProgressFields = std::make_tuple(
    field("downloaded", &DownloadProgress::downloaded), field("total", &DownloadProgress::total),
    field("percentage", &DownloadProgress::percentage), field("speed", &DownloadProgress::speed));

// "progress" nests a DownloadProgress, whose keys come from kProgressFields.
constexpr auto kEventFields = std::make_tuple(field("status", &UpdateProgressEvent::status),
                                              field("progress", &UpdateProgressEvent::progress),
                                              field("message", &UpdateProgressEvent::message),
                                              field("error", &UpdateProgressEvent::error));

constexpr auto kNotesFields = std::make_tuple(
    field("name", &ReleaseNotesFile::name), field("content", &ReleaseNotesFile::content),
    field("format", &ReleaseNotesFile::format), field("untrusted", &ReleaseNotesFile::untrusted));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::GitHubAsset, "GitHubAsset", kAssetFields)
QV_JSON_RECORD_IMPL(quorvanta::models::GitHubRelease, "GitHubRelease", kReleaseFields)
QV_JSON_RECORD_IMPL(quorvanta::models::UpdateInfo, "UpdateInfo", kInfoFields)
QV_JSON_RECORD_IMPL(quorvanta::models::DownloadProgress, "DownloadProgress", kProgressFields)
QV_JSON_RECORD_IMPL(quorvanta::models::UpdateProgressEvent, "UpdateProgressEvent", kEventFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ReleaseNotesFile, "ReleaseNotesFile", kNotesFields)
