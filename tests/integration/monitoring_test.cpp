// The performance commands against a real influxd that keeps its own statistics in "_internal"
// (authentication off and on), through the dispatcher.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "integration/core.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "services/connections/connection_service.hpp"
#include "services/monitoring/performance_analysis.hpp"
#include "services/monitoring/system_monitor.hpp"
#include "services/query/performance_stats.hpp"
#include "shell/headless_shell.hpp"
#include "unit/app/call_command.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/encryption.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::app {
namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::HasSubstr;
using testing::StartsWith;
namespace mon = services::monitoring;

// Sends statements to a server the way a user would, so that its counters move.
void run_statement(std::uint16_t port, const std::string& statement, bool auth) {
  // The reply is dropped, status and body alike, so the same helper can send statements the server
  // is expected to refuse, as the suite's setup does with "SELEC broken".
  utils::HttpRequest r;
  r.url = fmt::format("http://127.0.0.1:{}/query?q={}", port,
                      database::influxdb::encode_query_value(statement));
  if (auth) r.basic_auth.emplace("admin", peers::kInfluxAdminPassword);
  utils::build_plain_http_client(10s).send(r);
}

// The points the server has stored about its own HTTP service.
std::uint64_t stored_points(std::uint16_t port, bool auth) {
  // Goes through the monitoring module's own query path instead of a plain request, with a
  // connection that is built here and never registered.
  models::ConnectionConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  // The comma operator puts both assignments under the one condition. Without authentication the
  // login stays unset.
  if (auth) c.username = "admin", c.password = peers::kInfluxAdminPassword;
  try {
    // count() counts the stored values of the field, one for each point, so the result says how
    // often the server has written its statistics and not how many queries it has served.
    const auto t = mon::parse_internal_query_response(mon::query_internal_database(
        c, R"(SELECT count("queryReq") AS n FROM "_internal"."monitor"."httpd")", 5s));
    // An answer without rows or without the column "n" counts as no points. The column is looked
    // up by name because InfluxQL puts a time column in front of it.
    if (t.rows.empty() || !t.column("n")) return 0;
    return static_cast<std::uint64_t>(mon::number_of(t.rows[0][*t.column("n")]).value_or(0));
  } catch (const mon::MonitoringError&) {
    // A failed query reads as 0 too, so a caller that polls keeps trying instead of ending with an
    // exception. The price is that 0 does not tell "nothing stored yet" from "could not ask".
    return 0;
  }
}

// The JSON answer of a statement, sent the way a user would.
boost::json::value run_query(std::uint16_t port, const std::string& statement, bool auth) {
  utils::HttpRequest r;
  r.url = fmt::format("http://127.0.0.1:{}/query?q={}", port,
                      database::influxdb::encode_query_value(statement));
  if (auth) r.basic_auth.emplace("admin", peers::kInfluxAdminPassword);
  return json::parse_value(utils::build_plain_http_client(10s).send(r).text());
}

// Adds up the rows over each result and each series of the answer. InfluxDB leaves "series" out
// when a statement finds nothing, so a database without measurements counts as 0 here instead of
// throwing.
std::uint64_t rows_of(const boost::json::value& answer) {
  std::uint64_t n = 0;
  for (const auto& result : answer.at("results").as_array())
    if (const auto* series = result.as_object().if_contains("series"))
      for (const auto& s : series->as_array()) n += s.at("values").as_array().size();
  return n;
}

// The figure in column `at` of the first row of an answer.
double first_number(const boost::json::value& answer, std::size_t at = 0) {
  // Throws when the answer has no series, which ends the test with an error instead of comparing a
  // made-up zero. Column 0 suits SHOW answers; a SELECT has the time there, so its figure is in
  // column 1.
  return answer.at("results")
      .as_array()[0]
      .at("series")
      .as_array()[0]
      .at("values")
      .as_array()[0]
      .as_array()[at]
      .to_number<double>();
}

