// Organisations and buckets against the fake 2.x server: both accepted client kinds, the exact
// requests (targets, token header, bodies), the refusal texts, and no change after a lookup
// that does not name the bucket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "commands/command_table.hpp"
#include "database/client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "integration/influx_peers.hpp"
#include "integration/peer_support.hpp"
#include "services/admin/influxdb2_admin.hpp"
#include "services/connections/connection_service.hpp"
#include "shell/headless_shell.hpp"
#include "support/error_of.hpp"
#include "unit/app/call_command.hpp"
#include "utils/encryption.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace services;

// Runs the organisation and bucket admin calls against a fake InfluxDB 2.x server and checks what
// is returned, which HTTP requests go out and which error texts come back. One server serves the
// whole suite and is reset before each test, so buckets, faults and logged requests from one test
// do not reach the next. Most tests loop over both client kinds and clear the request log before
// the calls whose requests they count, since the request checks go by position. The last test goes
// through the command dispatcher instead, to cover JSON arguments, JSON results and the text that
// commands put before service errors.
class FakeInfluxAdmin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new peers::FakeInflux(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->control(R"({"reset":true})"); }

  // Reads the port from the running server, so it can be called only between suite set-up and
  // tear-down. The ID "v2" is what the command test passes as connectionId.
  static models::ConnectionConfig config() {
    models::ConnectionConfig c;
    c.id = "v2";
    c.host = "127.0.0.1";
    c.port = server_->port();
    c.timeout = 5;
    c.version = "2.x";
    c.v2_config = models::InfluxDBV2Config{peers::kFakeToken, peers::kFakeOrg, peers::kFakeBucket};
    return c;
  }
  // The plain 2.x client and the unified client over the 2.x driver.
  static std::vector<std::shared_ptr<const database::DatabaseClient>> clients() {
    // The order matters to callers: index 0 is the plain client and index 1 the unified one, and
    // tests pick by index where the two word an error differently. Each call builds new clients.
    return {std::make_shared<const database::DatabaseClient>(
                std::make_shared<database::InfluxDB2xClient>(
                    database::create_influxdb2x_client(config()))),
            database::create_unified_client(config())};
  }
  static void clear_requests() { server_->control(R"({"clear_requests":true})"); }
  // The requests of the admin paths only.
  static std::vector<peers::FakeRequest> admin_requests() {
    // Dropping other paths keeps the exact counts and positions in the tests independent of
    // anything else a client may ask the server.
    std::vector<peers::FakeRequest> out;
    for (auto& r : server_->requests())
      if (r.path.starts_with("/api/v2/orgs") || r.path.starts_with("/api/v2/buckets"))
        out.push_back(std::move(r));
    return out;
  }
  // Fixes the expected exception type to AdminError, so the tests below compare message texts
  // alone.
  static std::string error_of(const std::function<void()>& fn) {
    return test_support::error_of<AdminError>(fn);
  }

  static peers::FakeInflux* server_;
};
peers::FakeInflux* FakeInfluxAdmin::server_ = nullptr;

const std::string kToken = std::string("Token ") + peers::kFakeToken;

TEST_F(FakeInfluxAdmin, OrganisationsOfBothKinds) {
  for (const auto& client : clients()) {
    clear_requests();
    EXPECT_THAT(list_influxdb2_organizations(*client), ElementsAre(peers::kFakeOrg));
    const OrganizationInfo info = get_influxdb2_organization(*client, peers::kFakeOrg);
    EXPECT_EQ(info.id, server_->org_id());
    EXPECT_EQ(info.name, peers::kFakeOrg);
    EXPECT_TRUE(info.created_at);

    const auto requests = admin_requests();
    // One request for the list and one for the details, in call order. The details are asked for
    // by name, which is why requests[1] carries an org parameter. An unescaped "&" in that name
    // would end the parameter early.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /api/v2/orgs");
    EXPECT_EQ(requests[0].query, "limit=100");
    // The name with "&" and a space reaches the server whole.
    EXPECT_EQ(requests[1].query, "org=Qv%20Org%26Co");
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), kToken);
  }

  // A connection without a time limit of its own still gets an answer.
  auto unlimited = config();
  unlimited.timeout = 0;
  const database::DatabaseClient plain(
      std::make_shared<database::InfluxDB2xClient>(database::create_influxdb2x_client(unlimited)));
  EXPECT_THAT(list_influxdb2_organizations(plain), ElementsAre(peers::kFakeOrg));

  const auto unified = database::create_unified_client(config());
  EXPECT_EQ(error_of([&] { get_influxdb2_organization(*unified, "nobody"); }),
            "无法获取组织 nobody 的详细信息");
  // The fault has no "times" entry and serves both listings below. The unified client gives the
  // bare text, while the plain one adds a hint about the connection settings.
  server_->control(R"({"faults":[{"path":"/api/v2/orgs","kind":"status","status":401}]})");
  EXPECT_EQ(error_of([&] { list_influxdb2_organizations(*unified); }), "无法获取组织列表");
  EXPECT_EQ(error_of([&] { list_influxdb2_organizations(*clients()[0]); }),
            "无法获取组织列表：API 请求失败，请检查连接配置和网络状态");
}

