// The stores the user builds, read back from their files at start and given their writers.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/setup_steps.hpp"
#include "services/extensions/extension_file.hpp"
#include "services/extensions/extension_store.hpp"
#include "services/query/history_journal.hpp"
#include "services/query/query_history.hpp"
#include "services/stores/dashboard_store.hpp"
#include "services/stores/page_notices.hpp"
#include "services/stores/saved_queries.hpp"
#include "services/stores/store_file.hpp"
#include "services/stores/workspace_store.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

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
// used is moved aside (and named in the log and to the page), and the store starts empty.
template <typename T>
std::optional<T> read_kept(PersistenceService& persistence, std::string_view file,
                           StartupNotes& notes) {
  fs::path path;
  std::optional<utils::PersistenceError> failed;
  {
    auto manager = persistence.lock();
    path = manager->config_dir() / file;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
    try {
      return manager->template read_json_file<T>(file);
    } catch (const utils::PersistenceError& e) {
      failed = e;
    }
  }
  // Set aside once the manager is no longer held: that posts a notice, whose file goes
  // through the manager too.
  set_aside_unusable(path, failed->what(), failed->cause(), notes);
  return std::nullopt;
}

// The history as its file holds it, into the store; the journal learns what the file holds.
void read_history(PersistenceService& persistence, services::QueryHistoryStore& store,
                  services::HistoryJournal& journal, StartupNotes& notes) {
  fs::path dir;
  std::optional<std::string> text;
  std::optional<std::string> failure;
  std::string failure_cause;
  {
    auto manager = persistence.lock();
    dir = manager->config_dir();
    std::error_code ec;
    if (fs::symlink_status(dir / services::kHistoryFile, ec).type() != fs::file_type::not_found) {
      try {
        text = manager->read_text_file(services::kHistoryFile);
      } catch (const utils::PersistenceError& e) {
        failure = e.what();
        failure_cause = e.cause();
      }
    }
  }
  const fs::path path = dir / services::kHistoryFile;
  const fs::path old_path = dir / services::kOldHistoryFile;
  std::error_code ec;
  const bool old_there = fs::symlink_status(old_path, ec).type() != fs::file_type::not_found;
  auto drop_old = [old_path] {
    std::error_code removed;
    fs::remove(old_path, removed);
  };

  std::vector<services::QueryHistoryEntry> entries;
  bool replace = false;
  std::size_t lines = 0;
  if (text) {
    try {
      auto parsed = services::HistoryJournal::parse(*text);
      lines = parsed.entries.size();
      // A line torn by a crash is cut off; the file is written anew only when that fails.
      replace = parsed.torn && !journal.cut_at(parsed.whole_bytes);
      entries = std::move(parsed.entries);
    } catch (const std::exception& e) {
      failure = "解析配置文件失败: " + text::quote_path(path.string());
      failure_cause = e.what();
    }
  }
  if (failure) {
    set_aside_unusable(path, *failure, failure_cause, notes);
    journal.start(0, false);
    return;
  }
  std::function<void()> then;
  if (text && old_there) {
    // The older file was read into this one by an earlier start.
    drop_old();
  } else if (old_there) {
    // Written by an earlier version as one array: read once, then replaced by the new file.
    if (auto list = read_kept<std::vector<services::QueryHistoryEntry>>(
            persistence, services::kOldHistoryFile, notes)) {
      entries = std::move(*list);
      replace = true;
      then = drop_old;
    }
  }
  {
    auto history = store.lock();
    for (auto& e : entries) {
      const std::string typed = e.query;
      history->append(std::move(e));
      // A password kept in clear by an earlier version is masked in the file too.
      if (history->entries().back().query != typed) replace = true;
    }
  }
  journal.start(lines, replace, std::move(then));
}

std::string render_saved(services::SavedQueryStore& store) {
  auto list = store.lock()->list(std::nullopt, std::nullopt);
  return json::write_pretty(list);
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

// What a guarded store holds, copied; and what puts the copy back.
template <typename T>
std::function<void()> snapshot_of(utils::Guarded<T>& store) {
  return [&store, copy = store.get()]() mutable { *store.lock() = std::move(copy); };
}

std::function<void()> snapshot_of(services::DashboardStore& store) {
  auto copy = store.with_lock([](services::DashboardStore::Dashboards& all) { return all; });
  return [&store, copy = std::move(copy)]() mutable {
    store.with_lock([&](services::DashboardStore::Dashboards& all) { all = std::move(copy); });
  };
}

std::function<void()> snapshot_of(const ExtensionSources& s) {
  auto plugins = snapshot_of(*s.plugins);
  auto apis = snapshot_of(*s.apis);
  auto webhooks = snapshot_of(*s.webhooks);
  auto rules = snapshot_of(*s.rules);
  return [=] {
    plugins();
    apis();
    webhooks();
    rules();
  };
}

// Tells the page, once until a write succeeds again, that a held-back store is not on disk.
services::StoreWriteFailed tell_page(std::shared_ptr<services::PageNotices> notices,
                                     const char* what) {
  return [notices = std::move(notices), what](const services::StoreFileError& e) {
    if (notices) notices->post(fmt::format("{}: {}", what, e.reason()), "", "error");
  };
}

template <typename T>
std::shared_ptr<T> registered(Application& app) {
  auto service = app.services.get<T>();
  if (!service) throw StartupError("kept store set up before its store");
  return service;
}

}  // namespace

