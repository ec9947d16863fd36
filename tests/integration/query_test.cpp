// execute_query and execute_batch_queries through the dispatcher against a real influxd: the
// statement paths, the statistics and the history; and the time limit against a silent server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "services/connection_service.hpp"
#include "services/performance_stats.hpp"
#include "services/query_history.hpp"
#include "shell/headless_shell.hpp"
#include "utils/encryption.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::app {
namespace {

using namespace std::chrono_literals;

struct Core {
  peers::ScopedHome dir;
  Runtime runtime{1, 8};
  ServiceRegistry services;
  shell::HeadlessShell shell;
  std::shared_ptr<services::ConnectionService> connections;
  std::shared_ptr<SettingsStorage> settings = std::make_shared<SettingsStorage>();
  std::shared_ptr<services::PerformanceStats> stats = std::make_shared<services::PerformanceStats>();
  std::shared_ptr<services::QueryHistoryStore> history =
      std::make_shared<services::QueryHistoryStore>();
  std::unique_ptr<Dispatcher> dispatcher;

  Core() {
    auto encryption = std::make_shared<utils::EncryptionService>(
        utils::EncryptionService::create("0123456789abcdef0123456789abcdef"));
    Application app{runtime, services, shell, encryption, nullptr};
    setup_connection_service(app);
    connections = services.get<services::ConnectionService>();
    services.add(settings, "settingsStorage");
    services.add(stats, "performanceStats");
    services.add(history, "queryHistoryStorage");
    dispatcher = std::make_unique<Dispatcher>(command_table(), services, runtime);
  }
  ~Core() {
    connections->stop_connection_monitoring();
    runtime.shutdown();
  }