// The bytes the shards of "_internal" hold, as the server last stored them.
std::uint64_t internal_disk_bytes(std::uint16_t port, bool auth) {
  // Grouping by "id" gives one series per shard, each with its own last value, and the sum is
  // taken over them. With shards last stored at 4096 and 1024 bytes the result is 5120; without
  // the grouping, last() would give the figure of a single shard.
  const auto answer = run_query(
      port,
      R"(SELECT last("diskBytes") FROM "_internal"."monitor"."shard" WHERE time > now() - 10m AND "database" = '_internal' GROUP BY "id")",
      auth);
  std::uint64_t sum = 0;
  // Each row is the time followed by the value, hence index 1. A missing "series" throws here,
  // unlike in rows_of, because the tests expect the server to have stored shard figures by then.
  for (const auto& s : answer.at("results").as_array()[0].at("series").as_array())
    for (const auto& row : s.at("values").as_array())
      sum += row.as_array()[1].to_number<std::uint64_t>();
  return sum;
}

// The core with the statistics, the query metrics and the system monitor the monitoring
// commands use.
struct Core : test_support::Core {
  // The monitor gets the same sampler object that is registered as a service. The runtime is not
  // owned by the registry, so its shared_ptr has a deleter that does nothing; an ordinary one
  // would delete an object that belongs to the core.
  explicit Core(mon::MonitoringServerSettings settings) {
    services.add(std::make_shared<services::PerformanceStats>());
    services.add(std::make_shared<mon::QueryMetricStore>());
    auto sampler = std::make_shared<mon::LocalSampler>();
    services.alias(sampler);
    services.alias(std::make_shared<mon::SystemMonitor>(sampler, 50ms));
    services.alias(std::make_shared<mon::MonitoringServerSettings>(std::move(settings)));
    services.alias(std::shared_ptr<base::Runtime>(&runtime, [](base::Runtime*) {}));
  }
  // A derived destructor's body runs before the base class is torn down, so the monitor is stopped
  // while the services and the runtime it may use still exist.
  ~Core() override { services.get<mon::SystemMonitor>()->stop(); }
};

// The two servers are started once and shared by the tests of the suite, because waiting for
// stored statistics takes long. Tests must therefore leave "_internal" usable for the ones after
// them; what a test registers or records lives in its own Core.
class Monitoring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    open_ = std::make_unique<peers::Influxd>(false, "10s");
    secured_ = std::make_unique<peers::Influxd>(true, "10s");
    // Two stores more than now on each server, with requests and client errors between them, so
    // that the counters grow from one stored point to the next.
    const auto base_open = stored_points(open_->port(), false);
    // The starting counts are taken before the first request, so the wait below is for new points,
    // not for points the server had already stored while starting.
    const auto base_secured = stored_points(secured_->port(), true);
    // The condition itself makes the traffic: each time it is checked, both servers get one good
    // and one broken statement. That keeps the counters moving between stores and makes about half
    // the requests client errors, which QueryFiguresComeFromTheCounters relies on.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          for (const bool auth : {false, true}) {
            const auto port = auth ? secured_->port() : open_->port();
            run_statement(port, "SHOW DATABASES", auth);
            run_statement(port, "SELEC broken", auth);
          }
          // Counters are cumulative, so a rate needs the difference between two points. Starting
          // from 3 stored points, the wait ends when the count reaches 5, and it must do so on
          // both servers.
          return stored_points(open_->port(), false) >= base_open + 2 &&
                 stored_points(secured_->port(), true) >= base_secured + 2;
        },
        60s))
        << "the servers stored no statistics";
  }
  // Destroys the servers while the test program is still running normally, instead of leaving it
  // to the destruction of static objects at exit.
  static void TearDownTestSuite() {
    open_.reset();
    secured_.reset();
  }

  // The probe list holds just the given server, so an InfluxDB that happens to run on the
  // developer's machine is not picked up instead. The probe login is optional so that tests can
  // show what happens without it.
  static mon::MonitoringServerSettings settings_for(const peers::Influxd& server,
                                                    bool with_probe_login) {
    mon::MonitoringServerSettings s;
    s.probe_servers = {{"127.0.0.1", server.port()}};
    if (with_probe_login) {
      s.probe_username = "admin";
      s.probe_password = peers::kInfluxAdminPassword;
    }
    return s;
  }

  static std::unique_ptr<peers::Influxd> open_, secured_;
};
// Static members that are not inline need this definition outside the class. Both stay null until
// SetUpTestSuite fills them.
std::unique_ptr<peers::Influxd> Monitoring::open_;
std::unique_ptr<peers::Influxd> Monitoring::secured_;

