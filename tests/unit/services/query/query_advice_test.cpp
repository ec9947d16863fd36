/*
 * Checks two helpers for someone typing a query: the completion list and the optimization hints.
 * complete() fills a CompletionList with keywords, then databases, then measurements, and that
 * order decides what survives the limit on entries. The hints are checked through tables of
 * statements with the texts expected for each.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/query/query_advice.hpp"

namespace quorvanta::services {
namespace {

using Names = std::vector<std::string>;

// The keywords that begin with "SHOW", in the order in which the completion list gives them.
const Names kShowEntries = {"SHOW DATABASES",     "SHOW MEASUREMENTS",       "SHOW TIMESERIES",
                            "SHOW DEVICES",       "SHOW FIELD KEYS",         "SHOW TAG KEYS",
                            "SHOW STORAGE GROUP", "SHOW RETENTION POLICIES", "SHOW SERIES",
                            "SHOW STATS"};

Names complete(std::string_view partial, const Names& databases, const Names& measurements) {
  CompletionList list(partial);
  list.add_keywords();
  list.add_names(databases);
  list.add_names(measurements);
  return list.entries();
}

Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CompletionList, MatchesTheWholeTextInUpperCase) {
  const Names keywords(kCompletionKeywords.begin(), kCompletionKeywords.end());
  struct Case {
    const char* partial;
    Names databases, measurements, expected;
  };
  // A candidate matches when it begins with the whole typed text, ignoring case, so "group" finds
  // "GROUP BY" but not "SHOW STORAGE GROUP", and "SELECT * FR" does not offer keywords for its
  // last word. Candidates keep their own spelling, and a name that is both database and
  // measurement appears twice. Upper-casing turns "straße" into "STRASSE", which is why it finds
  // both spellings with "ss".
  const Case cases[] = {
      {"", {}, {}, keywords},
      {"sh",
       {"shop", "telegraf", "SHARDS"},
       {"short_m", "cpu"},
       concat(kShowEntries, {"shop", "SHARDS", "short_m"})},
      {"sHoW s",
       {"show sales", "show_db"},
       {},
       {"SHOW STORAGE GROUP", "SHOW SERIES", "SHOW STATS", "show sales"}},
      {"SELECT * FR",
       {"SELECT * FROM x", "cpu"},
       {"select * fr"},
       {"SELECT * FROM x", "select * fr"}},
      {"group", {}, {}, {"GROUP BY"}},
      {"tele",
       {"telegraf", "Telemetry", "_internal"},
       {"telegraf"},
       {"telegraf", "Telemetry", "telegraf"}},
      {"straße", {"STRASSE_1", "strasse"}, {}, {"STRASSE_1", "strasse"}},
      {"温", {"温度", "temp"}, {}, {"温度"}},
      {"x", {}, {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(complete(c.partial, c.databases, c.measurements), c.expected) << c.partial;
}

TEST(CompletionList, KeepsTheFirstTwentyInArrivalOrder) {
  const Names keywords(kCompletionKeywords.begin(), kCompletionKeywords.end());
  // The keywords fill all but one place, so only the first database gets in.
  EXPECT_EQ(complete("", {"d1", "d2", "d3", "d4", "d5"}, {"m1"}), concat(keywords, {"d1"}));

  Names many;
  // The names repeat as m0, m1, m2, so place 3 holds m0 again and place 19 holds m1: repeats take
  // up places like other entries.
  for (int i = 0; i < 30; ++i) many.push_back("m" + std::to_string(i % 3));
  const Names got = complete("M", {}, many);
  ASSERT_EQ(got.size(), CompletionList::kMaxEntries);
  EXPECT_EQ(got[0], "m0");
  EXPECT_EQ(got[3], "m0");
  EXPECT_EQ(got[19], "m1");
}

TEST(QueryOptimization, RulesInOrder) {
  struct Case {
    const char* statement;
    std::vector<std::string> suggestions;
    std::vector<std::string> indexes;
  };
  // The rules look for plain pieces of text, not parsed clauses. "somewhere_runtime" contains both
  // "where" and "time" and so earns the time-range hint, while two spaces before the star hide it
  // from the first rule. The LIMIT hint is given for SELECT statements only.
  const Case cases[] = {
      {"SELECT * FROM cpu",
       {"避免使用 SELECT *，明确指定需要的字段", "添加 LIMIT 子句限制返回结果数量"},
       {}},
      {"select * from cpu where time > now() - 1h limit 10",
       {"避免使用 SELECT *，明确指定需要的字段", "确保时间范围查询使用了合适的索引"},
       {"time"}},
      {"SELECT usage FROM cpu WHERE host = 'a'", {"添加 LIMIT 子句限制返回结果数量"}, {}},
      {"SHOW TAG KEYS FROM somewhere_runtime", {"确保时间范围查询使用了合适的索引"}, {"time"}},
      {"SELECT  * FROM cpu LIMIT 1", {}, {}},
      {"SHOW DATABASES", {}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    auto result = query_optimization_suggestions(c.statement);
    // With no hint to give, the result is absent rather than a value with empty lists.
    if (c.suggestions.empty()) {
      EXPECT_FALSE(result) << c.statement;
      continue;
    }
    ASSERT_TRUE(result) << c.statement;
    EXPECT_EQ(result->suggestions, c.suggestions) << c.statement;
    EXPECT_EQ(result->index_recommendations, c.indexes) << c.statement;
    EXPECT_EQ(result->estimated_improvement, 25.0);
    EXPECT_FALSE(result->optimized_query);
  }
  // This statement triggers all three hints, which fixes their order: star, LIMIT, time range.
  EXPECT_EQ(
      json::write(*query_optimization_suggestions("select * from cpu where time > 0")),
      R"({"suggestions":["避免使用 SELECT *，明确指定需要的字段",)"
      R"("添加 LIMIT 子句限制返回结果数量","确保时间范围查询使用了合适的索引"],)"
      R"("estimated_improvement":25.0,"optimized_query":null,"index_recommendations":["time"]})");
}

}  // namespace
}  // namespace quorvanta::services
