// execute_query and execute_batch_queries through the dispatcher against a real influxd: the
// statement paths, the statistics and the history; and the time limit against a silent server.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "commands/command_table.hpp"
#include "database/client.hpp"
#include "database/influxdb/plain/v1_client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "integration/core.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "services/connections/connection_service.hpp"
#include "services/query/performance_stats.hpp"
#include "services/query/query_history.hpp"
#include "shell/headless_shell.hpp"
#include "unit/app/call_command.hpp"
#include "utils/encryption.hpp"
#include "utils/http_client.hpp"
#include "utils/json/answer_parse.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/memory.hpp"

namespace quorvanta::app {
namespace {

using namespace std::chrono_literals;

// The core with the settings, statistics and history the query commands use.
struct Core : test_support::Core {
  // The test and the service registry hold the same settings object through shared_ptr, so a
  // change a test makes through lock() is what the next command works with.
  std::shared_ptr<SettingsStorage> settings = std::make_shared<SettingsStorage>();
  std::shared_ptr<services::PerformanceStats> stats =
      std::make_shared<services::PerformanceStats>();
  std::shared_ptr<services::QueryHistoryStore> history =
      std::make_shared<services::QueryHistoryStore>();

  // The three objects added here are the ones the members above point to. That lets a test switch
  // a setting before a command and read counters and history after it, without asking the registry
  // for anything.
  Core() {
    services.add(settings);
    services.add(stats);
    services.add(history);
    register_query_executor(services);
  }
  // What lock() returns is a temporary that lives to the end of the full expression, so the size
  // is read before it goes.
  std::size_t history_size() { return history->lock()->entries().size(); }
  // Returns a copy, made while the temporary from lock() still lives, so later commands cannot
  // change what the caller holds. There is no check for an empty history: a statement must have
  // been recorded before this is called.
  services::QueryHistoryEntry newest() { return history->lock()->entries().back(); }
};

// Builds the {"request": {...}} argument. The connection is fixed to "q1", so a fixture has to
// register its client under that id. An absent database or timeout leaves its key out instead of
// writing null: ("SHOW DATABASES", nullopt, 1) gives connectionId, query and "timeout": 1, with no
// "database".
std::string query_arg(const std::string& query, std::optional<std::string> database = {},
                      std::optional<int> timeout = {}) {
  boost::json::object r;
  r["connectionId"] = "q1";
  r["query"] = query;
  if (database) r["database"] = *database;
  if (timeout) r["timeout"] = *timeout;
  return json::write_value(boost::json::object{{"request", r}});
}

// One influxd serves the whole suite, while gtest builds a new fixture, and so a new Core, for
// each test. Statistics and history therefore start empty every time, but databases stay on the
// server, which is why the tests here each work in a database of their own name.
class QueryCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { influxd_ = std::make_unique<peers::Influxd>(true); }
  static void TearDownTestSuite() { influxd_.reset(); }

  void SetUp() override {
    auto config = influxd_->config("admin", peers::kInfluxAdminPassword);
    // Has to match the connectionId that query_arg writes.
    config.id = "q1";
    core.connections->manager()->add_connection_client(config);
  }

