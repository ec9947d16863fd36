// The program without a window maps none of the desktop libraries, and a desktop module that
// cannot be had ends start-up with the reason: missing, not loadable (a library it needs is
// missing among others), or from another build; an installed program finds its module in the
// install layout's library folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "desktop/desktop_fixture.hpp"

namespace quorvanta::desktop_fixture {
namespace {

using peers::ChildProcess;
using peers::TempDir;

// GTK, GDK, WebKit, JavaScriptCore, GStreamer, libnotify and the desktop module itself.
const std::regex kDesktopLibrary(
    R"(lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|gst[a-z]*-1\.0|notify)\.so|quorvanta-desktop\.so)");

std::vector<std::string> desktop_libraries(const std::string& text) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kDesktopLibrary), end; it != end; ++it)
    out.push_back(it->str());
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

TEST(LeanStart, NeitherTheHeadlessProgramNorItsQuickAnswersMapTheDesktop) {
  TempDir home;
  auto env = home.home_env();
  const auto port = peers::free_loopback_port();
  env["QUORVANTA_BRIDGE_PORT"] = std::to_string(port);
  env["QUORVANTA_BRIDGE_TOKEN"] = kToken;
  // A display is named: the program without a window still leaves the desktop alone.
  env["DISPLAY"] = ":32767";
  ChildProcess app({QV_BINARY_DIR "/quorvanta", "--headless"}, env, home / "app.txt");
  app.wait_for_port(port);
  auto r = send("POST", "http://127.0.0.1:" + std::to_string(port) + "/ipc/get_platform_info", "{}",
                {{"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_EQ(r.status, 200) << r.body;
  const std::string maps = peers::read_file("/proc/" + std::to_string(app.pid()) + "/maps");
  EXPECT_NE(maps.find("libcurl.so"), std::string::npos) << maps;
  EXPECT_EQ(joined(desktop_libraries(maps)), "");

  // --version and --help, with every library the loader maps listed.
  for (const char* flag : {"--version", "--help"}) {
    auto [status, out] = run("LD_DEBUG=files " QV_BINARY_DIR "/quorvanta " + std::string(flag));
    EXPECT_EQ(status, 0) << flag << "\n" << out;
    EXPECT_NE(out.find("file=libc.so.6"), std::string::npos) << flag << "\n" << out;
    EXPECT_EQ(joined(desktop_libraries(out)), "") << flag;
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
       {"来自另一个版本 (0.0.1)，与程序 0.9.9 不符"}},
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
    if (std::string_view(c.name) != "another build")
      EXPECT_NE(out.find("没有桌面时请使用 --headless"), std::string::npos) << out;
  }
}

TEST(LeanStart, AnInstalledProgramFindsItsModuleInTheLibraryFolder) {
  TempDir prefix;
  auto [rc, out] =
      run("cmake --install " QV_BINARY_DIR " --prefix '" + prefix.path().string() + "'");
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(fs::exists(prefix / "bin/quorvanta")) << out;
  EXPECT_FALSE(fs::exists(prefix / "bin/quorvanta-desktop.so"));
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
