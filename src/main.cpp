// Process entry: the runtime, the headless shell with its command channel, the set-up sequence,
// then serving until SIGINT or SIGTERM.

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "manifest/app_description.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "shell/interface_origin.hpp"
#include "utils/logger.hpp"
#include "utils/memory.hpp"

QLOG_TARGET("Quorvanta");

namespace {

using namespace quorvanta;

// The description is built on a thread of its own with an 8 MiB stack.
manifest::AppDescription build_description() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  manifest::AppDescription description;
  pthread_t thread;
  auto body = [](void* out) -> void* {
    *static_cast<manifest::AppDescription*>(out) = manifest::build_application_context();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &description) != 0) {
    pthread_attr_destroy(&attr);
    throw app::StartupError("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return description;
}

int usage() {
  std::fprintf(stderr,
               "usage: quorvanta [--headless]\n"
               "  --headless  serve the interface and the command channel on 127.0.0.1 (the only\n"
               "              front end of this build)\n");
  return 2;
}

int serve(base::Runtime& runtime, const manifest::AppDescription& description) {
  app::ServiceRegistry services;
  shell::HeadlessShell shell(shell::HeadlessOptions::from_environment());
  if (auto main = shell.window(description.main_window.label))
    main->set_size(description.main_window.width, description.main_window.height);
  app::Dispatcher dispatcher(commands::command_table(), services, runtime);
  app::Application application{runtime, services, shell, nullptr, nullptr};
  // The tasks set-up starts use the services and the shell: on every way out they end first.
  struct StopTasks {
    app::Application& application;
    ~StopTasks() {
      application.stop_background();
      application.runtime.shutdown();
    }
  } stop_tasks{application};
  app::setup_application(application);

  // Calls are served only once set-up has registered every service.
  shell::Bridge bridge(runtime, dispatcher.as_dispatch(), shell,
                       shell::BridgeOptions::from_environment());
  bridge.start();
  shell::set_interface_port(bridge.port());

  std::printf("Quorvanta interface: %s\n", bridge.url().c_str());
  std::fflush(stdout);
  int signal = shell::wait_for_shutdown_signal(runtime);
  QLOG_INFO("收到信号 {}，正在关闭", signal);
  bridge.stop();
  return 0;
}

int run_app() {
  std::fprintf(stderr, "Starting Quorvanta v%s\n", QV_VERSION);
  try {
    auto description = build_description();
    // Before any thread allocates: every pool thread would otherwise get an allocator arena of
    // its own that keeps the peak of the largest answer it ever built.
    utils::limit_allocator_arenas();
    base::Runtime runtime;
    return serve(runtime, description);
  } catch (const std::exception& e) {
    QLOG_ERROR("Failed to run Quorvanta application: {}", e.what());
    std::fprintf(stderr, "Quorvanta startup failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") != 0) return usage();
  }
  return run_app();
}