  Core core;
  static std::unique_ptr<peers::Influxd> influxd_;
};
std::unique_ptr<peers::Influxd> QueryCommands::influxd_;

// The totals checked further down depend on every statement before them: one CREATE without a
// database, then an INSERT, a SELECT and a SHOW in qdb. A statement added in between changes those
// numbers.
TEST_F(QueryCommands, StatementsRoundTrip) {
  auto created = core.value("execute_query", query_arg("CREATE DATABASE qdb"));
  EXPECT_EQ(created.at("sqlType"), "CREATE");

  // The second point's note holds "; insert y" inside quotes. Splitting there would make a third,
  // broken statement; a row count of 2 shows that the text was cut at the one real semicolon.
  auto inserted =
      core.value("execute_query", query_arg("INSERT cpu,host=a v=1.5 1000000000; INSERT cpu,host=b "
                                            "v=2,note=\"x; insert y\" 2000000000",
                                            "qdb"));
  EXPECT_EQ(inserted.at("rowCount"), 2);
  EXPECT_EQ(inserted.at("sqlType"), "INSERT");
  // Two INSERTs in one text still answer with a single item, without series and without error.
  EXPECT_EQ(json::write_value(inserted.at("results")), R"([{"error":null,"series":null}])");

  auto selected = core.value("execute_query", query_arg("SELECT host, note, v FROM cpu", "qdb"));
  EXPECT_EQ(selected.at("sqlType"), "SELECT");
  EXPECT_EQ(selected.at("rowCount"), 2);
  // The points were written at 1000000000 and 2000000000 ns, hence 1 s and 2 s past the epoch.
  // Host a has no note, so its cell is null, and the float 2 is written without a fraction.
  EXPECT_EQ(
      json::write_value(selected.at("data")),
      R"([["1970-01-01T00:00:01Z","a",null,1.5],["1970-01-01T00:00:02Z","b","x; insert y",2]])");

  auto shown = core.value("execute_query", query_arg("SHOW MEASUREMENTS", "qdb"));
  EXPECT_EQ(shown.at("sqlType"), "SHOW");
  EXPECT_EQ(json::write_value(shown.at("data")), R"([["cpu"]])");

  // Statistics and history, for successes and failures alike.
  auto by_db = core.stats->get_datasource_stats("q1", "qdb");
  ASSERT_TRUE(by_db);
  // INSERT, SELECT and SHOW make three; the CREATE named no database and is counted under
  // "default" below.
  EXPECT_EQ(by_db->successful_queries, 3u);
  EXPECT_EQ(by_db->active_queries, 0u);
  EXPECT_EQ(core.stats->get_datasource_stats("q1", "default")->total_queries, 1u);
  EXPECT_EQ(core.history_size(), 4u);
  // The newest entry is the SHOW, whose answer had the single row "cpu".
  EXPECT_EQ(core.newest().row_count, 1u);
  EXPECT_EQ(core.newest().database, "qdb");

  // This refusal is counted as a failed run: with the broken SELECT after it, qdb comes to two
  // failures and the history grows from 4 to 6.
  EXPECT_EQ(core.fails("execute_query", query_arg("UPDATE cpu SET v=1", "qdb")),
            "InfluxDB不支持UPDATE语句，请使用INSERT语句覆盖数据");
  const auto failed = core.fails("execute_query", query_arg("SELECT * FROM", "qdb"));
  EXPECT_TRUE(failed.starts_with("查询执行失败: ")) << failed;
  // Fetched again, as the check needs the figures from after the two failures.
  by_db = core.stats->get_datasource_stats("q1", "qdb");
  EXPECT_EQ(by_db->failed_queries, 2u);
  EXPECT_EQ(core.newest().error, failed);
  EXPECT_EQ(core.history_size(), 6u);

  // Refused before the run: nothing counted.
  EXPECT_TRUE(
      core.fails("execute_query", query_arg("SELECT * FROM cpu;DROP MEASUREMENT cpu", "qdb"))
          .starts_with("查询验证失败: DROP语句已被禁用"));
  EXPECT_EQ(core.history_size(), 6u);
}

TEST_F(QueryCommands, DeletePaths) {
  core.value("execute_query", query_arg("CREATE DATABASE ddb"));
  // The two INSERTs are parted by a line feed alone, with no semicolon. Host a lies at 1 s and
  // host b at 2 s, so the time of the row left after the DELETE tells which one went.
  core.value(
      "execute_query",
      query_arg("INSERT mem,host=a v=1 1000000000\nINSERT mem,host=b v=2 2000000000", "ddb"));
  EXPECT_TRUE(core.fails("execute_query", query_arg("DELETE FROM mem WHERE host='a'", "ddb"))
                  .starts_with("查询验证失败: DELETE语句已被禁用"));

  // Deleting is off by default, as the refusal above shows. The switch belongs to this test's own
  // Core, so it does not carry over to other tests.
  core.settings->lock()->security.controller.allow_delete_statements = true;
  // With deleting allowed, the next condition shows: a DELETE without a database fails with a
  // message of its own.
  EXPECT_EQ(core.fails("execute_query", query_arg("DELETE FROM mem WHERE host='a'")),
            "DELETE操作需要指定数据库");
  auto deleted = core.value("execute_query", query_arg("DELETE FROM mem WHERE host='a'", "ddb"));
  EXPECT_EQ(deleted.at("sqlType"), "DELETE");
  // A DELETE reports 0 rows even when it removed some; the SELECT that follows is what proves host
  // a's point is gone and host b's is left.
  EXPECT_EQ(deleted.at("rowCount"), 0);
  EXPECT_EQ(json::write_value(
                core.value("execute_query", query_arg("SELECT v FROM mem", "ddb")).at("data")),
            R"([["1970-01-01T00:00:02Z",2]])");

  // The server refuses a field condition inside its answer: a failed DELETE.
  const auto refused = core.fails("execute_query", query_arg("DELETE FROM mem WHERE v = 2", "ddb"));
  EXPECT_TRUE(refused.starts_with("DELETE执行失败\n\n可能的原因") ||
              refused.starts_with("DELETE语句语法错误: "))
      << refused;
  EXPECT_FALSE(core.newest().success);
}

// Text inside quotes is data however it reads: the server runs these statements, and so does
// the core; a real second statement stays refused.
TEST_F(QueryCommands, QuotedTextIsNoSecondStatement) {
  // In line protocol a backslash before a space keeps the space in the name, so the tag value is
  // "a; DROP it", and the second measurement is called x"; DROP MEASUREMENT "victim. The time 1
  // reads back as 00:00:01Z, so these stamps count seconds. The victim row is there to show
  // whether a DROP ever ran.
  influxd_->seed("sdb",
                 "cpu,host=a;\\ DROP\\ it v=1 1\n"
                 "x\";\\ DROP\\ MEASUREMENT\\ \"victim,host=a v=2 1\n"
                 "victim v=3 1\n");
  const auto rows = [&](const std::string& statement) {
    const auto answer = core.value("execute_query", query_arg(statement, "sdb"));
    return json::write_value(answer.at("data"));
  };
  EXPECT_EQ(rows("SELECT v FROM cpu WHERE host = 'a; DROP it'"), R"([["1970-01-01T00:00:01Z",1]])");
  // The semicolon stands inside a regular expression that matches no host, so the expected answer
  // is an empty grid and not a refusal.
  EXPECT_EQ(rows("SELECT v FROM cpu WHERE host =~ /; DROP DATABASE/"), "[]");
  // The comment ends at the line feed, so the WHERE after it still applies. Its quoted value
  // brings back the same single row as the first query.
  EXPECT_EQ(rows("SELECT v FROM cpu -- ; DROP MEASUREMENT cpu\nWHERE host = 'a; DROP it'"),
            R"([["1970-01-01T00:00:01Z",1]])");
  // What the program writes for a measurement of that name.
  const std::string name = R"("x\"; DROP MEASUREMENT \"victim")";
  // Inside the quoted identifier \" stands for a quote that belongs to the name. A scanner that
  // ended the identifier there would see a DROP as a second statement and refuse all five texts.
  for (const auto& statement :
       {fmt::format("SELECT * FROM {} LIMIT 10", name),
        fmt::format("SHOW FIELD KEYS FROM {}", name), fmt::format("SHOW TAG KEYS FROM {}", name),
        fmt::format("SELECT COUNT(*) FROM {}", name), fmt::format("SHOW SERIES FROM {}", name)})
    EXPECT_FALSE(
        core.value("execute_query", query_arg(statement, "sdb")).at("data").as_array().empty())
        << statement;
  EXPECT_EQ(rows("SELECT v FROM victim"), R"([["1970-01-01T00:00:01Z",3]])");

