// The monitoring server's answers, the figures and rules built on them, the query metric store
// and the local reports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "services/connections/connection_service.hpp"
#include "services/monitoring/datasource_performance.hpp"
#include "services/monitoring/internal_database.hpp"
#include "services/monitoring/performance_analysis.hpp"
#include "services/monitoring/remote_metrics.hpp"
#include "services/monitoring/system_monitor.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/encryption.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::services::monitoring {
namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;

// Two rows from series a and one from b make three, but the column names are those of b alone. The
// last row fits them; for rows of earlier series the names may not match, so callers that need
// columns by name should ask for one series at a time. Results that are not objects or have no
// series are passed over.
TEST(InternalAnswer, CollectsRowsOfEverySeriesAndTheLastColumns) {
  const auto t = parse_internal_query_response(
      R"({"results":[{"statement_id":0,"series":[{"name":"a","columns":["time","x"],"values":[["t1",1],["t2",2]]},)"
      R"({"name":"b","columns":["time","y","z"],"values":[["t3",3,true]]}]},"not an object",{"statement_id":1}]})");
  EXPECT_THAT(t.columns, ElementsAre("time", "y", "z"));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[2][2], true);
  EXPECT_EQ(t.column("z"), 2u);
  EXPECT_FALSE(t.column("x"));
}

// An error in any result refuses the whole answer. In the first case the rows of the first result
// are dropped because the second reports an error. An error that is not text still refuses, with a
// general message in its place.
TEST(InternalAnswer, Refusals) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"results":[{"series":[{"columns":["a"],"values":[[1]]}]},{"error":"database not found: _internal"}]})",
       "InfluxDB查询错误: database not found: _internal"},
      {R"({"results":[{"error":42}]})", "InfluxDB查询错误: Unknown error"},
      {"<html>bad gateway</html>", "解析响应失败: "},
  };
  for (const auto& c : cases) {
    try {
      parse_internal_query_response(c.body);
      // Reached only when the call did not throw, which would otherwise let the case pass in
      // silence.
      ADD_FAILURE() << c.body;
    } catch (const MonitoringError& e) {
      EXPECT_THAT(e.what(), testing::StartsWith(c.error)) << c.body;
    }
  }
  // Valid JSON without results is an empty table, not a failure.
  EXPECT_TRUE(parse_internal_query_response(R"({"results":[{"statement_id":0}]})").rows.empty());
  // An array at the top level is valid JSON too and gives no columns.
  EXPECT_TRUE(parse_internal_query_response("[]").columns.empty());
}

TEST(MonitoringTexts, PortsHostsAndDurations) {
  // A text that is not wholly a number from 0 to 65535 falls back to 8086: 65536 is one too many,
  // and "80a" is not read as 80. A leading plus is accepted, a leading space is not.
  for (auto [text, port] : std::vector<std::pair<std::string, int>>{{"8087", 8087},
                                                                    {"+8087", 8087},
                                                                    {"0", 0},
                                                                    {"65535", 65535},
                                                                    {"-1", 8086},
                                                                    {"65536", 8086},
                                                                    {"80a", 8086},
                                                                    {"", 8086},
                                                                    {"+", 8086},
                                                                    {" 80", 8086}})
    EXPECT_EQ(parse_monitoring_port(text), port) << text;
  for (auto [host, loopback] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true},
                                                                         {"127.9.8.7", true},
                                                                         {"::1", true},
                                                                         {"[::1]", true},
                                                                         {"localhost", true},
                                                                         {"10.0.0.5", false},
                                                                         {"192.168.1.1", false},
                                                                         {"example.com", false},
                                                                         {"128.0.0.1", false}})
    EXPECT_EQ(is_loopback_host(host), loopback) << host;
  // Only the listed ranges are known; anything else, such as 12h or 1H, means one hour instead of
  // an error. A new range must be added to the function first, or its figures would quietly cover
  // one hour. Days are turned into hours: 7 * 24 = 168.
  for (auto [text, hours] : std::vector<std::pair<std::string, double>>{{"1h", 1},
                                                                        {"6h", 6},
                                                                        {"24h", 24},
                                                                        {"7d", 168},
                                                                        {"30d", 720},
                                                                        {"12h", 1},
                                                                        {"2h", 1},
                                                                        {"1H", 1},
                                                                        {"", 1}})
    EXPECT_EQ(time_range_hours(text), hours) << text;
  // 90 * 60 = 5400, and two weeks are 2 * 7 * 86400 = 1209600 seconds. The whole text must be one
  // literal, so anything after it, such as a second statement, gives no value.
  EXPECT_EQ(duration_literal_seconds("90m"), 5400.0);
  EXPECT_EQ(duration_literal_seconds("2w"), 1209600.0);
  EXPECT_FALSE(duration_literal_seconds("1 hour"));
  EXPECT_FALSE(duration_literal_seconds("1h; DROP DATABASE x"));
  EXPECT_FALSE(duration_literal_seconds("INF"));
  // Go writes durations as several units in a row, largest first: 1h2m3s is 3600 + 120 + 3 = 3723.
  // The fraction in the first text has no exact double, hence the tolerance.
  EXPECT_NEAR(*go_duration_seconds("3.084084643s"), 3.084084643, 1e-9);
  EXPECT_EQ(go_duration_seconds("1h2m3s"), 3723.0);
  EXPECT_EQ(go_duration_seconds("250ms"), 0.25);
  EXPECT_FALSE(go_duration_seconds("soon"));
}

