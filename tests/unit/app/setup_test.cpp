#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/application.hpp"
#include "services/connection_service.hpp"
#include "services/performance_collector.hpp"
#include "services/port_manager.hpp"
#include "services/video_server.hpp"
#include "shell/headless_shell.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/logger.hpp"

namespace quorvanta::app {
namespace {

namespace fs = std::filesystem;

// A port the system picked a moment ago.
std::uint16_t ephemeral_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Setup : ::testing::Test {
  test_support::TempHome home;
  Runtime runtime{1, 4};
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
    shell.add_event_listener([this](std::string_view window, std::string_view event, std::string_view payload) {
      if (event == "port-event") return;
      std::lock_guard lock(m);
      events.push_back(std::string(window) + "|" + std::string(event) + "|" + std::string(payload));
    });
    std::cout.flush();
  }
  void TearDown() override {
    app.stop_background();
    runtime.shutdown();
    log::reset();
  }
  void run() {
    testing::internal::CaptureStdout();
    setup_application(app);
    testing::internal::GetCapturedStdout();
  }
};

TEST_F(Setup, RegistersServicesInOrderAndRoutesTheMenu) {
  run();
  EXPECT_EQ(services.names(),
            (std::vector<std::string>{"connectionService", "settingsStorage", "performanceStats",
                                      "preferencesStorage", "persistence", "appHandle",
                                      "queryHistoryStorage", "savedQueryStorage",
                                      "optimizationHistoryStorage", "s3Manager"}));
  // Settings export and import find the connection service through its store interface.
  EXPECT_EQ(std::static_pointer_cast<void>(services.get<services::ConnectionStore>()),
            std::static_pointer_cast<void>(services.get<services::ConnectionService>()));
  ASSERT_TRUE(services.get<SettingsStorage>());
  EXPECT_EQ(services.get<SettingsStorage>()->get(), models::default_app_settings());
  EXPECT_TRUE(app.encryption);
  EXPECT_TRUE(app.collector && app.collector->running());

  // The window was titled and sized from the reported monitor; the menu is installed.
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  auto menu = shell.current_menu();
  ASSERT_EQ(menu.menus.size(), 7u);

  EXPECT_TRUE(shell.dispatch_menu_event("view_query"));
  EXPECT_TRUE(shell.dispatch_menu_event("save"));
  EXPECT_FALSE(shell.dispatch_menu_event("no_such_item"));  // no such item to click
  std::lock_guard lock(m);
  EXPECT_EQ(events, (std::vector<std::string>{"|menu-action|\"navigate:/query\"", "|menu-action|\"save\""}));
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
  auto menu = shell.current_menu();
  ASSERT_EQ(menu.menus.size(), 7u);
  EXPECT_EQ(menu.menus[0].text, "File");
  EXPECT_EQ(menu.menus[6].text, "Help");
}

}  // namespace
}  // namespace quorvanta::app
