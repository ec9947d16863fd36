// The InfluxDB 2.x driver, the plain 2.x/3.x client and the server probes against the fake
// InfluxDB 2.x/3.x server of tests/peers/influx2, started once for the suite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "database/client.hpp"
#include "database/influxdb/plain/v2_client.hpp"
#include "database/influxdb/v2_driver.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "models/connection.hpp"
#include "support/error_of.hpp"
#include "support/log_capture.hpp"
#include "utils/http_client.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"

namespace quorvanta::database {
namespace {

using namespace std::chrono_literals;
using influxdb::DriverError;
using influxdb::DriverQuery;
using influxdb::QueryLanguage;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fake's own credentials are the defaults throughout, so a test that overrides nothing gets a
// connection the server accepts, and one that provokes a refusal changes just the value it is
// about.
constexpr const char* kToken = peers::kFakeToken;
constexpr const char* kOrg = peers::kFakeOrg;
constexpr const char* kBucket = peers::kFakeBucket;
// Compared whole, so the driver's connection test and the plain client's 3.x test must both
// produce exactly this text; the database list of 3.x wraps the same words and adds the status
// after them.
constexpr const char* kAuthFailed = "认证失败: API Token 无效或没有权限";

using Request = peers::FakeRequest;
using peers::FakeInflux;

// Builds a connection to the fake on loopback. The version is preset to "2.x", which settles
// detection without a request, so tests of detection have to reset it. The bucket is filled in as
// well, and a test of the missing-bucket case must clear it. The timeout counts seconds: the hang
// tests pass 1 and expect an error in under three.
models::ConnectionConfig connection(std::uint16_t port, std::string token = kToken,
                                    std::string org = kOrg, std::uint64_t timeout = 5) {
  models::ConnectionConfig c;
  c.id = "v2";
  c.name = "fake";
  c.host = "127.0.0.1";
  c.port = port;
  c.timeout = timeout;
  c.version = "2.x";
  c.v2_config = models::InfluxDBV2Config{std::move(token), std::move(org), kBucket, false};
  return c;
}

using test_support::error_of;

// Finds a cell by column name, so callers don't depend on column positions. For columns {"",
// "result", "table"}, "table" gives index 2; a row of two cells then yields nullptr, as does a
// column that isn't there. The pointer refers into the row and lives no longer than it. Callers
// that dereference it without a check rely on the column being present.
const boost::json::value* cell(const influxdb::DriverQueryResult& r, const models::Row& row,
                               std::string_view column) {
  const auto it = std::find(r.columns.begin(), r.columns.end(), column);
  if (it == r.columns.end()) return nullptr;
  const auto i = static_cast<std::size_t>(it - r.columns.begin());
  return i < row.size() ? &row[i] : nullptr;
}

// One fake server process serves the whole suite through the static fake_, and a reset before each
// test drops the buckets, faults and recorded requests of the one before. Tests steer the server
// with control(), act through a driver or plain client, then inspect requests(). Checks on
// requests().back() therefore hold only if no other call is made between the action and the check.
class InfluxV2Fake : public ::testing::Test {
 protected:
  // GoogleTest runs this once per test suite, and the derived InfluxV3Fake is a suite of its own,
  // so it gets its own server through the same pointer after this suite has released the first.
  static void SetUpTestSuite() { fake_ = std::make_unique<FakeInflux>(); }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override { fake_->control(R"({"reset": true})"); }

  // Each call makes a new driver on the current port. Being static, it can be called from the
  // captureless lambdas handed to error_of, where no fixture object is available.
  static std::shared_ptr<influxdb::InfluxDBV2Driver> driver(std::string token = kToken,
                                                            std::string org = kOrg,
                                                            std::uint64_t timeout = 5) {
    return influxdb::make_v2_driver(
        connection(fake_->port(), std::move(token), std::move(org), timeout));
  }
  // The organisation is fixed to kOrg here; a test that needs a different configuration builds its
  // ConnectionConfig and calls create_influxdb2x_client itself.
  static InfluxDB2xClient client(std::string token = kToken, std::uint64_t timeout = 5) {
    return create_influxdb2x_client(connection(fake_->port(), std::move(token), kOrg, timeout));
  }
  // The language has to be set: a DriverQuery left at its default goes to the InfluxQL endpoint,
  // as the InfluxQL test below relies on.
  static DriverQuery flux(std::string text) {
    DriverQuery q;
    q.query = std::move(text);
    q.language = QueryLanguage::Flux;
    return q;
  }

