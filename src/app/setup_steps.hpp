#pragma once
// The steps of the set-up sequence that belong to the connection and query services.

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

}  // namespace quorvanta::app