// The answers of a real 1.6 server, cut to the series the facts come from.
constexpr const char* kDiagnostics =
    R"({"results":[{"statement_id":0,"series":[{"name":"build","columns":["Branch","Build Time","Commit","Version"],"values":[["unknown","","unknown","1.6.7~rc0"]]},)"
    R"({"name":"network","columns":["hostname"],"values":[["db-host"]]},)"
    R"({"name":"runtime","columns":["GOARCH","GOMAXPROCS","GOOS","version"],"values":[["amd64",4,"linux","go1.19.8"]]},)"
    R"({"name":"system","columns":["PID","currentTime","started","uptime"],"values":[[30023,"2026-12-16T06:03:45Z","2026-12-16T06:03:42Z","1h2m3.5s"]]}]}]})";
// The database series has columns of its own next to the runtime series, so a reader must pick the
// series by name before it looks for a column.
constexpr const char* kStats =
    R"({"results":[{"statement_id":0,"series":[{"name":"runtime","columns":["Alloc","HeapAlloc","Sys"],"values":[[2616536,2616536,19379464]]},)"
    R"({"name":"database","tags":{"database":"_internal"},"columns":["numMeasurements","numSeries"],"values":[[6,6]]}]}]})";

// Several series use the same or similar column names, and each fact must be taken from its own
// series by the exact column name. The uptime 1h2m3.5s becomes 3600 + 120 + 3.5 = 3723.5 seconds.
TEST(ServerFacts, ComeFromTheNamedSeries) {
  const auto f = read_server_facts(json::parse_value(kDiagnostics), json::parse_value(kStats));
  EXPECT_EQ(f.hostname, "db-host");  // not the "os" column, although "hostname" contains "os"
  EXPECT_EQ(f.os, "linux");
  EXPECT_EQ(f.arch, "amd64");
  EXPECT_EQ(f.version, "1.6.7~rc0");  // the server's, not the Go runtime's "version"
  EXPECT_EQ(f.uptime_seconds, 3723.5);
  EXPECT_EQ(f.gomaxprocs, 4.0);
  EXPECT_EQ(f.heap_alloc, 2616536.0);

  // A missing answer and a result without series both leave the facts empty instead of failing, so
  // one refused statement does not cost the other's facts.
  const auto none = read_server_facts(std::nullopt, json::parse_value(R"({"results":[{}]})"));
  EXPECT_FALSE(none.hostname);
  EXPECT_FALSE(none.heap_alloc);
}