  static std::unique_ptr<FakeInflux> fake_;
};

std::unique_ptr<FakeInflux> InfluxV2Fake::fake_;

TEST_F(InfluxV2Fake, DriverWriteThenFluxTypesEveryColumn) {
  const auto d = driver();
  // The first line covers the five line protocol field types: float, integer (i), string, boolean
  // and unsigned (u). The comma inside the quoted string checks that CSV quoting survives the way
  // back. Five fields for host a and one for host b make the six rows expected below, as Flux
  // returns a row per field value.
  d->write(
      "cpu,host=a usage=1,n=3i,s=\"x,y\",ok=true,c=7u 1700000000000000000\n"
      "cpu,host=b usage=2.5 1700000001000000000",
      {kBucket, std::nullopt, std::nullopt});
  const Request write = fake_->requests().back();
  EXPECT_EQ(write.method, "POST");
  EXPECT_EQ(write.path, "/api/v2/write");
  // Parameters are compared as an ordered list of pairs, so a change in the order in which the
  // driver builds them fails here even though a server would not mind.
  EXPECT_EQ(write.params, (std::vector<std::pair<std::string, std::string>>{
                              {"org", kOrg}, {"bucket", kBucket}, {"precision", "ns"}}));
  EXPECT_EQ(write.header("Authorization"), fmt::format("Token {}", kToken));
  EXPECT_EQ(write.header("Content-Type"), "text/plain; charset=utf-8");

  const auto r = d->query(flux(R"(from(bucket: "qv-bucket") |> range(start: 0))"));
  // The first column has an empty name because Flux's annotated CSV begins each record with a
  // column reserved for annotations; it is kept, so positions match the CSV.
  EXPECT_THAT(r.columns, ElementsAre("", "result", "table", "_start", "_stop", "_time", "_value",
                                     "_field", "_measurement", "host"));
  ASSERT_EQ(r.rows.size(), 6u);
  EXPECT_EQ(r.row_count, 6u);
  EXPECT_TRUE(r.execution_time.has_value());
  std::map<std::string, std::string> by_field;
  for (const auto& row : r.rows) {
    EXPECT_TRUE(cell(r, row, "table")->is_int64());
    // Keyed by field and host, since a field name alone repeats across hosts (usage/a and
    // usage/b). Writing the value as JSON makes its type part of the comparison: the integer 3
    // prints as 3, while the float 1 prints as 1.0.
    by_field[std::string(cell(r, row, "_field")->as_string()) + "/" +
             std::string(cell(r, row, "host")->as_string())] =
        json::write_value(*cell(r, row, "_value"));
  }
  EXPECT_EQ(by_field, (std::map<std::string, std::string>{{"c/a", "7"},
                                                          {"n/a", "3"},
                                                          {"ok/a", "true"},
                                                          {"s/a", R"("x,y")"},
                                                          {"usage/a", "1.0"},
                                                          {"usage/b", "2.5"}}));

  const Request query = fake_->requests().back();
  EXPECT_EQ(query.path, "/api/v2/query");
  EXPECT_EQ(query.params, (std::vector<std::pair<std::string, std::string>>{{"org", kOrg}}));
  EXPECT_EQ(query.header("Accept"), "application/csv");
  // Checked as a prefix because the request body goes on after the type; the escaped quotes show
  // that the program travels as a JSON string.
  EXPECT_THAT(
      query.body,
      StartsWith(R"js({"query":"from(bucket: \"qv-bucket\") |> range(start: 0)","type":"flux")js"));
}

TEST_F(InfluxV2Fake, DriverInfluxQLThroughTheCompatibilityEndpoint) {
  const auto d = driver();
  d->write("mem free=5i 1700000000000000000", {kBucket, std::nullopt, std::nullopt});
  // No language is set, so the query takes the InfluxQL path: GET /query, with the bucket's name
  // passed as the database.
  DriverQuery q;
  q.query = "SELECT * FROM mem";
  q.database = kBucket;
  const auto r = d->query(q);
  ASSERT_EQ(r.statements.size(), 1u);
  ASSERT_TRUE(r.statements[0].series);
  const auto& series = r.statements[0].series->at(0);
  EXPECT_EQ(series.name, "mem");
  EXPECT_THAT(series.columns, ElementsAre("time", "free"));
  ASSERT_EQ(r.first_rows().size(), 1u);
  EXPECT_EQ(r.row_count, 1u);
  // 1700000000000000000 ns is 1700000000 s after the epoch, that is 2023-11-14T22:13:20Z. The time
  // arrives as RFC 3339 text, and the integer field stays an integer.
  EXPECT_EQ(json::write_value(boost::json::value(r.first_rows()[0])),
            R"(["2023-11-14T22:13:20Z",5])");

  // Without a database the driver still sends db, but empty, so the refusal comes from the server
  // and ends in a bare colon where the name would stand.
  q.database.reset();
  EXPECT_EQ(error_of<DriverError>([&] { d->query(q); }),
            "解析 InfluxQL 结果失败: 查询错误: database not found: ");
  const Request sent = fake_->requests().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, "/query");
  EXPECT_EQ(sent.params, (std::vector<std::pair<std::string, std::string>>{
                             {"q", "SELECT * FROM mem"}, {"db", ""}}));
  // Looks at the raw query string, since the decoded params would hide the encoding: a space must
  // be %20 and the asterisk %2A.
  EXPECT_THAT(sent.query, HasSubstr("q=SELECT%20%2A%20FROM%20mem"));
  // The 1.x-compatible route of 2.x takes Token (or Basic, or u and p), never Bearer.
  EXPECT_EQ(sent.header("Authorization"), fmt::format("Token {}", kToken));

  q.language = QueryLanguage::SQL;
  // The log is cleared first so that the empty list below proves SQL is turned down inside the
  // driver, before any request leaves.
  fake_->control(R"({"clear_requests": true})");
  EXPECT_EQ(error_of<DriverError>([&] { d->query(q); }), "InfluxDB 2.x 不支持 SQL 查询语言");
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(InfluxV2Fake, DriverBucketsAsDatabases) {
  const auto d = driver();
  EXPECT_THAT(d->list_databases(), ElementsAre("_monitoring", "_tasks", kBucket));

  // A name that would end a Flux literal or start an interpolation if it were not escaped.
  const std::string odd = R"(odd "name" ${x} \ here)";
  d->create_database(odd);
  const auto sent = fake_->requests();
  // Listing made at least one request, and creating makes two: a lookup that turns the
  // organisation's name into its ID, then the POST. Hence the lookup is second from the end and
  // the POST last.
  ASSERT_GE(sent.size(), 3u);
  const Request& lookup = sent[sent.size() - 2];
  EXPECT_EQ(lookup.path, "/api/v2/orgs");
  EXPECT_EQ(lookup.params, (std::vector<std::pair<std::string, std::string>>{{"org", kOrg}}));
  const auto created = json::parse_value(sent.back().body);
  EXPECT_EQ(created.at("orgID").as_string(), fake_->org_id());
  EXPECT_EQ(created.at("name").as_string(), odd);
  EXPECT_TRUE(created.at("retentionRules").as_array().empty());
  EXPECT_THAT(d->list_databases(), Contains(odd));

  d->write("cpu,host=h1 idle=1,busy=2i", {odd, std::nullopt, std::nullopt});
  EXPECT_THAT(d->list_measurements(odd), ElementsAre("cpu"));
  const auto schema = d->describe_measurement(odd, "cpu");
  EXPECT_EQ(schema.name, "cpu");
  std::vector<std::string> fields, tags;
  for (const auto& f : schema.fields) fields.push_back(f.name);
  for (const auto& t : schema.tags) tags.push_back(t.name);
  // The fields were written as idle, busy but come back in alphabetical order, which callers may
  // see in lists of fields.
  EXPECT_THAT(fields, ElementsAre("busy", "idle"));
  // Contains, unlike the exact match for fields, leaves room for other tag keys in the answer
  // beside the one written.
  EXPECT_THAT(tags, Contains("host"));
  // The default bucket is still empty, so the write and the schema queries under the odd name
  // stayed inside that bucket.
  EXPECT_TRUE(d->list_measurements(kBucket).empty());

  EXPECT_THAT(error_of<DriverError>([&] { d->create_database(odd); }),
              StartsWith("创建存储桶失败 (422 Unprocessable Entity): "));
  // An unknown organisation is caught at the lookup step and gets the driver's own message, not
  // the HTTP status form used when the POST itself is refused.
  EXPECT_EQ(error_of<DriverError>([&] { driver(kToken, "nope")->create_database("x"); }),
            "组织不存在: nope");

  d->drop_database(odd);
  EXPECT_EQ(fake_->requests().back().method, "DELETE");
  EXPECT_THAT(d->list_databases(), ::testing::Not(Contains(odd)));
  // Dropping works by finding the bucket through the list first. With the log cleared, the single
  // GET shows that an unknown name ends there and no DELETE is sent.
  fake_->control(R"({"clear_requests": true})");
  EXPECT_EQ(error_of<DriverError>([&] { d->drop_database("absent"); }), "存储桶不存在: absent");
  EXPECT_THAT(fake_->paths(), ElementsAre("GET /api/v2/buckets"));
}

// A connection test's latency in milliseconds, with room for a loaded machine.
constexpr std::uint64_t kLatencyBoundMs = 60000;

TEST_F(InfluxV2Fake, DriverTestConnectionNeverPassesAWrongToken) {
  EXPECT_LT(driver()->test_connection(), kLatencyBoundMs);
  // The connection test asks for the bucket list with a limit of one: enough to need a valid
  // token, without fetching a whole page.
  EXPECT_EQ(fake_->requests().back().params,
            (std::vector<std::pair<std::string, std::string>>{{"limit", "1"}}));
  EXPECT_EQ(error_of<DriverError>([] { driver("wrong-token")->test_connection(); }), kAuthFailed);
  // An empty token must end in the same error as a wrong one, so a connection saved without a
  // token cannot pass the test.
  EXPECT_EQ(error_of<DriverError>([] { driver("")->test_connection(); }), kAuthFailed);

  // Each fault serves one request, so the three calls below use them up in this order. The second
  // matters most: status 200 with an "unauthorized" body must still count as a refusal, so the
  // status alone is not enough. The 500 is not taken for an authentication failure and is reported
  // with its status and body.
  fake_->control(
      R"({"faults": [{"path": "/api/v2/buckets", "kind": "status", "status": 403, "times": 1},
                                {"path": "/api/v2/buckets", "kind": "respond", "status": 200, "times": 1,
                                 "body": "{\"code\":\"unauthorized\",\"message\":\"unauthorized access\"}"},
                                {"path": "/api/v2/buckets", "kind": "status", "status": 500, "times": 1}]})");
  EXPECT_EQ(error_of<DriverError>([] { driver()->test_connection(); }), kAuthFailed);
  EXPECT_EQ(error_of<DriverError>([] { driver()->test_connection(); }), kAuthFailed);
  EXPECT_EQ(
      error_of<DriverError>([] { driver()->test_connection(); }),
      R"(连接测试失败 (500 Internal Server Error): {"code": "internal error", "message": "injected failure"})");
}

TEST_F(InfluxV2Fake, DriverFaults) {
  // A one-second timeout against an eight-second hang: the bound of three seconds below can only
  // be met if the driver's own timeout ends the query, not the server's late answer.
  const auto d = driver(kToken, kOrg, 1);
  fake_->control(
      R"({"faults": [{"path": "/api/v2/query", "kind": "hang", "seconds": 8, "times": 1}]})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(error_of<DriverError>([&] { d->query(flux("buckets()")); }),
              StartsWith("查询请求失败: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A reset on a reused connection is retried once by the HTTP client: these resets persist.
  fake_->control(
      R"({"clear_faults": true, "faults": [{"path": "/api/v2/query", "kind": "reset"}]})");
  EXPECT_THAT(error_of<DriverError>([&] { d->query(flux("buckets()")); }),
              StartsWith("查询请求失败: "));
  // The reset above has no "times" and would go on for good, so it is cleared first. The three new
  // faults sit on different paths and wait independently, which lets the 503 for the write stay
  // pending while the query and the bucket list run.
  fake_->control(R"({"clear_faults": true, "faults": [
      {"path": "/api/v2/query", "kind": "status", "status": 500, "times": 1},
      {"path": "/api/v2/buckets", "kind": "bad_body", "times": 1},
      {"path": "/api/v2/write", "kind": "status", "status": 503, "times": 1, "body": "busy"}]})");
  EXPECT_THAT(error_of<DriverError>([&] { d->query(flux("buckets()")); }),
              StartsWith("查询失败 (500 Internal Server Error): {"));
  EXPECT_THAT(error_of<DriverError>([&] { d->list_databases(); }), HasSubstr("EOF"));
  // No clear_faults here: the 503 queued for /api/v2/write must survive until the write below.
  // This reset is unlimited and stays in force to the end of the test.
  fake_->control(R"({"faults": [{"path": "/api/v2/buckets", "kind": "reset"}]})");
  // The message of a transport failure may not contain "http" anywhere, which rules out passing
  // the request's address on to the user.
  EXPECT_THAT(error_of<DriverError>([&] { d->list_databases(); }),
              ::testing::Not(HasSubstr("http")));
  // A write failure carries the status and the body as the server sent it, here the plain text
  // "busy" and not JSON.
  EXPECT_EQ(error_of<DriverError>([&] {
              d->write("m v=1", {kBucket, std::nullopt, std::nullopt});
            }),
            "写入失败 (503 Service Unavailable): busy");

  // The server's own refusal of a Flux program, passed on whole.
  EXPECT_EQ(
      error_of<DriverError>([&] { d->query(flux(R"(from(bucket: "missing"))")); }),
      R"(查询失败 (404 Not Found): {"code": "not found", "message": "failed to initialize execute state: could not find bucket \"missing\""})");

