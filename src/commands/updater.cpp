/*
 * Answers the updater commands: checking for a release, settings, release notes, downloading a
 * package and starting its installation. Most handlers run their work inside a common wrapper that
 * turns an UpdateError into the CommandError the caller sees; listing the release notes goes
 * without it. The configuration is read from the environment anew for each check, download and
 * installation, so no state is kept here between calls. Progress is emitted through the shell,
 * except when the application exits after installing, where the sink is empty.
 */
#include <chrono>
#include <thread>

#include "app/application.hpp"
#include "base/build_info.hpp"
#include "commands/families.hpp"
#include "commands/support.hpp"
#include "updater/download.hpp"
#include "updater/error.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"
#include "updater/release_notes.hpp"
#include "updater/settings.hpp"
#include "utils/logger.hpp"

QLOG_TARGET(quorvanta::log_modules::kUpdater);

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using namespace std::chrono_literals;

// Runs an updater operation; its failure text is the answer.
template <typename F>
std::string answer(F&& operation) {
  // Translates UpdateError alone; an exception of another type leaves the command unchanged.
  // Handlers take their arguments before calling this, so an argument error doesn't pass through
  // here.
  try {
    return operation();
  } catch (const updater::UpdateError& e) {
    throw app::CommandError(e.what());
  }
}

// The sink captures the shared pointer by value and nothing from `c`, so it keeps ShellAccess
// alive and stays usable after the handler's context is gone.
updater::EventSink events(CommandContext& c) {
  auto access = c.service<app::ShellAccess>();
  return [access](std::string_view event, const models::UpdateProgressEvent& payload) {
    access->shell.emit_all(event, json::write(payload));
  };
}

std::string download(CommandContext& c, const std::string& url, const std::string& version) {
  auto emit = events(c);
  return updater::download_update_package(updater::UpdaterConfig::from_environment(), url, version,
                                          emit);
}

std::string check_for_app_updates(CommandContext&) {
  return answer([] {
    return json::write(updater::check_for_updates(updater::UpdaterConfig::from_environment(),
                                                  base::kVersion, base::kArch));
  });
}

std::string skip_version(CommandContext& c) {
  auto version = c.arg<std::string>("version");
  return answer([&] {
    updater::skip_version(version);
    return std::string("null");
  });
}

std::string get_updater_settings(CommandContext&) {
  return answer([] { return json::write(updater::load_updater_settings()); });
}

std::string update_updater_settings(CommandContext& c) {
  auto settings = c.arg<updater::UpdaterSettings>("settings");
  return answer([&] {
    // Saved before the answer is built, so the settings are echoed back only when the save did not
    // throw.
    updater::save_updater_settings(settings);
    return json::write(settings);
  });
}

std::string list_release_notes_files(CommandContext&) {
  return json::write(updater::list_release_notes(updater::release_notes_bases()));
}

std::string read_release_notes_file(CommandContext& c) {
  auto path = path_arg(c, "path");
  return answer([&] {
    return json::write(updater::read_release_notes(updater::release_notes_bases(), path));
  });
}

std::string download_update(CommandContext& c) {
  auto url = c.arg<std::string>("downloadUrl");
  auto version = c.arg<std::string>("version");
  return answer([&] { return json::write(download(c, url, version)); });
}

// Ends with the package downloaded and answers its path; installing takes a separate call to
// install_update or install_update_and_exit.
std::string download_and_install_update(CommandContext& c) {
  auto url = c.arg<std::string>("downloadUrl");
  auto version = c.arg<std::string>("version");
  c.arg<bool>("silent");
  return answer([&] {
    std::string path = download(c, url, version);
    // Holds the answer back for one second after the download has returned, blocking the thread
    // that runs the command.
    std::this_thread::sleep_for(1s);
    QLOG_INFO("更新包下载完成: {}", path);
    return json::write(path);
  });
}

std::string install_update(CommandContext& c) {
  auto path = path_arg(c, "filePath");
  c.arg<bool>("silent");
  return answer([&] {
    updater::install_update_package(updater::UpdaterConfig::from_environment(), path,
                                    updater::InstallMode::KeepRunning, events(c));
    return std::string("null");
  });
}

// The exit is requested only after install_update_package has returned. If that throws, the
// application keeps running and the caller gets the error.
std::string install_update_and_exit(CommandContext& c) {
  auto path = path_arg(c, "filePath");
  auto access = c.service<app::ShellAccess>();
  return answer([&] {
    updater::install_update_package(updater::UpdaterConfig::from_environment(), path,
                                    updater::InstallMode::ThenExit, {});
    // The answer goes out before the application ends.
    if (access->exit_after)
      access->exit_after(0, 500ms);
    else
      access->shell.exit(0);
    return std::string("null");
  });
}

}  // namespace

std::vector<app::CommandRow> updater_commands() {
  return {
      {"check_for_app_updates", check_for_app_updates},
      {"skip_version", skip_version},
      {"get_updater_settings", get_updater_settings},
      {"update_updater_settings", update_updater_settings},
      {"list_release_notes_files", list_release_notes_files},
      {"read_release_notes_file", read_release_notes_file},
      {"download_update", download_update},
      {"download_and_install_update", download_and_install_update},
      {"install_update", install_update},
      {"install_update_and_exit", install_update_and_exit},
  };
}

}  // namespace quorvanta::commands