  // A statement after the first that drops or deletes, however it is written.
  for (const auto& statement : {"SELECT v FROM cpu; DROP MEASUREMENT victim",
                                "SELECT v FROM cpu WHERE host = 'a';DROP MEASUREMENT victim",
                                "SELECT v FROM cpu;\n  -- next\n  drop measurement victim",
                                "SELECT v FROM cpu; DELETE FROM victim"})
    EXPECT_TRUE(
        core.fails("execute_query", query_arg(statement, "sdb")).starts_with("查询验证失败: "))
        << statement;
  // The row is still there, so none of the refused texts reached its DROP or DELETE.
  EXPECT_EQ(rows("SELECT v FROM victim"), R"([["1970-01-01T00:00:01Z",3]])");
}

// A batch runs its texts in order and stops at the first that fails. What ran before stays in
// place, as nothing is rolled back.
TEST_F(QueryCommands, BatchStopsAtItsSecondStatement) {
  core.value("execute_query", query_arg("CREATE DATABASE bdb"));
  // The connection is spelled connection_id here and connectionId in the batches below; the
  // command takes both.
  const std::string batch =
      R"({"request":{"connection_id":"q1","database":"bdb","queries":[)"
      R"("INSERT disk v=1 1000000000","SELECT * FROM disk WHERE","INSERT disk v=3 3000000000"]}})";
  const auto error = core.fails("execute_batch_queries", batch);
  EXPECT_TRUE(error.starts_with("第 2 条查询执行失败: ")) << error;
  auto rows = core.value("execute_query", query_arg("SELECT v FROM disk", "bdb"));
  // The point at 1 s is from the first text. None at 3 s means the third was not run after the
  // second failed.
  EXPECT_EQ(json::write_value(rows.at("data")), R"([["1970-01-01T00:00:01Z",1]])");

  const auto history_before = core.history_size();
  auto results = core.value("execute_batch_queries",
                            R"({"request":{"connectionId":"q1","database":"bdb","queries":[)"
                            R"("SHOW MEASUREMENTS","SELECT count(v) FROM disk"]}})");
  ASSERT_TRUE(results.is_array());
  ASSERT_EQ(results.as_array().size(), 2u);
  EXPECT_EQ(json::write_value(results.as_array()[0].at("data")), R"([["disk"]])");
  // Batch results carry no statement kind, unlike the answers of execute_query.
  EXPECT_FALSE(results.as_array()[1].as_object().contains("sqlType"));
  // A batch leaves the query history as it was.
  EXPECT_EQ(core.history_size(), history_before);
  // An empty list of queries is answered with an empty array and is no error.
  EXPECT_EQ(core.value("execute_batch_queries",
                       R"({"request":{"connectionId":"q1","database":"bdb","queries":[]}})"),
            boost::json::value(boost::json::array()));
}

// ---- every series of every statement, as the server answers it ---------------------------