  // The bucket route is still being reset at this point, so a healthy answer also shows that
  // health() does not go through that route.
  const auto health = d->health();
  EXPECT_EQ(health.status, influxdb::HealthStatus::Healthy);
  EXPECT_EQ(health.version, "v2.7.12");
}

TEST_F(InfluxV2Fake, PlainClientOrganisationsAndBuckets) {
  const InfluxDB2xClient c = client();
  EXPECT_THAT(c.list_organizations_v2(), ElementsAre(kOrg));
  EXPECT_THAT(c.list_buckets_v2(kOrg), ElementsAre("_monitoring", "_tasks", kBucket));
  const Request listed = fake_->requests().back();
  EXPECT_EQ(listed.params,
            (std::vector<std::pair<std::string, std::string>>{{"org", kOrg}, {"limit", "100"}}));
  // The organisation's name contains a space and an ampersand. Left unescaped, the ampersand would
  // end the org parameter after "Qv Org" and start another one named "Co".
  EXPECT_EQ(listed.query, "org=Qv%20Org%26Co&limit=100");
  EXPECT_EQ(listed.header("Authorization"), fmt::format("Token {}", kToken));
  EXPECT_EQ(error_of<InfluxDB2xError>([&] { c.list_buckets_v2("nope"); }),
            "无法获取组织 nope 的存储桶列表：API 请求失败，请检查连接配置和权限");

  models::BucketInfo info = c.get_bucket_details_v2(kBucket);
  EXPECT_EQ(info.id, fake_->bucket_id(kBucket));
  EXPECT_EQ(info.name, kBucket);
  EXPECT_EQ(info.org_id, fake_->org_id());
  // A 2.x bucket carries its organisation's ID only; the name comes from the organisation.
  EXPECT_EQ(info.org_name, kOrg);
  // Zero is a value of its own and not the same as no value: a bucket whose retentionRules array
  // is empty gives an empty optional, as checked further down. Code that uses the period has to
  // keep the two apart.
  EXPECT_EQ(info.retention_period, 0);
  EXPECT_TRUE(info.created_at.has_value());

  // A retention update as the bucket commands make it, then read back.
  const auto patched = fake_->send(
      "PATCH", "/api/v2/buckets/" + info.id,
      R"({"retentionRules": [{"type": "expire", "everySeconds": 3600}], "description": "hourly"})",
      {{"Authorization", fmt::format("Token {}", kToken)}, {"Content-Type", "application/json"}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  info = c.get_bucket_details_v2(kBucket);
  EXPECT_EQ(info.retention_period, 3600);
  EXPECT_EQ(info.description, "hourly");

  EXPECT_EQ(error_of<InfluxDB2xError>([&] { c.get_bucket_details_v2("absent"); }),
            "无法获取存储桶 absent 的详细信息");
  // The faults are used up per path in this order: the two bucket answers by the two
  // get_bucket_details_v2 calls, the two organisation answers by the two list calls after them.
  // This works only because the first bucket names its organisation itself, so no lookup on
  // /api/v2/orgs is made and none of the answers meant for the list calls is spent early.
  fake_->control(R"({"faults": [
      {"path": "/api/v2/buckets", "kind": "respond", "times": 1,
       "body": "{\"buckets\":[{\"id\":\"1\",\"name\":\"b\",\"org\":\"o\",\"retentionRules\":[]}]}"},
      {"path": "/api/v2/buckets", "kind": "respond", "times": 1, "body": "{\"buckets\":[]}"},
      {"path": "/api/v2/orgs", "kind": "respond", "times": 1, "body": "{\"orgs\":[]}"},
      {"path": "/api/v2/orgs", "kind": "respond", "times": 1, "body": "{}"}]})");
  info = c.get_bucket_details_v2("b");
  EXPECT_EQ(info.org_name, "o");
  EXPECT_FALSE(info.retention_period.has_value());
  // A successful answer with an empty bucket list is treated as not found and gives the same error
  // as a bucket the server refuses.
  EXPECT_EQ(error_of<InfluxDB2xError>([&] { c.get_bucket_details_v2("b"); }),
            "无法获取存储桶 b 的详细信息");
  // An empty orgs array is a valid answer and yields an empty list; an answer without the orgs key
  // is a failure. The next check covers the latter, and a wrong token ends in the same message.
  EXPECT_TRUE(c.list_organizations_v2().empty());
  const std::string no_orgs = "无法获取组织列表：API 请求失败，请检查连接配置和网络状态";
  EXPECT_EQ(error_of<InfluxDB2xError>([&] { c.list_organizations_v2(); }), no_orgs);
  EXPECT_EQ(error_of<InfluxDB2xError>([&] { client("wrong").list_organizations_v2(); }), no_orgs);
}

TEST_F(InfluxV2Fake, PlainClientWritesAndQueries) {
  const InfluxDB2xClient c = client();
  const models::QueryResult written =
      c.execute_query_v2("  cpu,host=a value=1 1700000000000000000\n");
  EXPECT_EQ(written.row_count, 1u);
  EXPECT_EQ(written.sql_type, "INSERT");
  ASSERT_TRUE(written.messages.has_value());
  ASSERT_EQ(written.messages->size(), 1u);
  EXPECT_EQ((*written.messages)[0].message, "数据写入成功");
  EXPECT_TRUE(written.results.empty());
  const Request write = fake_->requests().back();
  EXPECT_EQ(write.body, "  cpu,host=a value=1 1700000000000000000\n");
  EXPECT_EQ(write.query, "org=Qv%20Org%26Co&bucket=qv-bucket&precision=ns");

  const models::QueryResult r = c.execute_query_v2(
      R"(from(bucket: "qv-bucket") |> range(start: 0) |> filter(fn: (r) => r.host == "a"))");
  // The filter keeps the one point written above, so the row count of 1 also confirms that the
  // write with surrounding blanks was stored.
  EXPECT_EQ(r.sql_type, "SELECT");
  EXPECT_EQ(r.row_count, 1u);
  ASSERT_TRUE(r.columns && r.data);
  EXPECT_THAT(*r.columns, ElementsAre("", "result", "table", "_start", "_stop", "_time", "_value",
                                      "_field", "_measurement", "host"));
  // Index 2 is the table column and 6 is _value. The plain client returns numbers as doubles, so
  // even the table number reads 0.0, whereas the driver gives that column as an integer.
  EXPECT_EQ(json::write_value(boost::json::value((*r.data)[0][2])), "0.0");
  EXPECT_EQ(json::write_value(boost::json::value((*r.data)[0][6])), "1.0");
  const Request query = fake_->requests().back();
  EXPECT_EQ(query.query, "org=Qv%20Org%26Co");
  // The organisation is sent twice, in the query string and in the JSON body; the driver's query
  // in the first test puts org among the parameters too.
  EXPECT_EQ(json::parse_value(query.body).at("org").as_string(), kOrg);

  // Text that is not line protocol is sent as Flux, even if it looks like SQL, so the refusal is
  // the server's parse error and not a check in the client.
  EXPECT_THAT(error_of<InfluxDB2xError>([&] { c.execute_query_v2("select x from y"); }),
              StartsWith(R"(Flux 查询失败 (400 Bad Request): {"code": "invalid")"));

  // Without a configured bucket a write goes to "default", which this server does not have.
  models::ConnectionConfig no_bucket = connection(fake_->port());
  no_bucket.v2_config->bucket.reset();
  EXPECT_THAT(error_of<InfluxDB2xError>(
                  [&] { create_influxdb2x_client(no_bucket).execute_query_v2("m v=1"); }),
              StartsWith("Line Protocol 写入失败 (404 Not Found): "));
  // Index 1 is the bucket because the write parameters run org, bucket, precision.
  EXPECT_EQ(fake_->requests().back().params[1],
            (std::pair<std::string, std::string>{"bucket", "default"}));

  // A record of the wrong width is left out; the rows around it stay.
  fake_->control(R"({"faults": [{"path": "/api/v2/query", "kind": "respond", "times": 1,
      "content_type": "text/csv", "body": ",result,table,_value\r\n,_result,0,1\r\n,_result,0\r\n,_result,1,x\r\n"}]})");
  const models::QueryResult skipped = c.execute_query_v2("buckets()");
  EXPECT_EQ(skipped.row_count, 2u);

  // A query without a limit of its own ends at the connection's time-out.
  fake_->control(
      R"({"faults": [{"path": "/api/v2/query", "kind": "hang", "seconds": 8, "times": 1}]})");
  const auto start = std::chrono::steady_clock::now();
  // A separate client is needed, as c was made with the five-second default and would overrun the
  // three-second bound.
  EXPECT_THAT(error_of<InfluxDB2xError>([] { client(kToken, 1).execute_query_v2("buckets()"); }),
              StartsWith("Flux 查询请求失败: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(InfluxV2Fake, PlainClientSchemaLists) {
  // A quote would end a Flux string literal and ${ would start an interpolation, so the schema
  // queries below work only if the bucket's name is escaped in each of them.
  const std::string odd = R"(we"ird${x})";
  driver()->create_database(odd);
  driver()->write("disk,dev=sda used=1i,free=2.5", {odd, std::nullopt, std::nullopt});
  const InfluxDB2xClient c = client();
  EXPECT_THAT(c.list_measurements_flux(odd), ElementsAre("disk"));
  EXPECT_THAT(c.list_tag_keys_flux(odd, "disk"), Contains("dev"));
  EXPECT_THAT(c.list_field_keys_flux(odd, "disk"), ElementsAre("free", "used"));
  // An unknown bucket gives an empty list and no error, so callers of these lists cannot tell
  // "nothing there" from "the query failed".
  EXPECT_TRUE(c.list_measurements_flux("absent").empty());

  fake_->control(
      R"({"faults": [{"path": "/api/v2/query", "kind": "status", "status": 500, "times": 1},
                                {"path": "/api/v2/query", "kind": "reset", "times": 1}]})");
  // post_flux_query turns a failed request into an empty result. Its columns are set but empty, so
  // code that reads them need not handle a missing value in this case.
  const models::QueryResult failed = c.post_flux_query("buckets()");
  EXPECT_EQ(failed.row_count, 0u);
  EXPECT_TRUE(failed.columns && failed.columns->empty());
  // The second fault, a dropped connection, is swallowed in the same way, although this bucket
  // does contain the measurement "disk".
  EXPECT_TRUE(c.list_measurements_flux(odd).empty());
}

