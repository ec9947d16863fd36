/*
 * Checks three stores that keep their entries in memory: the query history, the saved queries and
 * the optimization history. For each, the tests fill a store through small builders with known
 * ids, times or query texts, then read pages or lists back and compare the order of those marks.
 * They fix what differs between the stores, such as which end drops entries when full, how filters
 * combine and what an update may touch. The JSON forms of both kinds of history entry are checked
 * as well, including older or incomplete text.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "services/optimization_history.hpp"
#include "services/query_history.hpp"
#include "services/saved_queries.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::services {
namespace {

using namespace std::chrono_literals;

// Checks the two fixed spots of a version 4 UUID: the third group starts with 4, the fourth with
// 8, 9, a or b. Only lower-case digits pass. regex_match needs the whole string to fit, so extra
// characters fail, and the static pattern is compiled once for all calls.
bool is_uuid_v4(const std::string& id) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

// The number goes into the query text, so a test can tell entries apart and see their order even
// though their ids are random.
QueryHistoryEntry run(std::string connection, int n) {
  auto e = new_history_entry("SELECT " + std::to_string(n), "db", std::move(connection), 5, 1,
                             true, std::nullopt);
  return e;
}

std::vector<std::string> queries(const std::vector<QueryHistoryEntry>& page) {
  std::vector<std::string> out;
  for (const auto& e : page) out.push_back(e.query);
  return out;
}

// The numbers 0 to 10000 make 10001 entries, one more than the store keeps. "SELECT 0" is dropped
// from the front, so the entry at index i is "SELECT i+1".
TEST(QueryHistoryStore, CapacityKeepsTheNewestTenThousandOldestFirst) {
  QueryHistory h;
  for (int i = 0; i < 10001; ++i) h.append(run("c1", i));
  ASSERT_EQ(h.entries().size(), 10000u);
  EXPECT_EQ(h.entries().front().query, "SELECT 1");
  EXPECT_EQ(h.entries().back().query, "SELECT 10000");

  struct Page {
    std::size_t offset, limit, size;
    const char* first;
  };
  // Offset 9990 leaves ten of the 10000 entries, so the page is shorter than its limit. An offset
  // at or past the end and a limit of 0 both give an empty page, not an error.
  for (const auto& p : std::vector<Page>{{0, 50, 50, "SELECT 1"},
                                         {9990, 50, 10, "SELECT 9991"},
                                         {10000, 50, 0, nullptr},
                                         {50000, 50, 0, nullptr},
                                         {0, 0, 0, nullptr}}) {
    auto page = h.page(std::nullopt, p.offset, p.limit);
    // Must be an ASSERT: front() on an empty page would be undefined behaviour, so the test has to
    // stop if the size is wrong.
    ASSERT_EQ(page.size(), p.size) << p.offset << "/" << p.limit;
    // Empty pages carry a null pointer here, which must not be compared with a std::string.
    if (p.first) {
      EXPECT_EQ(page.front().query, p.first);
    }
  }
}

// A connection filter matches the whole id with its case, so "C1" and "c" don't reach the "c1"
// entries. The offset counts within the filtered entries: offset 1 for "c1" skips "SELECT 1" and
// gives "SELECT 3", although "SELECT 2" lies between them in the store.
TEST(QueryHistoryStore, FilterClearAndRemove) {
  QueryHistory h;
  h.append(run("c1", 1));
  h.append(run("c2", 2));
  h.append(run("c1", 3));
  h.append(run("C1", 4));
  h.append(run("c2", 5));

  EXPECT_EQ(queries(h.page("c1", 0, 50)), (std::vector<std::string>{"SELECT 1", "SELECT 3"}));
  EXPECT_EQ(queries(h.page("c1", 1, 50)), (std::vector<std::string>{"SELECT 3"}));
  EXPECT_TRUE(h.page("c", 0, 50).empty());

  // clear returns how many entries it removed, so a second call finds none and returns 0.
  EXPECT_EQ(h.clear("c1"), 2u);
  EXPECT_EQ(h.clear("c1"), 0u);
  EXPECT_EQ(queries(h.page(std::nullopt, 0, 50)),
            (std::vector<std::string>{"SELECT 2", "SELECT 4", "SELECT 5"}));

  // Copied, because a reference into the store would not outlive the removal and the id is used
  // again afterwards. Index 1 is "SELECT 4" at this point.
  std::string id = h.entries()[1].id;
  EXPECT_TRUE(h.remove(id));
  EXPECT_FALSE(h.remove(id));
  EXPECT_EQ(queries(h.page(std::nullopt, 0, 50)),
            (std::vector<std::string>{"SELECT 2", "SELECT 5"}));
  EXPECT_EQ(h.clear(std::nullopt), 2u);
  EXPECT_TRUE(h.entries().empty());
}

TEST(QueryHistoryStore, EntryIdsAndJsonForm) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto e = run("c", i);
    EXPECT_TRUE(is_uuid_v4(e.id)) << e.id;
    ids.insert(e.id);
  }
  // A set drops duplicates, so 200 members mean that no two entries got the same id.
  EXPECT_EQ(ids.size(), 200u);

  // The members are given in declaration order, so a member added in the middle shifts the ones
  // after it. A fixed time with microseconds shows that all six digits are written.
  QueryHistoryEntry e{"id-1", "SELECT 1", "", "c1",
                      time::Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31)) +
                          8h + 15min + 30s + 123456us,
                      7, 0, false, std::nullopt, std::nullopt};
  const std::string written =
      R"({"id":"id-1","query":"SELECT 1","database":"","connection_id":"c1",)"
      R"("executed_at":"2025-01-31T08:15:30.123456Z","duration":7,"row_count":0,)"
      R"("success":false,"error":null})";
  // Entries without a status are written as before the status was kept, and read back.
  EXPECT_EQ(json::write(e), written);
  // Reads text that has no status key, which must leave the status empty and not fail.
  EXPECT_EQ(json::read<QueryHistoryEntry>(written), e);
  e.error = "查询错误: x";
  EXPECT_EQ(json::read<QueryHistoryEntry>(json::write(e)), e);
  // A stopped run says so beside its failure.
  e.error = "操作已停止";
  e.status = std::string(kStoppedStatus);
  // The last 13 characters of the text are "error":null and the closing brace, with its quotes
  // counted. Cutting them keeps the comma before, so the new ending fits; if the last key of the
  // form changes, this number must change too.
  EXPECT_EQ(json::write(e), written.substr(0, written.size() - 13) +
                                R"("error":"操作已停止","status":"stopped"})");
  EXPECT_EQ(json::read<QueryHistoryEntry>(json::write(e)), e);
}

// Created and updated times are equal and lie the given seconds after a fixed day, so tests choose
// the order through one small number. Description, database and tags start out empty.
SavedQuery saved(std::string id, std::string name, std::string query, int updated_seconds,
                 bool favorite = false) {
  auto t = time::Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) +
           std::chrono::seconds(updated_seconds);
  return SavedQuery{std::move(id), std::move(name), std::nullopt, std::move(query), std::nullopt,
                    {},            t,               t,            favorite};
}

std::vector<std::string> ids(const std::vector<SavedQuery>& list) {
  std::vector<std::string> out;
  for (const auto& q : list) out.push_back(q.id);
  return out;
}

// Favourites come first, and within each group the later update wins: d at 10 before a at 1, then
// b at 30 before c at 20. insert keeps the ids and times it is given, which this test depends on.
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
  // Only the favourite flag is set; the members left out stay empty and mean "don't touch".
  ASSERT_TRUE(s.update("c", SavedQueryChanges{.favorite = true}));
  auto list = s.list(std::nullopt, std::nullopt);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"c", "d", "a", "b"}));
  const SavedQuery& changed = list[0];
  EXPECT_GT(changed.updated_at, before.updated_at);
  // Starts from the old entry and changes just the two members that may differ. Comparing the
  // whole records then shows that the update left each other member alone.
  auto expected = before;
  expected.favorite = true;
  expected.updated_at = changed.updated_at;
  EXPECT_EQ(changed, expected);

  // An unknown id is reported by returning false, and the store doesn't gain an entry from it.
  EXPECT_FALSE(s.update("zz", SavedQueryChanges{.name = "x"}));
  EXPECT_TRUE(s.remove("c"));
  EXPECT_FALSE(s.remove("c"));
  EXPECT_EQ(s.size(), 3u);
}

// Several tags are alternatives, matched with their case, so {"CPU","ops"} finds both b and a. The
// search ignores case and looks into the query and the description. Given together, tags and
// search must both match.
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
  // An absent filter and an empty one differ for tags: no list means no filter, while an empty
  // list matches nothing. An empty search text, in contrast, matches each entry.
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

// save makes the id and the times itself and returns the id, unlike insert, which takes a finished
// record.
TEST(SavedQueryStore, UpdateReplacesOnlyGivenFields) {
  SavedQueries s;
  std::string id = s.save("n", std::string("d"), "SELECT 1", std::string("db"), {"t"});
  EXPECT_TRUE(is_uuid_v4(id));
  auto original = s.list(std::nullopt, std::nullopt).at(0);
  EXPECT_EQ(original.created_at, original.updated_at);
  EXPECT_FALSE(original.favorite);

  // An empty tag list is a value, not an absent one, so it clears the tags. Name, description and
  // database are not mentioned and must come through unchanged.
  ASSERT_TRUE(s.update(id, SavedQueryChanges{.query = "SELECT 2", .tags = std::vector<std::string>{}}));
  auto now = s.list(std::nullopt, std::nullopt).at(0);
  EXPECT_EQ(now.query, "SELECT 2");
  EXPECT_TRUE(now.tags.empty());
  EXPECT_EQ(now.name, "n");
  EXPECT_EQ(now.description, "d");
  EXPECT_EQ(now.database, "db");
  EXPECT_EQ(now.created_at, original.created_at);
  EXPECT_EQ(now.id, id);
}

// Performance is set to an empty object because a default JSON value is null, and the written form
// would then differ.
OptimizationHistoryEntry opt(std::string id, std::string connection, int seconds) {
  OptimizationHistoryEntry e;
  e.id = std::move(id);
  e.connection_id = std::move(connection);
  e.timestamp = time::Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 6 / 1)) +
                std::chrono::seconds(seconds);
  e.performance = boost::json::object{};
  e.tags = {"t"};
  return e;
}

std::vector<std::string> ids(const std::vector<OptimizationHistoryEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

// replace sets no limit, but the next add does. The new entry goes to the front and the list is
// cut to 1000, which leaves "new" and the ids 0 to 998; the cut takes the back of the list and
// doesn't look at the times.
TEST(OptimizationHistoryStore, AddsNewestFirstAndTrimsOnlyOnAdd) {
  OptimizationHistory h;
  std::vector<OptimizationHistoryEntry> many;
  for (int i = 0; i < 1500; ++i) many.push_back(opt(std::to_string(i), "c", i));
  h.replace(many);
  EXPECT_EQ(h.entries().size(), 1500u);  // a save keeps everything, in the given order
  EXPECT_EQ(h.entries().front().id, "0");

  h.add(opt("new", "c", 9999));
  ASSERT_EQ(h.entries().size(), 1000u);
  EXPECT_EQ(h.entries().front().id, "new");
  EXPECT_EQ(h.entries().back().id, "998");
}

// Sorting is done for the page, while the store keeps its own order. Entries with equal times stay
// in store order, so x comes before y.
TEST(OptimizationHistoryStore, PageSortsNewestFirstStably) {
  OptimizationHistory h;
  // Store order differs from time order; "x" and "y" share a timestamp.
  h.replace({opt("a", "c1", 10), opt("x", "c2", 30), opt("b", "c2", 50), opt("y", "c2", 30),
             opt("c", "c2", 40), opt("d", "c2", 20)});
  EXPECT_EQ(ids(h.page(std::nullopt, 0, 50)),
            (std::vector<std::string>{"b", "c", "x", "y", "d", "a"}));
  // Filtered and sorted, c2 gives b, c, x, y, d. Skipping one and taking two leaves c and x, so
  // the offset is applied after both steps.
  EXPECT_EQ(ids(h.page("c2", 1, 2)), (std::vector<std::string>{"c", "x"}));
  EXPECT_TRUE(h.page("c2", 0, 0).empty());
  EXPECT_TRUE(h.page("c2", 5, 10).empty());
  EXPECT_TRUE(h.page("C2", 0, 10).empty());

  // Ids may repeat: removal and feedback reach the first in store order.
  h.replace({opt("dup", "c", 1), opt("dup", "c", 2)});
  EXPECT_TRUE(h.set_feedback("dup", boost::json::value("good")));
  EXPECT_EQ(h.entries()[0].user_feedback, boost::json::value("good"));
  EXPECT_FALSE(h.entries()[1].user_feedback);
  EXPECT_TRUE(h.remove("dup"));
  ASSERT_EQ(h.entries().size(), 1u);
  // The entry left is the one made with 2 seconds, which shows that the first of the two was
  // removed along with its feedback.
  EXPECT_EQ(h.entries()[0].timestamp, opt("", "", 2).timestamp);
  EXPECT_TRUE(h.remove("dup"));
  EXPECT_FALSE(h.remove("dup"));
  // The feedback itself may be JSON null; the call fails because no entry with this id is left.
  EXPECT_FALSE(h.set_feedback("dup", nullptr));
}

// The sample entry has no user_feedback, carries an unknown key and gives its time with an offset.
// All three are accepted when reading, while a missing metadata key is not.
TEST(OptimizationHistoryStore, HistoryTextReadsAndWrites) {
  const std::string entry =
      R"({"id":"e1","timestamp":"2025-06-01T10:00:00.5+02:00","connection_id":"c1",)"
      R"("database":"db","original_query":"SELECT * FROM m","optimized_query":"SELECT v FROM m",)"
      R"("optimization_result":{"z":1,"a":[true,null]},"context":null,"performance":{},)"
      R"("tags":["x"],"metadata":"free","extra":1})";
  auto read = read_history_text("[" + entry + "]");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].user_feedback);
  // Writing gives one settled form: 10:00 at +02:00 becomes 08:00 UTC with three decimals, the
  // keys inside optimization_result are sorted, the absent feedback is written as null, and the
  // unknown key is gone.
  EXPECT_EQ(write_history_text(read),
            R"([{"id":"e1","timestamp":"2025-06-01T08:00:00.500Z","connection_id":"c1",)"
            R"("database":"db","original_query":"SELECT * FROM m","optimized_query":"SELECT v FROM m",)"
            R"("optimization_result":{"a":[true,null],"z":1},"context":null,"performance":{},)"
            R"("user_feedback":null,"tags":["x"],"metadata":"free"}])");
  EXPECT_EQ(read_history_text(write_history_text(read)), read);

  // The array form of one entry, feedback given.
  auto arrays = read_history_text(
      R"([["e2","2025-06-01T00:00:00Z","c","d","o","p",1,2,{},{"stars":5},[],null]])");
  ASSERT_EQ(arrays.size(), 1u);
  // In the array form the position decides the member, in the order of the object's keys as
  // written above. The feedback is the tenth of twelve values, so moving a member would break the
  // reading of such text.
  EXPECT_EQ(arrays[0].user_feedback, json::parse_value(R"({"stars":5})"));
  EXPECT_TRUE(arrays[0].metadata.is_null());

  // Builds a list of one entry with a single key taken out, so a refusal can only come from that
  // key.
  auto without = [&](const std::string& key) {
    auto v = json::parse_value(entry);
    v.as_object().erase(key);
    return "[" + json::write(v) + "]";
  };
  std::string twice = entry;
  // Puts a second database key right after the opening brace. This is done on the text because a
  // parsed object can't hold the same key twice.
  twice.insert(1, R"("database":"other",)");
  // Covers a wrong outer type, an unclosed list, missing keys, a repeated key, a wrong value type
  // and an unreadable time. Reading has to refuse the text as a whole with a JsonError and must
  // not return the entries it could make out.
  for (const std::string& bad :
       {std::string("{}"), std::string("[") + entry, without("metadata"), without("timestamp"),
        "[" + twice + "]", std::string(R"([{"id":1}])"),
        "[" + std::regex_replace(entry, std::regex("2025-06-01T10:00:00.5"), "yesterday") + "]"}) {
    EXPECT_THROW(read_history_text(bad), json::JsonError) << bad;
  }
}

}  // namespace
}  // namespace quorvanta::services