// The server's own answer to a statement, fetched without any of the core's query code and read
// by the answer parser, which keeps the sign of -0.
boost::json::value server_answer(std::uint16_t port, const std::string& statement,
                                 const std::string& db) {
  utils::HttpRequest r;
  r.method = "GET";
  // Both parts are percent-encoded, since statements hold spaces, quotes and semicolons that would
  // break the URL. An empty db is allowed, as for CREATE DATABASE.
  r.url = fmt::format("http://127.0.0.1:{}/query?db={}&q={}", port,
                      database::influxdb::encode_query_value(db),
                      database::influxdb::encode_query_value(statement));
  r.basic_auth.emplace("admin", peers::kInfluxAdminPassword);
  const auto answer = utils::build_plain_http_client(10s).send(r);
  // EXPECT and not ASSERT: gtest's fatal checks return without a value, so they do not compile in
  // a function that returns one.
  EXPECT_EQ(answer.status, 200) << answer.body;
  return json::parse_answer(answer.body);
}

void influx_write(std::uint16_t port, const std::string& db, const std::string& lines) {
  utils::HttpRequest r;
  r.method = "POST";
  // No precision is given, so influxd reads the time stamps as nanoseconds. The database name goes
  // in unencoded and must be plain.
  r.url = fmt::format("http://127.0.0.1:{}/write?db={}", port, db);
  r.basic_auth.emplace("admin", peers::kInfluxAdminPassword);
  r.body = lines;
  const auto answer = utils::build_plain_http_client(10s).send(r);
  // A failure here ends this helper alone; the calling test goes on.
  ASSERT_EQ(answer.status, 204) << answer.body;
}

// Values are compared as text because -0.0 and 0.0 are equal as doubles, so a plain comparison
// would miss a lost sign. The expected texts in this file show members in order of name, so the
// order in which an object was built does not matter.
std::string text(const boost::json::value& v) {
  return json::write_value(v);
}

// Treats an absent key as null, since influxd leaves out "tags" and "error" where the core writes
// null. The null is static so that the returned reference stays valid after the call.
const boost::json::value& member(const boost::json::object& o, std::string_view key) {
  static const boost::json::value null;
  const auto* v = o.if_contains(key);
  return v ? *v : null;
}

// Compares the JSON form of a query result with the server's answer, value by value: one item
// per statement with its error and every series (name, tags, columns, values), rowCount over all
// series, the first error, and the flat grid: one series as it is, several led by the series
// name and a column per tag key, each cell under its column's name.
void expect_as_server(const boost::json::value& result, const boost::json::value& server,
                      const std::string& what) {
  SCOPED_TRACE(what);
  const auto& statements = server.at("results").as_array();
  const auto& items = result.at("results").as_array();
  // Fatal, because the loop below indexes items by the server's statement count.
  ASSERT_EQ(items.size(), statements.size());
  // These point into `server`, which the caller must keep alive until the function returns.
  std::vector<const boost::json::object*> all;
  std::uint64_t rows = 0;
  boost::json::value first_error = nullptr;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& statement = statements[i].as_object();
    boost::json::object expected{{"error", member(statement, "error")}, {"series", nullptr}};
    // Keeps the first error that is not null; later ones show only in their own statement's item.
    if (first_error.is_null()) first_error = member(statement, "error");
    // A statement without a "series" key keeps null in the expected item, which differs from an
    // empty list.
    if (const auto* series = statement.if_contains("series")) {
      boost::json::array list;
      for (const auto& s : series->as_array()) {
        const auto& o = s.as_object();
        all.push_back(&o);
        rows += o.at("values").as_array().size();
        list.push_back(boost::json::object{{"name", o.at("name")},
                                           {"columns", o.at("columns")},
                                           {"values", o.at("values")},
                                           {"tags", member(o, "tags")}});
      }
      expected["series"] = std::move(list);
    }
    EXPECT_EQ(text(items[i]), text(expected)) << "statement " << i;
  }
  EXPECT_EQ(result.at("rowCount"), boost::json::value(rows));
  EXPECT_EQ(text(result.at("error")), text(first_error));

  const auto& columns = result.at("columns").as_array();
  const auto& data = result.at("data").as_array();
  // With one series the grid is that series unchanged, without name or tag columns. With none,
  // columns and data are both empty.
  if (all.size() <= 1) {
    EXPECT_EQ(text(columns), all.empty() ? "[]" : text(all[0]->at("columns")));
    EXPECT_EQ(text(data), all.empty() ? "[]" : text(all[0]->at("values")));
    return;
  }
  // Maps each column name to its place in the grid. emplace reports false for a name already
  // there, so a column listed twice fails here.
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < columns.size(); ++i)
    EXPECT_TRUE(at.emplace(std::string(columns[i].as_string()), i).second) << columns[i];
  ASSERT_EQ(columns[0], "name");
  // Gathers the names the grid must have: "name", every tag key and every series column. For
  // "SELECT * FROM cpu; SELECT * FROM mem" these are name, time, host, idle, region, value, free
  // and ok, eight columns, with time and host shared by both series.
  std::set<std::string> names{"name"};
  for (const auto* s : all) {
    if (const auto* tags = s->if_contains("tags"))
      for (const auto& tag : tags->as_object()) names.emplace(tag.key());
    for (const auto& c : s->at("columns").as_array()) names.emplace(c.as_string());
  }
  EXPECT_EQ(columns.size(), names.size());
  std::size_t row = 0;
  for (const auto* s : all) {
    for (const auto& values : s->at("values").as_array()) {
      // Starts as a row of nulls, so a column this series lacks stays null: in the example above,
      // mem's row is null under idle, region and value.
      boost::json::array expected(columns.size());
      expected[0] = s->at("name");
      if (const auto* tags = s->if_contains("tags"))
        for (const auto& tag : tags->as_object()) expected[at.at(tag.key())] = tag.value();
      const auto& names_of = s->at("columns").as_array();
      for (std::size_t j = 0; j < names_of.size(); ++j)
        expected[at.at(std::string(names_of[j].as_string()))] = values.as_array()[j];
      // Fatal, as data[row] is read next and a grid that is too short must not be read past its
      // end.
      ASSERT_LT(row, data.size());
      EXPECT_EQ(text(data[row]), text(expected)) << "row " << row;
      ++row;
    }
  }
  // Catches surplus rows after the last expected one.
  EXPECT_EQ(row, data.size());
}

