#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "services/stores/dashboard_store.hpp"
#include "utils/uuid.hpp"

namespace quorvanta::services {
namespace {

using models::CreateDashboardRequest;
using models::CreateWidgetRequest;
using models::Dashboard;
using models::UpdateDashboardRequest;

CreateDashboardRequest dashboard_request(std::string name) {
  return {std::move(name), std::nullopt, {12, 8, 16}, 30, {"now-1h", "now", std::nullopt}};
}

CreateWidgetRequest widget_request(const std::string& dashboard, std::string title) {
  return {dashboard, "chart", std::move(title), {0, 0, 4, 3}, {}, "SELECT 1", "db", std::nullopt};
}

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
  const Dashboard before = store.get(id);

  *ids.failing = true;
  EXPECT_EQ(refusal([&] { store.create(dashboard_request("b")); }), "生成ID失败: no entropy");
  EXPECT_EQ(refusal([&] { store.add_widget(widget_request(id, "w3")); }), "生成ID失败: no entropy");
  EXPECT_EQ(refusal([&] { store.duplicate(id, "copy"); }), "生成ID失败: no entropy");
  // The unknown id is still the answer where no id would be needed.
  EXPECT_EQ(refusal([&] { store.add_widget(widget_request("nope", "w")); }), "仪表板不存在");
  EXPECT_EQ(refusal([&] { store.duplicate("nope", "copy"); }), "原仪表板不存在");

  auto all = store.list();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], before);

  *ids.failing = false;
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
      r.layout = models::DashboardLayout{static_cast<std::uint32_t>(i), 1, 1};
      store.update(std::move(r));
    }
  });
  threads.emplace_back([&] {
    std::size_t seen = 0;
    for (int i = 0; i < kRenames; ++i) {
      Dashboard d = store.get(id);
      if (d.name != "start" && (!d.description || d.description->substr(1) != d.name.substr(1) ||
                                std::to_string(d.layout.columns) != d.name.substr(1)))
        torn = true;
      if (d.widgets.size() < seen) torn = true;
      seen = d.widgets.size();
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);

  Dashboard d = store.get(id);
  EXPECT_EQ(d.name, fmt::format("n{}", kRenames - 1));
  ASSERT_EQ(d.widgets.size(), static_cast<std::size_t>(kWriters * kWidgets));
  std::set<std::string> ids;
  std::vector<int> next(kWriters, 0);
  for (const auto& w : d.widgets) {
    ids.insert(w.id);
    int t = std::stoi(w.title.substr(0, w.title.find('-')));
    int i = std::stoi(w.title.substr(w.title.find('-') + 1));
    EXPECT_EQ(i, next[t]++) << "widgets of one writer keep their order";
  }
  EXPECT_EQ(ids.size(), d.widgets.size());
}

}  // namespace
}  // namespace quorvanta::services
