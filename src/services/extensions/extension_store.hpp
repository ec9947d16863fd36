#pragma once
// One registry of the extensions (plugins, API integrations, webhooks, automation rules):
// records by id behind one lock; the four are kept together in extensions.json
// (services/extensions/extension_file, services/stores/store_file). A holder that fails poisons the
// lock for the rest of the run; every operation then throws utils::LockPoisoned.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/api_integration.hpp"
#include "models/automation_rule.hpp"
#include "models/plugin.hpp"
#include "models/webhook.hpp"
#include "utils/guarded.hpp"

namespace quorvanta::services {

template <typename Record>
class ExtensionStore : public utils::Guarded<std::unordered_map<std::string, Record>> {
 public:
  // Copies of every record, in the map's order.
  std::vector<Record> list() {
    auto records = this->lock();
    std::vector<Record> out;
    out.reserve(records->size());
    for (const auto& [id, record] : *records) out.push_back(record);
    return out;
  }

  // Stores the record under its id, replacing whatever was stored there.
  void put(Record record) {
    auto records = this->lock();
    std::string id = record.id;
    records->insert_or_assign(std::move(id), std::move(record));
  }

  std::optional<Record> find(const std::string& id) {
    auto records = this->lock();
    auto it = records->find(id);
    if (it == records->end()) return std::nullopt;
    return it->second;
  }

  // False when no record has the id.
  bool set_enabled(const std::string& id, bool enabled) {
    auto records = this->lock();
    auto it = records->find(id);
    if (it == records->end()) return false;
    it->second.enabled = enabled;
    return true;
  }

  bool remove(const std::string& id) {
    auto records = this->lock();
    return records->erase(id) > 0;
  }

  // Runs fn on the record with the id under the lock; false when there is none.
  template <typename F>
  bool update(const std::string& id, F&& fn) {
    auto records = this->lock();
    auto it = records->find(id);
    if (it == records->end()) return false;
    fn(it->second);
    return true;
  }
};

using PluginStore = ExtensionStore<models::Plugin>;
using ApiIntegrationStore = ExtensionStore<models::APIIntegration>;
using WebhookStore = ExtensionStore<models::WebhookConfig>;
using AutomationStore = ExtensionStore<models::AutomationRule>;

}  // namespace quorvanta::services