class QuerySeries : public QueryCommands {
 protected:
  // This hides the base's function of the same name, so gtest does not run that one by itself.
  // Without the call below influxd_ would stay null.
  static void SetUpTestSuite() {
    QueryCommands::SetUpTestSuite();
    server_answer(influxd_->port(), "CREATE DATABASE sdb", "");
    // The points differ on purpose: host c has no region, host a alone has idle, and its value is
    // -0. Grouping and SELECT * thus give series with missing cells and a sign to keep.
    influx_write(influxd_->port(), "sdb",
                 "cpu,host=a,region=x value=1.5,idle=-0 1000000000\n"
                 "cpu,host=b,region=y value=2 2000000000\n"
                 "cpu,host=c value=3 3000000000\n"
                 "cpu2,host=a v=5i 1000000000\n"
                 "mem,host=a free=10i,ok=true 1000000000\n");
  }

  boost::json::value server(const std::string& statement) {
    return server_answer(influxd_->port(), statement, "sdb");
  }
};

// Multi-series and multi-statement texts, each answered by the server on its own.
const char* const kSeriesStatements[] = {
    "SELECT * FROM cpu GROUP BY host",
    "SELECT * FROM cpu GROUP BY * SLIMIT 2",
    "SELECT * FROM /^cpu/",
    "SELECT mean(value) FROM cpu GROUP BY region",
    "SHOW TAG KEYS",
    "SHOW FIELD KEYS",
    R"(SHOW TAG VALUES WITH KEY = "host")",
    "SELECT * FROM cpu; SELECT * FROM mem",
    "SELECT * FROM cpu WHERE host = 'a'",
    "SELECT * FROM cpu WHERE host = 'none'",
    "SELECT * FROM cpu; SHOW TAG KEYS ON nodb",
};

TEST_F(QuerySeries, EveryStatementAndSeriesAsTheServerAnswers) {
  for (const char* statement : kSeriesStatements) {
    const auto before = core.history_size();
    expect_as_server(core.value("execute_query", query_arg(statement, "sdb")), server(statement),
                     statement);
    // One entry per call, however many statements the text holds.
    EXPECT_EQ(core.history_size(), before + 1);
  }
  // The failing second statement made the run a failure, though its answer came back.
  const auto entry = core.newest();
  // The newest entry belongs to the last text of kSeriesStatements, so the text with the failing
  // second statement has to stay last there.
  EXPECT_FALSE(entry.success);
  EXPECT_EQ(entry.error, "database not found: nodb");
  const auto stats = core.stats->get_datasource_stats("q1", "sdb");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->failed_queries, 1u);
  // Of the eleven texts ten succeed. The one for host 'none' is among them: an empty answer is no
  // failure.
  EXPECT_EQ(stats->successful_queries, std::size(kSeriesStatements) - 1);
  // The error of the only statement still fails the call.
  EXPECT_EQ(core.fails("execute_query", query_arg("SHOW TAG KEYS ON nodb", "sdb")),
            "查询执行失败: 解析查询结果失败: 查询错误: database not found: nodb");
}

TEST_F(QuerySeries, PlainClientAnswersAsTheServerDoes) {
  // This client is built from the driver directly, without the command or the connection manager,
  // and its result is held to the same comparison after a trip through the JSON writer.
  const database::DatabaseClient client(std::make_shared<database::InfluxDB1xClient>(
      database::create_influxdb_client(influxd_->config("admin", peers::kInfluxAdminPassword))));
  for (const char* statement : kSeriesStatements)
    expect_as_server(json::parse_value(json::write(client.execute_client_query(statement, "sdb"))),
                     server(statement), statement);
}