TEST_F(FakeInfluxAdmin, BucketListsAndLookups) {
  // Five entries, of which two have a usable name: the one without a name, the bare number 3 and
  // the one whose name is the number 7 are skipped without failing the list. "_b" counts although
  // it has no ID. The fault lasts for 4 answers, two listings for each of two clients, so the
  // lookups further down get the server's real buckets again.
  server_->control(R"({"faults":[{"path":"/api/v2/buckets","kind":"respond","status":200,
    "times":4, "body":{"buckets":[{"name":"a","id":"1"},{"id":"2"},3,{"name":7},{"name":"_b"}]}}]})");
  for (const auto& client : clients()) {
    EXPECT_THAT(list_influxdb2_buckets(*client, std::nullopt), ElementsAre("a", "_b"));
    EXPECT_THAT(list_influxdb2_buckets(*client, std::string(peers::kFakeOrg)),
                ElementsAre("a", "_b"));
  }
  const auto requests = admin_requests();
  // Each listing took a single request. The organisation filter travels by name in the bucket
  // query, so no organisation lookup comes before it.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].query, "limit=100");
  EXPECT_EQ(requests[1].query, "org=Qv%20Org%26Co&limit=100");

  for (const auto& client : clients()) {
    const models::BucketInfo info = lookup_influxdb2_bucket(*client, peers::kFakeBucket);
    EXPECT_EQ(info.id, server_->bucket_id(peers::kFakeBucket));
    EXPECT_EQ(info.org_id, server_->org_id());
    // The bucket names its organisation by ID only.
    EXPECT_EQ(info.org_name, peers::kFakeOrg);
    EXPECT_EQ(error_of([&] { lookup_influxdb2_bucket(*client, "missing"); }),
              "无法获取存储桶 missing 的详细信息");
    // An empty name is refused with its own text, unlike std::nullopt, which means no organisation
    // filter at all.
    EXPECT_EQ(error_of([&] { list_influxdb2_buckets(*client, std::string()); }),
              "组织名称不能为空");
  }

  // The plain client without an organisation names the status; with one, only the name.
  server_->control(R"({"faults":[{"path":"/api/v2/buckets","kind":"status","status":401}]})");
  const auto plain = clients()[0];
  EXPECT_EQ(error_of([&] { list_influxdb2_buckets(*plain, std::nullopt); }),
            "获取存储桶列表失败: HTTP 401 Unauthorized");
  EXPECT_EQ(error_of([&] { list_influxdb2_buckets(*plain, std::string("o")); }),
            "无法获取组织 o 的存储桶列表：API 请求失败，请检查连接配置和权限");
  EXPECT_EQ(error_of([&] { list_influxdb2_buckets(*clients()[1], std::nullopt); }),
            "无法获取存储桶列表");
}

