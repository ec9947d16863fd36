/*
 * Supplies the query side of the registry: setup_query_stores adds the stores, and
 * register_query_executor then builds the executor from services it finds there, so the stores
 * must be added first.
 */
#include "app/setup_steps.hpp"
#include "services/connections/connection_service.hpp"
#include "services/query/database_statement_client.hpp"
#include "services/query/optimization_history.hpp"
#include "services/query/performance_stats.hpp"
#include "services/query/query_executor.hpp"
#include "services/query/query_history.hpp"
#include "services/stores/saved_queries.hpp"

namespace quorvanta::app {

void setup_query_stores(Application& app) {
  app.services.add(std::make_shared<services::QueryHistoryStore>());
  app.services.add(std::make_shared<services::SavedQueryStore>());
  app.services.add(std::make_shared<services::OptimizationHistoryStore>());
}

void register_query_executor(ServiceRegistry& registry) {
  auto connections = registry.get<services::ConnectionService>();
  auto settings = registry.get<SettingsStorage>();
  auto stats = registry.get<services::PerformanceStats>();
  auto history = registry.get<services::QueryHistoryStore>();
  // A missing service leaves the executor unregistered, without an exception or a log line.
  if (!connections || !settings || !stats || !history) return;
  // The lookup is built from the connection service itself; the other three pointers are moved in.
  registry.alias(std::make_shared<services::QueryExecutor>(
      services::statement_client_lookup(*connections), std::move(settings), std::move(stats),
      std::move(history)));
}

}  // namespace quorvanta::app
