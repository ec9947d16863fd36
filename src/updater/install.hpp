#pragma once
// Installing a downloaded update package: only from the download folder, only with a valid
// Ed25519 signature by the configured key, through the configured installer command.

#include <string>
#include <string_view>

#include "updater/config.hpp"
#include "updater/download.hpp"

namespace quorvanta::updater {

inline constexpr std::string_view kInstallStarted = "update-install-started";

// The package's type: the text after the name's last "." (not its first character) in lower
// case, "tar.gz" for a name ending so; empty without such a dot or for text that is not UTF-8.
std::string install_file_type(std::string_view file_name);

// Whether the application keeps running (events are sent) or ends after a successful install.
enum class InstallMode { KeepRunning, ThenExit };

// Checks the package (it exists, its type installs on Linux, it lies in the download folder,
// "<package>.sig" verifies against the configured key), runs the installer command with the
// package path as its last argument, waits for it and checks its exit status. KeepRunning
// sends "update-install-started" before the checks and once the installer has started.
// Throws UpdateError with the interface's text.
void install_update_package(const UpdaterConfig& config, const std::string& path, InstallMode mode,
                            const EventSink& emit);

}  // namespace quorvanta::updater