TEST_F(FakeInfluxAdmin, ListsReachTheLastPage) {
  // 20 items a page unless asked; the server starts with three buckets and one organisation.
  const std::string org = server_->org_id();
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", kToken}, {"Content-Type", "application/json"}};
  // The three starting buckets and these 247 make 250, which at the limit of 100 a request takes
  // three pages: 100, 100 and 50. The zero-padded names run from b000 to b246.
  for (int i = 0; i < 247; ++i)
    ASSERT_EQ(server_
                  ->send("POST", "/api/v2/buckets",
                         fmt::format(R"({{"orgID":"{}","name":"b{:03}"}})", org, i), headers)
                  .status,
              201);
  // With the starting organisation this makes 25, more than the 20 the server gives unasked, so a
  // listing that sent no limit would come back short.
  for (int i = 0; i < 24; ++i)
    ASSERT_EQ(
        server_->send("POST", "/api/v2/orgs", fmt::format(R"({{"name":"o{:02}"}})", i), headers)
            .status,
        201);
  for (const auto& client : clients()) {
    for (const auto& organization :
         {std::optional<std::string>(), std::optional<std::string>(peers::kFakeOrg)}) {
      const auto names = list_influxdb2_buckets(*client, organization);
      EXPECT_EQ(names.size(), 250u);
      // The last name proves that the final page was read, which the count alone would not show if
      // a page were fetched twice.
      EXPECT_EQ(names.back(), "b246");
    }
    EXPECT_EQ(list_influxdb2_organizations(*client).size(), 25u);
    // The 250th bucket can be found and changed.
    update_influxdb2_bucket_retention(*client, "b246", 7200);
    EXPECT_EQ(lookup_influxdb2_bucket(*client, "b246").retention_period, 7200);
  }
}

TEST_F(FakeInfluxAdmin, CreateDeleteAndRetention) {
  for (const auto& client : clients()) {
    // Both rounds create the same names, and the second "plain" would be refused as a duplicate if
    // the first round's buckets were still there. The organisation ID is read again after the
    // reset.
    server_->control(R"({"reset":true})");
    const std::string org = server_->org_id();
    clear_requests();
    // Unset retention and description are left out of the body altogether, not sent as null. The
    // bodies are compared as whole strings, so the alphabetical key order is part of the
    // expectation.
    create_influxdb2_bucket(*client, {"plain", org, std::nullopt, std::nullopt});
    create_influxdb2_bucket(*client, {"full", org, 3600, std::string("d")});
    auto requests = admin_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /api/v2/buckets");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), kToken);
    EXPECT_EQ(requests[0].body, R"({"name":"plain","orgID":")" + org + R"("})");
    EXPECT_EQ(requests[1].body,
              R"({"description":"d","name":"full","orgID":")" + org +
                  R"(","retentionRules":[{"everySeconds":3600,"type":"expire"}]})");

    // The name was taken a few lines above, so the server refuses it with 422. The open brace at
    // the end of the expected text shows that the server's JSON body follows the status.
    EXPECT_THAT(error_of([&] {
                  create_influxdb2_bucket(*client, {"plain", org, {}, {}});
                }),
                HasSubstr("创建存储桶失败 (422 Unprocessable Entity): {"));
    EXPECT_THAT(error_of([&] {
                  create_influxdb2_bucket(*client, {"x", "0000000000000000", {}, {}});
                }),
                HasSubstr("创建存储桶失败 (404 Not Found): "));

    clear_requests();
    // Taken while the bucket still exists, because the PATCH and DELETE paths are checked against
    // it after the deletion.
    const std::string id = server_->bucket_id("full");
    update_influxdb2_bucket_retention(*client, "full", std::nullopt);
    EXPECT_EQ(lookup_influxdb2_bucket(*client, "full").retention_period, 0);
    // Drops the first update and its lookup from the log, so that the count of 8 covers just the
    // four calls that follow.
    clear_requests();
    update_influxdb2_bucket_retention(*client, "full", std::nullopt);
    update_influxdb2_bucket_retention(*client, "full", 0);
    // A negative period is not stopped on the client side: the PATCH is sent with -5 and the
    // refusal comes from the server.
    EXPECT_THAT(error_of([&] { update_influxdb2_bucket_retention(*client, "full", -5); }),
                HasSubstr("更新保留策略失败 (422 Unprocessable Entity): {"));
    delete_influxdb2_bucket(*client, "full");
    requests = admin_requests();
    // Three updates and one delete, each a GET by name followed by the change by ID. Even
    // positions are therefore lookups, 1, 3 and 5 are PATCH requests and 7 is the DELETE.
    ASSERT_EQ(requests.size(), 8u);
    const std::string lookup = "name=full";
    for (int i : {0, 2, 4, 6}) {
      EXPECT_EQ(requests[i].method + " " + requests[i].path, "GET /api/v2/buckets");
      EXPECT_EQ(requests[i].query, lookup);
    }
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "PATCH /api/v2/buckets/" + id);
    // An empty rule list would leave the hour in place: no expiry is a rule of 0 seconds.
    EXPECT_EQ(requests[1].body, R"({"name":"full","orgID":")" + org +
                                    R"(","retentionRules":[{"everySeconds":0,"type":"expire"}]})");
    EXPECT_EQ(requests[3].body, R"({"name":"full","orgID":")" + org +
                                    R"(","retentionRules":[{"everySeconds":0,"type":"expire"}]})");
    EXPECT_THAT(requests[5].body, HasSubstr(R"("everySeconds":-5)"));
    EXPECT_EQ(requests[7].method + " " + requests[7].path, "DELETE /api/v2/buckets/" + id);
    EXPECT_EQ(requests[7].header("Authorization"), kToken);
    // The fake gives an empty ID for a bucket it does not have, so this confirms the deletion on
    // the server's side.
    EXPECT_EQ(server_->bucket_id("full"), "");
  }
}

