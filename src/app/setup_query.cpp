#include "app/setup_steps.hpp"
#include "services/query/optimization_history.hpp"
#include "services/query/query_history.hpp"
#include "services/stores/saved_queries.hpp"

namespace quorvanta::app {

void setup_query_stores(Application& app) {
  app.services.add(std::make_shared<services::QueryHistoryStore>());
  app.services.add(std::make_shared<services::SavedQueryStore>());
  app.services.add(std::make_shared<services::OptimizationHistoryStore>());
}

}  // namespace quorvanta::app
