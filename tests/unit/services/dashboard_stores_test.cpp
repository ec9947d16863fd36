/*
 * Exercises the dashboard store and the workspace tab store, both in plain call sequences and with
 * several threads sharing one store. Small builders make the requests and tabs, and a helper turns
 * a DashboardError into its text for comparison. Both stores run a caller's function under their
 * lock through with_lock; an exception leaving that function poisons the store, and the calls
 * tried afterwards throw utils::LockPoisoned. In the threaded tests a reader records any
 * inconsistent view in an atomic flag, which is judged with the final contents once the threads
 * are joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "services/dashboard_store.hpp"
#include "services/workspace_store.hpp"
#include "utils/uuid.hpp"

namespace quorvanta::services {
namespace {

using models::CreateDashboardRequest;
using models::CreateWidgetRequest;
using models::Dashboard;
using models::UpdateDashboardRequest;
using models::WorkspaceTab;

// The values are given by position, so they have to be kept in step with the declaration of
// CreateDashboardRequest. Only the name varies between tests.
CreateDashboardRequest dashboard_request(std::string name) {
  return {std::move(name), std::nullopt, {12, 8, 16}, 30, {"now-1h", "now", std::nullopt}};
}

CreateWidgetRequest widget_request(const std::string& dashboard, std::string title) {
  return {dashboard, "chart", std::move(title), {0, 0, 4, 3}, {}, "SELECT 1", "db", std::nullopt};
}

// Gives the text of the DashboardError that fn throws, or "" when fn returns normally. An
// exception that is not a DashboardError is not caught here and fails the test.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const DashboardError& e) {
    return e.what();
  }
  return "";
}

// An id source that fails once `failing` is set, as when the system has no random bytes.
struct FlakyIds {
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);
  DashboardStore::IdSource source() const {
    // The lambda copies the shared pointer, so the source held by a store and the test look at the
    // same flag, whatever becomes of the FlakyIds object.
    return [f = failing] {
      if (*f) throw std::runtime_error("no entropy");
      return utils::new_uuid_v4();
    };
  }
};

TEST(DashboardStore, AFailingIdSourceRefusesWithoutChangeOrPoison) {
  FlakyIds ids;
  DashboardStore store(ids.source());
  std::string id = store.create(dashboard_request("a"));
  store.add_widget(widget_request(id, "w1"));
  store.add_widget(widget_request(id, "w2"));
  // Three ids have been drawn by now, one for the dashboard and two for its widgets. The whole
  // record is kept to compare after the refusals.
  const Dashboard before = store.get(id);

  *ids.failing = true;
  EXPECT_EQ(refusal([&] { store.create(dashboard_request("b")); }), "生成ID失败: no entropy");
  EXPECT_EQ(refusal([&] { store.add_widget(widget_request(id, "w3")); }), "生成ID失败: no entropy");
  // The source throws a plain std::runtime_error; the store has to turn it into a DashboardError
  // that carries the source's text after its own prefix.
  EXPECT_EQ(refusal([&] { store.duplicate(id, "copy"); }), "生成ID失败: no entropy");
  // The unknown id is still the answer where no id would be needed.
  EXPECT_EQ(refusal([&] { store.add_widget(widget_request("nope", "w")); }), "仪表板不存在");
  EXPECT_EQ(refusal([&] { store.duplicate("nope", "copy"); }), "原仪表板不存在");

  // A poisoned store would throw here, so this call checks the lock as well as the contents.
  auto all = store.list();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], before);

  *ids.failing = false;
  // The same duplicate that was refused above succeeds once the source gives ids again.
  EXPECT_NE(store.duplicate(id, "copy"), id);
  EXPECT_EQ(store.list().size(), 2u);
}

TEST(DashboardStore, AHolderThatFailsPoisonsForGood) {
  DashboardStore store;
  std::string id = store.create(dashboard_request("a"));
  EXPECT_THROW(store.with_lock([](DashboardStore::Dashboards&) -> int {
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_THROW(store.get(id), utils::LockPoisoned);
  EXPECT_THROW(store.list(), utils::LockPoisoned);
  EXPECT_THROW(store.create(dashboard_request("b")), utils::LockPoisoned);
  // Asked a second time because reporting the poison must not clear it.
  EXPECT_THROW(store.list(), utils::LockPoisoned);
}

TEST(DashboardStore, ConcurrentChangesApplyWhole) {
  DashboardStore store;
  std::string id = store.create(dashboard_request("start"));
  constexpr int kWriters = 6;
  constexpr int kWidgets = 40;
  constexpr int kRenames = 200;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    // t is captured by value since the loop goes on changing it while the threads run. What is
    // captured by reference outlives them because they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWidgets; ++i)
        store.add_widget(widget_request(id, fmt::format("{}-{}", t, i)));
    });
  }
  // Name and description always change together; a reader must never see them apart.
  threads.emplace_back([&] {
    for (int i = 0; i < kRenames; ++i) {
      UpdateDashboardRequest r;
      r.id = id;
      r.name = fmt::format("n{}", i);
      r.description = fmt::format("d{}", i);
      // The column count carries the same number as the two texts, so "n17", "d17" and 17 columns
      // belong to one update.
      r.layout = models::DashboardLayout{static_cast<std::uint32_t>(i), 1, 1};
      store.update(std::move(r));
    }
  });
  threads.emplace_back([&] {
    std::size_t seen = 0;
    for (int i = 0; i < kRenames; ++i) {
      Dashboard d = store.get(id);
      // The first state is skipped, as its name holds no number. After that, dropping the leading
      // letter of name and description must leave the same digits as the column count.
      if (d.name != "start" && (!d.description || d.description->substr(1) != d.name.substr(1) ||
                                std::to_string(d.layout.columns) != d.name.substr(1)))
        torn = true;
      // Widgets are only added in this test, so the count may never fall between two reads.
      if (d.widgets.size() < seen) torn = true;
      seen = d.widgets.size();
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);

  Dashboard d = store.get(id);
  // A single thread does the renaming, so the last name is certain: n199.
  EXPECT_EQ(d.name, fmt::format("n{}", kRenames - 1));
  ASSERT_EQ(d.widgets.size(), static_cast<std::size_t>(kWriters * kWidgets));
  std::set<std::string> ids;
  // next[t] is the number expected next from writer t. A title such as "3-17" splits at the dash
  // into writer 3 and widget 17; writers may interleave freely, but each one's numbers must run 0
  // to 39.
  std::vector<int> next(kWriters, 0);
  for (const auto& w : d.widgets) {
    ids.insert(w.id);
    int t = std::stoi(w.title.substr(0, w.title.find('-')));
    int i = std::stoi(w.title.substr(w.title.find('-') + 1));
    EXPECT_EQ(i, next[t]++) << "widgets of one writer keep their order";
  }
  EXPECT_EQ(ids.size(), d.widgets.size());
}

WorkspaceTab tab(const std::string& id, const std::string& title = "t") {
  return models::new_workspace_tab(id, title, "", "query", std::nullopt, std::nullopt,
                                   std::nullopt);
}

std::vector<std::string> ids_of(const std::vector<WorkspaceTab>& tabs) {
  std::vector<std::string> out;
  for (const auto& t : tabs) out.push_back(t.id);
  return out;
}

using Ids = std::vector<std::string>;

TEST(WorkspaceStore, TabsKeepTheOrderTheyWereFirstStoredIn) {
  WorkspaceStore store;
  // Stored in an order that is not alphabetical, so a store that sorted its ids would fail the
  // comparison.
  for (const char* id : {"b", "a", "c"}) store.save(tab(id));
  EXPECT_EQ(ids_of(store.tabs()), (Ids{"b", "a", "c"}));
  // Saving a known id replaces the tab in its place, while an id removed and saved again, as "b"
  // below, goes to the end.
  store.save(tab("a", "again"));
  EXPECT_EQ(ids_of(store.tabs()), (Ids{"b", "a", "c"}));
  EXPECT_EQ(store.tabs()[1].title, "again");
  store.remove("b");
  store.save(tab("b"));
  EXPECT_EQ(ids_of(store.tabs()), (Ids{"a", "c", "b"}));
  // Ids are compared byte for byte.
  store.save(tab("A"));
  store.save(tab("a "));
  // "C" matches no stored id: the call changes nothing, and "c" stays.
  store.remove("C");
  EXPECT_EQ(ids_of(store.tabs()), (Ids{"a", "c", "b", "A", "a "}));

  // A repeated id keeps its first place but takes the last content, so x, y, x gives two tabs,
  // with x first and titled "2". The count returned is that of the tabs stored, not of the batch.
  std::vector<WorkspaceTab> batch{tab("x", "1"), tab("y"), tab("x", "2")};
  EXPECT_EQ(store.replace(batch, "y"), 2u);
  EXPECT_EQ(ids_of(store.tabs()), (Ids{"x", "y"}));
  EXPECT_EQ(store.tabs()[0].title, "2");
  EXPECT_EQ(store.active(), "y");
  EXPECT_EQ(store.clear(), 2u);
  EXPECT_TRUE(store.tabs().empty());
  EXPECT_EQ(store.active(), std::nullopt);
}

TEST(WorkspaceStore, ManyTabsStayIndexedAfterRemovals) {
  constexpr int kTabs = 5000;
  WorkspaceStore store;
  std::vector<WorkspaceTab> batch;
  for (int i = 0; i < kTabs; ++i) batch.push_back(tab(std::to_string(i)));
  EXPECT_EQ(store.replace(std::move(batch), std::nullopt), static_cast<std::size_t>(kTabs));
  // Removing the even ids moves every later tab forward, so any position remembered by the store
  // has to be brought up to date.
  for (int i = 0; i < kTabs; i += 2) store.remove(std::to_string(i));
  // Each remaining tab is still found in its own place.
  for (int i = 1; i < kTabs; i += 2) store.save(tab(std::to_string(i), "odd"));
  auto tabs = store.tabs();
  ASSERT_EQ(tabs.size(), static_cast<std::size_t>(kTabs / 2));
  for (std::size_t k = 0; k < tabs.size(); ++k) {
    // The odd ids remain in order, so place k holds 2k + 1: place 0 is "1", place 2499 is "4999".
    EXPECT_EQ(tabs[k].id, std::to_string(2 * k + 1));
    EXPECT_EQ(tabs[k].title, "odd");
  }
}

TEST(WorkspaceStore, ActiveTabFollowsRemovals) {
  WorkspaceStore store;
  store.save(tab("a"));
  // The active id need not name a stored tab. It survives the removal of another tab and is
  // cleared by removing its own id, even though no such tab was ever saved.
  store.set_active("ghost");
  EXPECT_EQ(store.active(), "ghost");
  store.remove("a");
  EXPECT_EQ(store.active(), "ghost");
  store.remove("ghost");
  EXPECT_EQ(store.active(), std::nullopt);
  store.set_active("a");
  store.set_active(std::nullopt);
  EXPECT_EQ(store.active(), std::nullopt);
}

TEST(WorkspaceStore, ConcurrentSavesAndBatchesNeverMix) {
  WorkspaceStore store;
  constexpr int kSavers = 6;
  constexpr int kSaves = 200;
  std::atomic<bool> mixed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSavers; ++t) {
    threads.emplace_back([&, t] {
      // i % 10 brings each saver back to the same ten ids, so saves both add and replace tabs
      // while the batches clear them away.
      for (int i = 0; i < kSaves; ++i) store.save(tab(fmt::format("s{}-{}", t, i % 10)));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      std::vector<WorkspaceTab> batch{tab("b1"), tab("b2"), tab("b3")};
      store.replace(std::move(batch), "b2");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      auto ids = ids_of(store.tabs());
      // A batch is stored whole: its three tabs appear together and in order, or not at all.
      auto it = std::find(ids.begin(), ids.end(), "b1");
      // The distance is tested before it[1] and it[2] are read, which keeps the reads inside the
      // vector when "b1" is near the end.
      if (it != ids.end() && (ids.end() - it < 3 || it[1] != "b2" || it[2] != "b3")) mixed = true;
      // "b2" without "b1" would be the tail of a batch that was only partly visible.
      if (it == ids.end() && std::find(ids.begin(), ids.end(), "b2") != ids.end()) mixed = true;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(mixed);
  auto ids = ids_of(store.tabs());
  // The number of tabs left depends on timing, so only the absence of repeated ids can be checked.
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
}

TEST(WorkspaceStore, AHolderThatFailsPoisonsForGood) {
  WorkspaceStore store;
  EXPECT_THROW(
      store.with_lock([](WorkspaceTabs&) -> int { throw std::runtime_error("holder failed"); }),
      std::runtime_error);
  EXPECT_THROW(store.tabs(), utils::LockPoisoned);
  // Clearing is refused too, so emptying the store is no way out of the poison.
  EXPECT_THROW(store.clear(), utils::LockPoisoned);
  EXPECT_THROW(store.active(), utils::LockPoisoned);
}

}  // namespace
}  // namespace quorvanta::services
