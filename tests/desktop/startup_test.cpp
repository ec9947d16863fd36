// The program without a window maps none of the desktop libraries, nor gRPC until a statement
// goes over Flight SQL; a desktop module that cannot be had ends start-up with the reason
// (missing, not loadable because a library it needs is missing among others, or from another
// build), a missing Flight SQL module fails the statement saying so; an installed program finds
// its modules in the install layout's library folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "database/influxdb/flight_sql.hpp"
#include "desktop/desktop_fixture.hpp"
#include "integration/flight_peers.hpp"
#include "models/connection.hpp"
#include "utils/json/record.hpp"

namespace quorvanta::desktop_fixture {
namespace {

using peers::ChildProcess;
using peers::TempDir;

// GTK, GDK, WebKit, JavaScriptCore, GStreamer, libnotify, gRPC, protobuf and the modules that
// bring them, and libcurl, loaded for the first request.
const std::regex kModuleLibrary(
    R"(lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|gst[a-z]*-1\.0|notify|grpc|grpc\+\+|protobuf|curl)\.so|quorvanta-(desktop|flight)\.so)");

std::vector<std::string> module_libraries(const std::string& text) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kModuleLibrary), end; it != end; ++it)
    out.push_back(it->str());
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// The program with its channel on a free port, run from `program`.
struct Headless {
  explicit Headless(const std::map<std::string, std::string>& extra = {},
                    const std::string& program = QV_BINARY_DIR "/quorvanta") {
    auto env = home.home_env();
    for (const auto& [k, v] : extra) env[k] = v;
    env["QUORVANTA_BRIDGE_PORT"] = std::to_string(port);
    env["QUORVANTA_BRIDGE_TOKEN"] = kToken;
    app = std::make_unique<ChildProcess>(std::vector<std::string>{program, "--headless"}, env,
                                         home / "app.txt");
    app->wait_for_port(port);
  }
  utils::HttpResponse call(const std::string& command, const std::string& args) const {
    return send("POST", "http://127.0.0.1:" + std::to_string(port) + "/ipc/" + command, args,
                {{"Authorization", std::string("Bearer ") + kToken}});
  }
  std::string maps() const {
    return peers::read_file("/proc/" + std::to_string(app->pid()) + "/maps");
  }

  TempDir home;
  std::uint16_t port = peers::free_loopback_port();
  std::unique_ptr<ChildProcess> app;
};

TEST(LeanStart, TheHeadlessProgramAndItsQuickAnswersMapNoLibraryTheyDoNotUse) {
  // A display is named: the program without a window still leaves the desktop alone.
  Headless program(std::map<std::string, std::string>{{"DISPLAY", ":32767"}});
  auto r = program.call("get_platform_info", "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  const std::string maps = program.maps();
  EXPECT_NE(maps.find("libstdc++.so"), std::string::npos) << maps;
  EXPECT_EQ(joined(module_libraries(maps)), "");

  // --version and --help, with every library the loader maps listed.
  for (const char* flag : {"--version", "--help"}) {
    auto [status, out] = run("LD_DEBUG=files " QV_BINARY_DIR "/quorvanta " + std::string(flag));
    EXPECT_EQ(status, 0) << flag << "\n" << out;
    EXPECT_NE(out.find("file=libc.so.6"), std::string::npos) << flag << "\n" << out;
    EXPECT_EQ(joined(module_libraries(out)), "") << flag;
  }
}

// The program in a folder of its own, as a link to (or a copy of) the built one.
fs::path place_program(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path program = dir / "quorvanta";
  std::error_code ec;
  fs::create_hard_link(QV_BINARY_DIR "/quorvanta", program, ec);
  if (ec) fs::copy_file(QV_BINARY_DIR "/quorvanta", program);
  return program;
}

const fs::path kModules = QV_BINARY_DIR "/tests/desktop-modules";

TEST(LeanStart, AModuleThatCannotBeHadEndsStartUpSayingWhy) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> place;  // what goes beside the program
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"no module",
       [](const fs::path&) {},
       {"找不到桌面模块 quorvanta-desktop.so", "modules/no module/quorvanta-desktop.so"}},
      {"not a module",
       [](const fs::path& dir) { std::ofstream(dir / "quorvanta-desktop.so") << "not a module"; },
       {"无法加载桌面模块 ", "modules/not a module/quorvanta-desktop.so"}},
      {"a library it needs is missing",
       [](const fs::path& dir) {
         fs::copy_file(kModules / "qv_needs_absent_library.so", dir / "quorvanta-desktop.so");
       },
       {"无法加载桌面模块 ", "libqv_absent_library.so"}},
      {"another build",
       [](const fs::path& dir) {
         fs::copy_file(kModules / "qv_foreign_module.so", dir / "quorvanta-desktop.so");
       },
       {std::string("来自另一个版本 (0.0.1)，与程序 ") + QV_VERSION + " 不符"}},
  };
  TempDir home;
  auto env = home.home_env();
  env["DISPLAY"] = ":32767";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home / "modules" / c.name;
    const fs::path program = place_program(dir);
    c.place(dir);
    ChildProcess app({program.string()}, env, dir / "app.txt");
    const auto status = app.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const auto out = app.log_text();
    EXPECT_NE(out.find("Quorvanta startup failed: "), std::string::npos) << out;
    for (const auto& text : c.said) EXPECT_NE(out.find(text), std::string::npos) << out;
    if (std::string_view(c.name) != "another build") {
      EXPECT_NE(out.find("没有桌面时请使用 --headless"), std::string::npos) << out;
    }
  }
}

