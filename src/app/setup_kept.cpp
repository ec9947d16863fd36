// The stores the user builds, read back from their files at start and given their writers.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/setup_steps.hpp"
#include "services/dashboard_store.hpp"
#include "services/extension_file.hpp"
#include "services/extension_store.hpp"
#include "services/query_history.hpp"
#include "services/saved_queries.hpp"
#include "services/store_file.hpp"
#include "services/workspace_store.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::app::setup_kept");

namespace quorvanta::app {

// The open tabs as workspace.json holds them.
struct WorkspaceFile {
  std::vector<models::WorkspaceTab> tabs;
  std::optional<std::string> active;
};

}  // namespace quorvanta::app

QV_JSON_RECORD(quorvanta::app::WorkspaceFile);

namespace quorvanta::app {
namespace {

namespace fs = std::filesystem;

// A kept store's record from its file: nothing when there is none yet; a file that cannot be
// used is moved aside (and named in the log), and the store starts empty.
template <typename T>
std::optional<T> read_kept(PersistenceService& persistence, std::string_view file,
                           std::vector<std::string>& pending) {
  auto manager = persistence.lock();
  const fs::path path = manager->config_dir() / file;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
  try {
    return manager->template read_json_file<T>(file);
  } catch (const utils::PersistenceError& e) {
    set_aside_unusable(path, e.what(), pending);
    return std::nullopt;
  }
}

std::string render_saved(services::SavedQueryStore& store) {
  auto list = store.lock()->list(std::nullopt, std::nullopt);
  return json::write_pretty(list);
}

std::string render_history(services::QueryHistoryStore& store) {
  std::vector<services::QueryHistoryEntry> entries;
  {
    auto history = store.lock();
    entries.assign(history->entries().begin(), history->entries().end());
  }
  // Up to ten thousand entries written once a second: compact.
  return json::write(entries);
}

std::string render_dashboards(services::DashboardStore& store) {
  auto list = store.with_lock([](services::DashboardStore::Dashboards& all) {
    std::vector<models::Dashboard> out;
    out.reserve(all.size());
    for (const auto& [id, d] : all) out.push_back(d);
    return out;
  });
  return json::write_pretty(list);
}

std::string render_workspace(services::WorkspaceStore& store) {
  WorkspaceFile file = store.with_lock([](services::WorkspaceTabs& t) {
    return WorkspaceFile{t.tabs(), t.active};
  });
  return json::write_pretty(file);
}

struct ExtensionSources {
  std::shared_ptr<services::PluginStore> plugins;
  std::shared_ptr<services::ApiIntegrationStore> apis;
  std::shared_ptr<services::WebhookStore> webhooks;
  std::shared_ptr<services::AutomationStore> rules;
};

std::string render_extensions(const ExtensionSources& s, const utils::EncryptionService& key) {
  services::ExtensionRecords records{s.plugins->list(), s.apis->list(), s.webhooks->list(),
                                     s.rules->list()};
  services::seal_extension_secrets(records, key);
  return json::write_pretty(records);
}

template <typename T>
std::shared_ptr<T> registered(Application& app) {
  auto service = app.services.get<T>();
  if (!service) throw StartupError("kept store set up before its store");
  return service;
}

}  // namespace

void setup_kept_stores(Application& app, std::shared_ptr<PersistenceService> persistence,
                       std::vector<std::string>& pending) {
  auto saved = registered<services::SavedQueryStore>(app);
  auto history = registered<services::QueryHistoryStore>(app);
  auto dashboards = registered<services::DashboardStore>(app);
  auto workspace = registered<services::WorkspaceStore>(app);
  ExtensionSources extensions{registered<services::PluginStore>(app),
                              registered<services::ApiIntegrationStore>(app),
                              registered<services::WebhookStore>(app),
                              registered<services::AutomationStore>(app)};
  auto encryption = app.encryption;

  if (auto list = read_kept<std::vector<services::SavedQuery>>(*persistence, services::kSavedQueriesFile,
                                                               pending)) {
    auto store = saved->lock();
    for (auto& q : *list) store->insert(std::move(q));
  }
  if (auto list = read_kept<std::vector<services::QueryHistoryEntry>>(*persistence, services::kHistoryFile,
                                                                      pending)) {
    auto store = history->lock();
    for (auto& e : *list) store->append(std::move(e));
  }
  if (auto list =
          read_kept<std::vector<models::Dashboard>>(*persistence, services::kDashboardsFile, pending)) {
    dashboards->with_lock([&](services::DashboardStore::Dashboards& all) {
      for (auto& d : *list) {
        std::string id = d.id;
        all.insert_or_assign(std::move(id), std::move(d));
      }
    });
  }
  if (auto file = read_kept<WorkspaceFile>(*persistence, services::kWorkspaceFile, pending))
    workspace->replace(std::move(file->tabs), std::move(file->active));
  if (auto records =
          read_kept<services::ExtensionRecords>(*persistence, services::kExtensionsFile, pending)) {
    std::vector<std::string> emptied;
    services::open_extension_secrets(*records, *encryption, emptied);
    for (const auto& label : emptied)
      pending.push_back(fmt::format("{} 中的密钥无法用本机密钥解密，已置空: {}",
                                    services::kExtensionsFile, label));
    for (auto& r : records->plugins) extensions.plugins->put(std::move(r));
    for (auto& r : records->api_integrations) extensions.apis->put(std::move(r));
    for (auto& r : records->webhooks) extensions.webhooks->put(std::move(r));
    for (auto& r : records->automation_rules) extensions.rules->put(std::move(r));
  }

  using services::StoreFile;
  auto kept = std::make_shared<services::KeptStores>();
  kept->saved_queries = StoreFile::create(app.runtime, persistence, services::kSavedQueriesFile,
                                          [saved] { return render_saved(*saved); });
  kept->history = StoreFile::create(app.runtime, persistence, services::kHistoryFile,
                                    [history] { return render_history(*history); });
  kept->dashboards = StoreFile::create(app.runtime, persistence, services::kDashboardsFile,
                                       [dashboards] { return render_dashboards(*dashboards); });
  kept->workspace = StoreFile::create(app.runtime, persistence, services::kWorkspaceFile,
                                      [workspace] { return render_workspace(*workspace); });
  kept->extensions =
      StoreFile::create(app.runtime, persistence, services::kExtensionsFile, [extensions, encryption] {
        return render_extensions(extensions, *encryption);
      });
  kept->encryption = encryption;
  app.services.alias(kept);
}

}  // namespace quorvanta::app

namespace {

using quorvanta::app::WorkspaceFile;
using quorvanta::json::field;

constexpr auto kWorkspaceFileFields =
    std::make_tuple(field("tabs", &WorkspaceFile::tabs).def(),
                    field("active", &WorkspaceFile::active));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::app::WorkspaceFile, "WorkspaceFile", kWorkspaceFileFields)