// Covers three cases: an open server is found and no login is attached to it, a secured one is not
// found without the probe login, and with that login it is found and the connection carries the
// user name.
TEST_F(Monitoring, ProbesFindTheServerWithTheProbeLoginOnlyWhenAuthIsOn) {
  auto open = mon::resolve_monitoring_connection(settings_for(*open_, false));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, "local_influxdb");
  EXPECT_FALSE(open->username);

  EXPECT_FALSE(mon::resolve_monitoring_connection(settings_for(*secured_, false)));
  auto secured = mon::resolve_monitoring_connection(settings_for(*secured_, true));
  ASSERT_TRUE(secured);
  EXPECT_EQ(secured->username, "admin");

  // A rejected statement is an error, not an empty success.
  try {
    // config() is called without a login, so the secured server must refuse the statement. If no
    // exception comes, ADD_FAILURE on the next line fails the test; otherwise the handler would
    // simply be skipped and the test would pass.
    mon::query_internal_database(secured_->config(), "SHOW STATS", 5s);
    ADD_FAILURE();
  } catch (const mon::MonitoringError& e) {
    // The whole text is compared, status code included, so a change to the message's wording has
    // to be made here as well.
    EXPECT_STREQ(e.what(), "InfluxDB查询失败，状态码: 401 Unauthorized");
  }
}

TEST_F(Monitoring, QueryFiguresComeFromTheCounters) {
  for (const bool auth : {false, true}) {
    const auto& server = auth ? *secured_ : *open_;
    const auto config = mon::resolve_monitoring_connection(settings_for(server, auth));
    ASSERT_TRUE(config);
    const auto q = mon::query_performance(config, "1h", 10s);
    // The figures are optional, and an absent one means it was not measured. The assertion stops
    // the test before the value is read, because dereferencing an empty optional is undefined
    // behaviour.
    ASSERT_TRUE(q.total_queries) << auth;
    EXPECT_GT(*q.total_queries, 0u);
    ASSERT_TRUE(q.average_execution_time);
    EXPECT_GT(*q.average_execution_time, 0.0);
    EXPECT_LT(*q.average_execution_time, 100.0);  // the estimate would be 120 ms or more
    EXPECT_GT(*q.peak_qps, 0.0);
    EXPECT_EQ(q.time_range, "1h");
    // Half of the test's requests were refused as client errors: a measured rate, not the
    // estimate of at most 0.1.
    EXPECT_GT(q.error_rate, 0.1) << auth;
    // The rate is a fraction of the requests, not a percentage, so 1.0 is its upper bound. With
    // one broken statement for each good one it lies near 0.5.
    EXPECT_LE(q.error_rate, 1.0);

    // The server keeps no CPU figure, and no memory total that its heap would be a share of.
    const auto series = mon::read_server_series(*config, 10s);
    // An empty series is how a missing figure is reported. A row of zeros would look like an idle
    // machine.
    EXPECT_TRUE(series.cpu_usage.empty());
    EXPECT_TRUE(series.memory_usage.empty());
  }
}

// The range is text from the caller that could end up inside a query. This one begins with a valid
// duration, so a check that looked at the start alone would let the rest through.
TEST_F(Monitoring, ARangeThatIsNoDurationStaysOutOfTheStatement) {
  const auto config = mon::resolve_monitoring_connection(settings_for(*open_, false));
  const auto q = mon::query_performance(config, "1h; DROP DATABASE \"_internal\"", 10s);
  // The answer repeats the range as it was asked for, even though the measurement falls back to
  // another one.
  EXPECT_EQ(q.time_range, "1h; DROP DATABASE \"_internal\"");
  // Measured over the hour (an estimate would take 120 ms or more), and "_internal" is intact.
  ASSERT_TRUE(q.average_execution_time);
  EXPECT_LT(*q.average_execution_time, 100.0);
  // stored_points gives 0 when "_internal" is gone, and the suite's setup waited for at least two
  // points, so 2 is a bound that an intact database meets.
  EXPECT_GE(stored_points(open_->port(), false), 2u);
}

