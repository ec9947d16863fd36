/*
 * Tests the query history store and its entries: what survives the size cap, how text is masked on
 * append, how pages, listings, clears and removals select entries, and how an entry reads as JSON.
 * Tests that need a store build their own, fill it through append, mostly with entries from run,
 * and read it back through entries, page or list. run numbers its statements, so the query text
 * also shows the order of appending. page reads oldest first, while list takes direction, origin,
 * search and window from a HistoryQuery.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "services/query/query_history.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::services {
namespace {

using namespace std::chrono_literals;

bool is_uuid_v4(const std::string& id) {
  // Static, so the pattern is compiled once for all the ids checked. The third group must begin
  // with 4 (the version) and the fourth with 8, 9, a or b (the variant); upper-case hex fails.
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

QueryHistoryEntry run(std::string connection, int n) {
  auto e = new_history_entry("SELECT " + std::to_string(n), "db", std::move(connection), 5, 1, true,
                             std::nullopt);
  return e;
}

std::vector<std::string> queries(const std::vector<QueryHistoryEntry>& page) {
  std::vector<std::string> out;
  for (const auto& e : page) out.push_back(e.query);
  return out;
}

TEST(QueryHistoryStore, CapacityKeepsTheNewestTenThousandOldestFirst) {
  QueryHistory h;
  // One append more than the cap: 0 to 10000 go in, SELECT 0 is pushed out, and SELECT 1 becomes
  // the front.
  for (int i = 0; i < 10001; ++i) h.append(run("c1", i));
  ASSERT_EQ(h.entries().size(), 10000u);
  EXPECT_EQ(h.entries().front().query, "SELECT 1");
  EXPECT_EQ(h.entries().back().query, "SELECT 10000");

  struct Page {
    std::size_t offset, limit, size;
    const char* first;
  };
  // Offsets count from the oldest kept entry. With SELECT 1 at offset 0, offset 9990 starts at
  // SELECT 9991 and only 10 entries remain for a limit of 50. An offset at or past the end, or a
  // limit of 0, gives an empty page, not an error.
  for (const auto& p : std::vector<Page>{{0, 50, 50, "SELECT 1"},
                                         {9990, 50, 10, "SELECT 9991"},
                                         {10000, 50, 0, nullptr},
                                         {50000, 50, 0, nullptr},
                                         {0, 0, 0, nullptr}}) {
    auto page = h.page(std::nullopt, p.offset, p.limit);
    ASSERT_EQ(page.size(), p.size) << p.offset << "/" << p.limit;
    // A null first marks an expected empty page, where calling front() would be undefined.
    if (p.first) {
      EXPECT_EQ(page.front().query, p.first);
    }
  }
}

// The history keeps a user statement with its password masked, from whichever road it comes.
TEST(QueryHistoryStore, PasswordsAreMaskedBeforeAStatementIsKept) {
  QueryHistory h;
  h.append(new_history_entry("CREATE USER bob WITH PASSWORD 'Sekr1t'", "", "c1", 1, 0, true,
                             std::nullopt));
  auto loaded = run("c1", 2);
  // The text is replaced after the entry was built, so masking in new_history_entry alone could
  // not pass this; append has to mask as well. The lower-case keywords must match too, and the
  // rest of the statement keeps its case.
  loaded.query = "alter user bob set password 'Sekr1t'";
  h.append(loaded);
  EXPECT_EQ(queries({h.entries().begin(), h.entries().end()}),
            (std::vector<std::string>{"CREATE USER bob WITH PASSWORD '********'",
                                      "alter user bob set password '********'"}));
}

TEST(QueryHistoryStore, ListingsReachEveryEntryNewestFirst) {
  QueryHistory h;
  for (int i = 0; i < 10000; ++i) {
    auto e = run("c1", i);
    // Every fourth run, 3, 7, up to 9999, gets the dashboard origin: 2500 entries listed under
    // "program". The other 7500 have no origin set here and are listed under "user".
    if (i % 4 == 3) e.origin = std::string(kDashboardOrigin);
    h.append(std::move(e));
  }
  // Every entry, a page at a time, newest first: the person's and the program's apart.
  struct Case {
    HistoryQuery query;
    std::vector<std::string> first;
    std::size_t total;
  };
  // Sets the page size to 100 for each case, so the loop below needs many calls to collect a
  // listing.
  const auto all = [](HistoryQuery q) {
    q.limit = 100;
    return q;
  };
  // The search case shows that the words match separately and without regard to case, since SELECT
  // 9912 does not contain "Select 12" as one piece. Numbers from 0 to 9999 containing 12: 100 each
  // for 12xx, x12x and xx12, less one because 1212 is counted twice, so 299.
  for (const Case& c : std::vector<Case>{
           {all({.newest_first = true}), {"SELECT 9999", "SELECT 9998"}, 10000},
           {all({.newest_first = true, .runs_by = "user"}), {"SELECT 9998", "SELECT 9997"}, 7500},
           {all({.newest_first = true, .runs_by = "program"}),
            {"SELECT 9999", "SELECT 9995"},
            2500},
           {all({.newest_first = false}), {"SELECT 0", "SELECT 1"}, 10000},
           {all({.newest_first = true, .search = "Select 12"}),
            {"SELECT 9912", "SELECT 9812"},
            299},
       }) {
    std::vector<std::string> seen;
    for (HistoryQuery q = c.query;; q.offset += q.limit) {
      const auto page = h.list(q);
      for (const auto& e : page) seen.push_back(e.query);
      // A short page ends the walk. 299 matches end on a page of 99, while totals that divide by
      // 100 need one further, empty page.
      if (page.size() < q.limit) break;
    }
    EXPECT_EQ(seen.size(), c.total);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2), c.first);
    // A set drops repeats, so an equal size proves that no entry was returned on two pages.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), c.total);
  }
  // The last entry of all reached by its page.
  EXPECT_EQ(queries(h.list({.offset = 9999, .limit = 50, .newest_first = true})),
            std::vector<std::string>{"SELECT 0"});
}

TEST(QueryHistoryStore, FilterClearAndRemove) {
  QueryHistory h;
  h.append(run("c1", 1));
  h.append(run("c2", 2));
  h.append(run("c1", 3));
  // Differs from c1 only in case; it must stay out of the c1 pages and survive clear("c1").
  h.append(run("C1", 4));
  h.append(run("c2", 5));

  EXPECT_EQ(queries(h.page("c1", 0, 50)), (std::vector<std::string>{"SELECT 1", "SELECT 3"}));
  // The offset counts within the filtered entries: skipping one c1 entry lands on SELECT 3, not on
  // SELECT 2.
  EXPECT_EQ(queries(h.page("c1", 1, 50)), (std::vector<std::string>{"SELECT 3"}));
  EXPECT_TRUE(h.page("c", 0, 50).empty());

  EXPECT_EQ(h.clear("c1"), 2u);
  EXPECT_EQ(h.clear("c1"), 0u);
  EXPECT_EQ(queries(h.page(std::nullopt, 0, 50)),
            (std::vector<std::string>{"SELECT 2", "SELECT 4", "SELECT 5"}));

  // Copied out before remove changes the container that holds it. Index 1 is SELECT 4, as 2, 4 and
  // 5 are left.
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
  EXPECT_EQ(ids.size(), 200u);

  QueryHistoryEntry e{"id-1",
                      "SELECT 1",
                      "",
                      "c1",
                      time::Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31)) +
                          8h + 15min + 30s + 123456us,
                      7,
                      0,
                      false,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt};
  // A missing error is written as null, but a missing status or origin leaves its key out
  // altogether.
  const std::string written =
      R"({"id":"id-1","query":"SELECT 1","database":"","connection_id":"c1",)"
      R"("executed_at":"2025-01-31T08:15:30.123456Z","duration":7,"row_count":0,)"
      R"("success":false,"error":null})";
  // Entries without a status are written as before the status was kept, and read back.
  EXPECT_EQ(json::write(e), written);
  EXPECT_EQ(json::read<QueryHistoryEntry>(written), e);
  e.error = "查询错误: x";
  EXPECT_EQ(json::read<QueryHistoryEntry>(json::write(e)), e);
  // A stopped run says so beside its failure.
  e.error = "操作已停止";
  e.status = std::string(kStoppedStatus);
  // The 13 characters cut off are "error":null} with its quotes and brace. The comma before them
  // stays, so the new tail joins on directly.
  EXPECT_EQ(json::write(e),
            written.substr(0, written.size() - 13) + R"("error":"操作已停止","status":"stopped"})");
  EXPECT_EQ(json::read<QueryHistoryEntry>(json::write(e)), e);
  // A dashboard's run names its origin; an entry written before origins were kept is the
  // person's.
  e.origin = std::string(kDashboardOrigin);
  EXPECT_EQ(json::write(e), written.substr(0, written.size() - 13) +
                                R"("error":"操作已停止","status":"stopped","origin":"dashboard"})");
  EXPECT_EQ(json::read<QueryHistoryEntry>(json::write(e)), e);
  EXPECT_FALSE(json::read<QueryHistoryEntry>(written).origin);
}

}  // namespace
}  // namespace quorvanta::services
