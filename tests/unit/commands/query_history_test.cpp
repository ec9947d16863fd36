/*
 * Runs the history, saved-query, optimization-history and query-tool commands through a real
 * dispatcher and checks their JSON answers, their refusals and the log lines they leave. The
 * fixture registers in-memory stores and keeps its own pointers to them, so a test can compare
 * what a command answered with what a store holds. Each test starts with empty stores and builds
 * its records step by step, so later expectations depend on the calls before them. Log lines go to
 * a capture that is installed before the dispatcher is made and taken away after the runtime has
 * stopped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "services/query/optimization_history.hpp"
#include "services/query/query_history.hpp"
#include "services/query/query_lint.hpp"
#include "services/query/validation.hpp"
#include "services/stores/saved_queries.hpp"
#include "support/command_calls.hpp"
#include "support/log_capture.hpp"
#include "unit/app/call_command.hpp"
#include "utils/json/text_document.hpp"
#include "utils/logger.hpp"

namespace quorvanta::app {
namespace {

using test_support::LogCapture;

namespace bj = boost::json;

// The struct passes itself to CommandCalls as the template argument, which brings in the helpers
// the tests use to run a command by name.
struct QueryStoreCommands : ::testing::Test, test_support::CommandCalls<QueryStoreCommands> {
  base::Runtime runtime{1, 4};
  ServiceRegistry services;
  std::shared_ptr<services::QueryHistoryStore> history =
      std::make_shared<services::QueryHistoryStore>();
  std::shared_ptr<services::SavedQueryStore> saved = std::make_shared<services::SavedQueryStore>();
  std::shared_ptr<services::OptimizationHistoryStore> optimizations =
      std::make_shared<services::OptimizationHistoryStore>();
  std::shared_ptr<LogCapture> capture =
      std::make_shared<LogCapture>(LogCapture::Form::LevelTargetMessage);
  // Declared last, so it is destroyed before the services and the runtime it was built with.
  std::unique_ptr<Dispatcher> dispatcher;

  // The filter has to let debug through, because some tests look for DEBUG lines.
  void SetUp() override {
    services.add(history);
    services.add(saved);
    services.add(optimizations);
    log::install(*log::Filter::parse("debug"), capture);
    dispatcher = std::make_unique<Dispatcher>(commands::command_table(), services, runtime);
  }
  // The runtime stops first, so work that is still finishing logs into the capture and not into a
  // logger already reset.
  void TearDown() override {
    runtime.shutdown();
    log::reset();
  }

  // A history answer: the history text inside a JSON string.
  bj::array history_text(const std::string& name, const std::string& args = "{}") {
    // The answer is decoded twice: value() gives a JSON string, and the text in that string is the
    // array. An answer that is no string becomes an empty array, so the comparison in the test
    // fails instead of a conversion throwing.
    auto v = value(name, args);
    if (!v.is_string()) return {};
    return json::parse_value(v.as_string()).as_array();
  }

  // Leaves the guard poisoned: the exception unwinds through the held lock, and later lockers are
  // told that a holder failed. Catching it here lets the test go on with the poisoned store.
  template <typename T>
  static void poison(utils::Guarded<T>& g) {
    try {
      auto l = g.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
};

// n only makes the statement recognisable, and error decides both success and the error key:
// add_args("c1", 1) gives "SELECT 1" with success true and no error key. The texts are put in
// unescaped, so they must not hold quotes or backslashes.
std::string add_args(const std::string& connection, int n, const char* error = nullptr) {
  return fmt::format(
      R"({{"query":"SELECT {}","database":"db","connectionId":"{}","duration":12,"rowCount":3,)"
      R"("success":{}{}}})",
      n, connection, error ? "false" : "true",
      error ? fmt::format(R"(,"error":"{}")", error) : std::string());
}

// Takes one text field from each record, in list order, so a whole answer can be compared at once.
// A missing key or a value that is no string throws, which fails the test.
std::vector<std::string> column(const bj::array& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.as_object().at(key).as_string().c_str());
  return out;
}

// Three entries are the base for all the counts below: "SELECT 1" and "SELECT 3" on c1, and a
// failed "SELECT 2" on c2.
TEST_F(QueryStoreCommands, QueryHistoryRoundTrip) {
  std::string first = value("add_query_history", add_args("c1", 1)).as_string().c_str();
  value("add_query_history", add_args("c2", 2, "查询错误: boom"));
  value("add_query_history", add_args("c1", 3));
  EXPECT_TRUE(capture->has("INFO Quorvanta::commands::query_history 查询历史记录已添加: " + first));

  auto all = value("get_query_history").as_array();
  ASSERT_EQ(all.size(), 3u);
  const auto& e = all[0].as_object();
  std::vector<std::string> keys;
  for (const auto& m : e) keys.push_back(m.key());
  // The order of the keys is part of the check, as the JSON object keeps the order in which they
  // were written.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "query", "database", "connection_id", "executed_at",
                                      "duration", "row_count", "success", "error"}));
  EXPECT_EQ(e.at("id").as_string(), first);
  EXPECT_EQ(e.at("duration").as_uint64(), 12u);
  EXPECT_EQ(e.at("row_count").as_uint64(), 3u);
  EXPECT_TRUE(e.at("error").is_null());
  EXPECT_EQ(all[1].as_object().at("error").as_string(), "查询错误: boom");
  EXPECT_FALSE(all[1].as_object().at("success").as_bool());

  // c1 has "SELECT 1" and "SELECT 3"; skipping one leaves the second.
  EXPECT_EQ(
      column(value("get_query_history", R"({"connectionId":"c1","offset":1})").as_array(), "query"),
      std::vector<std::string>{"SELECT 3"});
  // A limit of 0 means an empty page, not a page without limit.
  EXPECT_TRUE(value("get_query_history", R"({"limit":0})").as_array().empty());
  // Connection ids are compared with their case: "C1" is not "c1".
  EXPECT_TRUE(value("get_query_history", R"({"connectionId":"C1"})").as_array().empty());
  // An explicit null counts as an argument left out, so all three entries come back.
  EXPECT_EQ(value("get_query_history", R"({"connectionId":null,"limit":null})").as_array().size(),
            3u);

  EXPECT_TRUE(
      value("delete_query_history", fmt::format(R"({{"historyId":"{}"}})", first)).is_null());
  // The id was removed just above, so the same call is now refused.
  EXPECT_EQ(fails("delete_query_history", fmt::format(R"({{"historyId":"{}"}})", first)),
            "历史记录不存在");
  // A refused delete leaves the store usable.
  EXPECT_EQ(value("clear_query_history", R"({"connectionId":"c1"})"), bj::value(1));
  // Nothing left to clear answers 0 and is no error. The delete took "SELECT 1" and the clear
  // before this took "SELECT 3", so the unfiltered clear below finds only the entry of c2.
  EXPECT_EQ(value("clear_query_history", R"({"connectionId":"c1"})"), bj::value(0));
  EXPECT_EQ(value("clear_query_history"), bj::value(1));
  EXPECT_TRUE(capture->has("INFO Quorvanta::commands::query_history 已清空 1 条查询历史记录"));
}

// Adds from many calls in flight must neither lose an answer nor let the store grow past its
// limit.
TEST_F(QueryStoreCommands, ConcurrentAddsKeepTheCapacity) {
  // A hundred more than fit, so the store has to drop exactly that many.
  const int kCalls = static_cast<int>(services::QueryHistory::kCapacity) + 100;
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kCalls; ++i) {
    // The future is kept and not waited for, which lets the calls overlap; waiting here would run
    // them one after another.
    replies.push_back(test_support::start_command(*dispatcher, "add_query_history",
                                                  json::parse_value(add_args("c", i))));
  }
  std::set<std::string> answered;
  for (auto& f : replies) {
    auto r = f.get();
    ASSERT_TRUE(r.ok) << r.json;
    answered.insert(json::parse_value(r.json).as_string().c_str());
  }
  // A set drops duplicates, so the full size proves that no two calls were given the same id.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
  auto locked = history->lock();
  ASSERT_EQ(locked->entries().size(), services::QueryHistory::kCapacity);
  // Which entries survive depends on the order in which the calls ran, so the test only asks that
  // each kept id was answered to some caller.
  for (const auto& e : locked->entries()) EXPECT_EQ(answered.count(e.id), 1u);
}

TEST_F(QueryStoreCommands, QueryHistoryDefaultsAndArgumentErrors) {
  // Sixty entries are more than the default page of 50, so the missing limit shows: the page runs
  // from "SELECT 0" to "SELECT 49".
  for (int i = 0; i < 60; ++i) value("add_query_history", add_args("c", i));
  auto page = value("get_query_history").as_array();
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(column(page, "query").front(), "SELECT 0");
  EXPECT_EQ(column(page, "query").back(), "SELECT 49");

  // A negative number, a fraction and a number written as text are all refused. rfind with
  // position 0 matches only at the start, so it tests the beginning of the message.
  for (const char* args : {R"({"limit":-1})", R"({"offset":1.5})", R"({"limit":"5"})"})
    EXPECT_EQ(fails("get_query_history", args).rfind("invalid args `", 0), 0u) << args;
  EXPECT_NE(fails("add_query_history", R"({"query":"q","database":"d","connectionId":"c"})")
                .find("missing required key duration"),
            std::string::npos);
  // The refused add stored nothing: the count is still 60.
  EXPECT_EQ(history->lock()->entries().size(), 60u);
}

// The page's listing: newest first, the person's runs apart from the program's, searched and
// one entry per statement; other callers keep the order of appending.
TEST_F(QueryStoreCommands, QueryHistoryForThePage) {
  // i % 3 makes each of "SELECT 0", "SELECT 1" and "SELECT 2" run twice, which gives the distinct
  // listing something to merge.
  for (int i = 0; i < 6; ++i) value("add_query_history", add_args("c", i % 3));
  const std::string dashboard =
      R"({"query":"SELECT 9","database":"db","connectionId":"c","duration":1,"rowCount":1,)"
      R"("success":true,"origin":"dashboard"})";
  value("add_query_history", dashboard);
  value("add_query_history",
        R"({"query":"SELECT 7","database":"db","connectionId":"c","duration":1,"rowCount":1,)"
        R"("success":true,"origin":"user"})");

  const auto queries = [&](const std::string& args) {
    return column(value("get_query_history", args).as_array(), "query");
  };
  using V = std::vector<std::string>;
  // Without options the order is that of appending, and repeated statements and the program's runs
  // are all listed.
  EXPECT_EQ(queries("{}"), (V{"SELECT 0", "SELECT 1", "SELECT 2", "SELECT 0", "SELECT 1",
                              "SELECT 2", "SELECT 9", "SELECT 7"}));
  EXPECT_EQ(queries(R"({"newestFirst":true,"limit":3})"), (V{"SELECT 7", "SELECT 9", "SELECT 2"}));
  // The filter works before the paging. The person's runs, newest first, are 7, 2, 1, 0, 2, 1, 0;
  // skipping one and taking two gives 2 and 1. Paging first would let the dashboard's 9 use up a
  // place.
  EXPECT_EQ(queries(R"({"newestFirst":true,"runBy":"user","limit":2,"offset":1})"),
            (V{"SELECT 2", "SELECT 1"}));
  EXPECT_EQ(queries(R"({"newestFirst":true,"runBy":"program"})"), (V{"SELECT 9"}));
  // Each statement stands where its latest run stands: the second round of 2, 1, 0 is kept and the
  // first one is merged into it.
  EXPECT_EQ(queries(R"({"newestFirst":true,"runBy":"user","distinct":true})"),
            (V{"SELECT 7", "SELECT 2", "SELECT 1", "SELECT 0"}));
  // Letter case and extra spaces in the search do not count. Without distinct, both runs of the
  // statement are found.
  EXPECT_EQ(queries(R"({"newestFirst":true,"search":"  select   1 "})"),
            (V{"SELECT 1", "SELECT 1"}));
  // "select 1" alone would match, but the added word occurs in no statement, so nothing does.
  EXPECT_TRUE(queries(R"({"search":"select 1 zzz"})").empty());

  // The program's runs say so; the person's carry no origin, as before it was kept.
  const auto newest = value("get_query_history", R"({"newestFirst":true,"limit":2})").as_array();
  EXPECT_FALSE(newest[0].as_object().contains("origin"));
  EXPECT_EQ(newest[1].as_object().at("origin"), "dashboard");

  // Unknown values are refused with the accepted ones named, not treated as "no filter".
  EXPECT_EQ(fails("get_query_history", R"({"runBy":"someone"})"),
            "未知的运行者: someone（可用 user、program）");
  EXPECT_EQ(fails("add_query_history",
                  R"({"query":"q","database":"d","connectionId":"c","duration":1,"rowCount":0,)"
                  R"("success":true,"origin":"cron"})"),
            "未知的运行来源: cron（可用 user、dashboard）");
  // Six, one and one added; the refused add left no entry.
  EXPECT_EQ(history->lock()->entries().size(), 8u);
}

TEST_F(QueryStoreCommands, SavedQueriesRoundTrip) {
  // A null description is accepted like one left out, while tags has to be present even when
  // empty, as the last check of this test shows.
  std::string older =
      value("save_query", R"({"name":"Load","query":"select mean(v) from cpu","tags":["cpu"],)"
                          R"("description":null,"database":"telegraf"})")
          .as_string()
          .c_str();
  std::string newer =
      value("save_query",
            R"({"name":"Disk","query":"SHOW MEASUREMENTS","tags":[],"description":"x"})")
          .as_string()
          .c_str();
  EXPECT_TRUE(capture->has("DEBUG Quorvanta::commands::query_history 保存查询: Load"));

  auto list = value("get_saved_queries").as_array();
  // The query saved last comes first as long as neither is a favourite.
  EXPECT_EQ(column(list, "id"), (std::vector<std::string>{newer, older}));
  // A copy, because list is assigned anew below and a reference into it would dangle.
  const bj::object q = list[1].as_object();
  std::vector<std::string> keys;
  for (const auto& m : q) keys.push_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "query", "database",
                                            "tags", "created_at", "updated_at", "favorite"}));
  EXPECT_TRUE(q.at("description").is_null());
  EXPECT_EQ(q.at("database").as_string(), "telegraf");
  EXPECT_FALSE(q.at("favorite").as_bool());

  // Favourite the older one: it comes first, only favorite and updated_at change.
  EXPECT_TRUE(value("update_saved_query",
                    fmt::format(R"({{"queryId":"{}","favorite":true,"database":null}})", older))
                  .is_null());
  list = value("get_saved_queries", R"({"tags":null,"search":null})").as_array();
  EXPECT_EQ(column(list, "id"), (std::vector<std::string>{older, newer}));
  auto changed = list[0].as_object();
  // Needs timestamps fine enough to differ between two calls that follow each other closely.
  EXPECT_NE(changed.at("updated_at"), q.at("updated_at"));
  // Putting the two changed fields back makes the whole record comparable with the old one. It
  // also shows that the null database in the update left "telegraf" in place.
  changed["updated_at"] = q.at("updated_at");
  changed["favorite"] = false;
  EXPECT_EQ(bj::value(changed), bj::value(q));

  // An empty tag list matches nothing, whereas the null above meant no filter at all.
  EXPECT_TRUE(value("get_saved_queries", R"({"tags":[]})").as_array().empty());
  // The search ignores case: "SELECT" finds "select mean(v) from cpu".
  EXPECT_EQ(column(value("get_saved_queries", R"({"search":"SELECT"})").as_array(), "id"),
            std::vector<std::string>{older});
  // "telegraf" stands only in the database field, which the search does not look at.
  EXPECT_TRUE(value("get_saved_queries", R"({"search":"telegraf"})").as_array().empty());

  // A real id with one letter added, so only an exact comparison refuses it.
  auto missing = fmt::format(R"({{"queryId":"{}x"}})", newer);
  EXPECT_EQ(fails("update_saved_query", missing), "保存的查询不存在");
  EXPECT_TRUE(value("delete_saved_query", fmt::format(R"({{"queryId":"{}"}})", newer)).is_null());
  EXPECT_EQ(fails("delete_saved_query", fmt::format(R"({{"queryId":"{}"}})", newer)),
            "保存的查询不存在");
  EXPECT_EQ(value("get_saved_queries").as_array().size(), 1u);
  EXPECT_NE(fails("save_query", R"({"name":"n","query":"q"})").find("missing required key tags"),
            std::string::npos);
}

// extra is placed right before the closing brace, so it has to begin with a comma. As an fmt
// argument it is copied as it is, and its own braces need no doubling.
std::string opt_args(const std::string& connection, const std::string& extra = "") {
  return fmt::format(R"({{"connectionId":"{}","database":"db","originalQuery":"SELECT * FROM m",)"
                     R"("optimizedQuery":"SELECT v FROM m","optimizationResult":{{"gain":2}},)"
                     R"("context":["ctx"],"tags":["t"],"metadata":null{}}})",
                     connection, extra);
}

TEST_F(QueryStoreCommands, OptimizationHistoryRoundTrip) {
  // An empty store answers the two-character text "[]" inside a JSON string, not an empty array.
  EXPECT_EQ(value("load_optimization_history"), bj::value("[]"));
  EXPECT_EQ(value("get_optimization_history"), bj::value("[]"));

  // The three entries differ only in performance: left out, null and an object.
  std::string a = value("add_optimization_history", opt_args("c1")).as_string().c_str();
  std::string b = value("add_optimization_history", opt_args("c1", R"(,"performance":null)"))
                      .as_string()
                      .c_str();
  std::string c = value("add_optimization_history", opt_args("c1", R"(,"performance":{"ms":5})"))
                      .as_string()
                      .c_str();
  auto loaded = history_text("load_optimization_history");
  // The newest entry is first, so index 0 is c, 1 is b and 2 is a in the checks below.
  EXPECT_EQ(column(loaded, "id"), (std::vector<std::string>{c, b, a}));
  EXPECT_EQ(column(history_text("get_optimization_history"), "id"),
            (std::vector<std::string>{c, b, a}));
  const auto& first = loaded[2].as_object();
  // A performance that is left out or null is stored as an empty object; a null metadata, by
  // contrast, stays null.
  EXPECT_EQ(first.at("performance"), bj::object{});
  EXPECT_EQ(loaded[1].as_object().at("performance"), bj::object{});
  EXPECT_EQ(loaded[0].as_object().at("performance"), json::parse_value(R"({"ms":5})"));
  EXPECT_TRUE(first.at("user_feedback").is_null());
  EXPECT_TRUE(first.at("metadata").is_null());
  EXPECT_EQ(first.at("context"), json::parse_value(R"(["ctx"])"));
  EXPECT_TRUE(capture->has(
      "INFO Quorvanta::commands::optimization_history 优化历史记录已加载，共 3 条记录"));

  // Feedback may be an object, a text or a number. Each round replaces the feedback of the round
  // before on the same entry.
  for (const char* feedback : {R"({"rating":4})", R"("fine")", "7"}) {
    EXPECT_TRUE(value("update_optimization_feedback",
                      fmt::format(R"({{"entryId":"{}","feedback":{}}})", b, feedback))
                    .is_null());
    EXPECT_EQ(history_text("load_optimization_history")[1].as_object().at("user_feedback"),
              json::parse_value(feedback));
  }
  EXPECT_NE(fails("update_optimization_feedback", fmt::format(R"({{"entryId":"{}"}})", b))
                .find("missing required key feedback"),
            std::string::npos);

  EXPECT_TRUE(
      value("delete_optimization_history", fmt::format(R"({{"entryId":"{}"}})", b)).is_null());
  // One argument object serves both commands: the delete does not mind the extra feedback key, so
  // both fail for the missing entry alone.
  for (const char* name : {"delete_optimization_history", "update_optimization_feedback"})
    EXPECT_EQ(fails(name, fmt::format(R"({{"entryId":"{}","feedback":1}})", b)), "历史记录不存在");
  // With b gone the list is c, a; skipping one leaves a.
  EXPECT_EQ(column(history_text("get_optimization_history", R"({"limit":1,"offset":1})"), "id"),
            std::vector<std::string>{a});
  EXPECT_TRUE(value("clear_optimization_history").is_null());
  EXPECT_EQ(value("load_optimization_history"), bj::value("[]"));
}

TEST_F(QueryStoreCommands, OptimizationHistorySaveInstallsOrRefuses) {
  // Builds one complete stored record as the save command expects it. Only id, connection and time
  // vary, since the listings below are told apart by these.
  auto entry = [](const std::string& id, const std::string& connection, const char* time) {
    return fmt::format(
        R"({{"id":"{}","timestamp":"{}","connection_id":"{}","database":"d",)"
        R"("original_query":"o","optimized_query":"p","optimization_result":null,"context":{{}},)"
        R"("performance":{{}},"tags":[],"metadata":{{}}}})",
        id, time, connection);
  };
  // The times are out of order on purpose. Entry 3 carries an offset: midnight on 1 February at
  // +01:00 is 23:00 on 31 January in UTC.
  std::string data = "[" + entry("1", "c1", "2025-01-01T00:00:00Z") + "," +
                     entry("2", "c2", "2025-03-01T00:00:00Z") + "," +
                     entry("3", "c2", "2025-02-01T00:00:00+01:00") + "," +
                     entry("4", "c2", "2025-04-01T00:00:00Z") + "]";
  // data is a text that holds JSON, so the array is written again as a JSON string and its quotes
  // are escaped.
  EXPECT_TRUE(value("save_optimization_history", json::write(bj::value(bj::object{{"data", data}})))
                  .is_null());
  EXPECT_TRUE(capture->has(
      "INFO Quorvanta::commands::optimization_history 优化历史记录已保存，共 4 条记录"));
  // Loading keeps the order in which the list was saved.
  EXPECT_EQ(column(history_text("load_optimization_history"), "id"),
            (std::vector<std::string>{"1", "2", "3", "4"}));
  // Asking for a connection sorts by time, newest first: April (4), March (2), then 3.
  EXPECT_EQ(column(history_text("get_optimization_history", R"({"connectionId":"c2"})"), "id"),
            (std::vector<std::string>{"4", "2", "3"}));
  EXPECT_EQ(column(history_text("get_optimization_history",
                                R"({"connectionId":"c2","offset":1,"limit":2})"),
                   "id"),
            (std::vector<std::string>{"2", "3"}));
  // An offset past the end gives an empty list, not an error.
  EXPECT_EQ(value("get_optimization_history", R"({"offset":9})"), bj::value("[]"));

  std::string no_metadata = entry("5", "c", "2025-01-01T00:00:00Z");
  // 14 is the length of the removed text, comma included; the closing brace of the record stays,
  // so the JSON is still well formed.
  no_metadata.replace(no_metadata.find(R"(,"metadata":{})"), 14, "");
  // An object where a list is expected, text that is no JSON, and a list whose record lacks a
  // field get the same answer; only the log tells them apart.
  for (const std::string& bad :
       {std::string("{}"), std::string("not json"), "[" + no_metadata + "]"}) {
    EXPECT_EQ(fails("save_optimization_history", json::write(bj::value(bj::object{{"data", bad}}))),
              "数据格式错误")
        << bad;
  }
  // The missing field is noticed at the record's closing brace. The opening bracket is column 1,
  // so the record covers columns 2 to size + 1, and its last character stands at size + 1.
  EXPECT_TRUE(capture->has(
      "ERROR Quorvanta::commands::optimization_history 反序列化优化历史失败: missing field "
      "`metadata` at line 1 column " +
      std::to_string(no_metadata.size() + 1)));
  // A refused save keeps the four entries installed before.
  EXPECT_EQ(history_text("load_optimization_history").size(), 4u);

  // An empty list is a valid save and replaces everything.
  EXPECT_TRUE(value("save_optimization_history", R"({"data":"[]"})").is_null());
  EXPECT_TRUE(capture->has(
      "INFO Quorvanta::commands::optimization_history 优化历史记录已保存，共 0 条记录"));
  EXPECT_EQ(value("load_optimization_history"), bj::value("[]"));
}

// Once a holder has failed, each store command must answer an error instead of working on data
// that may be half changed.
TEST_F(QueryStoreCommands, PoisonedStoresAnswerStorageFailure) {
  poison(*history);
  poison(*saved);
  poison(*optimizations);
  // The arguments are all well formed, so a failure can only come from the lock and not from the
  // argument checks.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"add_query_history", add_args("c", 1)},
      {"get_query_history", "{}"},
      {"delete_query_history", R"({"historyId":"x"})"},
      {"clear_query_history", "{}"},
      {"save_query", R"({"name":"n","query":"q","tags":[]})"},
      {"get_saved_queries", "{}"},
      {"update_saved_query", R"({"queryId":"x"})"},
      {"delete_saved_query", R"({"queryId":"x"})"},
      {"load_optimization_history", "{}"},
      {"save_optimization_history", R"({"data":"[]"})"},
      {"add_optimization_history", opt_args("c")},
      {"get_optimization_history", "{}"},
      {"delete_optimization_history", R"({"entryId":"x"})"},
      {"update_optimization_feedback", R"({"entryId":"x","feedback":1})"},
      {"clear_optimization_history", "{}"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(fails(name, args), "存储访问失败") << name;
  // The caller gets one general text, while the log names the store whose lock failed and the
  // reason.
  const std::string lock = "poisoned lock: another task failed inside";
  EXPECT_TRUE(capture->has("ERROR Quorvanta::commands::query_history 获取历史存储锁失败: " + lock));
  EXPECT_TRUE(
      capture->has("ERROR Quorvanta::commands::query_history 获取保存查询存储锁失败: " + lock));
  EXPECT_TRUE(capture->has(
      "ERROR Quorvanta::commands::optimization_history 获取优化历史存储锁失败: " + lock));
}

TEST_F(QueryStoreCommands, QueryToolsAnswer) {
  auto lint = call("validate_query", R"({"query":"SELECT * FROM cpu"})");
  EXPECT_TRUE(lint.ok);
  // Compared with a direct call of the lint function, so the test follows its rules without
  // repeating them.
  EXPECT_EQ(lint.json, json::write(services::query::lint_query("SELECT * FROM cpu", std::nullopt)));
  EXPECT_TRUE(capture->has("DEBUG Quorvanta::commands::query 查询验证通过"));

  // A refused statement is still a successful command: the refusal is in valid and errors, and the
  // message is the validator's own text.
  auto refused = value("validate_query", R"({"query":"select avg(v) from cpu"})").as_object();
  EXPECT_FALSE(refused.at("valid").as_bool());
  ASSERT_EQ(refused.at("errors").as_array().size(), 1u);
  EXPECT_EQ(refused.at("errors").as_array()[0].as_object().at("message").as_string(),
            *services::query::validate_statement("select avg(v) from cpu", std::nullopt));
  // No controller: a DELETE passes the safety check here.
  EXPECT_TRUE(
      value("validate_query", R"({"query":"DELETE FROM cpu"})").as_object().at("valid").as_bool());

  // Lines are trimmed and empty ones dropped, but the line break between the two clauses stays.
  EXPECT_EQ(value("format_query", R"({"query":"  SELECT *\n\nFROM cpu  \n  "})"),
            bj::value("SELECT *\nFROM cpu"));
  // "SHOW DATABASES" has 14 characters, the space included. No connection c9 is set up, so the
  // answer comes from the text of the query alone.
  EXPECT_EQ(value("explain_query", R"({"connectionId":"c9","query":"SHOW DATABASES"})"),
            bj::value("查询分析:\n- 查询长度: 14 字符\n- 查询类型: 元数据查询\n- 建议: "
                      "使用适当的时间范围和 LIMIT 子句来优化性能"));
  EXPECT_TRUE(capture->has("DEBUG Quorvanta::commands::query 处理解释查询命令: c9"));
}

}  // namespace
}  // namespace quorvanta::app
