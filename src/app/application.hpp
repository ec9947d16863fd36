#pragma once
// One running core: the runtime, the shared services, the shell, and what start-up created.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/runtime.hpp"
#include "app/service_registry.hpp"
#include "models/preferences.hpp"
#include "models/settings.hpp"
#include "shell/shell.hpp"
#include "utils/guarded.hpp"
#include "utils/persistence.hpp"

namespace quorvanta::utils {
class EncryptionService;
}
namespace quorvanta::services {
class PerformanceCollector;
}

namespace quorvanta::app {

// The stores commands take by type.
using SettingsStorage = utils::Guarded<models::AppSettings>;
using PreferencesStorage = utils::Guarded<models::UserPreferences>;
using PersistenceService = utils::Guarded<utils::PersistenceManager>;

// The shell as commands reach it: menu, dialogs, events and desktop notifications, and the
// runtime that carries its tasks.
struct ShellAccess {
  shell::Shell& shell;
  // Shows a desktop notification (title, body); throws on failure. Empty: the shell has none.
  std::function<void(const std::string& title, const std::string& body)> desktop_notify;
  Runtime* runtime = nullptr;  // nothing: tasks of their own cannot be started
  // Ends the application with the status once the delay has passed, without holding the
  // caller. Empty: the shell is asked at once.
  std::function<void(int status, std::chrono::milliseconds delay)> exit_after;
};

// A failure that ends start-up: the process prints "Quorvanta startup failed: {}" with what()
// and exits with status 1.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Application {
  Runtime& runtime;
  ServiceRegistry& services;
  shell::Shell& shell;

  // Shared with the connection service, not registered.
  std::shared_ptr<utils::EncryptionService> encryption;
  std::shared_ptr<services::PerformanceCollector> collector;

  // Stops the background loops start-up started.
  void stop_background();
};

// The set-up sequence: creates and registers the shared services in their fixed order,
// prepares the main window and the menu, sets up the backend log and reads config.json.
// Throws StartupError when a service the core cannot run without cannot be made.
void setup_application(Application& app);

}  // namespace quorvanta::app