TEST_F(Monitoring, CommandsAnswerThroughTheChannel) {
  for (const bool auth : {false, true}) {
    SCOPED_TRACE(auth);
    const auto& server = auth ? *secured_ : *open_;
    // Each pass gets a new core, so the id "c1" is free again and the list of recorded queries
    // starts empty. The counts of exactly one further down depend on that.
    Core core(settings_for(server, auth));
    auto config = auth ? server.config("admin", peers::kInfluxAdminPassword) : server.config();
    config.id = "c1";
    // The order matters: the connection must be stored before it can be opened by its id, and the
    // uptime checked below is counted from the opening.
    ASSERT_TRUE(core.call("create_connection", R"({"config":)" + json::write(config) + "}").ok);
    ASSERT_TRUE(core.call("connect_to_database", R"({"connectionId":"c1"})").ok);
    const std::string c1 = R"({"connectionId":"c1"})";

    // The slow queries are the ones the interface recorded, none made up.
    auto metrics = core.value("get_performance_metrics", c1);
    EXPECT_GT(metrics.at("query_performance").at("total_queries").to_number<double>(), 0);
    ASSERT_EQ(metrics.at("connection_health").as_array().size(), 1u);
    const auto& health_entry = metrics.at("connection_health").as_array()[0];
    EXPECT_EQ(health_entry.at("status"), "healthy");
    EXPECT_TRUE(health_entry.at("uptime").is_number());  // since connect_to_database
    EXPECT_TRUE(health_entry.at("cpu_usage").is_null());
    // A figure that cannot be had is null and is also named in "unavailable", so the interface can
    // tell it from a real zero.
    EXPECT_THAT(json::write_value(health_entry.at("unavailable")), HasSubstr("cpu_usage"));
    // Checked before anything is recorded, although the server has already served many queries.
    // The list must come from record_query_performance, so one record of 6000 ms then makes
    // exactly one entry.
    EXPECT_TRUE(metrics.at("slow_queries").as_array().empty());
    ASSERT_TRUE(
        core.call(
                "record_query_performance",
                R"({"query":"SELECT * FROM cpu","database":"db","connectionId":"c1","executionTime":6000,"rowsReturned":3,"success":true})")
            .ok);
    metrics = core.value("get_performance_metrics", c1);
    ASSERT_EQ(metrics.at("slow_queries").as_array().size(), 1u);
    EXPECT_EQ(metrics.at("slow_queries").as_array()[0].at("execution_time"), 6000);

    // Storage figures as the server's own SHOW answers give them at the same moment.
    const auto databases = run_query(server.port(), "SHOW DATABASES", auth);
    // Expected totals are added up over each database of the server, with the name quoted because
    // it may hold characters that InfluxQL does not take bare. These requests run after the
    // metrics were fetched, so the comparison needs the set of measurements and series to stay the
    // same in between.
    std::uint64_t measurements = 0, series = 0;
    for (const auto& row :
         databases.at("results").as_array()[0].at("series").as_array()[0].at("values").as_array()) {
      const std::string db(row.as_array()[0].as_string());
      measurements +=
          rows_of(run_query(server.port(), "SHOW MEASUREMENTS ON \"" + db + "\"", auth));
      series += static_cast<std::uint64_t>(first_number(
          run_query(server.port(), "SHOW SERIES CARDINALITY ON \"" + db + "\"", auth)));
    }
    const auto storage = metrics.at("storage_analysis");
    // There is one entry although the totals cover several databases: it stands for the connection
    // as a whole.
    ASSERT_EQ(storage.at("databases").as_array().size(), 1u);
    const auto& stored = storage.at("databases").as_array()[0];
    EXPECT_EQ(stored.at("measurementCount").to_number<std::uint64_t>(), measurements);
    EXPECT_EQ(stored.at("seriesCount").to_number<std::uint64_t>(), series);
    EXPECT_GT(stored.at("size").to_number<std::uint64_t>(), 0u);  // from the shards' diskBytes
    EXPECT_TRUE(stored.at("pointCount").is_null());
    EXPECT_TRUE(storage.at("compressionRatio").is_null());
    EXPECT_THAT(json::write_value(stored.at("unavailable")), HasSubstr("pointCount"));

    // The HTTP service's byte counter as "_internal" holds it at the same moment.
    const auto sent_bytes = [&] {
      return static_cast<std::uint64_t>(first_number(
          run_query(
              server.port(),
              R"(SELECT last("queryRespBytes") FROM "_internal"."monitor"."httpd" WHERE time > now() - 5m)",
              auth),
          1));
    };
    // The counter can grow at any store, so the command's figure is enclosed between two readings
    // instead of compared with one. With 1000 before and 1400 after, 1200 passes, and so does 1000
    // when no store came in between.
    const auto sent_before = sent_bytes();
    auto charts = core.value("get_performance_metrics_result", c1);
    const auto sent_after = sent_bytes();
    const auto sent = charts.at("networkIo").at("bytesOut").to_number<std::uint64_t>();
    EXPECT_GE(sent, sent_before);
    EXPECT_LE(sent, sent_after);
    EXPECT_TRUE(charts.at("memoryUsage").as_array().empty());
    EXPECT_TRUE(charts.at("cpuUsage").as_array().empty());
    EXPECT_TRUE(charts.at("diskIo").at("readBytes").is_null());
    EXPECT_TRUE(charts.at("networkIo").at("bytesOut").is_number());
    // Checks both directions: missing figures are named, and a measured one such as
    // networkIo.bytesOut is not. The quotes in the pattern make the whole name match, not a longer
    // name that contains it.
    EXPECT_THAT(
        json::write_value(charts.at("unavailable")),
        AllOf(HasSubstr("\"cpuUsage\""), HasSubstr("\"memoryUsage\""),
              HasSubstr("diskIo.readBytes"), testing::Not(HasSubstr("networkIo.bytesOut"))));

    // The server reports no CPU, machine memory or disk figure: the report says so and no
    // bottleneck is claimed on them, whatever the server's worker count.
    auto report = core.value("generate_performance_report", c1);
    // The report counts the queries recorded through the interface, which is the single one above.
    // The server's own request counter is far higher by now.
    EXPECT_EQ(report.at("summary").at("totalQueries"), 1);
    EXPECT_EQ(report.at("summary").at("slowQueriesCount"), 1);
    EXPECT_TRUE(report.at("summary").at("errorRate").is_null());  // slow is not failed
    EXPECT_TRUE(report.at("metrics").at("cpu").is_null());
    EXPECT_TRUE(report.at("metrics").at("memory").is_null());
    EXPECT_TRUE(report.at("metrics").at("disk").is_null());
    EXPECT_TRUE(report.at("metrics").at("network").is_number());
    EXPECT_TRUE(report.at("metrics").at("database").is_number());
    EXPECT_THAT(json::write_value(report.at("unavailable")),
                AllOf(HasSubstr("metrics.cpu"), HasSubstr("metrics.memory")));
    auto bottlenecks = core.value("detect_performance_bottlenecks_with_mode",
                                  R"({"connectionId":"c1","monitoringMode":"remote"})");
    // An empty list passes as well. The point is that no entry may be of a kind such as CPU or
    // memory, for which there is no measurement; the recorded slow query can justify one of type
    // "query".
    for (const auto* list : {&report.at("bottlenecks"), &bottlenecks})
      for (const auto& b : list->as_array()) EXPECT_EQ(b.at("type"), "query") << b;

    auto health = core.value("perform_health_check", c1);
    EXPECT_EQ(health.at("status"), "healthy");
    auto pool = core.value("get_connection_pool_stats_perf", c1);
    EXPECT_EQ(pool.at("summary").at("errorRate"), 0.0);
    ASSERT_EQ(pool.at("stats").as_array().size(), 12u);
    // One probe, now: the last point; nothing stands in for the earlier ones.
    EXPECT_EQ(pool.at("stats").as_array()[11].at("activeConnections"), 1);
    EXPECT_TRUE(pool.at("stats").as_array()[0].at("activeConnections").is_null());
    EXPECT_TRUE(pool.at("stats").as_array()[11].at("idleConnections").is_null());
    auto locks = core.value("analyze_lock_waits", c1);
    EXPECT_TRUE(locks.at("summary").at("maxWaitTime").is_null());
    EXPECT_EQ(locks.at("summary").at("recommendations").as_array().back(),
              "InfluxDB为时序数据库，建议优化查询时间范围");

    // A card measures its database: the measurements the server lists and the bytes its shards
    // hold; a database that does not exist is no "good" card.
    const auto bytes_before = internal_disk_bytes(server.port(), auth);
    // Five keys give two cards. "bad" has no slash, "nope" is no known connection and "org:x" is
    // not treated as a database to measure, so these three are left out. A missing database on a
    // known connection does get a card, with its problem named.
    auto cards = core.value(
        "get_opened_datasources_performance",
        R"({"openedDatasources":["c1/_internal","c1/org:x","bad","nope/db","c1/no_such_db"]})");
    const auto bytes_after = internal_disk_bytes(server.port(), auth);
    ASSERT_EQ(cards.as_array().size(), 2u);
    const auto& card = cards.as_array()[0];
    EXPECT_EQ(card.at("status"), "connected");
    EXPECT_EQ(card.at("healthScore"), "good");
    EXPECT_EQ(card.at("tableCount").to_number<std::uint64_t>(),
              rows_of(run_query(server.port(), "SHOW MEASUREMENTS ON \"_internal\"", auth)));
    const auto size = card.at("databaseSize").to_number<std::uint64_t>();
    // Unlike a counter, the size on disk can also shrink, for instance when shards are compacted,
    // so either reading may be the lower bound.
    EXPECT_GE(size, std::min(bytes_before, bytes_after));
    EXPECT_LE(size, std::max(bytes_before, bytes_after));
    EXPECT_TRUE(card.at("recordCount").is_null());
    EXPECT_GE(card.at("connectionLatency").as_double(), 0.0);
    const auto& missing_db = cards.as_array()[1];
    EXPECT_EQ(missing_db.at("healthScore"), "critical");
    EXPECT_TRUE(missing_db.at("tableCount").is_null());
    EXPECT_THAT(json::write_value(missing_db.at("issues")),
                HasSubstr("数据库 'no_such_db' 不存在"));
    // The key is split at its first slash: "c1/a/b" is connection "c1" and database "a/b".
    // Splitting at the last one would look for a connection named "c1/a".
    EXPECT_EQ(core.value("get_datasource_performance_details", R"({"datasourceKey":"c1/a/b"})")
                  .at("databaseName"),
              "a/b");
  }
}

