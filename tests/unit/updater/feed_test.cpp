/*
 * Checks how the updater reads version numbers and picks a package from a release. Version text is
 * split into numbers that the comparison then uses, and the package choice goes by file name and
 * machine architecture, giving an index or nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/update.hpp"
#include "updater/error.hpp"
#include "updater/feed.hpp"

namespace quorvanta::updater {
namespace {

using Parts = std::vector<std::uint32_t>;

TEST(UpdaterVersions, PartsAndComparison) {
  EXPECT_EQ(parse_version_parts("v0.9.10"), (Parts{0, 9, 10}));
  EXPECT_EQ(parse_version_parts("vv1.2"), (Parts{1, 2}));
  // Only lower case v is stripped in front, so "V1" is not a number and counts as 0.
  EXPECT_EQ(parse_version_parts("V1.2"), (Parts{0, 2}));
  EXPECT_EQ(parse_version_parts("1.x.3"), (Parts{1, 0, 3}));
  EXPECT_EQ(parse_version_parts("+1.+2.3"), (Parts{1, 2, 3}));
  // An empty part and one too large for 32 bits both become 0; 4294967295 is the largest that
  // fits.
  EXPECT_EQ(parse_version_parts("1..4294967296"), (Parts{1, 0, 0}));
  EXPECT_EQ(parse_version_parts("4294967295"), (Parts{4294967295u}));
  // The text is split at dots, so "0-beta" is one unreadable part and gives 0, and the 2 becomes a
  // fourth part.
  EXPECT_EQ(parse_version_parts("1.0.0-beta.2"), (Parts{1, 0, 0, 2}));
  EXPECT_EQ(parse_version_parts(""), (Parts{0}));

  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"v0.9.10", "0.9.9", 1}, {"v0.9.9", "0.9.9", 0},       {"0.9.9.1", "0.9.9", 0},
      {"1.0", "0.9.9", 1},     {"release-2", "0.0.0", 0},    {"v1.2", "1.2.0", 0},
      {"1.2.3.9", "1.2.3", 0}, {"1.0.0-beta.2", "1.0.0", 0}, {"0.10.0", "0.9.99", 1},
      {"0.9.8", "0.9.9", -1},
  };
  for (const auto& c : cases) {
    const int got = compare_versions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because only its sign matters here.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

// Builds assets that differ in name and address, since the cases below vary nothing else.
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
  // The expected value is a position in the names list, so 1 means the second file; a deb wins
  // wherever it stands.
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

}  // namespace
}  // namespace quorvanta::updater