TEST_F(InfluxV2Fake, VersionDetectionAndProbes) {
  const auto closed = peers::free_loopback_port();
  const std::string base = fake_->url("");
  const utils::HttpClient probe = utils::build_plain_http_client(2s);
  const models::ConnectionConfig config = connection(fake_->port());

  const auto v2 = probe_influxdb_v2(base, probe, config);
  EXPECT_EQ(v2.generation, 2);
  EXPECT_EQ(v2.version, "v2.7.12");
  EXPECT_TRUE(v2.supports_flux);
  EXPECT_EQ(fake_->requests().back().header("Authorization"), fmt::format("Token {}", kToken));
  EXPECT_EQ(error_of<DriverError>([&] { probe_influxdb_v3(base, probe, config); }),
            "不是 InfluxDB 3.x");
  // Without a v2Config there is no token to probe with, so the 2.x probe gives up before it sends
  // anything; the cleared log proves it.
  models::ConnectionConfig bare = config;
  bare.v2_config.reset();
  fake_->control(R"({"clear_requests": true})");
  EXPECT_EQ(error_of<DriverError>([&] { probe_influxdb_v2(base, probe, bare); }),
            "不是 InfluxDB 2.x");
  EXPECT_TRUE(fake_->requests().empty());

  EXPECT_TRUE(tcp_reachable(fmt::format("127.0.0.1:{}", fake_->port()), 1s));
  EXPECT_FALSE(tcp_reachable(fmt::format("127.0.0.1:{}", closed), 1s));

  // Even with 1.x capabilities the health check reads the version a 2.x server reports, so the
  // result reflects the server and not the capabilities passed in.
  const auto v1_health = check_influxdb_health(config, influxdb::v1_capabilities());
  EXPECT_EQ(v1_health.version, "v2.7.12");
  EXPECT_EQ(error_of<DriverError>([&] {
              auto caps = influxdb::v2_capabilities();
              // Generation 9 matches none of the supported ones and so reaches the error for an
              // unsupported version. An unreachable server, in contrast, gives an Unhealthy result
              // below and does not throw.
              caps.generation = 9;
              check_influxdb_health(config, caps);
            }),
            "不支持的版本: 9");
  const auto down = check_influxdb_health(connection(closed), influxdb::v2_capabilities());
  EXPECT_EQ(down.status, influxdb::HealthStatus::Unhealthy);

  // The configured version decides without a request; otherwise /health does.
  const auto detect = [&](std::optional<std::string> version) {
    models::ConnectionConfig c = connection(fake_->port());
    c.version = std::move(version);
    return create_influxdb2x_client(c).detect_version_v2();
  };
  fake_->control(R"({"clear_requests": true})");
  EXPECT_EQ(detect("3.x"), "InfluxDB-3.x");
  EXPECT_EQ(detect("2.5"), "InfluxDB-2.x");
  // When both generations appear in the configured text, 3.x wins.
  EXPECT_EQ(detect("2.x 3.x"), "InfluxDB-3.x");
  EXPECT_TRUE(fake_->requests().empty());
  // "1.8" names neither 2 nor 3, so the configured text does not decide and one request to /health
  // is made; the version it reports gives 2.x.
  EXPECT_EQ(detect("1.8"), "InfluxDB-2.x");
  EXPECT_THAT(fake_->paths(), ElementsAre("GET /health"));
  // Only a reported version 3 leads to 3.x. An answer without a version and one reporting "1.9"
  // both fall back to 2.x, so this result does not by itself prove a 2.x server.
  fake_->control(R"({"faults": [
      {"path": "/health", "kind": "respond", "times": 1, "body": "{\"name\":\"x\",\"version\":\"3.0.1\"}"},
      {"path": "/health", "kind": "respond", "times": 1, "body": "{\"message\":\"m\"}"},
      {"path": "/health", "kind": "respond", "times": 1, "body": "{\"name\":\"x\",\"version\":\"1.9\"}"}]})");
  EXPECT_EQ(detect(std::nullopt), "InfluxDB-3.x");
  EXPECT_EQ(detect(std::nullopt), "InfluxDB-2.x");
  EXPECT_EQ(detect(std::nullopt), "InfluxDB-2.x");
}

