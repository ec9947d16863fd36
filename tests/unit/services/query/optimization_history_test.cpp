/*
 * Exercises the stored list of optimization results and its JSON text. Two tests drive an
 * in-memory OptimizationHistory through replace, add, page, set_feedback and remove, then look at
 * the order of what is left. The third passes text through read_history_text and
 * write_history_text and compares the results. Entries for the list come from opt(), whose seconds
 * argument sets an entry's age independently of its place in the list.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "services/query/optimization_history.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::services {
namespace {

using namespace std::chrono_literals;

// The timestamp is midnight of 2025-06-01 plus the given seconds, so a larger number means a newer
// entry.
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

TEST(OptimizationHistoryStore, AddsNewestFirstAndTrimsOnlyOnAdd) {
  OptimizationHistory h;
  std::vector<OptimizationHistoryEntry> many;
  for (int i = 0; i < 1500; ++i) many.push_back(opt(std::to_string(i), "c", i));
  h.replace(many);
  EXPECT_EQ(h.entries().size(), 1500u);  // a save keeps everything, in the given order
  EXPECT_EQ(h.entries().front().id, "0");

  // The new entry goes to the front and the list is cut from the back to 1000: "new" plus "0" to
  // "998", so 501 old entries go.
  h.add(opt("new", "c", 9999));
  ASSERT_EQ(h.entries().size(), 1000u);
  EXPECT_EQ(h.entries().front().id, "new");
  EXPECT_EQ(h.entries().back().id, "998");
}

TEST(OptimizationHistoryStore, PageSortsNewestFirstStably) {
  OptimizationHistory h;
  // Store order differs from time order; "x" and "y" share a timestamp.
  h.replace({opt("a", "c1", 10), opt("x", "c2", 30), opt("b", "c2", 50), opt("y", "c2", 30),
             opt("c", "c2", 40), opt("d", "c2", 20)});
  EXPECT_EQ(ids(h.page(std::nullopt, 0, 50)),
            (std::vector<std::string>{"b", "c", "x", "y", "d", "a"}));
  // The connection filter applies before offset and count. For c2 the sorted list is b, c, x, y,
  // d, so skipping one and taking two gives c and x.
  EXPECT_EQ(ids(h.page("c2", 1, 2)), (std::vector<std::string>{"c", "x"}));
  EXPECT_TRUE(h.page("c2", 0, 0).empty());
  EXPECT_TRUE(h.page("c2", 5, 10).empty());
  // Connection ids are compared with case.
  EXPECT_TRUE(h.page("C2", 0, 10).empty());

  // Ids may repeat: removal and feedback reach the first in store order.
  h.replace({opt("dup", "c", 1), opt("dup", "c", 2)});
  EXPECT_TRUE(h.set_feedback("dup", boost::json::value("good")));
  EXPECT_EQ(h.entries()[0].user_feedback, boost::json::value("good"));
  EXPECT_FALSE(h.entries()[1].user_feedback);
  EXPECT_TRUE(h.remove("dup"));
  ASSERT_EQ(h.entries().size(), 1u);
  // Two seconds is the time of the second "dup", which shows that the first one was removed.
  EXPECT_EQ(h.entries()[0].timestamp, opt("", "", 2).timestamp);
  EXPECT_TRUE(h.remove("dup"));
  EXPECT_FALSE(h.remove("dup"));
  EXPECT_FALSE(h.set_feedback("dup", nullptr));
}

TEST(OptimizationHistoryStore, HistoryTextReadsAndWrites) {
  const std::string entry =
      R"({"id":"e1","timestamp":"2025-06-01T10:00:00.5+02:00","connection_id":"c1",)"
      R"("database":"db","original_query":"SELECT * FROM m","optimized_query":"SELECT v FROM m",)"
      R"("optimization_result":{"z":1,"a":[true,null]},"context":null,"performance":{},)"
      R"("tags":["x"],"metadata":"free","extra":1})";
  auto read = read_history_text("[" + entry + "]");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].user_feedback);
  // Writing normalises the entry: the time 10:00:00.5+02:00 becomes 08:00:00.500Z, object keys
  // come out sorted, the unknown "extra" is gone and the absent feedback is written as null.
  EXPECT_EQ(
      write_history_text(read),
      R"([{"id":"e1","timestamp":"2025-06-01T08:00:00.500Z","connection_id":"c1",)"
      R"("database":"db","original_query":"SELECT * FROM m","optimized_query":"SELECT v FROM m",)"
      R"("optimization_result":{"a":[true,null],"z":1},"context":null,"performance":{},)"
      R"("user_feedback":null,"tags":["x"],"metadata":"free"}])");
  EXPECT_EQ(read_history_text(write_history_text(read)), read);

  // The array form of one entry, feedback given.
  auto arrays = read_history_text(
      R"([["e2","2025-06-01T00:00:00Z","c","d","o","p",1,2,{},{"stars":5},[],null]])");
  // Values in the array form are matched by position, in the same order as the keys of the written
  // object; feedback is the tenth of twelve.
  ASSERT_EQ(arrays.size(), 1u);
  EXPECT_EQ(arrays[0].user_feedback, json::parse_value(R"({"stars":5})"));
  EXPECT_TRUE(arrays[0].metadata.is_null());

  auto without = [&](const std::string& key) {
    auto v = json::parse_value(entry);
    v.as_object().erase(key);
    return "[" + json::write(v) + "]";
  };
  // Inserting just after the opening brace gives the entry two "database" keys, which the reader
  // must refuse rather than pick one.
  std::string twice = entry;
  twice.insert(1, R"("database":"other",)");
  for (const std::string& bad :
       {std::string("{}"), std::string("[") + entry, without("metadata"), without("timestamp"),
        "[" + twice + "]", std::string(R"([{"id":1}])"),
        "[" + std::regex_replace(entry, std::regex("2025-06-01T10:00:00.5"), "yesterday") + "]"}) {
    EXPECT_THROW(read_history_text(bad), json::JsonError) << bad;
  }
}

}  // namespace
}  // namespace quorvanta::services