// Against a server that accepts connections and never answers, each command ends within its one
// deadline (the connection's query time limit, twice for a report) and claims nothing.
TEST_F(Monitoring, ASilentServerHoldsNoCommandPastItsDeadline) {
  peers::SilentListener silent;
  mon::MonitoringServerSettings settings;
  settings.probe_servers = {{"127.0.0.1", silent.port()}};
  Core core(settings);
  // Starts from a valid configuration and points it at the silent listener. Both limits are set to
  // 2 seconds, which is where the deadlines of 2 and 4 seconds below come from.
  auto config = open_->config();
  config.id = "quiet";
  config.port = silent.port();
  config.timeout = 2;
  config.query_timeout = 2;
  ASSERT_TRUE(core.call("create_connection", R"({"config":)" + json::write(config) + "}").ok);
  // The failure is expected, but the call still has to be made: the last check of this test is
  // about the state it leaves behind.
  EXPECT_FALSE(core.call("connect_to_database", R"({"connectionId":"quiet"})").ok);
  const std::string quiet = R"({"connectionId":"quiet"})";
  // Runs a command and checks the time it took, with 1.5 seconds of slack for a busy machine, so a
  // 2 second deadline fails from 3.5 seconds on. A command that fails gives a null value; reading
  // a member of it then throws, so the checks on fields also demand an answer.
  const auto within = [&](const std::string& name, const std::string& args,
                          std::chrono::milliseconds deadline) {
    const auto start = std::chrono::steady_clock::now();
    auto r = core.call(name, args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, deadline + 1500ms) << name;
    return r.ok ? json::parse_value(r.json) : boost::json::value();
  };
  auto metrics = within("get_performance_metrics", quiet, 2s);
  EXPECT_TRUE(metrics.at("query_performance").at("total_queries").is_null());
  EXPECT_THAT(json::write_value(metrics.at("unavailable")),
              HasSubstr("query_performance.total_queries"));
  auto charts = within("get_performance_metrics_result", quiet, 2s);
  EXPECT_TRUE(charts.at("memoryUsage").as_array().empty());
  EXPECT_TRUE(charts.at("networkIo").at("bytesIn").is_null());
  auto report = within("generate_performance_report", quiet, 4s);
  EXPECT_TRUE(report.at("metrics").at("cpu").is_null());
  // For these three the time alone is checked. Their results are dropped, so an error that comes
  // in time is accepted too.
  within("detect_performance_bottlenecks", quiet, 2s);
  within("perform_health_check", quiet, 2s);
  within("get_storage_analysis_report", quiet, 2s);
  // The failed connect left its client registered: the card still says it is not connected.
  auto cards =
      within("get_opened_datasources_performance", R"({"openedDatasources":["quiet/db"]})", 2s);
  ASSERT_EQ(cards.as_array().size(), 1u);
  EXPECT_EQ(cards.as_array()[0].at("status"), "disconnected");
  EXPECT_EQ(cards.as_array()[0].at("isConnected"), false);
}

