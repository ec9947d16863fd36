/*
 * Runs the query executor against a scripted client and checks what reaches the client, what the
 * caller gets back, and what is left in statistics and history. Harness wires a QueryExecutor to a
 * FakeClient and to stores the tests can inspect or make unusable. A time limit travels through
 * ending_by(), which wraps the fake in a BoundedFake that passes a deadline with each call.
 * Further tests call the DELETE and INSERT paths directly, run batches, and read requests from
 * JSON.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "services/query/performance_stats.hpp"
#include "services/query/query_executor.hpp"
#include "services/query/query_history.hpp"
#include "services/query/validation.hpp"

namespace quorvanta::services {
namespace {

using namespace std::chrono_literals;
using models::QueryResult;
using models::Row;

// A client that records what it is asked and answers from a script. Its work (the delay) is
// cut short at a deadline as a request would be, and then fails.
class FakeClient final : public StatementClient {
 public:
  // Called on the fake itself there is no deadline; the calls that have one arrive through
  // BoundedFake, which uses run() and write() directly.
  QueryResult execute(const std::string& statement,
                      const std::optional<std::string>& database) const override {
    return run(statement, database, std::nullopt);
  }
  void write_line_protocol(const std::string& database, const std::string& lines) const override {
    write(database, lines, std::nullopt);
  }
  bool is_iotdb() const override { return iotdb; }
  std::optional<std::chrono::seconds> query_timeout() const override { return timeout; }
  StatementClientHandle ending_by(utils::Deadline deadline) const override;

  QueryResult run(const std::string& statement, const std::optional<std::string>& database,
                  std::optional<utils::Deadline> deadline) const {
    {
      // The call is noted before the work starts, so one that later fails or is cut short is still
      // recorded. The lock ends before the wait, which lets concurrent calls overlap instead of
      // queueing.
      std::lock_guard lock(mutex_);
      executed.emplace_back(statement, database);
      deadlines.push_back(deadline);
    }
    work(deadline);
    // The script is consulted in a fixed order: a set failure wins over any answer, then the
    // answer for this exact statement, then the general one, then the two-row default.
    if (fail_with) throw std::runtime_error(*fail_with);
    if (auto it = answers.find(statement); it != answers.end()) return it->second;
    if (answer) return *answer;
    auto r = models::build_query_result({"name"}, {Row{"cpu"}, Row{"mem"}}, 3);
    // A marker kind: a test that sees it knows that the client's own value came through, and one
    // that sees "SHOW" or "SELECT" knows that the executor replaced it.
    r.sql_type = "FROM_CLIENT";
    return r;
  }
  void write(const std::string& database, const std::string& lines,
             std::optional<utils::Deadline> deadline) const {
    {
      std::lock_guard lock(mutex_);
      writes.emplace_back(database, lines);
      deadlines.push_back(deadline);
    }
    work(deadline);
    if (fail_with) throw std::runtime_error(*fail_with);
  }

  // The client interface is const, so the records have to be mutable. Tests read them without the
  // lock, after the calls in question have returned.
  mutable std::vector<std::pair<std::string, std::optional<std::string>>> executed;
  mutable std::vector<std::pair<std::string, std::string>> writes;
  mutable std::vector<std::optional<utils::Deadline>> deadlines;
  mutable std::atomic<int> cut{0};  // calls stopped at their deadline
  std::optional<std::string> fail_with;
  std::optional<QueryResult> answer;
  std::map<std::string, QueryResult> answers;  // by statement, before `answer`
  // Changed by the test while calls abandoned at their time limit may still be starting.
  std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};
  bool iotdb = false;
  std::optional<std::chrono::seconds> timeout;

 private:
  // Waits for the scripted delay or until the deadline, whichever comes first, and throws only in
  // the second case. With a 6 s delay and a deadline 1 s away, the call ends after 1 s and counts
  // in cut.
  void work(std::optional<utils::Deadline> deadline) const {
    // Read once, so that a change made by the test meanwhile cannot alter a wait that has begun.
    const std::chrono::milliseconds pause = delay.load();
    if (pause.count() <= 0) return;
    const auto end = std::chrono::steady_clock::now() + pause;
    if (deadline && *deadline < end) {
      std::this_thread::sleep_until(*deadline);
      ++cut;
      throw std::runtime_error("Operation timed out");
    }
    std::this_thread::sleep_until(end);
  }

  mutable std::mutex mutex_;
};

// The fake seen through a deadline.
class BoundedFake final : public StatementClient {
 public:
  BoundedFake(const FakeClient& fake, utils::Deadline deadline)
      : fake_(fake), deadline_(deadline) {}
  QueryResult execute(const std::string& statement,
                      const std::optional<std::string>& database) const override {
    return fake_.run(statement, database, deadline_);
  }
  void write_line_protocol(const std::string& database, const std::string& lines) const override {
    fake_.write(database, lines, deadline_);
  }
  bool is_iotdb() const override { return fake_.is_iotdb(); }
  std::optional<std::chrono::seconds> query_timeout() const override {
    return fake_.query_timeout();
  }
  StatementClientHandle ending_by(utils::Deadline deadline) const override {
    // A further limit can only shorten the time: the earlier of the two deadlines holds.
    return std::make_shared<BoundedFake>(fake_, std::min(deadline, deadline_));
  }

 private:
  const FakeClient& fake_;
  utils::Deadline deadline_;
};

// Defined here and not in the class because it needs the complete BoundedFake.
StatementClientHandle FakeClient::ending_by(utils::Deadline deadline) const {
  return std::make_shared<BoundedFake>(*this, deadline);
}

// Members are initialized in order, so the client and the stores must stay declared before the
// executor that receives them. The lookup function captures this, which ties the executor to this
// very object: a copied Harness would still look into the first one.
struct Harness {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<QueryExecutor::SettingsStore> settings =
      std::make_shared<QueryExecutor::SettingsStore>();
  std::shared_ptr<PerformanceStats> stats = std::make_shared<PerformanceStats>();
  std::shared_ptr<QueryExecutor::HistoryStore> history =
      std::make_shared<QueryExecutor::HistoryStore>();
  QueryExecutor executor{[this](const std::string& id) -> StatementClientHandle {
                           // Only "c1" exists; any other id takes the path of a failed lookup.
                           if (id != "c1") throw std::runtime_error("连接 '" + id + "' 不存在");
                           return client;
                         },
                         settings, stats, history};

  // Returns the error text for comparison. Only QueryError is caught, so an exception of another
  // type escapes and fails the test instead of passing as an ordinary failure.
  std::string fails(const QueryRequest& r) {
    try {
      executor.execute_query(r);
    } catch (const QueryError& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::string batch_fails(const char* json) {
    try {
      executor.execute_batch(json::parse_value(json));
    } catch (const QueryError& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::size_t history_size() { return history->lock()->entries().size(); }
  // The newest entry is at the back. It is copied out while the lock is held, and the history must
  // not be empty.
  QueryHistoryEntry newest() { return history->lock()->entries().back(); }
};

// Lets an exception leave the scope that holds the lock, which marks the store as poisoned; later
// attempts to lock it then fail.
template <typename T>
void poison(utils::Guarded<T>& store) {
  try {
    auto l = store.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
}

// Leaves the time limit unset, so a test that needs one sets it on the returned value.
QueryRequest request(std::string query, std::optional<std::string> database = std::nullopt) {
  return QueryRequest{"c1", std::move(database), std::move(query), std::nullopt, std::nullopt};
}

TEST(ExecuteQuery, SuccessfulRunsCountAndRecord) {
  Harness h;
  const QueryResult r = h.executor.execute_query(request("SHOW MEASUREMENTS"));
  // The kind comes from the statement's text and replaces the client's marker.
  EXPECT_EQ(r.sql_type, "SHOW");
  EXPECT_EQ(r.row_count, 2u);
  ASSERT_EQ(h.client->executed.size(), 1u);
  EXPECT_EQ(h.client->executed[0].second, std::nullopt);  // "default" is only a key

  auto stats = h.stats->get_datasource_stats("c1", "default");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->successful_queries, 1u);
  // Back at 0, so the start of the run was matched by an end.
  EXPECT_EQ(stats->active_queries, 0u);
  const auto entry = h.newest();
  EXPECT_EQ(entry.database, "default");
  EXPECT_EQ(entry.connection_id, "c1");
  EXPECT_EQ(entry.row_count, 2u);
  EXPECT_TRUE(entry.success);
  EXPECT_EQ(entry.error, std::nullopt);

  // An empty database text is a database: its own key and history text, and the client gets it.
  h.executor.execute_query(request("SELECT * FROM m", ""));
  EXPECT_EQ(h.client->executed.back().second, std::optional<std::string>(""));
  EXPECT_TRUE(h.stats->get_datasource_stats("c1", ""));
  EXPECT_EQ(h.newest().database, "");

  // A statement the classifier does not know still goes to the client.
  EXPECT_EQ(h.executor.execute_query(request("WITH x SELECT 1")).sql_type, "UNKNOWN");
}

TEST(ExecuteQuery, FailedRunsCountAndRecordTheirText) {
  Harness h;
  // UPDATE is refused without asking the client, yet it is kept in the history as a failed run.
  EXPECT_EQ(h.fails(request("update m set v=1")),
            "InfluxDB不支持UPDATE语句，请使用INSERT语句覆盖数据");
  EXPECT_TRUE(h.client->executed.empty());
  EXPECT_EQ(h.newest().error, "InfluxDB不支持UPDATE语句，请使用INSERT语句覆盖数据");
  EXPECT_EQ(h.newest().row_count, 0u);

  h.client->fail_with = "查询错误: boom";
  EXPECT_EQ(h.fails(request("SELECT * FROM m", "db")), "查询执行失败: 查询错误: boom");
  auto stats = h.stats->get_datasource_stats("c1", "db");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->failed_queries, 1u);
  // A failing run must also lower the active count, or it would stay raised for good.
  EXPECT_EQ(stats->active_queries, 0u);
  EXPECT_FALSE(h.newest().success);
  EXPECT_EQ(h.newest().error, "查询执行失败: 查询错误: boom");

  // The paths' own texts pass unchanged.
  EXPECT_EQ(h.fails(request("DELETE FROM m")),
            "查询验证失败: " + *services::query::validate_statement("DELETE FROM m",
                                                                    models::ControllerSettings{}));
  h.settings->lock()->security.controller.allow_delete_statements = true;
  EXPECT_EQ(h.fails(request("DELETE FROM m")), "DELETE操作需要指定数据库");
  EXPECT_EQ(h.newest().error, "DELETE操作需要指定数据库");
  // Three of the four failures are in the history: the UPDATE, the client's error and the DELETE
  // without a database. The DELETE refused by validation came before the run began and left no
  // entry.
  EXPECT_EQ(h.history_size(), 3u);
}

// Two statements, the second refused by the server: the answer the client gives.
QueryResult second_statement_failed() {
  models::QueryResultItem ran;
  ran.series.emplace().push_back(models::Series{"cpu", {"time", "v"}, {Row{"t", 1}}, {}});
  models::QueryResultItem refused;
  refused.error = "database not found: nodb";
  return models::build_statements_result({ran, refused}, 4);
}

TEST(ExecuteQuery, AStatementErrorInsideTheAnswerIsAFailedRun) {
  Harness h;
  h.client->answers["SELECT * FROM cpu; SHOW TAG KEYS ON nodb"] = second_statement_failed();
  h.client->answers["SHOW b; SHOW c"] = second_statement_failed();
  // The answer keeps every item; the run counts as failed with the first error.
  const QueryResult r =
      h.executor.execute_query(request("SELECT * FROM cpu; SHOW TAG KEYS ON nodb"));
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[1].error, "database not found: nodb");
  EXPECT_EQ(r.error, "database not found: nodb");
  EXPECT_EQ(r.row_count, 1u);
  EXPECT_EQ(r.sql_type, "SELECT");
  auto stats = h.stats->get_datasource_stats("c1", "default");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->failed_queries, 1u);
  EXPECT_EQ(stats->successful_queries, 0u);
  EXPECT_EQ(stats->active_queries, 0u);
  EXPECT_FALSE(h.newest().success);
  EXPECT_EQ(h.newest().error, "database not found: nodb");
  // The answer has one row, but a failed run is recorded with none.
  EXPECT_EQ(h.newest().row_count, 0u);

  // In a batch such a statement stops the batch.
  EXPECT_EQ(
      h.batch_fails(
          R"({"connectionId":"c1","database":"d","queries":["SHOW a","SHOW b; SHOW c","SHOW d"]})"),
      "第 2 条查询执行失败: database not found: nodb");
  // One call from the single run above and two from the batch.
  EXPECT_EQ(h.client->executed.size(), 3u);  // the third statement never ran
}

// Three causes are covered: a statement that fails validation, an unknown connection and settings
// that cannot be locked. They strike before the run is counted, so neither an entry nor a
// statistics key may appear.
TEST(ExecuteQuery, RefusalsBeforeTheRunLeaveNoTrace) {
  Harness h;
  EXPECT_EQ(h.fails(request("SELECT avg(v) FROM m")),
            "查询验证失败: AVG() 函数在 InfluxQL 中不支持，请使用 MEAN() 代替。\n建议修改：将 AVG( "
            "替换为 MEAN(");
  QueryRequest other = request("SELECT 1");
  other.connection_id = "nope";
  EXPECT_EQ(h.fails(other), "获取连接失败: 连接 'nope' 不存在");
  EXPECT_EQ(h.history_size(), 0u);
  EXPECT_TRUE(h.stats->get_all_datasource_stats().empty());

  // From here on the settings cannot be locked, so this must come after the checks that need them.
  poison(*h.settings);
  EXPECT_EQ(h.fails(request("SELECT 1")),
            "获取设置锁失败: poisoned lock: another task failed inside");
  EXPECT_TRUE(h.client->executed.empty());
}

// The history is a side record: when it cannot be locked, the caller still gets the answer and the
// run is still counted.
TEST(ExecuteQuery, UnusableHistoryCostsOnlyTheEntry) {
  Harness h;
  poison(*h.history);
  EXPECT_EQ(h.executor.execute_query(request("SHOW DATABASES")).sql_type, "SHOW");
  EXPECT_EQ(h.stats->get_datasource_stats("c1", "default")->total_queries, 1u);
}

TEST(ExecuteQuery, TimeLimitBoundsTheCall) {
  Harness h;
  // Far longer than the limit, so that the bound below, with room for a loaded machine, still
  // tells the limit from the client's own end.
  h.client->delay = 6000ms;
  QueryRequest r = request("SELECT * FROM m");
  r.timeout = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.fails(r), "查询执行失败: 查询超时（1 秒）");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
  EXPECT_EQ(h.stats->get_datasource_stats("c1", "default")->failed_queries, 1u);

  // Without a limit of its own the request gets the connection's query time-out.
  h.client->timeout = 1s;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.fails(request("SELECT 1")), "查询执行失败: 查询超时（1 秒）");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);

  // A call that ends in time answers normally through the limit.
  h.client->delay = 0ms;
  EXPECT_EQ(h.executor.execute_query(request("SHOW x")).row_count, 2u);

  // The limit reaches the client as the deadline of each call, and the two calls cut short
  // were stopped there rather than left running.
  EXPECT_EQ(h.client->cut, 2);
  // The third call had a deadline as well, since the connection's time-out was still set; it just
  // never reached it.
  ASSERT_EQ(h.client->deadlines.size(), 3u);
  for (const auto& deadline : h.client->deadlines) EXPECT_TRUE(deadline.has_value());
}

TEST(ExecuteQuery, TimedOutStatementsThatMayChangeDataSaySo) {
  Harness h;
  {
    auto settings = h.settings->lock();
    settings->security.controller.allow_delete_statements = true;
    settings->security.controller.allow_drop_statements = true;
    settings->security.controller.allow_dangerous_operations = true;
  }
  h.client->delay = 3s;
  // For a statement that may change data, a time-out does not tell whether the change took place,
  // so the text says so. Plain reads get the shorter message.
  const std::string applied = "查询超时（1 秒）：请求已中止，但服务器可能已执行该语句";
  struct Case {
    std::string statement;
    std::string error;  // the end of the answer
  };
  // What counts is whether any part may write: SELECT ... INTO and a SELECT followed by CREATE
  // DATABASE get the long text, although both begin with SELECT.
  const std::vector<Case> cases = {
      {"SELECT * FROM m", "查询执行失败: 查询超时（1 秒）"},
      {"SHOW MEASUREMENTS", "查询执行失败: 查询超时（1 秒）"},
      {"INSERT m v=1", "InfluxDB INSERT执行失败: " + applied},
      {"DELETE FROM m WHERE host='a'", "错误详情: " + applied},
      {"CREATE DATABASE d", "查询执行失败: " + applied},
      {"DROP MEASUREMENT m", "查询执行失败: " + applied},
      {"SELECT * INTO m2 FROM m", "查询执行失败: " + applied},
      {"SELECT * FROM m; CREATE DATABASE d2", "查询执行失败: " + applied},
      {"KILL QUERY 7", "查询执行失败: " + applied},
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> answers;
  // Each case runs on its own thread, because nine limits of one second in a row would take nine
  // seconds. The captured references stay valid, as h and cases outlive the futures.
  for (const auto& c : cases)
    answers.push_back(std::async(std::launch::async, [&h, &c] {
      QueryRequest r = request(c.statement, "db");
      r.timeout = 1;
      return h.fails(r);
    }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string answer = answers[i].get();
    // Only the ending is compared, since the DELETE path puts an explanation in front of the
    // error.
    EXPECT_TRUE(answer.ends_with(cases[i].error)) << cases[i].statement << ": " << answer;
  }
  // Below the client's delay of 3 s, so passing means that the limit ended the calls and not the
  // client.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(h.client->cut, static_cast<int>(cases.size()));
}

// Calls the DELETE path without the executor, so no settings, statistics or history are involved.
TEST(StatementPaths, Delete) {
  FakeClient client;
  auto fails = [&](const QueryRequest& r) -> std::string {
    try {
      run_delete_statement(client, r);
    } catch (const QueryError& e) {
      return e.what();
    }
    return "(no failure)";
  };
  EXPECT_EQ(fails(request("DELETE FROM m")), "DELETE操作需要指定数据库");
  // The missing database is noticed before anything is sent.
  EXPECT_TRUE(client.executed.empty());

  // The error text decides the heading: a parse error is reported as a syntax error with hints,
  // while another failure gets the general explanation with the cause at its end.
  client.fail_with = "查询失败 (400 Bad Request): unable to parse";
  EXPECT_TRUE(
      fails(request("DELETE FROM m", "db"))
          .starts_with("DELETE语句语法错误: 查询失败 (400 Bad Request): unable to parse\n\n提示"));
  client.fail_with = "网络错误: refused";
  EXPECT_TRUE(fails(request("DELETE FROM m", "db")).ends_with("\n\n错误详情: 网络错误: refused"));

  // An error inside the answer is a failure too.
  client.fail_with.reset();
  QueryResult refused;
  // The client returns normally here; the failure sits only in the item's error and must be found
  // there.
  refused.results.push_back({std::nullopt, "invalid condition: field"});
  client.answer = refused;
  EXPECT_TRUE(fails(request("DELETE FROM m WHERE v=1", "db"))
                  .starts_with("DELETE语句语法错误: invalid condition"));

  client.answer = QueryResult{};
  client.answer->results.emplace_back();
  // A row count that must not come through: a DELETE always reports 0 rows.
  client.answer->row_count = 9;
  client.delay = 20ms;
  const QueryResult ok = run_delete_statement(client, request("DELETE FROM m", ""));
  EXPECT_EQ(ok.sql_type, "DELETE");
  EXPECT_EQ(ok.row_count, 0u);
  // The time covers the whole call, so it is at least the client's delay of 20 ms.
  EXPECT_GE(ok.execution_time.value_or(0), 20u);
  // An empty database text passes the check for a missing one and reaches the client as it is.
  EXPECT_EQ(client.executed.back().second, std::optional<std::string>(""));
}

TEST(StatementPaths, Insert) {
  FakeClient client;
  auto fails = [&](const QueryRequest& r) -> std::string {
    try {
      run_insert_statement(client, r);
    } catch (const QueryError& e) {
      return e.what();
    }
    return "(no failure)";
  };
  const QueryResult two =
      run_insert_statement(client, request("INSERT cpu v=1; INSERT cpu v=2", "db"));
  ASSERT_EQ(client.writes.size(), 1u);
  // Both statements go out as one write, their lines joined by a newline, and the row count below
  // is the number of lines.
  EXPECT_EQ(client.writes[0], (std::pair<std::string, std::string>{"db", "cpu v=1\ncpu v=2"}));
  std::string text;
  models::serialize_query_result(two, text);
  EXPECT_EQ(text, R"({"results":[{"series":null,"error":null}],"executionTime":)" +
                      std::to_string(*two.execution_time) +
                      R"(,"rowCount":2,"error":null,"sqlType":"INSERT","data":[],"columns":[]})");

  // No database is given here either, yet the parse error is reported: the statement is parsed
  // before the database is checked.
  EXPECT_EQ(fails(request("INSERT cpu")),
            "INSERT语句解析失败: Line Protocol格式错误：至少需要测量名和字段");
  EXPECT_EQ(fails(request("INSERT cpu v=1")), "INSERT操作需要指定数据库");
  client.fail_with = "写入失败 (400 Bad Request): bad";
  EXPECT_EQ(fails(request("INSERT cpu v=1", "db")),
            "InfluxDB INSERT执行失败: 写入失败 (400 Bad Request): bad");
  // The successful write and the one the client refused; the two failures before it sent nothing.
  EXPECT_EQ(client.writes.size(), 2u);

  // IoTDB takes its own SQL unchanged.
  client.fail_with.reset();
  client.iotdb = true;
  // No database is needed on this path, and the client's answer comes back untouched, including
  // its marker kind and its two rows.
  const QueryResult iotdb =
      run_insert_statement(client, request("INSERT INTO root.sg.d(time, s) VALUES (1, 2)"));
  EXPECT_EQ(client.executed.back().first, "INSERT INTO root.sg.d(time, s) VALUES (1, 2)");
  EXPECT_EQ(iotdb.sql_type, "FROM_CLIENT");
  EXPECT_EQ(iotdb.row_count, 2u);
  client.fail_with = "refused";
  EXPECT_EQ(fails(request("INSERT INTO x")), "IoTDB INSERT语句执行失败: refused");
}

TEST(ExecuteBatch, RunsInOrderAndStopsAtTheFirstFailure) {
  Harness h;
  h.settings->lock()->security.controller.allow_delete_statements = true;
  auto results = h.executor.execute_batch(json::parse_value(
      R"({"connection_id":"c1","database":"","queries":["SELECT 1","INSERT m v=1","DELETE FROM m"]})"));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].sql_type, "FROM_CLIENT");  // the batch writes no kind of its own
  // In a batch an empty database means none for ordinary queries, while INSERT and DELETE pass the
  // empty text on.
  EXPECT_EQ(h.client->executed[0].second, std::nullopt);
  EXPECT_EQ(h.client->writes[0].first, "");
  EXPECT_EQ(h.client->executed[1].second, std::optional<std::string>(""));
  // Batches leave neither history entries nor statistics, unlike single runs.
  EXPECT_EQ(h.history_size(), 0u);
  EXPECT_TRUE(h.stats->get_all_datasource_stats().empty());

  EXPECT_TRUE(
      h.executor
          .execute_batch(json::parse_value(R"({"connectionId":"c1","database":"d","queries":[]})"))
          .empty());

  // Cleared so that the counts below start at 0. "SHOW a" runs, the second query fails validation
  // and "SHOW c" is not reached, which makes 1.
  h.client->executed.clear();
  EXPECT_EQ(
      h.batch_fails(
          R"({"connectionId":"c1","database":"d","queries":["SHOW a","SELECT avg(v) FROM m","SHOW c"]})"),
      "第 2 条查询验证失败: AVG() 函数在 InfluxQL 中不支持，请使用 MEAN() 代替。\n建议修改：将 "
      "AVG( 替换为 MEAN(");
  EXPECT_EQ(h.client->executed.size(), 1u);
  EXPECT_EQ(
      h.batch_fails(R"({"connectionId":"c1","database":"d","queries":["UPDATE m","SHOW a"]})"),
      "第 1 条语句: InfluxDB不支持UPDATE语句");
  // Still 1: the UPDATE was refused without a call, and the query after it did not run.
  EXPECT_EQ(h.client->executed.size(), 1u);
  // Elements are checked one at a time as the batch reaches them, so the two queries before the
  // number have already run and the count goes from 1 to 3.
  EXPECT_EQ(
      h.batch_fails(R"({"connectionId":"c1","database":"d","queries":["SHOW a","SHOW b",3]})"),
      "第 3 条查询格式无效");
  EXPECT_EQ(h.client->executed.size(), 3u);
  // Errors from the INSERT and DELETE paths keep their own text behind the position and kind of
  // the statement.
  EXPECT_EQ(
      h.batch_fails(R"({"connectionId":"c1","database":"d","queries":["INSERT m"]})"),
      "第 1 条INSERT语句执行失败: INSERT语句解析失败: Line Protocol格式错误：至少需要测量名和字段");
  h.client->fail_with = "查询错误: x";
  EXPECT_EQ(h.batch_fails(R"({"connectionId":"c1","database":"d","queries":["SHOW a"]})"),
            "第 1 条查询执行失败: 查询错误: x");
  EXPECT_TRUE(h.batch_fails(R"({"connectionId":"c1","database":"d","queries":["DELETE FROM m"]})")
                  .starts_with("第 1 条DELETE语句执行失败: DELETE执行失败\n\n可能的原因"));
}

TEST(ExecuteBatch, RequestShape) {
  Harness h;
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([])", "缺少 connectionId 参数"},
      {R"({"connectionId":5,"database":"d","queries":[]})", "缺少 connectionId 参数"},
      {R"({"connectionId":5,"connection_id":"nope","database":"d","queries":[]})",
       "获取连接失败: 连接 'nope' 不存在"},
      {R"({"connectionId":"c1","queries":[]})", "缺少 database 参数"},
      {R"({"connectionId":"c1","database":null,"queries":[]})", "缺少 database 参数"},
      {R"({"connectionId":"c1","database":"d","queries":"SHOW"})", "缺少 queries 参数"},
      {R"({"connectionId":"nope","database":"d","queries":[]})",
       "获取连接失败: 连接 'nope' 不存在"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.batch_fails(c.json), c.error) << c.json;
  // The list of queries is empty, so the error shows that the settings are locked even when there
  // is nothing to run.
  poison(*h.settings);
  EXPECT_EQ(h.batch_fails(R"({"connectionId":"c1","database":"d","queries":[]})"),
            "获取设置锁失败: poisoned lock: another task failed inside");
}

TEST(QueryRequestJson, EitherIdKeyButNotBoth) {
  const auto ok =
      json::read<QueryRequest>(R"({"connectionId":"c","query":"q","timeout":null,"x":1})");
  EXPECT_EQ(ok.connection_id, "c");
  EXPECT_EQ(ok.timeout, std::nullopt);
  EXPECT_EQ(
      json::read<QueryRequest>(R"({"connection_id":"c","query":"q","database":"d","timeout":5})")
          .timeout,
      5u);
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"connection_id":"a","connectionId":"b","query":"q"})",
       "duplicate field `connection_id`"},
      {R"({"connection_id":"a"})", "missing field `query`"},
      {R"({"query":"q"})", "missing field `connection_id`"},
      {R"({"connectionId":"a","query":"q","timeout":-1})", "invalid value"},
      {R"({"connectionId":"a","query":"q","timeout":"5"})", "invalid type"},
  };
  for (const auto& c : cases) {
    try {
      json::from_value<QueryRequest>(json::parse_value(c.json));
      ADD_FAILURE() << c.json;
    } catch (const json::JsonError& e) {
      // Looks for the text anywhere in the message, which may hold more than this part.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quorvanta::services