void setup_page_notices(Application& app, std::shared_ptr<PersistenceService> persistence,
                        StartupNotes& notes) {
  auto notices = std::make_shared<services::PageNotices>();
  // Posted by a reading below already goes to the file and the pages.
  notes.notices = notices;
  // The notices hold their writer: it holds them weakly.
  auto file = services::StoreFile::create(
      app.runtime, persistence, services::kNoticesFile,
      [weak = std::weak_ptr<services::PageNotices>(notices)] {
        const auto notices = weak.lock();
        return json::write_pretty(notices ? notices->waiting()
                                          : std::vector<services::PageNotice>{});
      });
  notices->attach(file, [shell = &app.shell] { shell->emit_all("notices", "null"); });
  if (auto list =
          read_kept<std::vector<services::PageNotice>>(*persistence, services::kNoticesFile, notes))
    notices->restore(std::move(*list));
  app.services.alias(notices);
}

void setup_kept_stores(Application& app, std::shared_ptr<PersistenceService> persistence,
                       StartupNotes& notes) {
  auto saved = registered<services::SavedQueryStore>(app);
  auto history = registered<services::QueryHistoryStore>(app);
  auto dashboards = registered<services::DashboardStore>(app);
  auto workspace = registered<services::WorkspaceStore>(app);
  ExtensionSources extensions{
      registered<services::PluginStore>(app), registered<services::ApiIntegrationStore>(app),
      registered<services::WebhookStore>(app), registered<services::AutomationStore>(app)};
  auto encryption = app.encryption;
  const fs::path dir = persistence->lock()->config_dir();

  if (auto list = read_kept<std::vector<services::SavedQuery>>(
          *persistence, services::kSavedQueriesFile, notes)) {
    auto store = saved->lock();
    for (auto& q : *list) store->insert(std::move(q));
  }
  // Its syncs and its rewrites past the capacity run beside the writer, so that a slow disk
  // never holds the next run's line back.
  auto journal = std::make_shared<services::HistoryJournal>(
      history, dir / services::kHistoryFile, [runtime = &app.runtime](std::function<void()> task) {
        runtime->spawn_blocking(std::move(task));
      });
  read_history(*persistence, *history, *journal, notes);
  if (auto list = read_kept<std::vector<models::Dashboard>>(*persistence, services::kDashboardsFile,
                                                            notes)) {
    dashboards->with_lock([&](services::DashboardStore::Dashboards& all) {
      for (auto& d : *list) {
        std::string id = d.id;
        all.insert_or_assign(std::move(id), std::move(d));
      }
    });
  }
  if (auto file = read_kept<WorkspaceFile>(*persistence, services::kWorkspaceFile, notes))
    workspace->replace(std::move(file->tabs), std::move(file->active));
  bool reseal = false;
  if (auto records =
          read_kept<services::ExtensionRecords>(*persistence, services::kExtensionsFile, notes)) {
    reseal = services::holds_clear_secrets(*records);
    std::vector<std::string> emptied;
    services::open_extension_secrets(*records, *encryption, emptied);
    for (const auto& label : emptied)
      notes.log.push_back(fmt::format("{} 中的密钥无法用本机密钥解密，已置空: {}",
                                      services::kExtensionsFile, label));
    for (auto& r : records->plugins) extensions.plugins->put(std::move(r));
    for (auto& r : records->api_integrations) extensions.apis->put(std::move(r));
    for (auto& r : records->webhooks) extensions.webhooks->put(std::move(r));
    for (auto& r : records->automation_rules) extensions.rules->put(std::move(r));
  }

  using services::StoreFile;
  auto kept = std::make_shared<services::KeptStores>();
  kept->saved_queries = StoreFile::create(app.runtime, persistence, services::kSavedQueriesFile,
                                          [saved] { return render_saved(*saved); },
                                          {.snapshot = [saved] { return snapshot_of(*saved); }});
  kept->history =
      StoreFile::create(app.runtime, services::kHistoryFile, [journal] { journal->write(); },
                        {.failed = tell_page(notes.notices, "查询历史无法保存")});
  // After the writer's last write (at_shutdown runs in order).
  app.runtime.at_shutdown([journal] { journal->finish(); });
  kept->dashboards =
      StoreFile::create(app.runtime, persistence, services::kDashboardsFile,
                        [dashboards] { return render_dashboards(*dashboards); },
                        {.snapshot = [dashboards] { return snapshot_of(*dashboards); }});
  kept->workspace = StoreFile::create(app.runtime, persistence, services::kWorkspaceFile,
                                      [workspace] { return render_workspace(*workspace); },
                                      {.failed = tell_page(notes.notices, "工作区无法保存")});
  kept->extensions = StoreFile::create(
      app.runtime, persistence, services::kExtensionsFile,
      [extensions, encryption] { return render_extensions(extensions, *encryption); },
      {.snapshot = [extensions] { return snapshot_of(extensions); }});
  kept->encryption = encryption;
  app.services.alias(kept);

  // A history read from an older file, or holding what must be masked, is written anew.
  kept->history->hold_back();
  // Addresses an earlier version kept in clear are sealed in the file now.
  if (reseal) {
    try {
      kept->extensions->save();
    } catch (const services::StoreFileError& e) {
      notes.log.push_back(fmt::format("无法重写 {}: {}", services::kExtensionsFile, e.what()));
    }
  }
}

}  // namespace quorvanta::app

namespace {

using quorvanta::app::WorkspaceFile;
using quorvanta::json::field;

constexpr auto kWorkspaceFileFields = std::make_tuple(field("tabs", &WorkspaceFile::tabs).def(),
                                                      field("active", &WorkspaceFile::active));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::app::WorkspaceFile, "WorkspaceFile", kWorkspaceFileFields)