// An unknown figure is shown in one of two ways. Floating-point fields hold NaN, while integer
// fields have no such value and hold 0; in both cases the name goes into unavailable. A reader
// that sees 0 must therefore consult that list before taking it as measured. The third row has a
// heap of 0.0 that the server did report, so only cpu.cores is expected as missing there.
TEST(ServerFacts, OnlyWhatTheServerReportsIsAFigure) {
  struct Case {
    std::optional<double> gomaxprocs, heap;
    std::uint32_t cores;
    std::uint64_t used;
    std::vector<std::string> missing;  // beyond what the server never reports
  } cases[] = {
      {4.0, 2616536.0, 4, 2616536, {}},
      {10.0, std::nullopt, 10, 0, {"memory.used"}},
      {std::nullopt, 0.0, 0, 0, {"cpu.cores"}},
  };
  for (const auto& c : cases) {
    ServerFacts f;
    f.gomaxprocs = c.gomaxprocs;
    f.heap_alloc = c.heap;
    std::vector<std::string> unavailable;
    const auto m = resources_from_statistics(f, unavailable);
    EXPECT_EQ(m.cpu.cores, c.cores);
    EXPECT_EQ(m.memory.used, c.used);
    // No made-up CPU from the worker count, no 12.5 % memory, no 85 % of a fixed disk.
    EXPECT_TRUE(std::isnan(m.cpu.usage));
    EXPECT_TRUE(std::isnan(m.memory.percentage));
    EXPECT_TRUE(std::isnan(m.disk.percentage));
    // 0 here stands for unknown, not for a disk without space; the name disk.total in the list
    // tells the two apart.
    EXPECT_EQ(m.disk.total, 0u);
    for (const char* name : {"cpu.usage", "cpu.load_average", "memory.total", "memory.percentage",
                             "disk.total", "disk.percentage"})
      EXPECT_THAT(unavailable, testing::Contains(std::string(name)));
    for (const auto& name : c.missing) EXPECT_THAT(unavailable, testing::Contains(name));
    // Unknown floats are written as null; the keys and their order stay.
    EXPECT_THAT(json::write(m), HasSubstr(R"("usage":null,"load_average":[null,null,null])"));
  }
  // No rule fires on figures that are unknown.
  RemoteSystemMetrics remote;
  std::vector<std::string> unavailable;
  // A high worker count alone is no sign of load. CPU, memory and disk stay NaN, and a comparison
  // with NaN is false, so no threshold is crossed.
  remote.system = resources_from_statistics(ServerFacts{.gomaxprocs = 64.0}, unavailable);
  EXPECT_TRUE(remote_bottleneck_rules(remote).empty());
}

// Moves the same settings from a network address to loopback. The connection is resolved both
// times, but username and password are attached only for loopback, so that they are not sent in
// clear over a network.
TEST(ServerResolution, EnvironmentCredentialsStayOffPlainNetworks) {
  MonitoringServerSettings s;
  // With no servers to probe, the outcome rests on the env_ fields set below.
  s.probe_servers.clear();
  s.env_username = "watcher";
  s.env_password = "s3cret";
  // Goes through the same lenient reading as other port texts, so the plus is dropped and 9999
  // remains.
  s.env_port = "+9999";
  s.env_host = "10.1.2.3";
  auto remote = resolve_monitoring_connection(s);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->id, "internal_monitoring");
  EXPECT_EQ(remote->port, 9999);
  EXPECT_FALSE(remote->username);
  EXPECT_FALSE(remote->password);
  s.env_host = "127.0.0.1";
  auto local = resolve_monitoring_connection(s);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->username, "watcher");
  EXPECT_EQ(local->password, "s3cret");
  EXPECT_EQ(local->database, "_internal");
}

// With no environment host and no probe that answers, the connection passed in is used as its own
// monitoring server. That holds only for a database that has the internal statistics, so the same
// connection marked as IoTDB gives none.
TEST(ServerResolution, WithoutAHostTheConnectionsOwnServerOrNone) {
  MonitoringServerSettings s;
  s.probe_servers = {{"127.0.0.1", 1}};  // nothing listens there
  EXPECT_FALSE(resolve_monitoring_connection(s));
  models::ConnectionConfig own;
  own.id = "mine";
  own.host = "127.0.0.1";
  own.port = 1234;
  EXPECT_EQ(resolve_monitoring_connection(s, own)->id, "mine");
  own.db_type = models::DbType::IoTDB;
  EXPECT_FALSE(resolve_monitoring_connection(s, own));
}

// A server that accepts connections and never answers.
class SilentServer {
 public:
  // Port 0, left by the zeroed address, lets the system choose a free port, and getsockname then
  // reads which one it was. The kernel completes connections into the listen backlog without
  // accept, so a client connects, sends its request and then waits for an answer that does not
  // come.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  // Owned by the object and closed in the destructor, so the server must outlive the calls made
  // against its port.
  int fd_;
  std::uint16_t port_ = 0;
};