TEST_F(FakeInfluxAdmin, NoChangeWithoutAnExactLookup) {
  // Kept for the forged answer and for the check at the end that this bucket is still there under
  // the same ID.
  const std::string keep = server_->bucket_id(peers::kFakeBucket);
  // A server that ignores the name filter answers another bucket first.
  server_->control(R"({"faults":[{"path":"/api/v2/buckets","method":"GET","kind":"respond",
    "status":200,"body":{"buckets":[{"id":")" +
                   keep + R"(","name":")" + peers::kFakeBucket + R"("}]}}]})");
  for (const auto& client : clients()) {
    clear_requests();
    EXPECT_EQ(error_of([&] { delete_influxdb2_bucket(*client, "other"); }),
              "无法获取存储桶 other 的详细信息");
    EXPECT_EQ(error_of([&] { update_influxdb2_bucket_retention(*client, "other", 60); }),
              "无法获取存储桶 other 的详细信息");
    // The name in the answer has to match the one asked for. If the first bucket returned were
    // simply taken, a DELETE or PATCH would go to the wrong bucket's ID and show up here.
    for (const auto& r : admin_requests()) EXPECT_EQ(r.method, "GET") << r.path;
  }
  EXPECT_EQ(server_->bucket_id(peers::kFakeBucket), keep);
}