TEST_F(QuerySeries, BatchResultsAsTheServerAnswersAndAFailedStatementStopsIt) {
  const auto results = core.value(
      "execute_batch_queries",
      R"({"request":{"connectionId":"q1","database":"sdb","queries":[)"
      R"("SELECT * FROM cpu GROUP BY host","SHOW FIELD KEYS","SELECT * FROM cpu; SELECT * FROM mem"]}})");
  ASSERT_EQ(results.as_array().size(), 3u);
  expect_as_server(results.at(0), server("SELECT * FROM cpu GROUP BY host"), "batch 1");
  expect_as_server(results.at(1), server("SHOW FIELD KEYS"), "batch 2");
  expect_as_server(results.at(2), server("SELECT * FROM cpu; SELECT * FROM mem"), "batch 3");
  // A batch is stricter than execute_query: an error in the second statement of one text fails the
  // whole call, although execute_query returns such an answer with its rows. The number in the
  // message counts texts of the batch, not statements.
  EXPECT_EQ(
      core.fails(
          "execute_batch_queries",
          R"({"request":{"connectionId":"q1","database":"sdb","queries":[)"
          R"("SHOW TAG KEYS","SELECT * FROM cpu; SHOW TAG KEYS ON nodb","SHOW FIELD KEYS"]}})"),
      "第 2 条查询执行失败: database not found: nodb");
}

// The command writes the rows once as they arrive; its answer is byte for byte the record
// writer's text of the same result with every row as values.
TEST_F(QuerySeries, TheAnswerTextIsThatOfTheRowsAsValues) {
  const auto client = core.connections->manager()->get_connection_client("q1");
  for (const char* statement : kSeriesStatements) {
    SCOPED_TRACE(statement);
    // Takes the raw reply text, as a byte for byte comparison would lose its meaning after parsing
    // and writing again.
    const auto reply = core.call("execute_query", query_arg(statement, "sdb"));
    ASSERT_TRUE(reply.ok) << reply.json;
    // The statement kind and the time are the command's own.
    const boost::json::value answer = json::parse_value(reply.json);
    // The statement runs a second time, straight through the client, so the data must not change
    // between the two runs.
    models::QueryResult values = client->execute_client_query(statement, std::string("sdb"));
    values.sql_type = std::string(answer.at("sqlType").as_string());
    values.execution_time = answer.at("executionTime").to_number<std::uint64_t>();
    EXPECT_EQ(reply.json, json::write(values));
  }
}

// A large answer's buffers serve the next answers: the rows' text goes back after the answer
// is written, and the channel gives the answer's own buffer back once it is sent. Every later
// answer, large or small, one series or many, is still the rows-as-values text, byte for byte.
TEST_F(QuerySeries, AnswersWrittenIntoKeptBuffersAreUnchanged) {
  server_answer(influxd_->port(), "CREATE DATABASE bigdb", "");
  std::string lines;
  // 20000 rows over 40 hosts, 500 for each. The LL suffix makes the time a 64-bit product: the
  // last one is 20000 * 1000000000, far beyond 32 bits.
  for (int i = 0; i < 20000; ++i)
    lines += fmt::format("big,host=h{} value={}.25,note=\"row {} of a large answer\" {}\n", i % 40,
                         i, i, (i + 1) * 1000000000LL);
  influx_write(influxd_->port(), "bigdb", lines);
  influx_write(influxd_->port(), "bigdb", "small,host=a v=1 1000000000\n");
  // Empties the store first, so that the bytes counted at the end come from the answers of this
  // test.
  utils::drop_kept_text_buffers(true);
  const auto client = core.connections->manager()->get_connection_client("q1");
  // The order matters: small answers follow large ones and a large one comes last, so text left
  // over from an earlier, longer answer would show in a later one.
  const char* const statements[] = {"SELECT * FROM big",
                                    "SELECT * FROM small",
                                    "SELECT * FROM big GROUP BY host",
                                    "SHOW TAG KEYS",
                                    "SELECT * FROM big WHERE host = 'h3'",
                                    "SELECT * FROM big"};
  for (const char* statement : statements) {
    SCOPED_TRACE(statement);
    auto reply = core.call("execute_query", query_arg(statement, "bigdb"));
    ASSERT_TRUE(reply.ok) << reply.json;
    const boost::json::value answer = json::parse_value(reply.json);
    models::QueryResult values = client->execute_client_query(statement, std::string("bigdb"));
    values.sql_type = std::string(answer.at("sqlType").as_string());
    values.execution_time = answer.at("executionTime").to_number<std::uint64_t>();
    EXPECT_EQ(reply.json, json::write(values));
    // Does here what the channel does after sending, since core.call has no channel behind it. The
    // text is moved away, so this must come after the last use of reply.json.
    utils::give_back_text_buffer(std::move(reply.json));
  }
  // 2u << 20 is 2097152 bytes, so more than 2 MiB must have been kept.
  EXPECT_GT(utils::kept_text_bytes(), 2u << 20);
  utils::drop_kept_text_buffers(true);
  EXPECT_EQ(utils::kept_text_bytes(), 0u);
}