TEST_F(InfluxV2Fake, GenerationDetectedFromAnswersOfEitherServer) {
  // What a 2.7 server and a 3.x server answer, with authentication on and off, for a connection
  // with the right token, a wrong one, or no v2Config at all; no version is configured.
  struct Case {
    const char* mode;
    bool server_auth;
    const char* token;  // nullptr: no v2Config
    int generation;     // 0: the server cannot be told
  };
  // The 2.x server is recognised even with a wrong token, but never without a v2Config, because
  // that probe refuses to run then. The 3.x server works the other way round: with authentication
  // off it is recognised without a v2Config, and with it on, only the right token will do.
  const Case cases[] = {
      {"v2", true, kToken, 2},  {"v2", false, kToken, 2},  {"v2", true, "wrong", 2},
      {"v2", true, nullptr, 0}, {"v2", false, nullptr, 0}, {"v3", true, kToken, 3},
      {"v3", false, kToken, 3}, {"v3", false, nullptr, 3}, {"v3", true, "wrong", 0},
      {"v3", true, nullptr, 0},
  };
  const utils::HttpClient probe = utils::build_plain_http_client(2s);
  for (const Case& c : cases) {
    const std::string label =
        fmt::format("{} auth {} token {}", c.mode, c.server_auth, c.token ? c.token : "(none)");
    // The doubled braces are fmt's escape for literal ones. The token is passed either as a quoted
    // JSON string or as a bare null, which switches the server's authentication off. The reset
    // also empties the request log, so the route check at the end of the loop sees this case's
    // requests alone.
    fake_->control(fmt::format(R"({{"reset": true, "mode": "{}", "token": {}}})", c.mode,
                               c.server_auth ? fmt::format("\"{}\"", kToken) : "null"));
    models::ConnectionConfig config = connection(fake_->port(), c.token ? c.token : "");
    config.version.reset();
    if (!c.token) config.v2_config.reset();
    // Zero stands for an expected ClientError. These cases stop here, so neither the version nor
    // the routes asked are checked for them.
    if (c.generation == 0) {
      EXPECT_EQ(
          error_of<ClientError>([&] { detect_influxdb_version(fake_->url(""), probe, config); }),
          "无法识别 InfluxDB 版本，请检查连接配置")
          << label;
      continue;
    }
    const auto caps = detect_influxdb_version(fake_->url(""), probe, config);
    EXPECT_EQ(caps.generation, c.generation) << label;
    EXPECT_EQ(caps.version, c.generation == 2 ? "v2.7.12" : "3.0.1") << label;
    // Only the routes the server has were asked.
    for (const auto& r : fake_->requests())
      EXPECT_THAT(r.path, ::testing::AnyOf("/health", "/ping", "/api/v3/configure/database"))
          << label;
  }

  // The factory builds the 2.x driver for a 2.x server that reports "v2.7.12".
  fake_->control(R"({"reset": true})");
  // The version is reset so that the factory has to ask the server; with the preset "2.x" the
  // detection would not be exercised.
  models::ConnectionConfig config = connection(fake_->port());
  config.version.reset();
  const auto unified = create_unified_client(config);
  ASSERT_TRUE(unified->as<UnifiedInfluxDBClient>());
  EXPECT_EQ(unified->as<UnifiedInfluxDBClient>()->capabilities().generation, 2);

  // The plain client tells 3.x from the version of /ping, as its /health carries none.
  fake_->control(R"({"mode": "v3"})");
  EXPECT_EQ(create_influxdb2x_client(config).detect_version_v2(), "InfluxDB-3.x");
  fake_->control(R"({"mode": "v2"})");
  EXPECT_EQ(create_influxdb2x_client(config).detect_version_v2(), "InfluxDB-2.x");
}