// Checks that waiting is bounded at three levels: one probe, one statement, and a whole report
// made of several statements. The upper bounds of seconds are far above the limits of 300 and 700
// ms, so a slow machine does not fail the test, yet a missing limit would.
TEST(ServerResolution, ASilentServerCostsOnlyTheTimeLimit) {
  SilentServer silent;
  MonitoringServerSettings s;
  s.probe_servers = {{"127.0.0.1", silent.port()}};
  s.probe_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(resolve_monitoring_connection(s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  models::ConnectionConfig server;
  server.host = "127.0.0.1";
  server.port = silent.port();
  try {
    // A timeout has to arrive as MonitoringError like the other failures, so that callers need a
    // single catch.
    query_internal_database(server, "SHOW STATS", 300ms);
    ADD_FAILURE();
  } catch (const MonitoringError& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("请求失败: "));
  }
  // A whole report against the silent server ends by the limits too, and claims no figure.
  const auto report_start = std::chrono::steady_clock::now();
  // Here each statement has its own limit of 300 ms and the failures are absorbed: the call
  // returns, with empty optionals and NaN instead of zeros that would read as an idle server.
  const auto q = query_performance(server, "1h", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - report_start, 5s);
  EXPECT_FALSE(q.total_queries);
  EXPECT_FALSE(q.average_execution_time);
  EXPECT_TRUE(std::isnan(q.error_rate));
  // The given prefix is put before each name, and the order is fixed because ElementsAre compares
  // position by position.
  EXPECT_THAT(unavailable_query_figures(q, "q."),
              ElementsAre("q.total_queries", "q.average_execution_time", "q.slow_query_count",
                          "q.error_rate", "q.queries_per_second", "q.peak_qps"));
  // One deadline for the command: statements after it are not sent at all.
  const auto deadline = CommandDeadline::after(700ms);
  const auto start_all = std::chrono::steady_clock::now();
  // Each statement alone could take 10 s, but the deadline leaves 700 ms for all of them together.
  // The shorter of the two must win, or this call would run far past the 2 s checked below.
  const auto again = query_performance(server, "1h", 10s, deadline);
  EXPECT_LT(std::chrono::steady_clock::now() - start_all, 2s);
  EXPECT_FALSE(again.total_queries);
  // A deadline of 0 ms has passed as soon as it is made. Asking it for a statement limit throws,
  // so no statement starts with a limit of zero or less.
  const auto passed = CommandDeadline::after(0ms);
  EXPECT_TRUE(passed.passed());
  EXPECT_THROW(passed.statement_limit(10s), MonitoringError);
  const auto start_none = std::chrono::steady_clock::now();
  // The exception from the passed deadline is absorbed inside, so the call returns almost at once.
  // Even a single statement sent to the silent server would break the 100 ms bound.
  query_performance(server, "1h", 10s, passed);
  EXPECT_LT(std::chrono::steady_clock::now() - start_none, 100ms);
}

// The comparisons are strict: the first row sits exactly on the limits and finds nothing, while
// the second lies just above and finds all six. The third row crosses the second step of each
// rule, where CPU, memory, disk and query become critical but write and storage only high. The
// last row has an unknown memory figure, which must not fire. The vectors are compared in order,
// so the order of the rules is fixed as well.
TEST(Bottlenecks, ThresholdsAndSeverities) {
  struct Case {
    double cpu, memory, disk, qps, wps;
    std::uint64_t shards;
    std::vector<std::pair<std::string, std::string>> found;  // type, severity
  } cases[] = {
      {80, 85, 90, 100, 10000, 1000, {}},
      {80.1,
       85.1,
       90.1,
       100.1,
       10000.1,
       1001,
       {{"cpu", "high"},
        {"memory", "high"},
        {"disk", "high"},
        {"query", "medium"},
        {"write", "medium"},
        {"storage", "medium"}}},
      {95.1,
       95.1,
       98.1,
       500.1,
       50000.1,
       5001,
       {{"cpu", "critical"},
        {"memory", "critical"},
        {"disk", "critical"},
        {"query", "critical"},
        {"write", "high"},
        {"storage", "high"}}},
      {10, std::numeric_limits<double>::quiet_NaN(), 10, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    RemoteSystemMetrics m;
    m.system.cpu.usage = c.cpu;
    m.system.memory.percentage = c.memory;
    m.system.disk.percentage = c.disk;
    // 1536 / 1024 gives the 1.50 KB expected below, and 5 * 2^40 bytes give 5.00 TB. These numbers
    // serve only the text; the rule itself goes by the percentage set above.
    m.system.disk.used = 1536;
    m.system.disk.total = 5 * (1ull << 40);
    m.queries_per_second = c.qps;
    m.writes_per_second = c.wps;
    m.shard_count = c.shards;
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& b : remote_bottleneck_rules(m)) {
      found.emplace_back(b.type, b.severity);
      // 36 characters is the length of a UUID written with hyphens.
      EXPECT_EQ(b.id.size(), 36u);
      if (b.type == "disk") {
        EXPECT_THAT(b.description, HasSubstr("(已用 1.50 KB, 总计 5.00 TB)"));
      }
    }
    EXPECT_EQ(found, c.found) << c.cpu;
  }
  EXPECT_EQ(format_byte_size(512), "512.00 B");
  // TB is the largest unit, so 5 * 2^50 bytes is written as 5 * 1024 = 5120 TB and not with a unit
  // above it.
  EXPECT_EQ(format_byte_size(5 * (1ull << 50)), "5120.00 TB");
}

TEST(Bottlenecks, JsonFormHasTheDeclaredKeys) {
  SystemResourceMetrics s;
  // Rounded to one decimal, 96.04 reads as 96.0. The figures left at their defaults must fire no
  // rule, so the list has this one entry.
  s.cpu.usage = 96.04;
  const auto list = local_bottleneck_rules(s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].description, "CPU使用率达到 96.0%");
  // Collected in the order of the object, since the written form must keep the declared order and
  // not only the set of keys.
  std::vector<std::string> keys;
  const auto written = json::to_value(list[0]);
  for (const auto& m : written.as_object()) keys.emplace_back(m.key());
  EXPECT_THAT(keys,
              ElementsAre("id", "type", "severity", "title", "description", "impact", "duration",
                          "frequency", "status", "detected_at", "recommendations"));
}