  Reply call(const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Call c{name, json::parse_value(args), "main",
           [promise](Reply r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(dispatcher->dispatch(std::move(c))) << name;
    return future.get();
  }
  boost::json::value ok(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.json;
    return r.ok ? json::parse_value(r.json) : boost::json::value();
  }
  std::string fails(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << ": " << r.json;
    return std::string(json::parse_value(r.json).as_string());
  }
  std::size_t history_size() { return history->lock()->entries().size(); }
  services::QueryHistoryEntry newest() { return history->lock()->entries().back(); }
};

std::string query_arg(const std::string& query, std::optional<std::string> database = {},
                      std::optional<int> timeout = {}) {
  boost::json::object r;
  r["connectionId"] = "q1";
  r["query"] = query;
  if (database) r["database"] = *database;
  if (timeout) r["timeout"] = *timeout;
  return json::write_value(boost::json::object{{"request", r}});
}

class QueryCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { influxd_ = std::make_unique<peers::Influxd>(true); }
  static void TearDownTestSuite() { influxd_.reset(); }

  void SetUp() override {
    auto config = influxd_->config("admin", peers::kInfluxAdminPassword);
    config.id = "q1";
    core.connections->manager()->add_connection_client(config);
  }

  Core core;
  static std::unique_ptr<peers::Influxd> influxd_;
};
std::unique_ptr<peers::Influxd> QueryCommands::influxd_;

TEST_F(QueryCommands, StatementsRoundTrip) {
  auto created = core.ok("execute_query", query_arg("CREATE DATABASE qdb"));
  EXPECT_EQ(created.at("sqlType"), "CREATE");

  auto inserted = core.ok("execute_query",
                          query_arg("INSERT cpu,host=a v=1.5 1000000000; INSERT cpu,host=b "
                                    "v=2,note=\"x; insert y\" 2000000000",
                                    "qdb"));
  EXPECT_EQ(inserted.at("rowCount"), 2);
  EXPECT_EQ(inserted.at("sqlType"), "INSERT");
  EXPECT_EQ(json::write_value(inserted.at("results")), R"([{"error":null,"series":null}])");

  auto selected = core.ok("execute_query", query_arg("SELECT host, note, v FROM cpu", "qdb"));
  EXPECT_EQ(selected.at("sqlType"), "SELECT");
  EXPECT_EQ(selected.at("rowCount"), 2);
  EXPECT_EQ(json::write_value(selected.at("data")),
            R"([["1970-01-01T00:00:01Z","a",null,1.5],["1970-01-01T00:00:02Z","b","x; insert y",2]])");

  auto shown = core.ok("execute_query", query_arg("SHOW MEASUREMENTS", "qdb"));
  EXPECT_EQ(shown.at("sqlType"), "SHOW");
  EXPECT_EQ(json::write_value(shown.at("data")), R"([["cpu"]])");

  // Statistics and history, for successes and failures alike.
  auto by_db = core.stats->get_datasource_stats("q1", "qdb");
  ASSERT_TRUE(by_db);
  EXPECT_EQ(by_db->successful_queries, 3u);
  EXPECT_EQ(by_db->active_queries, 0u);
  EXPECT_EQ(core.stats->get_datasource_stats("q1", "default")->total_queries, 1u);
  EXPECT_EQ(core.history_size(), 4u);
  EXPECT_EQ(core.newest().row_count, 1u);
  EXPECT_EQ(core.newest().database, "qdb");

  EXPECT_EQ(core.fails("execute_query", query_arg("UPDATE cpu SET v=1", "qdb")),
            "InfluxDB不支持UPDATE语句，请使用INSERT语句覆盖数据");
  const auto failed = core.fails("execute_query", query_arg("SELECT * FROM", "qdb"));
  EXPECT_TRUE(failed.starts_with("查询执行失败: ")) << failed;
  by_db = core.stats->get_datasource_stats("q1", "qdb");
  EXPECT_EQ(by_db->failed_queries, 2u);
  EXPECT_EQ(core.newest().error, failed);
  EXPECT_EQ(core.history_size(), 6u);

  // Refused before the run: nothing counted.
  EXPECT_TRUE(core.fails("execute_query", query_arg("SELECT * FROM cpu;DROP MEASUREMENT cpu", "qdb"))
                  .starts_with("查询验证失败: DROP语句已被禁用"));
  EXPECT_EQ(core.history_size(), 6u);
}

TEST_F(QueryCommands, DeletePaths) {
  core.ok("execute_query", query_arg("CREATE DATABASE ddb"));
  core.ok("execute_query", query_arg("INSERT mem,host=a v=1 1000000000\nINSERT mem,host=b v=2 2000000000", "ddb"));
  EXPECT_TRUE(core.fails("execute_query", query_arg("DELETE FROM mem WHERE host='a'", "ddb"))
                  .starts_with("查询验证失败: DELETE语句已被禁用"));

  core.settings->lock()->security.controller.allow_delete_statements = true;
  EXPECT_EQ(core.fails("execute_query", query_arg("DELETE FROM mem WHERE host='a'")),
            "DELETE操作需要指定数据库");
  auto deleted = core.ok("execute_query", query_arg("DELETE FROM mem WHERE host='a'", "ddb"));
  EXPECT_EQ(deleted.at("sqlType"), "DELETE");
  EXPECT_EQ(deleted.at("rowCount"), 0);
  EXPECT_EQ(json::write_value(core.ok("execute_query", query_arg("SELECT v FROM mem", "ddb")).at("data")),
            R"([["1970-01-01T00:00:02Z",2]])");

  // The server refuses a field condition inside its answer: a failed DELETE.
  const auto refused = core.fails("execute_query", query_arg("DELETE FROM mem WHERE v = 2", "ddb"));
  EXPECT_TRUE(refused.starts_with("DELETE执行失败\n\n可能的原因") ||
              refused.starts_with("DELETE语句语法错误: "))
      << refused;
  EXPECT_FALSE(core.newest().success);
}

TEST_F(QueryCommands, BatchStopsAtItsSecondStatement) {
  core.ok("execute_query", query_arg("CREATE DATABASE bdb"));
  const std::string batch =
      R"({"request":{"connection_id":"q1","database":"bdb","queries":[)"
      R"("INSERT disk v=1 1000000000","SELECT * FROM disk WHERE","INSERT disk v=3 3000000000"]}})";
  const auto error = core.fails("execute_batch_queries", batch);
  EXPECT_TRUE(error.starts_with("第 2 条查询执行失败: ")) << error;
  auto rows = core.ok("execute_query", query_arg("SELECT v FROM disk", "bdb"));
  EXPECT_EQ(json::write_value(rows.at("data")), R"([["1970-01-01T00:00:01Z",1]])");

  const auto history_before = core.history_size();
  auto results = core.ok("execute_batch_queries",
                         R"({"request":{"connectionId":"q1","database":"bdb","queries":[)"
                         R"("SHOW MEASUREMENTS","SELECT count(v) FROM disk"]}})");
  ASSERT_TRUE(results.is_array());
  ASSERT_EQ(results.as_array().size(), 2u);
  EXPECT_EQ(json::write_value(results.as_array()[0].at("data")), R"([["disk"]])");
  EXPECT_FALSE(results.as_array()[1].as_object().contains("sqlType"));
  EXPECT_EQ(core.history_size(), history_before);
  EXPECT_EQ(core.ok("execute_batch_queries",
                    R"({"request":{"connectionId":"q1","database":"bdb","queries":[]}})"),
            boost::json::value(boost::json::array()));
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
  config.query_timeout = 2;
  core.connections->manager()->add_connection_client(config);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(core.fails("execute_query", query_arg("SHOW DATABASES", std::nullopt, 1)),
            "查询执行失败: 查询超时（1 秒）");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(core.fails("execute_query", query_arg("SHOW DATABASES")), "查询执行失败: 查询超时（2 秒）");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(core.stats->get_datasource_stats("q1", "default")->failed_queries, 2u);
  EXPECT_EQ(core.newest().error, "查询执行失败: 查询超时（2 秒）");
}

// The number of threads and of open descriptors of this process.
std::pair<std::size_t, std::size_t> process_load() {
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

  peers::Influxd influxd_{false};
  peers::SlowProxy proxy_{influxd_.port(), 5s};
  Core core;
};

TEST_F(SlowServer, TimedOutStatementsStopAndReachNothing) {
  direct("CREATE DATABASE slow");
  utils::HttpRequest write;
  write.method = "POST";
  write.url = fmt::format("http://127.0.0.1:{}/write?db=slow", influxd_.port());
  write.body = "keep,host=a v=1 1000000000";
  ASSERT_EQ(utils::build_plain_http_client(10s).send(write).status, 204);
  core.settings->lock()->security.controller.allow_delete_statements = true;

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
  int abandoned = 0;
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string error = core.fails("execute_query", query_arg(c.statement, c.database, 2));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(error.ends_with(c.error)) << c.statement << ": " << error;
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
  EXPECT_EQ(json::write_value(direct("SELECT * FROM late", "slow").at("results")),
            R"([{"statement_id":0}])");
  EXPECT_EQ(json::write_value(direct("SELECT count(v) FROM keep", "slow")
                                  .at("results")
                                  .at(0)
                                  .at("series")
                                  .at(0)
                                  .at("values")),
            R"([["1970-01-01T00:00:00Z",1]])");

  // A limit longer than the hold lets the answer through.
  const auto answered = core.ok("execute_query", query_arg("SHOW DATABASES", std::nullopt, 8));
  EXPECT_EQ(proxy_.forwarded(), 1);
  EXPECT_NE(json::write_value(answered.at("data")).find("slow"), std::string::npos);
}

TEST_F(SlowServer, TimeOutsLeaveNoThreadOrConnectionBehind) {
  // Eight at once, as many as the pool runs; the first round brings the pool to its size.
  const auto round = [&] {
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 8; ++i)
      calls.push_back(std::async(std::launch::async, [&] {
        return core.fails("execute_query", query_arg("SELECT * FROM cpu", "slow", 1));
      }));
    for (auto& call : calls) EXPECT_EQ(call.get(), "查询执行失败: 查询超时（1 秒）");
  };
  round();
  ASSERT_TRUE(proxy_.wait_idle(6s));
  const auto [threads, files] = process_load();

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) round();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(proxy_.wait_abandoned(40, 2s)) << proxy_.abandoned();
  ASSERT_TRUE(proxy_.wait_idle(6s));
  EXPECT_EQ(proxy_.forwarded(), 0);
  // The proxy's own threads end a moment after its connections; nothing else is left over.
  auto after = process_load();
  for (const auto end = std::chrono::steady_clock::now() + 3s;
       (after.first > threads || after.second > files) && std::chrono::steady_clock::now() < end;
       after = process_load())
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(after.first, threads);
  EXPECT_LE(after.second, files);
}

}  // namespace
}  // namespace quorvanta::app
