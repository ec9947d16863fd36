// execute_query's series form through the command channel against a real influxd: the lines,
// joined back, hold what the full form holds, cell by cell; a caller that goes mid-answer ends
// the server's query; and failures before the first line stay ordinary error answers.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "integration/core.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "integration/query_lines.hpp"
#include "services/query/performance_stats.hpp"
#include "services/query/query_history.hpp"
#include "shell/bridge.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/http_client.hpp"
#include "utils/json/answer_parse.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::app {
namespace {

using namespace std::chrono_literals;
using test_support::ChannelCore;
using test_support::JoinedLines;

class QueryLines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    influxd_ = std::make_unique<peers::Influxd>(false);
    // Numbers whose every digit counts, -0, an integer past 2^53, texts that need escapes.
    influxd_->seed("ldb",
                   "cpu,host=a v=0.1,n=9007199254740993i,s=\"say \\\"hi\\\" \\\\ there\" 1\n"
                   "cpu,host=a v=1.0000000000000002,n=-1i,s=\"\" 2\n"
                   "cpu,host=b v=-0,n=0i,s=\"tab\tand 中文\" 3\n"
                   "cpu,host=b v=123456789.12345679,n=42i,s=\"x\" 4\n"
                   "cpu,host=c v=1e-300,n=7i 5\n"
                   // White space long enough to fill whole pieces of the transfer.
                   "cpu,host=d v=2,s=\"x" +
                       std::string(40000, ' ') + "y\" 6\n");
    // Rows past influxd's chunks, in two series.
    std::string big;
    for (int i = 0; i < 50000; ++i)
      big += fmt::format("big,g={} v={}.{},w={}i {}\n", i % 2 ? "x" : "y", i, i % 1000, i, i + 1);
    influxd_->seed("ldb", big);
  }
  static void TearDownTestSuite() { influxd_.reset(); }

  void SetUp() override {
    auto config = influxd_->config();
    config.id = "q1";
    core.connections->manager()->add_connection_client(config);
  }

  ChannelCore core;
  static std::unique_ptr<peers::Influxd> influxd_;
};
std::unique_ptr<peers::Influxd> QueryLines::influxd_;

TEST_F(QueryLines, JoinedLinesHoldWhatTheFullFormHolds) {
  const std::vector<std::string> statements = {
      "SELECT * FROM cpu",
      "SELECT v, n, s FROM cpu GROUP BY host",
      "SELECT mean(v), count(n) FROM cpu GROUP BY host",
      "SHOW MEASUREMENTS; SELECT v FROM cpu WHERE host = 'a'; SHOW TAG KEYS FROM cpu",
      "SELECT v FROM cpu WHERE host = 'nobody'",
      "SELECT * FROM big",
      "SELECT v, w FROM big GROUP BY g",
      // The second statement's error is its own: the answer holds the first one's rows.
      "SELECT v FROM cpu WHERE host = 'a'; SELECT nosuch(v) FROM cpu",
  };
  for (const std::string& statement : statements)
    test_support::expect_same_answer(core, "q1", statement, "ldb");
  // The 50 000 rows came in several values lines, each series started once.
  const JoinedLines joined =
      test_support::expect_same_answer(core, "q1", "SELECT v FROM big GROUP BY g", "ldb");
  EXPECT_EQ(joined.series_lines, 2u);
  EXPECT_GE(joined.values_lines, 5u);
}