// A query is kept only when it took more than 5000 ms: 5000 leaves the store empty and 5001 is the
// first entry. Whether advice can be given does not decide about storing.
TEST(QueryMetricStoreCommands, KeepsSlowQueriesUpToTheCapacity) {
  QueryMetricStore store;
  record_query_performance(store, "SELECT 1", "db", "c", 5000, 1);
  EXPECT_TRUE(store.lock()->entries.empty());
  record_query_performance(store, "SELECT * FROM m", "db", "c", 5001, 1);
  ASSERT_EQ(store.lock()->entries.size(), 1u);
  EXPECT_TRUE(store.lock()->entries.front().optimization);
  record_query_performance(store, "SHOW DATABASES", "db", "c", 5002, 1);
  EXPECT_FALSE(store.lock()->entries.back().optimization);  // no advice, still stored

  // With the two entries from above this makes 1002, two over the capacity of 1000. The oldest go
  // first, so 5001 and 5002 are dropped and 6000 moves to the front.
  for (std::uint64_t i = 0; i < 1000; ++i)
    record_query_performance(store, "q", "db", "c", 6000 + i, 0);
  auto list = store.lock();
  EXPECT_EQ(list->entries.size(), 1000u);
  EXPECT_EQ(list->entries.front().execution_time, 6000u);  // the two first ones are gone
}

// The two readers of the store differ. slow_query_analysis covers all connections and takes a
// plain limit, where 0 means an empty list. slow_query_log covers one connection and reads its
// limit and order from loosely typed options.
TEST(QueryMetricStoreCommands, AnalysisAndLogOrderAndLimit) {
  QueryMetricStore store;
  // The time is also passed as the row count, so a returned entry can be recognised by its rows.
  // Recording order is 7000, 9000, 8000, 9000, which is neither sorted up nor down.
  for (std::uint64_t t : {7000, 9000, 8000, 9000})
    record_query_performance(store, "q", "db", "c1", t, t);
  record_query_performance(store, "other", "db", "C1", 20000, 0);
  auto all = slow_query_analysis(store, 50);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].execution_time, 20000u);
  EXPECT_EQ(all[1].rows_returned, 9000u);
  EXPECT_EQ(slow_query_analysis(store, 0).size(), 0u);
  EXPECT_EQ(slow_query_analysis(store, 2).size(), 2u);

  // A null pointer stands for a call without options, which is not the same as options that are
  // empty or of the wrong type.
  const auto log = [&](const char* options) {
    return slow_query_log(store, "c1",
                          options ? std::optional(json::parse_value(options)) : std::nullopt);
  };
  auto plain = log(nullptr);
  EXPECT_EQ(plain.at("total"), 4);  // "C1" differs in letter case
  EXPECT_EQ(plain.at("queries").as_array()[0].at("duration"), 9000);
  EXPECT_EQ(plain.at("queries").as_array()[3].at("duration"), 7000);
  // A negative limit, a fractional one and options that are no object are ignored rather than
  // refused, so all four entries come back.
  for (const char* bad : {R"({"limit":-1})", R"({"limit":2.5})", "7"})
    EXPECT_EQ(log(bad).at("queries").as_array().size(), 4u) << bad;
  // minDuration leaves the two entries of 9000 ms. total counts them before the limit cuts the
  // list to one, so a caller can tell that more exist.
  auto limited = log(R"({"limit":1,"minDuration":8500})");
  EXPECT_EQ(limited.at("total"), 2);
  EXPECT_EQ(limited.at("queries").as_array().size(), 1u);
  auto newest = log(R"({"orderBy":"timestamp"})");
  EXPECT_EQ(newest.at("queries").as_array()[0].at("duration"), 9000);  // the last recorded
  EXPECT_EQ(newest.at("queries").as_array()[3].at("duration"), 7000);
  const auto entry = plain.at("queries").as_array()[0].as_object();
  EXPECT_EQ(entry.at("user"), "unknown");
  EXPECT_EQ(entry.at("frequency"), 1);
}

