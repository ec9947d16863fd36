#include "app/setup_steps.hpp"
#include "services/extensions/extension_store.hpp"

namespace quorvanta::app {

void setup_extension_stores(Application& app) {
  app.services.add(std::make_shared<services::PluginStore>(), "pluginStorage");
  app.services.add(std::make_shared<services::ApiIntegrationStore>(), "apiStorage");
  app.services.add(std::make_shared<services::WebhookStore>(), "webhookStorage");
  app.services.add(std::make_shared<services::AutomationStore>(), "automationStorage");
}

}  // namespace quorvanta::app
