// Process entry: the runtime, the desktop window (or, with --headless, the headless shell) with
// the command channel, the set-up sequence, then serving until the window closes or SIGINT or
// SIGTERM arrives.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "app/application.hpp"
#include "app/desktop_module.hpp"
#include "app/dispatcher.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "manifest/app_description.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop.hpp"
#include "shell/headless_shell.hpp"
#include "shell/interface_origin.hpp"
#include "shell/window_request.hpp"
#include "utils/folder_lock.hpp"
#include "utils/logger.hpp"
#include "utils/memory.hpp"
#include "utils/paths.hpp"

QLOG_TARGET("Quorvanta");

namespace {

using namespace quorvanta;

// The description is built on a thread of its own with an 8 MiB stack.
manifest::AppDescription build_description() {
  struct Outcome {
    manifest::AppDescription description;
    std::exception_ptr error;
  } outcome;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* out) -> void* {
    auto* o = static_cast<Outcome*>(out);
    try {
      o->description = manifest::build_application_context(manifest::embedded_interface());
    } catch (...) {
      o->error = std::current_exception();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &outcome) != 0) {
    pthread_attr_destroy(&attr);
    throw app::StartupError("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (outcome.error) std::rethrow_exception(outcome.error);
  return std::move(outcome.description);
}

// The usage text, on standard output when asked for with --help (status 0), on standard error
// after an argument it does not know (status 2).
int usage(std::FILE* out, int status) {
  std::fprintf(out,
               "usage: quorvanta [--headless | --automation%s] | --help | --version\n"
               "  (none)        the desktop window, when a display is present (DISPLAY or\n"
               "                WAYLAND_DISPLAY)\n"
               "  --headless    no window: the interface and the command channel are served on\n"
               "                127.0.0.1\n"
               "  --automation  the desktop window, which a WebDriver session may drive\n"
               "%s"
               "  --help        this text\n"
               "  --version     the version\n",
               manifest::kDebugBuild ? " | --dev" : "",
               manifest::kDebugBuild
                   ? "  --dev         the desktop window showing the development server\n"
                   : "");
  return status;
}

struct Flags {
  bool headless = false;
  bool automation = false;
  bool dev = false;
};

// The tasks set-up starts use the services and the shell: on every way out they end before
// either goes.
struct StopTasks {
  app::Application& application;
  ~StopTasks() {
    application.stop_background();
    application.runtime.shutdown();
  }
};

// The address of the interface, for whoever started the program.
void announce(const shell::Bridge& bridge) {
  std::printf("Quorvanta interface: %s\n", bridge.url().c_str());
  std::fflush(stdout);
}

int serve(base::Runtime& runtime, const manifest::AppDescription& description) {
  // From here on SIGINT and SIGTERM end the run in order, held-back saves written.
  shell::ShutdownSignals signals(runtime);
  app::ServiceRegistry services;
  shell::HeadlessShell shell(shell::HeadlessOptions::from_environment());
  if (auto main = shell.window(description.main_window().label))
    main->set_size(description.main_window().width, description.main_window().height);
  app::Dispatcher dispatcher(commands::command_table(), services, runtime);
  app::Application application{runtime, services, shell, nullptr, nullptr};
  StopTasks stop_tasks{application};
  app::setup_application(application);

  // Calls are served only once set-up has registered every service. The channel also serves
  // the interface, so that a browser at the printed address is a full client.
  auto bridge_options = shell::BridgeOptions::from_environment();
  bridge_options.interface = description.assets;
  shell::Bridge bridge(runtime, dispatcher.as_dispatch(), shell, std::move(bridge_options));
  bridge.start();
  shell::set_interface_port(bridge.port());

  announce(bridge);
  int signal = signals.wait();
  QLOG_INFO("收到信号 {}，正在关闭", signal);
  bridge.stop();
  return 0;
}

// One program per configuration folder: taken before any file of it is opened. A second start
// on the same folder fails with FolderBusy; a desktop one first asks the running program to
// show its window.
utils::FolderLock lock_configuration_folder(bool desktop) {
  auto dir = paths::config_dir();
  if (!dir) throw app::StartupError("无法获取系统配置目录");
  try {
    return utils::FolderLock::acquire(*dir);
  } catch (const utils::FolderBusy&) {
    if (desktop) shell::request_window(*dir / shell::kWindowSocket);
    throw;
  } catch (const std::system_error& e) {
    throw app::StartupError(e.what());
  }
}

#ifdef QV_DESKTOP
int run_desktop(const shell::DesktopModule& module, base::Runtime& runtime,
                const manifest::AppDescription& description, const Flags& flags,
                const utils::FolderLock& lock) {
  shell::DesktopOptions options;
  options.automation = flags.automation;
  options.devtools = manifest::kDebugBuild;
  if (flags.dev) options.dev_url = description.build.dev_url;
  const std::unique_ptr<shell::DesktopShell> desktop = module.create_shell(description, options);
  shell::DesktopShell& shell = *desktop;
  app::ServiceRegistry services;
  app::Dispatcher dispatcher(commands::command_table(), services, runtime);
  app::Application application{runtime, services, shell, nullptr, nullptr};
  StopTasks stop_tasks{application};
  app::setup_application(application);

  auto bridge_options = shell::BridgeOptions::from_environment();
  bridge_options.page_origins.emplace_back(shell::kPageOrigin);
  if (options.dev_url) {
    std::string dev = *options.dev_url;
    while (!dev.empty() && dev.back() == '/') dev.pop_back();
    bridge_options.page_origins.push_back(dev);
  }
  shell::Bridge bridge(runtime, shell.with_host_services(dispatcher.as_dispatch(), runtime), shell,
                       std::move(bridge_options));
  bridge.start();
  shell::set_interface_port(bridge.port());
  shell::add_interface_origin(std::string(shell::kPageOrigin));
  announce(bridge);
  shell.attach_channel(bridge.origin(), bridge.token());
  // A second start on this folder shows this window.
  const shell::WindowRequests requests(runtime, lock.folder() / shell::kWindowSocket, [&shell] {
    try {
      if (auto main = shell.window("main")) main->show();
    } catch (const std::exception& e) {
      QLOG_WARN("显示主窗口失败: {}", e.what());
    }
  });
  const int status = shell.run();
  QLOG_INFO("窗口事件循环已结束，正在关闭");
  bridge.stop();
  return status;
}
#endif

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

int run_app(const Flags& flags) {
  std::fprintf(stderr, "Starting Quorvanta v%s\n", QV_VERSION);
  try {
    // Held until the process ends.
    const utils::FolderLock lock = lock_configuration_folder(!flags.headless);
    auto description = build_description();
    // Before any thread allocates: every pool thread would otherwise get an allocator arena of
    // its own that keeps the peak of the largest answer it ever built.
    utils::limit_allocator_arenas();
    if (flags.headless) {
      base::Runtime runtime;
      return serve(runtime, description);
    }
#ifdef QV_DESKTOP
    if (!display_named())
      throw app::StartupError(
          "没有可用的显示器 (DISPLAY 和 WAYLAND_DISPLAY 均未设置)；没有桌面时请使用 --headless");
    const shell::DesktopModule& module = app::load_desktop_module();
    std::string error;
    if (!module.open_display(error)) throw app::StartupError(error);
    base::Runtime runtime;
    return run_desktop(module, runtime, description, flags, lock);
#else
    (void)display_named;
    throw app::StartupError(
        "此版本没有桌面窗口 (构建时缺少 GTK 3 或 WebKitGTK 4.1)；请使用 --headless");
#endif
  } catch (const std::exception& e) {
    QLOG_ERROR("Failed to run Quorvanta application: {}", e.what());
    std::fprintf(stderr, "Quorvanta startup failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return usage(stdout, 0);
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Quorvanta %s\n", QV_VERSION);
      return 0;
    }
  }
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0)
      flags.headless = true;
    else if (std::strcmp(argv[i], "--automation") == 0)
      flags.automation = true;
    else if (manifest::kDebugBuild && std::strcmp(argv[i], "--dev") == 0)
      flags.dev = true;
    else
      return usage(stderr, 2);
  }
  if (flags.headless && (flags.automation || flags.dev)) return usage(stderr, 2);
  return run_app(flags);
}