TEST_F(InfluxV2Fake, ListsFollowEveryPage) {
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", fmt::format("Token {}", kToken)}, {"Content-Type", "application/json"}};
  // 25 entries fit in one page of 100, and 250 need three (100, 100 and 50), so both the
  // single-page case and following pages are covered.
  for (const std::size_t total : {25u, 250u}) {
    fake_->control(R"({"reset": true})");
    const std::string org = fake_->org_id();
    // The server starts with three buckets.
    for (std::size_t i = 3; i < total; ++i) {
      const auto r = fake_->send("POST", "/api/v2/buckets",
                                 fmt::format(R"({{"orgID":"{}","name":"b{:03}"}})", org, i), auth);
      ASSERT_EQ(r.status, 201) << r.body;
    }
    for (std::size_t i = 1; i < total; ++i) {
      const auto r =
          fake_->send("POST", "/api/v2/orgs", fmt::format(R"({{"name":"o{:03}"}})", i), auth);
      ASSERT_EQ(r.status, 201) << r.body;
    }
    const std::string last = fmt::format("b{:03}", total - 1);
    fake_->control(R"({"clear_requests": true})");

    const auto d = driver();
    const auto names = d->list_databases();
    EXPECT_EQ(names.size(), total);
    EXPECT_THAT(names, Contains(last));
    std::size_t pages = 0;
    for (const auto& r : fake_->requests()) {
      EXPECT_THAT(r.query, HasSubstr("limit=100")) << r.query;
      ++pages;
    }
    // 25 / 100 + 1 is 1 and 250 / 100 + 1 is 3. The formula suits these two totals; a multiple of
    // 100 would need its own expectation, as it leaves no partly filled last page.
    EXPECT_EQ(pages, total / 100 + 1);

    const InfluxDB2xClient c = client();
    EXPECT_EQ(c.list_buckets_v2(kOrg).size(), total);
    EXPECT_EQ(c.list_organizations_v2().size(), total);

    // The last bucket is found, and dropped.
    d->drop_database(last);
    EXPECT_THAT(d->list_databases(), ::testing::Not(Contains(last)));
  }
}

TEST_F(InfluxV2Fake, FluxAnswersOfSeveralSchemasAndInBandErrors) {
  const auto d = driver();
  // Three measurements with different tags give three Flux tables with different columns. The
  // backslash keeps the comma in the third name from starting the tag list, so the measurement is
  // called "cpu,total".
  d->write(
      "cpu,host=a usage=1 1700000000000000000\nmem,region=eu used=5i 1700000000000000000\n"
      "cpu\\,total,host=b usage=2 1700000000000000000",
      {kBucket, std::nullopt, std::nullopt});
  const std::string program = R"(from(bucket: "qv-bucket") |> range(start: 0))";

  // Each table keeps its own columns: mem's region never lands under cpu's host.
  const auto r = d->query(flux(program));
  ASSERT_EQ(r.rows.size(), 3u);
  const InfluxDB2xClient c = client();
  const models::QueryResult plain = c.execute_query_v2(program);
  ASSERT_TRUE(plain.columns && plain.data);
  ASSERT_EQ(plain.data->size(), 3u);
  // The driver and the plain client return different types, so their columns and rows are copied
  // into pairs of one shape and go through the same check. The view lends cell() the column list;
  // its own rows stay empty.
  for (const auto& [columns, rows] :
       {std::pair{r.columns, r.rows}, std::pair{*plain.columns, *plain.data}}) {
    std::map<std::string, std::string> placed;
    influxdb::DriverQueryResult view;
    view.columns = columns;
    for (const auto& row : rows) {
      const auto* host = cell(view, row, "host");
      const auto* region = cell(view, row, "region");
      // A dash would mean the column is missing or the row too short, while null means the column
      // exists but this row's table had no such tag. The expected values are null, so the merged
      // result has both tag columns and fills the gaps.
      placed[std::string(cell(view, row, "_measurement")->as_string())] =
          (host ? json::write_value(*host) : "-") + "/" +
          (region ? json::write_value(*region) : "-");
    }
    EXPECT_EQ(placed,
              (std::map<std::string, std::string>{
                  {"cpu", R"("a"/null)"}, {"cpu,total", R"("b"/null)"}, {"mem", R"(null/"eu")"}}));
  }
  // A name with a comma is listed whole.
  EXPECT_THAT(d->list_measurements(kBucket), ElementsAre("cpu", "cpu,total", "mem"));
  EXPECT_THAT(c.list_measurements_flux(kBucket), ElementsAre("cpu", "cpu,total", "mem"));

  // An error table after the data is a failed query, never a success with the rows before it.
  fake_->control(R"({"flux_error": "runtime error @1:1-1:50: out of memory, query aborted"})");
  EXPECT_EQ(error_of<DriverError>([&] { d->query(flux(program)); }),
            "查询失败: runtime error @1:1-1:50: out of memory, query aborted");
  EXPECT_EQ(error_of<InfluxDB2xError>([&] { c.execute_query_v2(program); }),
            "Flux 查询失败: runtime error @1:1-1:50: out of memory, query aborted");
  EXPECT_TRUE(c.list_measurements_flux(kBucket).empty());
  EXPECT_TRUE(c.post_flux_query(program).data->empty());
}