TEST_F(QuerySeries, NegativeZeroComesBackWithItsSign) {
  const auto reply =
      core.call("execute_query", query_arg("SELECT idle FROM cpu WHERE host = 'a'", "sdb"));
  ASSERT_TRUE(reply.ok) << reply.json;
  // The raw text is searched, in the series values and in the flat grid, because the two are
  // separate places where the sign could be lost.
  EXPECT_NE(reply.json.find(R"("values":[["1970-01-01T00:00:01Z",-0.0]])"), std::string::npos)
      << reply.json;
  EXPECT_NE(reply.json.find(R"("data":[["1970-01-01T00:00:01Z",-0.0]])"), std::string::npos)
      << reply.json;
  const auto cell = json::parse_value(reply.json).at("data").at(0).at(1);
  ASSERT_TRUE(cell.is_double());
  // signbit is needed, since -0.0 == 0.0 holds and an equality check would pass for either.
  EXPECT_TRUE(std::signbit(cell.get_double()));
}

TEST_F(QuerySeries, InsertWithEscapedSpacesIsReadBackAsWritten) {
  core.value("execute_query", query_arg("CREATE DATABASE idb"));
  // Raw strings, so the backslashes are line protocol escapes: the measurement becomes "my m", the
  // tag value "a,b c" and the field name "f=x". The comma, space and equals sign inside the quoted
  // field value need no escape and must not split the point.
  auto inserted = core.value("execute_query",
                             query_arg(R"(INSERT ins,host=my\ server v=1 1000000000; )"
                                       R"(INSERT my\ m,t=a\,b\ c f\=x=2,s="a b, c=d" 2000000000)",
                                       "idb"));
  EXPECT_EQ(inserted.at("rowCount"), 2);
  // Read from the server directly, so a mistake in the core's own reading cannot hide one in its
  // writing.
  EXPECT_EQ(text(server_answer(influxd_->port(), "SELECT * FROM ins", "idb")),
            R"({"results":[{"series":[{"columns":["time","host","v"],"name":"ins",)"
            R"("values":[["1970-01-01T00:00:01Z","my server",1]]}],"statement_id":0}]})");
  EXPECT_EQ(text(server_answer(influxd_->port(), R"(SELECT * FROM "my m")", "idb")),
            R"({"results":[{"series":[{"columns":["time","f=x","s","t"],"name":"my m",)"
            R"("values":[["1970-01-01T00:00:02Z",2,"a b, c=d","a,b c"]]}],"statement_id":0}]})");
}

TEST(QueryTimeLimit, SilentServerDoesNotHoldTheCommand) {
  peers::SilentListener silent;
  Core core;
  models::ConnectionConfig config;
  config.id = "q1";
  config.name = "silent";
  config.host = "127.0.0.1";
  config.port = silent.port();
  config.timeout = 60;
  // The first call passes its own limit of 1 s, which wins over this one; the second passes none
  // and gets these 2 s. The 60 s timeout above must decide neither.
  config.query_timeout = 2;
  core.connections->manager()->add_connection_client(config);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(core.fails("execute_query", query_arg("SHOW DATABASES", std::nullopt, 1)),
            "查询执行失败: 查询超时（1 秒）");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(core.fails("execute_query", query_arg("SHOW DATABASES")),
            "查询执行失败: 查询超时（2 秒）");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // Both calls named no database, so both failures are counted under "default".
  EXPECT_EQ(core.stats->get_datasource_stats("q1", "default")->failed_queries, 2u);
  EXPECT_EQ(core.newest().error, "查询执行失败: 查询超时（2 秒）");
}

// The number of threads and of open descriptors of this process.
std::pair<std::size_t, std::size_t> process_load() {
  // Linux lists one entry per thread under /proc/self/task and one per open descriptor under
  // /proc/self/fd. Reading the latter opens a descriptor that is counted too, but that happens in
  // every call, so two results can still be compared.
  const auto count = [](const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  };
  return {count("/proc/self/task"), count("/proc/self/fd")};
}

// A server that takes 5 s to answer, behind a proxy of ours in front of a real influxd.
class SlowServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = influxd_.config();
    config.id = "q1";
    // The core talks to the proxy, while direct() goes to influxd's own port. The 30 s timeout
    // below is longer than the proxy's 5 s hold, so a call that ends early was ended by the
    // statement's limit.
    config.port = proxy_.port();
    config.timeout = 30;
    core.connections->manager()->add_connection_client(config);
  }

  // A statement sent to influxd itself, past the proxy.
  boost::json::value direct(const std::string& statement, const std::string& database = {}) {
    utils::HttpRequest r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/query?db={}&q={}", influxd_.port(), database,
                        database::influxdb::encode_query_value(statement));
    const auto answer = utils::build_plain_http_client(10s).send(r);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse_value(answer.body);
  }

  // The order of these members matters: proxy_ is built from influxd_.port(), and destruction runs
  // backwards, so the core goes first and influxd last.
  peers::Influxd influxd_{false};
  peers::SlowProxy proxy_{influxd_.port(), 5s};
  Core core;
};

