/*
 * Registers four empty extension stores; setup_kept_stores later looks each one up, fills it from
 * disk and throws if one is missing.
 */
#include "app/setup_steps.hpp"
#include "services/extensions/extension_store.hpp"

namespace quorvanta::app {

void setup_extension_stores(Application& app) {
  app.services.add(std::make_shared<services::PluginStore>());
  app.services.add(std::make_shared<services::ApiIntegrationStore>());
  app.services.add(std::make_shared<services::WebhookStore>());
  app.services.add(std::make_shared<services::AutomationStore>());
}

}  // namespace quorvanta::app