TEST_F(InfluxV2Fake, BucketRefusalsOfTheRealServer) {
  const auto d = driver();
  EXPECT_THAT(error_of<DriverError>([&] { d->create_database("_mine"); }),
              StartsWith("创建存储桶失败 (400 Bad Request): "));
  EXPECT_THAT(d->list_databases(), ::testing::Not(Contains("_mine")));
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", fmt::format("Token {}", kToken)}, {"Content-Type", "application/json"}};
  // Sent straight to the fake, as this checks the server's own rule: a bucket with two retention
  // rules is refused with 422.
  const auto two = fake_->send(
      "POST", "/api/v2/buckets",
      fmt::format(R"({{"orgID":"{}","name":"two","retentionRules":[{{"everySeconds":3600}},)"
                  R"({{"everySeconds":7200}}]}})",
                  fake_->org_id()),
      auth);
  EXPECT_EQ(two.status, 422) << two.body;
  // An empty rule list leaves the retention as it is.
  const std::string id = fake_->bucket_id(kBucket);
  const auto hour = fake_->send("PATCH", "/api/v2/buckets/" + id,
                                R"({"retentionRules":[{"everySeconds":3600}]})", auth);
  ASSERT_EQ(hour.status, 200) << hour.body;
  const auto empty =
      fake_->send("PATCH", "/api/v2/buckets/" + id, R"({"retentionRules":[]})", auth);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Had the empty list cleared the rule, the hour set before would be gone; reading 3600 back
  // shows that removing a retention takes an explicit rule.
  EXPECT_EQ(client().get_bucket_details_v2(kBucket).retention_period, 3600);
}

// Runs the same server in 3.x mode. SetUp replaces the inherited one, so it has to do the reset
// itself, and it then writes one point.
class InfluxV3Fake : public InfluxV2Fake {
 protected:
  void SetUp() override {
    fake_->control(R"({"reset": true, "mode": "v3"})");
    // The write is what brings the "default" database into being, which the list tests expect next
    // to "qv-bucket". A failed assertion here keeps the test body from running on a half-prepared
    // server.
    const auto r = fake_->send("POST", "/api/v3/write_lp?db=default", "m v=1",
                               {{"Authorization", fmt::format("Bearer {}", kToken)}});
    ASSERT_EQ(r.status, 204) << r.body;
    // Removes the set-up write from the log, so that requests()[0] and exact path lists refer to
    // the test's own calls.
    fake_->control(R"({"clear_requests": true})");
  }
};

TEST_F(InfluxV3Fake, ProbesAndHealth) {
  const std::string base = fake_->url("");
  const utils::HttpClient probe = utils::build_plain_http_client(2s);
  const auto v3 = probe_influxdb_v3(base, probe, connection(fake_->port()));
  EXPECT_EQ(v3.generation, 3);
  EXPECT_EQ(v3.version, "3.0.1");
  EXPECT_FALSE(v3.supports_flight_sql);
  EXPECT_FALSE(v3.supports_influxql);
  EXPECT_EQ(fake_->requests().back().path, "/ping");
  EXPECT_EQ(fake_->requests().back().header("Authorization"), fmt::format("Bearer {}", kToken));
  EXPECT_EQ(
      error_of<DriverError>([&] { probe_influxdb_v2(base, probe, connection(fake_->port())); }),
      "不是 InfluxDB 2.x");
  // Without a version on /ping or /health the database list tells, when it is one.
  fake_->control(R"({"faults": [{"path": "/ping", "kind": "status", "status": 404},
                                {"path": "/health", "kind": "status", "status": 404}]})");
  EXPECT_EQ(probe_influxdb_v3(base, probe, connection(fake_->port())).generation, 3);
  // Three near misses for a database list: an array of numbers, an empty array and an object
  // around the list. None may pass for a 3.x server, since other services could answer in such a
  // way.
  for (const char* body : {"[1, 2]", "[]", R"({"databases": ["db"]})"}) {
    // The body is itself JSON text and must become a JSON string inside the control message, so
    // write_value quotes and escapes it: [1, 2] is sent as "[1, 2]".
    fake_->control(fmt::format(
        R"({{"faults": [{{"path": "/api/v3/configure/database", "kind": "respond", "status": 200,
             "body": {}}}]}})",
        json::write_value(boost::json::value(body))));
    EXPECT_EQ(
        error_of<DriverError>([&] { probe_influxdb_v3(base, probe, connection(fake_->port())); }),
        "不是 InfluxDB 3.x")
        << body;
    // The list answer has no "times" and would outlast this pass. Clearing removes the two 404s as
    // well, so they are put back for the next body.
    fake_->control(R"({"clear_faults": true, "faults": [
        {"path": "/ping", "kind": "status", "status": 404},
        {"path": "/health", "kind": "status", "status": 404}]})");
  }
  fake_->control(R"({"clear_faults": true})");
  const auto health = check_influxdb_health(connection(fake_->port()), influxdb::v3_capabilities());
  EXPECT_EQ(health.status, influxdb::HealthStatus::Healthy);
  EXPECT_EQ(health.version, "3.0.1");
}

TEST_F(InfluxV3Fake, DatabaseListLadder) {
  EXPECT_THAT(client().list_databases_v3(), ElementsAre("qv-bucket", "default"));
  const auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/api/v3/configure/database");
  EXPECT_EQ(sent[0].query, "format=json");
  EXPECT_EQ(sent[0].header("Authorization"), fmt::format("Bearer {}", kToken));

  // The list is the server's or none: no other route is asked, and no name is made up.
  const std::string none = "无法获取 InfluxDB 3.x 数据库列表：";
  // A row gives the control message that sets the server up, the token to connect with and the
  // full error expected; an empty object as the message means no fault, so the token alone causes
  // the failure.
  struct Case {
    const char* what;
    const char* fake;
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {"refused", R"({"faults": [{"path": "/api/v3/configure/database", "kind": "status",
           "status": 500, "times": 1}]})",
       kToken, none + "/api/v3/configure/database 应答 500 Internal Server Error"},
      {"no token", "{}", "", none + "认证失败: API Token 无效或没有权限 (401 Unauthorized)"},
      {"wrong token", "{}", "x", none + "认证失败: API Token 无效或没有权限 (401 Unauthorized)"},
      {"not a list", R"({"faults": [{"path": "/api/v3/configure/database", "kind": "respond",
           "status": 200, "body": "[1, 2]", "content_type": "application/json"}]})",
       kToken, none + "/api/v3/configure/database 的应答不是数据库列表"},
      {"a page", R"({"faults": [{"path": "/api/v3/configure/database", "kind": "respond",
           "status": 200, "body": "OK", "content_type": "text/plain"}]})",
       kToken, none + "/api/v3/configure/database 的应答不是数据库列表"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing comes in a separate message before the row's own, so an unlimited fault from the
    // row before does not carry over and the log holds just this row's requests.
    fake_->control(R"({"clear_faults": true, "clear_requests": true})");
    fake_->control(c.fake);
    EXPECT_EQ(error_of<InfluxDB2xError>([&] { client(c.token).list_databases_v3(); }), c.error);
    EXPECT_THAT(fake_->paths(), ElementsAre("GET /api/v3/configure/database"));
  }
  fake_->control(R"({"clear_faults": true})");
  // With nothing listening on the port there is no status to report, so the client gives a longer
  // message with the address and what to check.
  models::ConnectionConfig gone = connection(peers::free_loopback_port());
  EXPECT_EQ(
      error_of<InfluxDB2xError>([&] { create_influxdb2x_client(gone).list_databases_v3(); }),
      fmt::format("无法获取 InfluxDB 3.x 数据库列表：所有 API 端点都无法访问。请检查：\n"
                  "1. 服务器地址和端口是否正确 (当前: http://127.0.0.1:{})\n"
                  "2. InfluxDB 3.x 服务是否正在运行\n3. API Token 是否有效\n4. 网络连接是否正常",
                  gone.port));

  // A server without authentication lists its databases to anyone.
  fake_->control(R"({"token": null, "clear_requests": true})");
  EXPECT_THAT(client("").list_databases_v3(), ElementsAre("qv-bucket", "default"));
  // An empty token must leave the header out altogether, not send "Bearer" with nothing after it.
  for (const auto& r : fake_->requests()) EXPECT_FALSE(r.header("Authorization").has_value());
}