// The limits are strict again, and the second row lies exactly on them, with 838860800 = 800 *
// 1024 * 1024 bytes of traffic. It gets no warning, but is too busy for 系统运行良好 either. In the
// third row the full disk adds its own advice while that message stays, so the message does not
// depend on the disk.
TEST(LocalReport, ScoreAndRecommendations) {
  struct Case {
    double cpu, memory, disk;
    std::uint64_t traffic;
    std::vector<std::string> titles;
  } cases[] = {
      {0, 0, 0, 0, {"系统运行良好"}},
      {80, 85, 90, 838860800, {}},  // every figure exactly at its threshold
      {0, 0, 95, 0, {"磁盘空间不足", "系统运行良好"}},
      {90, 90, 0, 2097152000, {"CPU使用率过高", "内存使用率过高", "网络使用率较高"}},
  };
  const auto now = time::now();
  for (const auto& c : cases) {
    SystemResourceMetrics s;
    s.cpu.usage = c.cpu;
    s.memory.percentage = c.memory;
    s.disk.percentage = c.disk;
    s.network.bytes_in = c.traffic;
    const auto report = local_performance_report(s, {now - 1h, now});
    std::vector<std::string> titles;
    for (const auto& r : report.at("recommendations").as_array())
      titles.emplace_back(r.at("title").as_string());
    EXPECT_EQ(titles, c.titles) << c.cpu;
  }
  // Nothing is in use here, so the overall score is the full 100.
  SystemResourceMetrics idle;
  const auto text = json::write_value(local_performance_report(idle, {now - 1h, now}));
  // No database is measured by the local report: its figures are null and listed.
  EXPECT_THAT(text, HasSubstr(R"("avgQueryTime":null,"errorRate":null,"overallScore":100.0)"));
  EXPECT_THAT(text, HasSubstr(R"("throughput":null,"totalQueries":null})"));
  EXPECT_THAT(text, HasSubstr(R"("database":null)"));
  EXPECT_THAT(text, HasSubstr(R"("unavailable":["metrics.database","summary.avgQueryTime")"));
  // A figure the machine does not give is left out of the score, not counted as fully used.
  SystemResourceMetrics unknown_cpu;
  unknown_cpu.cpu.usage = std::numeric_limits<double>::quiet_NaN();
  unknown_cpu.memory.percentage = 50;
  const auto partial = local_performance_report(unknown_cpu, {now - 1h, now});
  // The free shares are weighted: memory 50 * 0.3 = 15, disk 100 * 0.2 = 20, network 100 * 0.1 =
  // 10. Together that is 45 out of the remaining weight of 0.6, hence 75. Without the division the
  // missing CPU would pull the score down to 45, as if it were fully used.
  EXPECT_DOUBLE_EQ(partial.at("summary").at("overallScore").as_double(), (15 + 20 + 10) / 0.6);
}