// Looks each name up in the dispatcher's list, whatever its order, and prints the missing name on
// failure. Further commands in the list do not disturb the test, so a new one of this family has
// to be added here by hand.
TEST_F(Monitoring, EveryCommandOfTheFamilyIsRegistered) {
  Core core(settings_for(*open_, false));
  const auto names = core.dispatcher->names();
  for (const char* name : {"analyze_lock_waits",
                           "check_performance_monitoring_health",
                           "detect_performance_bottlenecks",
                           "detect_performance_bottlenecks_with_mode",
                           "generate_local_performance_report",
                           "generate_performance_report",
                           "get_connection_pool_stats_perf",
                           "get_datasource_performance_details",
                           "get_datasource_performance_history",
                           "get_opened_datasources_performance",
                           "get_performance_metrics",
                           "get_performance_metrics_result",
                           "get_performance_monitoring_config",
                           "get_query_optimization_suggestions",
                           "get_slow_query_analysis",
                           "get_slow_query_log",
                           "get_storage_analysis_report",
                           "get_system_monitoring_status",
                           "get_system_performance_metrics",
                           "perform_health_check",
                           "record_query_performance",
                           "start_system_monitoring",
                           "stop_system_monitoring",
                           "update_performance_monitoring_config"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

// No connection is created in this core, so "c9", "x" and "nope" are unknown ids throughout. The
// test shows which commands work without a connection, which answer with a degraded result and
// which fail.
TEST_F(Monitoring, LocalCommandsAndFailures) {
  Core core(settings_for(*open_, false));
  EXPECT_EQ(core.value("get_system_monitoring_status"), false);
  EXPECT_TRUE(core.value("start_system_monitoring").is_null());
  EXPECT_EQ(core.value("get_system_monitoring_status"), true);
  auto monitor = core.services.get<mon::SystemMonitor>();
  EXPECT_TRUE(test_support::wait_until([&] { return monitor->history().size() >= 2; }));
  // Sampling ends before the history is copied, so the entries examined below belong to a finished
  // run.
  core.value("stop_system_monitoring");
  // The disks' traffic is measured from the second sample on, where this machine counts it.
  const auto history = monitor->history();
  EXPECT_FALSE(history[0].disk_read);
  // Compared with a direct reading instead of a fixed expectation, since a container or virtual
  // machine may offer no disk counters. The test then expects the figure to be absent.
  EXPECT_EQ(history[1].disk_read.has_value(), mon::read_disk_traffic("/proc", "/sys").has_value());
  EXPECT_EQ(core.value("get_system_monitoring_status"), false);

  auto health = core.value("check_performance_monitoring_health");
  // This is true although sampling has just been stopped, so it does not mirror
  // get_system_monitoring_status.
  EXPECT_EQ(health.at("system_monitoring"), true);
  EXPECT_THAT(std::string(health.at("timestamp").as_string()), HasSubstr("+00:00"));

  const std::string record =
      R"({"query":"SELECT * FROM cpu","database":"db","connectionId":"c9","executionTime":6000,"rowsReturned":3,"success":true})";
  // Records are kept by connection id without asking whether such a connection exists, which is
  // why "c9" works here.
  EXPECT_TRUE(core.value("record_query_performance", record).is_null());
  EXPECT_EQ(core.value("get_slow_query_analysis").as_array().size(), 1u);
  // A range wider than any timestamp reaches back over is taken as a century, not wrapped.
  EXPECT_EQ(
      core.value("get_performance_metrics", R"({"connectionId":"c9","timeRange":"999999999999w"})")
          .at("slow_queries")
          .as_array()
          .size(),
      1u);
  // The record took 6000 ms, below the minimum of 7000, so the filter leaves nothing.
  EXPECT_EQ(
      core.value("get_slow_query_log", R"({"connectionId":"c9","options":{"minDuration":7000}})")
          .at("total"),
      0);
  EXPECT_EQ(core.fails("get_query_optimization_suggestions", R"({"query":"SHOW DATABASES"})"),
            "无法分析查询");
  // The keywords are in lower case on purpose: the analysis must accept them as it would SELECT
  // and FROM.
  EXPECT_FALSE(core.value("get_query_optimization_suggestions", R"({"query":"select * from m"})")
                   .at("suggestions")
                   .as_array()
                   .empty());

  // An unknown connection is an error for the commands that need a live answer. The message texts
  // are compared because they are shown to the user as they stand.
  EXPECT_EQ(core.fails("perform_health_check", R"({"connectionId":"nope"})"),
            "连接失败: 连接 'nope' 不存在");
  EXPECT_EQ(core.fails("get_performance_metrics_result", "{}"), "需要连接ID");
  EXPECT_THAT(core.fails("get_performance_metrics_result", R"({"connectionId":"nope"})"),
              StartsWith("远程监控失败: 获取连接失败: "));
  // Here the same unknown id gives an answer instead of an error: the metrics mark the connection
  // as disconnected, and the bottleneck list reports the missing server figures and a critical
  // entry.
  auto missing = core.value("get_performance_metrics", R"({"connectionId":"nope"})");
  EXPECT_EQ(missing.at("connection_health").as_array()[0].at("status"), "disconnected");
  auto bottlenecks = core.value("detect_performance_bottlenecks", R"({"connectionId":"nope"})");
  ASSERT_EQ(bottlenecks.as_array().size(), 2u);
  EXPECT_EQ(bottlenecks.as_array()[0].at("title"), "无法获取远程服务器指标");
  EXPECT_EQ(bottlenecks.as_array()[1].at("severity"), "critical");
  // One hour divided over the twelve points gives steps of 5 minutes, so the point at index 1
  // stands at 00:05. The timestamps follow the requested range even though the connection does not
  // exist.
  auto pool = core.value(
      "get_connection_pool_stats_perf",
      R"({"connectionId":"nope","timeRange":["2026-01-01T00:00:00Z","2026-01-01T01:00:00Z"]})");
  EXPECT_EQ(pool.at("stats").as_array()[1].at("timestamp"), "2026-01-01T00:05:00Z");
  EXPECT_EQ(pool.at("recommendations").as_array().size(), 1u);
  // A range that ends before it starts is refused, not swapped.
  EXPECT_EQ(
      core.fails(
          "get_connection_pool_stats_perf",
          R"({"connectionId":"nope","timeRange":["2026-01-01T01:00:00Z","2026-01-01T00:00:00Z"]})"),
      "无效的时间范围: 结束时间早于开始时间");
  // The arguments are read in full before the connection is looked up, so the error names the
  // missing field and not the unknown id "x".
  EXPECT_THAT(core.fails("analyze_lock_waits",
                         R"({"connectionId":"x","timeRange":{"start":"2026-01-01T00:00:00Z"}})"),
              HasSubstr("missing field `end`"));
  // Two different failures: a key without a slash has the wrong form, while the next one is well
  // formed and names a connection that is not stored.
  EXPECT_EQ(core.fails("get_datasource_performance_details", R"({"datasourceKey":"nokey"})"),
            "无效的数据源键格式");
  EXPECT_EQ(core.fails("get_datasource_performance_details", R"({"datasourceKey":"nope/db"})"),
            "连接配置不存在: nope");
  // With nothing recorded the history is empty; no points are invented to fill the seven days.
  EXPECT_TRUE(core.value("get_datasource_performance_history",
                         R"({"datasourceKey":"c1/db","timeRange":"7d"})")
                  .at("history")
                  .as_array()
                  .empty());
  EXPECT_EQ(core.value("get_performance_monitoring_config").at("refreshInterval"), 30);
  EXPECT_TRUE(core.value("update_performance_monitoring_config", R"({"config":5})").is_null());
  // Local mode describes the machine the program runs on, so the unknown id does not stop it. The
  // key "bottlenecks" is absent here altogether, not present with an empty list.
  auto local = core.value("generate_local_performance_report", R"({"connectionId":"x"})");
  EXPECT_FALSE(local.as_object().contains("bottlenecks"));
  auto charts = core.value("get_system_performance_metrics",
                           R"({"connectionId":"x","monitoringMode":"local"})");
  EXPECT_TRUE(charts.at("disk").as_array().back().at("readThroughput").is_null());
  EXPECT_TRUE(charts.at("cpu").as_array().back().at("usage").is_number());
  // Without a server to ask, the sizes are null instead of zero, which would claim an empty store.
  auto storage = core.value("get_storage_analysis_report", R"({"connectionId":"x"})");
  EXPECT_TRUE(storage.at("compressionRatio").is_null());
  EXPECT_TRUE(storage.at("totalSize").is_null());
  // The machine's own memory, against the memory alert threshold rather than a fixed size.
  EXPECT_TRUE(health.at("overflow_risk").is_bool());
}

}  // namespace
}  // namespace quorvanta::app
