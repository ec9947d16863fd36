#pragma once
// The steps of the set-up sequence that belong to the connection and query services.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"

namespace quorvanta::services {
class PageNotices;
}

namespace quorvanta::app {

// What start-up has to say: warnings kept until the backend log exists, and the notices for
// the page (files kept aside) once they can be had.
struct StartupNotes {
  std::vector<std::string> log;
  std::shared_ptr<services::PageNotices> notices;
};

// Creates and registers the connection service, then starts loading the saved connections;
// runs right after the encryption service.
void setup_connection_service(Application& app);
// Creates and registers the server-kind detector ("detector"); stops start-up when its HTTP
// client cannot be built.
void setup_detector(Application& app);
// Creates and registers the query history, saved-query and optimisation-history stores.
void setup_query_stores(Application& app);
// Creates the one executor of the query editor's runs (services::QueryExecutor, reachable by
// type) over the live clients of the connection service and the settings, statistics and
// history registered before it; registers nothing while any of those four is missing.
void register_query_executor(ServiceRegistry& registry);
// Creates and registers the four extension stores, empty: plugins, API integrations, webhooks,
// automation rules.
void setup_extension_stores(Application& app);
// Creates the page's notices (services::PageNotices, reachable by type), with those of earlier
// runs no page took, kept in notices.json; sets `notes.notices`.
void setup_page_notices(Application& app, std::shared_ptr<PersistenceService> persistence,
                        StartupNotes& notes);
// Reads the saved queries, the history, the dashboards, the workspace and the extensions back
// from their files into their registered stores, and registers their writers
// (services::KeptStores).
void setup_kept_stores(Application& app, std::shared_ptr<PersistenceService> persistence,
                       StartupNotes& notes);
// Moves a file that exists but cannot be used aside, so that the first save cannot overwrite
// what the user may still want back, and adds the warning for the log and the notice for the
// page that name where it went. `reason` is the reading's failure, `cause` what is under it.
void set_aside_unusable(const std::filesystem::path& path, const std::string& reason,
                        const std::string& cause, StartupNotes& notes);

}  // namespace quorvanta::app