TEST_F(SlowServer, TimedOutStatementsStopAndReachNothing) {
  // Preparation goes past the proxy, so its counters start from the four statements under test.
  direct("CREATE DATABASE slow");
  utils::HttpRequest write;
  write.method = "POST";
  write.url = fmt::format("http://127.0.0.1:{}/write?db=slow", influxd_.port());
  write.body = "keep,host=a v=1 1000000000";
  ASSERT_EQ(utils::build_plain_http_client(10s).send(write).status, 204);
  core.settings->lock()->security.controller.allow_delete_statements = true;

  // The wording for statements that change something: the request was given up, but the server may
  // have run it. The SELECT below expects the plain text, since running a read late changes
  // nothing.
  const std::string applied = "查询超时（2 秒）：请求已中止，但服务器可能已执行该语句";
  struct Case {
    std::string statement;
    std::optional<std::string> database;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"INSERT late,host=x v=1", "slow", "InfluxDB INSERT执行失败: " + applied},
      {"DELETE FROM keep", "slow", "错误详情: " + applied},
      {"CREATE DATABASE made_late", std::nullopt, "查询执行失败: " + applied},
      {"SELECT * FROM keep", "slow", "查询执行失败: 查询超时（2 秒）"},
  };
  // The proxy's count grows over the whole test, so the cases wait for 1, 2, 3 and 4 in turn.
  int abandoned = 0;
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string error = core.fails("execute_query", query_arg(c.statement, c.database, 2));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(error.ends_with(c.error)) << c.statement << ": " << error;
    // With a limit of 2 s the call must neither give up early nor come near the proxy's 5 s hold;
    // 1.9 s and 3.5 s leave some room for timers and load.
    EXPECT_GE(took, 1900ms) << c.statement;
    EXPECT_LT(took, 3500ms) << c.statement;
    // The proxy sees the connection closed while it still holds the request.
    EXPECT_TRUE(proxy_.wait_abandoned(++abandoned, 2s)) << c.statement;
  }
  EXPECT_EQ(core.newest().error, "查询执行失败: 查询超时（2 秒）");
  // Past the hold of the last request nothing has been forwarded, and influxd has seen none of
  // the statements.
  ASSERT_TRUE(proxy_.wait_idle(6s));
  EXPECT_EQ(proxy_.received(), 4);
  EXPECT_EQ(proxy_.forwarded(), 0);
  const std::string databases = json::write_value(direct("SHOW DATABASES"));
  EXPECT_EQ(databases.find("made_late"), std::string::npos) << databases;
  // A result without "series" means that the measurement has no points: the INSERT did not arrive
  // late.
  EXPECT_EQ(json::write_value(direct("SELECT * FROM late", "slow").at("results")),
            R"([{"statement_id":0}])");
  // The DELETE did not arrive either, as keep still counts one point. The time is the epoch and
  // not the point's 1 s, because influxd stamps an aggregate without a lower time bound with 0.
  EXPECT_EQ(json::write_value(direct("SELECT count(v) FROM keep", "slow")
                                  .at("results")
                                  .at(0)
                                  .at("series")
                                  .at(0)
                                  .at("values")),
            R"([["1970-01-01T00:00:00Z",1]])");

  // A limit longer than the hold lets the answer through.
  const auto answered = core.value("execute_query", query_arg("SHOW DATABASES", std::nullopt, 8));
  // 8 s outlast the 5 s hold, so this request is the first to be forwarded. It shows that the zero
  // above came from the aborts and not from a proxy that passes nothing on.
  EXPECT_EQ(proxy_.forwarded(), 1);
  EXPECT_NE(json::write_value(answered.at("data")).find("slow"), std::string::npos);
}

TEST_F(SlowServer, TimeOutsLeaveNoThreadOrConnectionBehind) {
  // Eight at once, as many as the pool runs; the first round brings the pool to its size.
  const auto round = [&] {
    // launch::async gives each call a thread of its own, so the eight overlap. The database "slow"
    // is not created in this test, which does not matter, as no request gets as far as influxd.
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 8; ++i)
      calls.push_back(std::async(std::launch::async, [&] {
        return core.fails("execute_query", query_arg("SELECT * FROM cpu", "slow", 1));
      }));
    for (auto& call : calls) EXPECT_EQ(call.get(), "查询执行失败: 查询超时（1 秒）");
  };
  round();
  ASSERT_TRUE(proxy_.wait_idle(6s));
  // Measured after the warm-up round and once the proxy is idle, so the pool's threads are part of
  // the baseline and do not count as left over.
  const auto [threads, files] = process_load();

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) round();
  // Four rounds of 1 s each take about 4 s. If every round waited out the 5 s hold, they would
  // need 20 s and break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // Five rounds of eight calls, the warm-up included.
  EXPECT_TRUE(proxy_.wait_abandoned(40, 2s)) << proxy_.abandoned();
  ASSERT_TRUE(proxy_.wait_idle(6s));
  EXPECT_EQ(proxy_.forwarded(), 0);
  // The proxy's own threads end a moment after its connections; nothing else is left over.
  auto after = process_load();
  // Polls for up to 3 s and stops as soon as both counts are back at or below the baseline. The
  // checks after it use "at most", since fewer threads or descriptors than before are fine.
  for (const auto end = std::chrono::steady_clock::now() + 3s;
       (after.first > threads || after.second > files) && std::chrono::steady_clock::now() < end;
       after = process_load())
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(after.first, threads);
  EXPECT_LE(after.second, files);
}

}  // namespace
}  // namespace quorvanta::app