// A saved 3.x connection to the peer, and a statement over Flight SQL on it: the answer.
utils::HttpResponse flight_statement(const Headless& program, const peers::FlightPeer& peer) {
  models::ConnectionConfig c;
  c.id = "v3";
  c.name = "v3";
  c.host = "127.0.0.1";
  c.port = peer.port();
  c.timeout = 5;
  c.version = "3.x";
  c.v2_config = models::InfluxDBV2Config{peers::kFlightToken, "org", std::nullopt, false};
  auto created = program.call("create_connection", R"({"config":)" + json::write(c) + "}");
  EXPECT_EQ(created.status, 200) << created.body;
  program.call("connect_to_database", R"({"connectionId":"v3"})");
  return program.call(
      "execute_query",
      R"({"request":{"connectionId":"v3","query":"SELECT two_endpoints","database":"flightdb"}})");
}

TEST(LeanStart, TheFlightModuleIsLoadedForTheFirstFlightStatement) {
  peers::FlightPeer peer;
  {
    Headless program;
    EXPECT_EQ(joined(module_libraries(program.maps())), "");
    const auto answer = flight_statement(program, peer);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json::parse_value(answer.body).at("rowCount").to_number<int>(), 3) << answer.body;
    const auto maps = program.maps();
    for (const char* library : {"/quorvanta-flight.so", "/libgrpc.so", "/libprotobuf.so"})
      EXPECT_NE(maps.find(library), std::string::npos) << library;
    EXPECT_EQ(maps.find("/quorvanta-desktop.so"), std::string::npos);
  }
  // Without the module the statement fails saying so; the program serves on.
  TempDir alone;
  Headless program({}, place_program(alone / "bin").string());
  const auto answer = flight_statement(program, peer);
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_NE(answer.body.find("连接 FlightSQL 服务失败: 找不到FlightSQL 模块 quorvanta-flight.so"),
            std::string::npos)
      << answer.body;
  EXPECT_EQ(program.call("get_platform_info", "{}").status, 200);
}

TEST(LeanStart, AnInstalledProgramFindsItsModuleInTheLibraryFolder) {
  TempDir prefix;
  auto [rc, out] =
      run("cmake --install " QV_BINARY_DIR " --prefix '" + prefix.path().string() + "'");
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(fs::exists(prefix / "bin/quorvanta")) << out;
  EXPECT_FALSE(fs::exists(prefix / "bin/quorvanta-desktop.so"));
  EXPECT_FALSE(fs::exists(prefix / "bin/quorvanta-flight.so"));
  // The module's own message shows that it was loaded: the named display cannot be opened.
  TempDir home;
  auto env = home.home_env();
  env["DISPLAY"] = ":32767";
  ChildProcess app({(prefix / "bin/quorvanta").string()}, env, home / "app.txt");
  const auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(app.log_text().find("无法打开显示器"), std::string::npos) << app.log_text();
}

}  // namespace
}  // namespace quorvanta::desktop_fixture
