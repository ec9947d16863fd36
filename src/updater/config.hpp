#pragma once
// What the updater talks to and what it may run: the release feed, the key that signs update
// packages, the installer command and the time limits of its requests.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "utils/http_client.hpp"

namespace quorvanta::updater {

inline constexpr std::string_view kUserAgent = "Quorvanta-Updater/0.1";
inline constexpr std::string_view kDefaultFeed =
    "https://api.github.com/repos/quorvanta/quorvanta/releases";

// The environment variables that set the configuration.
inline constexpr const char* kFeedVariable = "QUORVANTA_UPDATE_FEED";
inline constexpr const char* kPublicKeyVariable = "QUORVANTA_UPDATE_PUBLIC_KEY";
inline constexpr const char* kInstallerVariable = "QUORVANTA_UPDATE_INSTALLER";

struct UpdaterConfig {
  // The releases address of the repository (".../repos/{owner}/{repo}/releases").
  std::string feed_url = std::string(kDefaultFeed);
  // The Ed25519 key that signs packages: a PEM public key, or the Base64 of its 32 bytes.
  // Empty: no package is installed.
  std::string public_key;
  // The installer program and its fixed arguments; the package path is added as the last
  // argument. Empty: no package is installed.
  std::vector<std::string> installer;

  std::chrono::milliseconds check_timeout{30'000};  // one whole feed request
  std::chrono::milliseconds connect_timeout{10'000};
  // A download that moves less than this is ended.
  utils::LowSpeedLimit stall{1024, std::chrono::seconds(30)};

  // The defaults with QUORVANTA_UPDATE_FEED, QUORVANTA_UPDATE_PUBLIC_KEY and
  // QUORVANTA_UPDATE_INSTALLER (program and arguments separated by white space) applied.
  static UpdaterConfig from_environment();
};

// True for an https address, and for an http address whose host is a loopback address
// (127.0.0.0/8 or ::1).
bool is_allowed_address(std::string_view url);

}  // namespace quorvanta::updater
