#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "app/application.hpp"
#include "services/connections/connection_service.hpp"
#include "services/local_servers/port_manager.hpp"
#include "services/local_servers/video_server.hpp"
#include "services/monitoring/performance_collector.hpp"
#include "services/query/query_executor.hpp"
#include "shell/headless_shell.hpp"
#include "support/ephemeral_port.hpp"
#include "unit/utils/temp_home.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/logger.hpp"

namespace quorvanta::app {
namespace {

namespace fs = std::filesystem;

// A port the system picked a moment ago.
using test_support::ephemeral_port;

struct Setup : ::testing::Test {
  test_support::TempHome home;
  base::Runtime runtime{1, 4};
  ServiceRegistry services;
  shell::HeadlessShell shell;
  Application app{runtime, services, shell, nullptr, nullptr};
  std::mutex m;
  std::vector<std::string> events;

  void SetUp() override {
    // The local servers stay off the fixed default ports.
    std::uint16_t port = ephemeral_port();
    services::reset_port_manager({port, port, port, std::chrono::seconds(30)});
    services::set_video_server_port_range(port, port);
    shell.add_event_listener([this](std::string_view window, std::string_view event,
                                    std::string_view payload) {
      if (event == "port-event") return;
      std::lock_guard lock(m);
      events.push_back(std::string(window) + "|" + std::string(event) + "|" + std::string(payload));
    });
    std::cout.flush();
  }
  void TearDown() override {
    app.stop_background();
    // The start-up tasks have run once the pool is joined; the port watch and the video server
    // they started use this test's shell and home, so they end before those go.
    runtime.shutdown();
    services::port_manager()->stop_watch_tasks();
    services::shutdown_video_server();
    log::reset();
  }
  // Set-up writes nothing to standard output: that is kept for the interface line.
  void run() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    setup_application(app);
    stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  std::string stderr_text;
  // The menu as installed: set-up may hand its building to the blocking pool.
  shell::MenuBar installed_menu() {
    EXPECT_TRUE(test_support::wait_until([&] { return !shell.current_menu().menus.empty(); }))
        << "no menu was installed";
    return shell.current_menu();
  }
};

TEST_F(Setup, RegistersServicesInOrderAndRoutesTheMenu) {
  run();
  EXPECT_EQ(services.names(),
            (std::vector<std::string>{
                "connectionService", "detector", "settingsStorage", "dashboardStorage",
                "performanceStats", "queryMetricsStorage", "preferencesStorage", "persistence",
                "pluginStorage", "apiStorage", "webhookStorage", "automationStorage",
                "workspaceStorage", "appHandle", "queryHistoryStorage", "savedQueryStorage",
                "optimizationHistoryStorage", "s3Manager"}));
  // Settings export and import find the connection service through its store interface.
  EXPECT_EQ(std::static_pointer_cast<void>(services.get<services::ConnectionStore>()),
            std::static_pointer_cast<void>(services.get<services::ConnectionService>()));
  // The query editor's runs share one executor, reachable by type only.
  EXPECT_TRUE(services.get<services::QueryExecutor>());
  ASSERT_TRUE(services.get<SettingsStorage>());
  EXPECT_EQ(services.get<SettingsStorage>()->get(), models::default_app_settings());
  EXPECT_TRUE(app.encryption);
  EXPECT_TRUE(app.collector && app.collector->running());

  // The window was titled and sized from the reported monitor; the menu is installed.
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  auto menu = installed_menu();
  ASSERT_EQ(menu.menus.size(), 7u);

  EXPECT_TRUE(shell.dispatch_menu_event("view_query"));
  EXPECT_TRUE(shell.dispatch_menu_event("save"));
  EXPECT_FALSE(shell.dispatch_menu_event("no_such_item"));  // no such item to click
  std::lock_guard lock(m);
  EXPECT_EQ(events, (std::vector<std::string>{"|menu-action|\"navigate:/query\"",
                                              "|menu-action|\"save\""}));
}

TEST_F(Setup, MenuLanguageComesFromTheSavedSettings) {
  auto settings = models::default_app_settings();
  settings.general.language = "en-US";
  settings.visualization.color_scheme = "rose";
  fs::path dir = home.home() / ".config/quorvanta";
  fs::create_directories(dir);
  std::ofstream(dir / "app_settings.json") << json::write_pretty(settings);
  run();
  EXPECT_EQ(services.get<SettingsStorage>()->get().general.language, "en-US");
  auto menu = installed_menu();
  ASSERT_EQ(menu.menus.size(), 7u);
  EXPECT_EQ(menu.menus[0].text, "File");
  EXPECT_EQ(menu.menus[6].text, "Help");
}

TEST_F(Setup, CreatesOnlyPrivateFoldersAndFiles) {
  fs::permissions(home.home(), fs::perms(0755));
  run();
  EXPECT_NE(stderr_text.find("[Logger]"), std::string::npos) << stderr_text;
  app.stop_background();
  runtime.shutdown();
  log::reset();
  // Everything under the home folder was made by set-up; the home folder itself keeps its mode.
  EXPECT_EQ(test_support::mode_of(home.home()), 0755u);
  std::vector<std::string> seen;
  for (auto it = fs::recursive_directory_iterator(home.home());
       it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), home.home()).string();
    seen.push_back(rel);
    EXPECT_EQ(test_support::mode_of(it->path()), it->is_directory() ? 0700u : 0600u) << rel;
  }
  for (const char* expected :
       {".config", ".config/quorvanta", ".config/quorvanta/encryption.key", ".local",
        ".local/share", ".local/share/quorvanta", ".local/share/quorvanta/logs",
        ".local/share/quorvanta/logs/backend.log"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected;
}

TEST_F(Setup, StaleTemporariesOfEarlierRunsAreRemoved) {
  fs::path dir = home.home() / ".config/quorvanta";
  fs::create_directories(dir);
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const auto stale = dir / fmt::format(".connections.json.tmp-{}-00000000deadbeef", ended);
  test_support::write_file(stale, "half a file");
  test_support::write_file(dir / "app_settings.tmp", "left by an earlier version");
  test_support::write_file(dir / "notes.tmp", "the user's");
  run();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(dir / "app_settings.tmp"));
  EXPECT_EQ(test_support::read_file(dir / "notes.tmp"), "the user's");
}

TEST_F(Setup, AMalformedKeyFileStopsStartUpWithItsReason) {
  fs::path dir = home.home() / ".config/quorvanta";
  fs::create_directories(dir);
  test_support::write_file(dir / "encryption.key", "too short");
  try {
    run();
    ADD_FAILURE() << "set-up went on without a key";
  } catch (const StartupError& e) {
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Failed to create encryption service: 加密密钥文件格式错误: ", 0),
              0u)
        << e.what();
  }
  EXPECT_EQ(test_support::read_file(dir / "encryption.key"), "too short");
  EXPECT_FALSE(services.get<services::ConnectionService>());
}

}  // namespace
}  // namespace quorvanta::app