// The server's own buckets are kept, as its own tools keep them: nothing is sent to delete one.
TEST_F(FakeInfluxAdmin, SystemBucketsAreNotDeleted) {
  for (const auto& client : clients()) {
    clear_requests();
    for (const char* bucket : {"_monitoring", "_tasks"}) {
      const std::string id = server_->bucket_id(bucket);
      // Without this check a missing bucket would give "" both before and after, and the
      // comparison below would pass without proving anything.
      ASSERT_NE(id, "") << bucket;
      EXPECT_EQ(error_of([&] { delete_influxdb2_bucket(*client, bucket); }),
                fmt::format("不能删除系统存储桶 '{}'", bucket));
      EXPECT_EQ(server_->bucket_id(bucket), id);
    }
    for (const auto& r : admin_requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  }
}

TEST_F(FakeInfluxAdmin, RefusedChangesNameTheStatusAndBody) {
  const auto client = clients()[0];
  // The pattern covers paths with a bucket ID and the method is DELETE, so the lookup by name
  // still succeeds and the failure falls on the change itself. With an empty body, a fixed text
  // takes the place of the server's message.
  server_->control(R"({"faults":[{"path":"/api/v2/buckets/*","method":"DELETE","kind":"status",
    "status":404,"body":""}]})");
  EXPECT_EQ(error_of([&] { delete_influxdb2_bucket(*client, peers::kFakeBucket); }),
            "删除存储桶失败 (404 Not Found): 未知错误");
  // This fault names no method, so it meets the PATCH. No HTTP status is reported here, and the
  // text says that the request failed; just its beginning is compared because the rest depends on
  // the transport error.
  server_->control(
      R"({"clear_faults":true,"faults":[{"path":"/api/v2/buckets/*","kind":"reset"}]})");
  EXPECT_THAT(error_of([&] { update_influxdb2_bucket_retention(*client, peers::kFakeBucket, 1); }),
              HasSubstr("更新保留策略请求失败: "));
  EXPECT_NE(server_->bucket_id(peers::kFakeBucket), "");
}

// The commands through the dispatcher on a connection registered like a saved one.
TEST_F(FakeInfluxAdmin, CommandsWrapTheirTexts) {
  peers::TempDir dir;
  // Remembers the old values before they are overwritten, since the environment belongs to the
  // whole process. An empty optional marks a variable that was not set, which differs from one set
  // to an empty string.
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [k, v] : dir.home_env()) {
    const char* old = std::getenv(k.c_str());
    saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  {
    // The inner block ends the application and its runtime before the variables are put back and
    // the temporary directory goes away. The application is built from the runtime, services and
    // shell, so they are declared first and destroyed after it.
    base::Runtime runtime{1, 4};
    app::ServiceRegistry services;
    shell::HeadlessShell shell;
    auto encryption = std::make_shared<utils::EncryptionService>(
        utils::EncryptionService::create("0123456789abcdef0123456789abcdef"));
    app::Application application{runtime, services, shell, encryption, nullptr};
    // Has to come before the lookup of ConnectionService in the registry on the next line.
    app::setup_connection_service(application);
    auto connections = services.get<services::ConnectionService>();
    connections->manager()->add_connection_client(config());
    app::Dispatcher dispatcher(commands::command_table(), services, runtime);
    auto call = [&](const std::string& name, const std::string& args) {
      return test_support::call_command(dispatcher, name, json::parse_value(args));
    };

    auto r = call("get_influxdb2_organizations", R"({"connectionId":"v2"})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, std::string(R"([")") + peers::kFakeOrg + R"("])");

    r = call("create_influxdb2_bucket", R"({"connectionId":"v2","request":{"name":"n","orgId":")" +
                                            server_->org_id() + R"(","retentionPeriod":60}})");
    EXPECT_TRUE(r.ok) << r.json;
    // A command without a result answers with JSON null.
    EXPECT_EQ(r.json, "null");
    r = call("get_bucket_info", R"({"connectionId":"v2","bucketName":"n"})");
    ASSERT_TRUE(r.ok) << r.json;
    const auto info = json::parse_value(r.json);
    EXPECT_EQ(info.at("retentionPeriod"), 60);
    EXPECT_EQ(info.at("orgId").as_string(), server_->org_id());

    // The service's own text stays whole behind the command's prefix, here for a delete whose
    // lookup finds no bucket.
    r = call("delete_influxdb2_bucket", R"({"connectionId":"v2","bucketName":"nope"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, R"("删除存储桶失败: 无法获取存储桶 nope 的详细信息")");
    // The period must be a whole number of seconds, so 1.5 makes the command fail.
    r = call("update_bucket_retention",
             R"({"connectionId":"v2","bucketName":"n","retentionPeriod":1.5})");
    EXPECT_FALSE(r.ok);
    // An unknown connection fails before any organisation is asked for, with the connection's ID
    // in the text.
    r = call("get_organization_info", R"({"connectionId":"gone","orgName":"o"})");
    EXPECT_EQ(r.json, R"("获取连接失败: 连接 'gone' 不存在")");
    // Leaving the period out is allowed, unlike the fraction above, and the update goes through.
    r = call("update_bucket_retention", R"({"connectionId":"v2","bucketName":"n"})");
    EXPECT_TRUE(r.ok) << r.json;
    // Monitoring is stopped while the runtime is still up, and the runtime is shut down after it.
    connections->stop_connection_monitoring();
    runtime.shutdown();
  }
  for (const auto& [k, v] : saved) {
    // A variable that did not exist before is removed again instead of being left behind empty.
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
}

}  // namespace
}  // namespace quorvanta