TEST(RemoteReport, QueryFiguresComeFromTheStoreAndNoErrorRateIsClaimed) {
  // Declared before the context, so it is destroyed after the services that were given a path
  // inside it.
  test_support::TempHome home;
  MonitoringContext c;
  c.connections = std::make_shared<ConnectionService>(
      std::make_shared<utils::EncryptionService>(
          utils::EncryptionService::create("0123456789abcdefghijklmnopqrstuv")),
      home.root() / "connections.json");
  c.sampler = std::make_shared<LocalSampler>();
  c.metrics = std::make_shared<QueryMetricStore>();
  const auto end = time::now();
  const TimeRange period{end - 2h, end};
  {
    // Entries are written straight into the store, because record_query_performance would drop the
    // one of 5000 ms and takes no timestamp. The handle from lock() ends with this block, before
    // the report reads the same store.
    auto list = c.metrics->lock();
    const auto add = [&](std::string connection, time::Timestamp at, std::uint64_t ms) {
      QueryMetric m;
      m.connection_id = std::move(connection);
      m.timestamp = at;
      m.execution_time = ms;
      list->entries.push_back(std::move(m));
    };
    add("c1", period.start, 5000);  // both ends count; exactly 5000 ms is not slow
    add("c1", period.end, 5001);
    // One second too early, and the next entry belongs to another connection. Were either counted,
    // the total of 2 and the average of 5000.5 below would both be wrong.
    add("c1", period.start - 1s, 9000);
    add("other", end - 1h, 9000);
  }
  const auto report = generate_performance_report(c, "c1", period);
  // Judges by the written text, which is what a client of the report gets to see.
  const auto null = [](const boost::json::value& v) { return json::write_value(v) == "null"; };
  const auto& summary = report.at("summary");
  EXPECT_EQ(summary.at("totalQueries"), 2);
  EXPECT_EQ(summary.at("slowQueriesCount"), 1);
  // (5000 + 5001) / 2 = 5000.5. The throughput is two queries over the two hours, 2 / 7200 per
  // second.
  EXPECT_EQ(summary.at("avgQueryTime"), 5000.5);
  EXPECT_EQ(summary.at("throughput").as_double(), 2.0 / 7200);
  // The store records no failed query: no share of slow queries passes for an error rate.
  EXPECT_TRUE(null(summary.at("errorRate")));
  const auto& errors = report.at("trends").at("errorRate").as_array();
  // The period is cut into ten parts of 12 minutes each. ASSERT guards the access to index 9
  // below.
  ASSERT_EQ(errors.size(), 10u);
  for (const auto& point : errors) EXPECT_TRUE(null(point.at("value")));
  const auto& queries = report.at("trends").at("queryPerformance").as_array();
  EXPECT_EQ(queries[0].at("value"), 5000.0);
  // The query lies exactly on the end of the period and must fall into the last part, not into an
  // eleventh one. Part 5 holds no query, so its value is null and not 0, which would read as
  // instant answers.
  EXPECT_EQ(queries[9].at("value"), 5001.0);
  EXPECT_TRUE(null(queries[5].at("value")));
  const auto listed = json::write_value(report.at("unavailable"));
  EXPECT_THAT(listed, AllOf(HasSubstr("\"summary.errorRate\""), HasSubstr("\"trends.errorRate\"")));
  // The connection is not saved: its server's figures are a failure record, not a figure.
  EXPECT_EQ(report.at("bottlenecks").as_array()[0].at("title"), "无法获取远程服务器指标");

  // A connection with nothing recorded in the period has no query figures: null and listed as
  // unavailable, and the score leaves them out rather than counting them perfect.
  const auto empty = generate_performance_report(c, "idle", period);
  const auto& nothing = empty.at("summary");
  for (const char* key : {"totalQueries", "avgQueryTime", "throughput", "slowQueriesCount"})
    EXPECT_TRUE(null(nothing.at(key))) << key;
  // This text tells the reader that the count covers the queries recorded by this program for the
  // connection, not all that the server ran. It stays even when the figures are null.
  EXPECT_EQ(nothing.at("totalQueriesCounts"),
            "本程序为此连接记录的查询（不是服务器执行的全部查询）");
  const auto unavailable = json::write_value(empty.at("unavailable"));
  for (const char* key : {"summary.totalQueries", "summary.avgQueryTime", "summary.throughput",
                          "summary.slowQueriesCount"})
    EXPECT_THAT(unavailable, HasSubstr(fmt::format("\"{}\"", key))) << key;
  EXPECT_EQ(summary.at("totalQueriesCounts"), nothing.at("totalQueriesCounts"));
}

// The widest range runs over the whole 64-bit nanosecond scale. Its length, end minus start, does
// not fit into a signed 64-bit number, so a point computed by a plain subtraction would overflow
// and could land before the start.
TEST(Periods, WideRangesStayInOrderAndBackwardRangesAreRefused) {
  using std::chrono::nanoseconds;
  const TimeRange widest{time::Timestamp(nanoseconds(std::numeric_limits<std::int64_t>::min())),
                         time::Timestamp(nanoseconds(std::numeric_limits<std::int64_t>::max()))};
  time::Timestamp previous = widest.start;
  for (int i = 1; i <= 12; ++i) {
    const auto t = period_point(widest, i, 12);
    EXPECT_GT(t, previous) << i;
    previous = t;
  }
  // The last point must hit the end exactly; a calculation in double would lose the low digits at
  // this size.
  EXPECT_EQ(period_point(widest, 12, 12), widest.end);
  const auto now = time::now();
  // One twelfth of an hour is 5 minutes. Point 0 would be the start, so the points run from 1 to
  // 12.
  EXPECT_EQ(period_point({now - 1h, now}, 1, 12), now - 1h + 5min);
  try {
    // Only one second backward, yet refused rather than swapped or replaced by the last hour.
    period_or_last_hour(TimeRange{now, now - 1s});
    ADD_FAILURE();
  } catch (const MonitoringError& e) {
    EXPECT_STREQ(e.what(), "无效的时间范围: 结束时间早于开始时间");
  }
}

