/*
 * Checks which release fields the updater's reader insists on, and the exact JSON of its answer
 * and progress records.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/update.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::updater {
namespace {

TEST(UpdaterRecords, ReleaseReadingAndAnswerLayout) {
  // Carries unknown keys at both levels, "extra" and "id", which the reader must skip.
  const char* release =
      R"({"tag_name":"v1.0.0","name":"One","body":"notes","html_url":"https://h/r",
    "published_at":"2026-05-01T00:00:00Z","prerelease":false,"draft":false,"extra":1,
    "assets":[{"name":"a.deb","browser_download_url":"https://h/a.deb","content_type":"x",
               "size":5,"digest":"sha256:00","id":7}]})";
  const auto r = json::read<models::GitHubRelease>(release);
  EXPECT_EQ(r.assets.at(0).digest, "sha256:00");
  // A null name or body is not taken as an empty text: this release differs from a valid one by
  // its null body and is refused.
  EXPECT_THROW(json::read<models::GitHubRelease>(R"({"tag_name":"v1","name":"n","body":null,
    "html_url":"u","published_at":"p","prerelease":false,"draft":false,"assets":[]})"),
               json::JsonError);

  // The absent download URL must be written as null, not left out.
  models::UpdateInfo info{true, "0.9.9", "v1.0.0", "n", std::nullopt, "https://h/r", "p", false};
  EXPECT_EQ(json::write(info),
            R"({"available":true,"current_version":"0.9.9","latest_version":"v1.0.0",)"
            R"("release_notes":"n","download_url":null,"release_url":"https://h/r",)"
            R"("published_at":"p","is_skipped":false})");
  // A total of 0 is written as it stands beside 100.0 percent; nothing is recomputed from the byte
  // counts.
  models::UpdateProgressEvent done{"completed", models::DownloadProgress{10, 0, 100.0, 0.0},
                                   "下载完成", std::nullopt};
  EXPECT_EQ(json::write(done),
            R"({"status":"completed","progress":{"downloaded":10,"total":0,"percentage":100.0,)"
            R"("speed":0.0},"message":"下载完成","error":null})");
}

}  // namespace
}  // namespace quorvanta::updater