TEST_F(InfluxV3Fake, ConnectionTestNeedsAnAuthenticatedAnswer) {
  EXPECT_EQ(client().test_connection_v3(), V3ConnectionCheck::Authenticated);
  EXPECT_EQ(fake_->requests()[0].header("Authorization"), fmt::format("Bearer {}", kToken));

  // A wrong token fails at once: nothing unauthenticated is tried after the refusal.
  fake_->control(R"({"clear_requests": true})");
  EXPECT_EQ(error_of<InfluxDB2xError>([] { client("wrong-token").test_connection_v3(); }),
            kAuthFailed);
  EXPECT_THAT(fake_->paths(), ElementsAre("GET /api/v3/configure/database"));

  // The SQL probe names its statement "q" and its database "db", as the server reads them.
  fake_->control(R"({"clear_requests": true, "faults": [
      {"path": "/api/v3/configure/database", "kind": "status", "status": 500, "times": 1}]})");
  EXPECT_EQ(client().test_connection_v3(), V3ConnectionCheck::Authenticated);
  const auto sql = fake_->requests().back();
  EXPECT_EQ(sql.path, "/api/v3/query_sql");
  EXPECT_EQ(sql.header("Content-Type"), "application/json");
  // Both sides are parsed before comparing, so the order of keys and the spacing in the body do
  // not matter.
  EXPECT_EQ(json::parse_value(sql.body),
            json::parse_value(R"({"db":"qv-bucket","q":"SELECT 1","format":"json"})"));

  // No authenticated request succeeds, though the server answers: reported, not passed.
  fake_->control(R"({"faults": [{"path": "/api/v3/*", "kind": "status", "status": 500},
                                {"path": "/ping", "kind": "status", "status": 500}]})");
  EXPECT_EQ(error_of<InfluxDB2xError>([] { client().test_connection_v3(); }),
            fmt::format("InfluxDB 3.x 连接测试失败：服务器 {} 可以访问，但带 API Token 的请求都"
                        "没有成功，无法确认 API Token 有效",
                        fake_->url("")));

  // Without a token, an InfluxDB answer proves reachability only: the 3.x refusal of /health
  // counts, and so does that of /api/v3/ping after a 404 on /ping; a bare 404 does not, as any
  // web server gives one.
  fake_->control(R"({"clear_faults": true, "clear_requests": true})");
  EXPECT_EQ(client("").test_connection_v3(), V3ConnectionCheck::Reachable);
  EXPECT_THAT(fake_->paths(), ElementsAre("GET /health"));
  fake_->control(R"({"faults": [{"path": "/health", "kind": "status", "status": 500},
                                {"path": "/ping", "kind": "status", "status": 404, "body": "{}"}],
                     "clear_requests": true})");
  EXPECT_EQ(client("").test_connection_v3(), V3ConnectionCheck::Reachable);
  EXPECT_THAT(fake_->paths(), ElementsAre("GET /health", "GET /ping", "GET /api/v3/ping"));
  // Adds to the faults set just before: /health still answers 500 and /ping 404, so with
  // /api/v3/ping gone too nothing identifies the server. The exception has its own type, which
  // lets callers tell "not InfluxDB" from a failed connection test.
  fake_->control(R"({"faults": [{"path": "/api/v3/ping", "kind": "status", "status": 404}]})");
  EXPECT_EQ(error_of<NotInfluxDBError>([] { client("").test_connection_v3(); }),
            "不是 InfluxDB 服务: /ping 的应答 (404 Not Found) 和 /health 的应答 (500 Internal "
            "Server Error) 都不是 InfluxDB 的应答 (InfluxDB 的 /ping 带 X-Influxdb-Version 头)");

  models::ConnectionConfig gone = connection(peers::free_loopback_port());
  EXPECT_EQ(
      error_of<InfluxDB2xError>([&] { create_influxdb2x_client(gone).test_connection_v3(); }),
      fmt::format("InfluxDB 3.x 连接测试失败：无法连接到服务器 http://127.0.0.1:{}。请检查：\n"
                  "1. InfluxDB 3.x 服务是否正在运行\n2. 地址和端口是否正确 (当前: 127.0.0.1:{})\n"
                  "3. 网络连接是否正常\n4. 防火墙设置是否允许访问",
                  gone.port, gone.port));
}

TEST_F(InfluxV2Fake, TokensAreNeverLogged) {
  using test_support::LogCapture;
  // Installed before the first driver or client is made and at the most detailed level, so
  // messages from their construction are captured as well.
  const auto sink = LogCapture::install("trace", LogCapture::Form::Message);
  const auto d = driver();
  d->write("m v=1", {kBucket, std::nullopt, std::nullopt});
  d->query(flux(R"(from(bucket: "qv-bucket"))"));
  d->test_connection();
  // The wrong token contains the real one, so the search at the end would also find a rejected
  // token that had been logged, for instance in an error message.
  EXPECT_ANY_THROW(driver("wrong-" + std::string(kToken))->test_connection());
  const InfluxDB2xClient c = client();
  c.execute_query_v2("m v=2");
  c.list_buckets_v2(kOrg);
  c.detect_version_v2();
  // The same client object goes on against a 3.x server, which brings the Bearer requests of the
  // 3.x calls under the same check.
  fake_->control(R"({"mode": "v3"})");
  EXPECT_EQ(c.test_connection_v3(), V3ConnectionCheck::Authenticated);
  EXPECT_ANY_THROW(client("wrong-" + std::string(kToken)).test_connection_v3());
  c.list_databases_v3();
  log::reset();

  const auto lines = sink->lines();
  // Guards against an empty pass: if capturing failed and no lines arrived, the loop below would
  // succeed without checking anything.
  EXPECT_GT(lines.size(), 20u);
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace quorvanta::database