// One statement that fails, a refused statement, an unknown connection and an unknown form are
// ordinary error answers, worded as the full form words them.
TEST_F(QueryLines, FailuresBeforeTheFirstLineAreErrorAnswers) {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"q1", "SELECT nosuch(v) FROM cpu"},
      {"q1", "SELECT * FROM"},
      {"q1", "SELECT v FROM cpu; DROP MEASUREMENT cpu"},
      {"nobody", "SELECT v FROM cpu"},
  };
  for (const auto& [connection, statement] : requests)
    test_support::expect_same_answer(core, connection, statement, "ldb",
                                     test_support::LinesOutcome::ErrorAnswer);
  const auto unknown =
      core.post("execute_query", test_support::query_body("q1", "SELECT v FROM cpu", "ldb", "xml"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"("未知的应答形式: xml（可用 series、full）")");
  const auto full = core.post("execute_query",
                              test_support::query_body("q1", "SELECT v FROM cpu", "ldb", "full"));
  EXPECT_EQ(full.status, 200);
  EXPECT_TRUE(json::parse_answer(full.body).as_object().contains("data"));
}

// A caller of HTTP/1.0 cannot take a chunked answer: it gets the same lines whole.
TEST_F(QueryLines, AnHttp10CallerGetsTheLinesWhole) {
  test_support::ChannelSocket caller(core.bridge->port());
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(caller.post(*core.bridge, "execute_query",
                          test_support::query_body("q1", "SELECT * FROM big", "ldb", "series"),
                          "1.0"));
  const std::string answer = caller.read_some(std::size_t{64} << 20);
  const std::size_t head = answer.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << answer.substr(0, 300);
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK")) << answer.substr(0, 300);
  EXPECT_EQ(answer.substr(0, head).find("chunked"), std::string::npos);
  const JoinedLines joined = test_support::join_lines(answer.substr(head + 4));
  ASSERT_TRUE(joined.problem.empty()) << joined.problem;
  ASSERT_TRUE(joined.end);
  EXPECT_EQ(joined.end->at("rowCount"), 50000);
}

// The page's Stop closes its connection mid-answer: influxd's query ends at once and the
// history holds the run as stopped.
TEST_F(QueryLines, ACallerThatGoesMidAnswerEndsTheServersQuery) {
  // About 60 MB of answer: more than the sockets and the channel's queue hold.
  std::string wide;
  const std::string filler(240, 'z');
  for (int batch = 0; batch < 10; ++batch) {
    wide.clear();
    for (int i = 0; i < 25000; ++i)
      wide += fmt::format("wide t=\"{}\",v={}i {}\n", filler, i, batch * 25000 + i + 1);
    influxd_->seed("wdb", wide);
  }
  const std::string statement = "SELECT * FROM wide";
  const auto running = [&] {
    auto client = utils::build_plain_http_client(5s);
    utils::HttpRequest show;
    show.url = fmt::format("http://127.0.0.1:{}/query?q=SHOW%20QUERIES", influxd_->port());
    return client.send(show).body.find(statement) != std::string::npos;
  };
  const std::size_t before = core.history_size();
  test_support::ChannelSocket page(core.bridge->port());
  ASSERT_TRUE(page.connected());
  ASSERT_TRUE(page.post(*core.bridge, "execute_query",
                        test_support::query_body("q1", statement, "wdb", "series")));
  const std::string start = page.read_some(64 * 1024);
  ASSERT_TRUE(start.starts_with("HTTP/1.1 200 OK")) << start.substr(0, 300);
  // The page stops reading: the answer waits for it, the query still runs on the server.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(running());
  EXPECT_EQ(core.history_size(), before);
  page.close();
  EXPECT_TRUE(test_support::wait_until([&] { return !running(); }, 2s));
  ASSERT_TRUE(test_support::wait_until([&] { return core.history_size() == before + 1; }, 2s));
  const services::QueryHistoryEntry entry = core.newest();
  EXPECT_EQ(entry.query, statement);
  EXPECT_FALSE(entry.success);
  EXPECT_EQ(entry.status, "stopped");
  // The channel serves the next call.
  const auto next = core.post("execute_query",
                              test_support::query_body("q1", "SELECT v FROM cpu", "ldb", "series"));
  EXPECT_EQ(next.status, 200);
  EXPECT_TRUE(test_support::join_lines(next.body).end);
}

}  // namespace
}  // namespace quorvanta::app
