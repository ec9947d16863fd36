#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "services/stores/workspace_store.hpp"

namespace quorvanta::services {
namespace {

using models::WorkspaceTab;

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
  for (const char* id : {"b", "a", "c"}) store.save(tab(id));
  EXPECT_EQ(ids_of(store.tabs()), (Ids{"b", "a", "c"}));
  store.save(tab("a", "again"));
  EXPECT_EQ(ids_of(store.tabs()), (Ids{"b", "a", "c"}));
  EXPECT_EQ(store.tabs()[1].title, "again");
  store.remove("b");
  store.save(tab("b"));
  EXPECT_EQ(ids_of(store.tabs()), (Ids{"a", "c", "b"}));
  // Ids are compared byte for byte.
  store.save(tab("A"));
  store.save(tab("a "));
  store.remove("C");
  EXPECT_EQ(ids_of(store.tabs()), (Ids{"a", "c", "b", "A", "a "}));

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
  for (int i = 0; i < kTabs; i += 2) store.remove(std::to_string(i));
  // Each remaining tab is still found in its own place.
  for (int i = 1; i < kTabs; i += 2) store.save(tab(std::to_string(i), "odd"));
  auto tabs = store.tabs();
  ASSERT_EQ(tabs.size(), static_cast<std::size_t>(kTabs / 2));
  for (std::size_t k = 0; k < tabs.size(); ++k) {
    EXPECT_EQ(tabs[k].id, std::to_string(2 * k + 1));
    EXPECT_EQ(tabs[k].title, "odd");
  }
}

TEST(WorkspaceStore, ActiveTabFollowsRemovals) {
  WorkspaceStore store;
  store.save(tab("a"));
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
      if (it != ids.end() && (ids.end() - it < 3 || it[1] != "b2" || it[2] != "b3")) mixed = true;
      if (it == ids.end() && std::find(ids.begin(), ids.end(), "b2") != ids.end()) mixed = true;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(mixed);
  auto ids = ids_of(store.tabs());
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
}

TEST(WorkspaceStore, AHolderThatFailsPoisonsForGood) {
  WorkspaceStore store;
  EXPECT_THROW(
      store.with_lock([](WorkspaceTabs&) -> int { throw std::runtime_error("holder failed"); }),
      std::runtime_error);
  EXPECT_THROW(store.tabs(), utils::LockPoisoned);
  EXPECT_THROW(store.clear(), utils::LockPoisoned);
  EXPECT_THROW(store.active(), utils::LockPoisoned);
}

}  // namespace
}  // namespace quorvanta::services
