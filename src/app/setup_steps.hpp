#pragma once
// The steps of the set-up sequence that belong to the connection and query services.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"

namespace quorvanta::app {

// Creates and registers the connection service, then starts loading the saved connections;
// runs right after the encryption service.
void setup_connection_service(Application& app);
// Creates and registers the server-kind detector ("detector"); stops start-up when its HTTP
// client cannot be built.
void setup_detector(Application& app);
// Creates and registers the query history, saved-query and optimisation-history stores.
void setup_query_stores(Application& app);
// Creates and registers the four extension stores, empty: plugins, API integrations, webhooks,
// automation rules.
void setup_extension_stores(Application& app);
// Reads the saved queries, the history, the dashboards, the workspace and the extensions back
// from their files into their registered stores, and registers their writers
// (services::KeptStores). Warnings for the log go to `pending`.
void setup_kept_stores(Application& app, std::shared_ptr<PersistenceService> persistence,
                       std::vector<std::string>& pending);
// Moves a file that exists but cannot be used aside, so that the first save cannot overwrite
// what the user may still want back, and adds the warning that names where it went.
void set_aside_unusable(const std::filesystem::path& path, const std::string& reason,
                        std::vector<std::string>& pending);

}  // namespace quorvanta::app