// The charts join the snapshots of the last hour with the reading just taken, which is placed
// last. Of the three snapshots two are recent enough, so each chart has 2 + 1 = 3 points. Both
// modes must give the same result.
TEST(SystemCharts, TheMonitorsSnapshotsThenThisReadingAndNothingMadeUp) {
  SystemResourceMetrics s;
  s.cpu.usage = 42;
  s.memory.available = 42;
  s.network.bytes_in = 7;
  const auto now = time::now();
  std::vector<SystemMetricsSnapshot> history(3);
  history[0].timestamp = now - 2h;  // older than the hour: left out
  history[1].timestamp = now - 10min;
  history[1].cpu_usage = 12.5;
  history[1].network_in = 5;
  // The other fields keep their defaults; this snapshot only has to be counted.
  history[2].timestamp = now - 5min;
  for (const char* mode : {"remote", "local"}) {
    const auto charts = system_performance_metrics(s, history, mode, now);
    const auto& cpu = charts.at("cpu").as_array();
    ASSERT_EQ(cpu.size(), 3u);
    EXPECT_EQ(cpu[0].at("usage"), 12.5);
    EXPECT_EQ(cpu[2].at("usage"), 42.0);
    EXPECT_EQ(cpu[2].at("timestamp").as_string(), time::format_rfc3339(now));
    EXPECT_EQ(charts.at("network").as_array()[0].at("bytesIn"), 5);
    EXPECT_EQ(charts.at("network").as_array()[2].at("bytesIn"), 7);
    // Snapshots give no available memory, so their points are null while the current reading
    // supplies 42. Because the series has gaps, memory.available is still listed as unavailable
    // below.
    EXPECT_TRUE(charts.at("memory").as_array()[0].at("available").is_null());
    // Index 2 is the current reading, after the two snapshots.
    EXPECT_EQ(charts.at("memory").as_array()[2].at("available"), 42);
    EXPECT_TRUE(charts.at("disk").as_array()[2].at("readIops").is_null());
    EXPECT_TRUE(charts.at("queries").as_array()[2].at("completed").is_null());
    EXPECT_TRUE(charts.at("connections").as_array()[0].at("total").is_null());
    EXPECT_EQ(json::write_value(charts.at("unavailable")),
              R"(["disk","connections","queries","memory.available","network.packetsIn",)"
              R"("network.packetsOut"])");
  }
  // Without the monitor running: this reading alone.
  EXPECT_EQ(system_performance_metrics(s, {}, "local", now).at("cpu").as_array().size(), 1u);
}

// The latency has two special values that must not be mixed up. -1 says that the probe failed and
// makes the card critical, whereas NaN says that no latency was measured and is not held against
// the source. 600 ms still counts as good; 1500 ms together with a size of 2 GiB gives a warning.
TEST(DataSourceCards, HealthFollowsWhatWasMeasured) {
  struct Case {
    double latency;
    std::optional<std::uint64_t> size;
    std::string score;
  } cases[] = {
      {-1.0, std::nullopt, "critical"},  // the probe failed: never "good"
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt, "good"},  // no latency measured
      {600.0, std::nullopt, "good"},
      {1500.0, 2ull << 30, "warning"},
  };
  for (const auto& c : cases) {
    DataSourcePerformanceMetrics m;
    m.connection_latency = c.latency;
    m.database_size = c.size;
    assess_health(m);
    EXPECT_EQ(m.health_score, c.score) << c.latency;
  }
  DataSourcePerformanceMetrics unknown;
  unknown.connection_latency = std::numeric_limits<double>::quiet_NaN();
  // The list is set by hand: writing the metrics turns NaN and empty optionals into null, but the
  // names of the missing figures come from whoever filled the structure.
  unknown.unavailable = {"connectionLatency", "databaseSize"};
  const auto text = json::write(unknown);
  EXPECT_THAT(text, HasSubstr(R"("connectionLatency":null)"));
  EXPECT_THAT(text, HasSubstr(R"("databaseSize":null,"tableCount":null,"recordCount":null)"));
  EXPECT_THAT(text, HasSubstr(R"("unavailable":["connectionLatency","databaseSize"])"));
}

}  // namespace
}  // namespace quorvanta::services::monitoring
