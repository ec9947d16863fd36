#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "services/stores/saved_queries.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::services {
namespace {

using namespace std::chrono_literals;

bool is_uuid_v4(const std::string& id) {
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

SavedQuery saved(std::string id, std::string name, std::string query, int updated_seconds,
                 bool favorite = false) {
  auto t = time::Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) +
           std::chrono::seconds(updated_seconds);
  return SavedQuery{
      std::move(id), std::move(name), std::nullopt, std::move(query), std::nullopt, {}, t, t,
      favorite};
}

std::vector<std::string> ids(const std::vector<SavedQuery>& list) {
  std::vector<std::string> out;
  for (const auto& q : list) out.push_back(q.id);
  return out;
}

TEST(SavedQueryStore, FavouritesFirstThenNewestUpdated) {
  SavedQueries s;
  s.insert(saved("a", "old favourite", "SELECT 1", 1, true));
  s.insert(saved("b", "newest", "SELECT 2", 30));
  s.insert(saved("c", "middle", "SELECT 3", 20));
  s.insert(saved("d", "newer favourite", "SELECT 4", 10, true));
  EXPECT_EQ(ids(s.list(std::nullopt, std::nullopt)),
            (std::vector<std::string>{"d", "a", "b", "c"}));

  // Marking a favourite moves it ahead of newer plain entries and stamps it now.
  auto before = s.list(std::nullopt, std::nullopt)[3];
  ASSERT_TRUE(s.update("c", SavedQueryChanges{.favorite = true}));
  auto list = s.list(std::nullopt, std::nullopt);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"c", "d", "a", "b"}));
  const SavedQuery& changed = list[0];
  EXPECT_GT(changed.updated_at, before.updated_at);
  auto expected = before;
  expected.favorite = true;
  expected.updated_at = changed.updated_at;
  EXPECT_EQ(changed, expected);

  EXPECT_FALSE(s.update("zz", SavedQueryChanges{.name = "x"}));
  EXPECT_TRUE(s.remove("c"));
  EXPECT_FALSE(s.remove("c"));
  EXPECT_EQ(s.size(), 3u);
}

TEST(SavedQueryStore, TagAndSearchFilters) {
  SavedQueries s;
  auto a = saved("a", "CPU load", "select mean(v) from cpu", 1);
  a.tags = {"cpu", "ops"};
  auto b = saved("b", "disk", "SELECT * FROM disk", 2);
  b.tags = {"CPU"};
  b.description = "Weekly Report";
  auto c = saved("c", "mem", "show measurements", 3);
  c.database = "telegraf";
  for (auto q : {a, b, c}) s.insert(q);

  using Tags = std::optional<std::vector<std::string>>;
  struct Case {
    Tags tags;
    std::optional<std::string> search;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {Tags{{"cpu"}}, std::nullopt, {"a"}},
      {Tags{{"CPU", "ops"}}, std::nullopt, {"b", "a"}},
      {Tags{std::vector<std::string>{}}, std::nullopt, {}},
      {std::nullopt, "SeLeCt", {"b", "a"}},
      {std::nullopt, "report", {"b"}},
      {std::nullopt, "telegraf", {}},  // the database is not searched
      {std::nullopt, "", {"c", "b", "a"}},
      {Tags{{"CPU"}}, "cpu", {}},  // b is tagged CPU but mentions no cpu
      {Tags{{"cpu"}}, "cpu", {"a"}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ids(s.list(k.tags, k.search)), k.ids) << (k.search ? *k.search : "-");
  }
}

TEST(SavedQueryStore, UpdateReplacesOnlyGivenFields) {
  SavedQueries s;
  std::string id = s.save("n", std::string("d"), "SELECT 1", std::string("db"), {"t"});
  EXPECT_TRUE(is_uuid_v4(id));
  auto original = s.list(std::nullopt, std::nullopt).at(0);
  EXPECT_EQ(original.created_at, original.updated_at);
  EXPECT_FALSE(original.favorite);

  ASSERT_TRUE(
      s.update(id, SavedQueryChanges{.query = "SELECT 2", .tags = std::vector<std::string>{}}));
  auto now = s.list(std::nullopt, std::nullopt).at(0);
  EXPECT_EQ(now.query, "SELECT 2");
  EXPECT_TRUE(now.tags.empty());
  EXPECT_EQ(now.name, "n");
  EXPECT_EQ(now.description, "d");
  EXPECT_EQ(now.database, "db");
  EXPECT_EQ(now.created_at, original.created_at);
  EXPECT_EQ(now.id, id);
}

}  // namespace
}  // namespace quorvanta::services
