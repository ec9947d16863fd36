/*
 * Checks the updater's rules from end to end of an update: reading and comparing versions,
 * choosing a package, naming the download, accepting addresses and telling the package type. These
 * are plain calls with tables of inputs and expected results, and need no network or files. The
 * last test covers the JSON side, where a release record is read in and the answers for the
 * interface are written out with a fixed layout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/update.hpp"
#include "updater/config.hpp"
#include "updater/download.hpp"
#include "updater/error.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::updater {
namespace {

using Parts = std::vector<std::uint32_t>;

TEST(UpdaterVersions, PartsAndComparison) {
  EXPECT_EQ(parse_version_parts("v0.9.10"), (Parts{0, 9, 10}));
  // Repeated lower case v's are all stripped, while a capital V stays and spoils its part, giving
  // 0.
  EXPECT_EQ(parse_version_parts("vv1.2"), (Parts{1, 2}));
  EXPECT_EQ(parse_version_parts("V1.2"), (Parts{0, 2}));
  EXPECT_EQ(parse_version_parts("1.x.3"), (Parts{1, 0, 3}));
  // A plus sign before a part is accepted and does not change its value.
  EXPECT_EQ(parse_version_parts("+1.+2.3"), (Parts{1, 2, 3}));
  // 4294967296 is one more than an unsigned 32-bit part can hold, so it becomes 0 instead of
  // wrapping or throwing.
  EXPECT_EQ(parse_version_parts("1..4294967296"), (Parts{1, 0, 0}));
  EXPECT_EQ(parse_version_parts("4294967295"), (Parts{4294967295u}));
  EXPECT_EQ(parse_version_parts("1.0.0-beta.2"), (Parts{1, 0, 0, 2}));
  // Empty text still gives one part, so the result is not an empty list.
  EXPECT_EQ(parse_version_parts(""), (Parts{0}));

  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // "release-2" has no readable part and so equals 0.0.0. "0.10.0" is above "0.9.99" because parts
  // compare as numbers, where 10 is more than 9, not as text.
  const Case cases[] = {
      {"v0.9.10", "0.9.9", 1}, {"v0.9.9", "0.9.9", 0},       {"0.9.9.1", "0.9.9", 0},
      {"1.0", "0.9.9", 1},     {"release-2", "0.0.0", 0},    {"v1.2", "1.2.0", 0},
      {"1.2.3.9", "1.2.3", 0}, {"1.0.0-beta.2", "1.0.0", 0}, {"0.10.0", "0.9.99", 1},
      {"0.9.8", "0.9.9", -1},
  };
  for (const auto& c : cases) {
    const int got = compare_versions(c.a, c.b);
    // The sign is taken from the result, so compare_versions is free to return other values than
    // -1 and 1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

// The address is built from the name, and the remaining fields hold the same filler in each asset.
std::vector<models::GitHubAsset> assets(std::vector<std::string> names) {
  std::vector<models::GitHubAsset> out;
  for (auto& name : names) out.push_back({name, "https://example.test/" + name, "", 1, {}});
  return out;
}

TEST(UpdaterAssets, ThisPlatformsPackageOrNothing) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    const char* arch;
    std::optional<std::size_t> chosen;
  };
  // A name must end in a package type, so "amd64.deb.sig" is passed over. An AppImage that names
  // no architecture is accepted, one that names another is not, and an architecture the chooser
  // does not know gets nothing even when a deb is present.
  const Case cases[] = {
      {"deb beats an earlier AppImage", {"Q_1.0_amd64.AppImage", "Q_1.0_amd64.deb"}, "x86_64", 1},
      {"checksum and signature files are never packages",
       {"Q_1.0_amd64.deb.sha256", "Q_1.0_amd64.deb.sig", "Q_1.0_amd64.deb"},
       "x86_64",
       2},
      {"upper case names", {"Q_1.0_AMD64.DEB"}, "x86_64", 0},
      {"another architecture's deb is not taken", {"Q_1.0_arm64.deb"}, "x86_64", std::nullopt},
      {"the arm64 deb on aarch64", {"Q_1.0_amd64.deb", "Q_1.0_arm64.deb"}, "aarch64", 1},
      {"a generic AppImage", {"Q_1.0_x64-setup.exe", "Quorvanta-1.0.AppImage"}, "x86_64", 1},
      {"a generic AppImage of another architecture",
       {"Quorvanta-1.0-aarch64.AppImage"},
       "x86_64",
       std::nullopt},
      {"an archive must say linux",
       {"Quorvanta-1.0.tar.gz", "quorvanta-1.0-linux.tar.gz"},
       "x86_64",
       1},
      {"the macOS app archive is not a Linux package",
       {"Q_1.0_x86_64.app.tar.gz", "Q_1.0_aarch64.dmg"},
       "x86_64",
       std::nullopt},
      {"only foreign packages",
       {"Q_1.0_x64_en-US.msi", "Q_1.0_aarch64.dmg"},
       "x86_64",
       std::nullopt},
      {"an architecture without a table", {"Q_1.0_amd64.deb"}, "riscv64", std::nullopt},
      {"no assets", {}, "x86_64", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_asset(assets(c.names), c.arch), c.chosen) << c.label;
}

TEST(UpdaterDownload, FileNameIsTheDecodedLastPathSegment) {
  EXPECT_EQ(package_file_name("https://h/pkg/App_1.0_amd64.deb"), "App_1.0_amd64.deb");
  EXPECT_EQ(package_file_name("https://h/pkg/App_1.0_amd64.deb?token=abc#x"), "App_1.0_amd64.deb");
  // %E2%9C%93 is the UTF-8 form of U+2713, so escapes are joined as bytes before the text is
  // checked.
  EXPECT_EQ(package_file_name("https://h/d/Quorvanta%20Setup%E2%9C%93.deb"),
            "Quorvanta Setup\u2713.deb");
  // An address with no usable last segment throws: an empty one, a dot name, or a name that
  // appears only in the query.
  for (const char* url : {"https://h/pkg/", "https://h", "https://h/..", "https://h/a/.",
                          "https://h/a/%2E%2E", "https://h/a%2Fb", "https://h/a%00b",
                          "https://h/%FF.deb", "not a url", "https://h/?name=x.deb"}) {
    EXPECT_THROW(package_file_name(url), UpdateError) << url;
  }
}

TEST(UpdaterAddresses, HttpsOrLoopbackHttpOnly) {
  // The scheme is matched without regard to case, and the whole 127.x.x.x range counts as
  // loopback, as does [::1].
  for (const char* ok : {"https://api.github.com/repos/o/r/releases", "http://127.0.0.1:9/x",
                         "http://127.8.9.10/x", "http://[::1]:80/x", "HTTPS://example.com/"})
    EXPECT_TRUE(is_allowed_address(ok)) << ok;
  for (const char* bad :
       {"http://example.com/x", "http://localhost:9/x", "http://10.0.0.1/x", "ftp://127.0.0.1/x",
        "file:///etc/passwd", "https:///x", "", "http://[::2]/x", "127.0.0.1/x"})
    EXPECT_FALSE(is_allowed_address(bad)) << bad;
}

TEST(UpdaterInstall, FileTypeFromTheName) {
  struct Case {
    const char* name;
    const char* type;
  };
  // "q-1.0-linux.TAR.GZ" keeps both extensions, while "a.b.zip" keeps the last one; a bare name or
  // one that is just ".pkg" has no type.
  const Case cases[] = {{"Update.PKG", "pkg"},
                        {"Update.AppImage", "appimage"},
                        {"Update", ""},
                        {".pkg", ""},
                        {"q_1.0_amd64.deb", "deb"},
                        {"q-1.0-linux.TAR.GZ", "tar.gz"},
                        {"q.gz", "gz"},
                        {".tar.gz", "gz"},
                        {"a.b.zip", "zip"},
                        {"bad\xff.deb", ""}};
  for (const auto& c : cases) EXPECT_EQ(install_file_type(c.name), c.type) << c.name;
}

TEST(UpdaterRecords, ReleaseReadingAndAnswerLayout) {
  const char* release =
      R"({"tag_name":"v1.0.0","name":"One","body":"notes","html_url":"https://h/r",
    "published_at":"2026-05-01T00:00:00Z","prerelease":false,"draft":false,"extra":1,
    "assets":[{"name":"a.deb","browser_download_url":"https://h/a.deb","content_type":"x",
               "size":5,"digest":"sha256:00","id":7}]})";
  // The keys "extra" and "id" have no place in the record and are ignored, so fields added by the
  // service do not break reading.
  const auto r = json::read<models::GitHubRelease>(release);
  EXPECT_EQ(r.assets.at(0).digest, "sha256:00");
  // The other fields are present and of the right kind here, so the null body is what makes the
  // read fail.
  EXPECT_THROW(json::read<models::GitHubRelease>(R"({"tag_name":"v1","name":"n","body":null,
    "html_url":"u","published_at":"p","prerelease":false,"draft":false,"assets":[]})"),
               json::JsonError);

  models::UpdateInfo info{true, "0.9.9", "v1.0.0", "n", std::nullopt, "https://h/r", "p", false};
  // The text is compared exactly: keys keep this order, and an empty optional is written as null,
  // not left out.
  EXPECT_EQ(json::write(info),
            R"({"available":true,"current_version":"0.9.9","latest_version":"v1.0.0",)"
            R"("release_notes":"n","download_url":null,"release_url":"https://h/r",)"
            R"("published_at":"p","is_skipped":false})");
  // The total of 0 goes with 100.0 percent, so the percentage is written as given and not worked
  // out from the two sizes. Whole doubles keep their ".0".
  models::UpdateProgressEvent done{"completed", models::DownloadProgress{10, 0, 100.0, 0.0},
                                   "下载完成", std::nullopt};
  EXPECT_EQ(json::write(done),
            R"({"status":"completed","progress":{"downloaded":10,"total":0,"percentage":100.0,)"
            R"("speed":0.0},"message":"下载完成","error":null})");
}

}  // namespace
}  // namespace quorvanta::updater
