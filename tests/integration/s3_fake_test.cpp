// The object-storage commands against the recording fake of tests/peers/s3fake, for what
// s3rver does not do: bucket ACLs and policies, multi-delete errors, bare status answers,
// truncated pages without a token, a store that stops answering, and what each request sent.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "database/client.hpp"
#include "integration/s3_peers.hpp"
#include "services/connections/connection_service.hpp"
#include "utils/encryption.hpp"

namespace quorvanta::peers {
namespace {

using boost::json::array;
using boost::json::value;
using Clock = std::chrono::steady_clock;

// Each test drives the commands through its own S3Core while one fake store process serves the
// whole suite. SetUp leaves connection "f" and bucket "b" ready. A test then injects faults
// through the fake's control endpoint, runs a command, and compares both the reply and the
// requests the fake recorded. Requests made by SetUp and put() are recorded too, so a test that
// counts requests resets the fake first.
class FakeS3Commands : public ::testing::Test {
 protected:
  // Started once per suite because the FakeS3 constructor launches a process and waits for its
  // port.
  static void SetUpTestSuite() { fake_ = std::make_unique<FakeS3>(); }
  static void TearDownTestSuite() { fake_.reset(); }

  void SetUp() override {
    // The reset has to come first: the fake outlives each test, and leftover faults or recorded
    // requests would otherwise change the next one.
    fake_->control(R"({"reset": true})");
    // The reply is JSON text, hence the string "true". A fatal failure here makes gtest skip the
    // test body, so no test runs without its connection.
    ASSERT_EQ(core.connect("f", fake_->endpoint(), kFakeS3Key), "true");
    core.ok("s3_create_bucket", named({{"connectionId", "f"}, {"bucketName", "b"}}));
  }
  // `rules` is the text of a JSON array, spliced in unescaped. Without "reset", the objects
  // already stored and the requests already recorded stay, so a test can fill the bucket first and
  // break the store afterwards.
  void faults(const std::string& rules) { fake_->control(R"({"faults": )" + rules + "}"); }
  void put(const std::string& key, const std::string& text = "x") {
    // Goes straight to the client registry rather than through the dispatcher, and adds a PUT to
    // the recorded requests.
    core.s3->upload_s3_object("f", "b", key, text, std::nullopt);
  }
  // The recorded requests whose query holds the name.
  std::vector<boost::json::object> recorded(const std::string& method,
                                            const std::string& name = "") {
    // Fetched afresh on each call and kept in the order the fake lists them, which is why callers
    // can take back() as the latest request.
    std::vector<boost::json::object> out;
    for (const auto& r : fake_->requests()) {
      const auto& o = r.as_object();
      if (o.at("method") != method.c_str()) continue;
      bool has = name.empty();
      // A query entry is an array with the name first. Only the name is compared, so "acl" matches
      // whatever its value; an empty name lets every request of the method through, even one with
      // no query.
      for (const auto& q : o.at("query").as_array()) has = has || q.at(0) == name.c_str();
      if (has) out.push_back(o);
    }
    return out;
  }

  static std::unique_ptr<FakeS3> fake_;
  // Built anew for each test, so registered connections do not carry over although the fake does.
  S3Core core;
};

std::unique_ptr<FakeS3> FakeS3Commands::fake_;

TEST_F(FakeS3Commands, ConnectionTestsClassifyAndRetry) {
  // A store that refuses the bucket limit answers the plain listing.
  fake_->control(R"({"reset": true, "faults": [{"path": "/", "method": "GET",
      "query": "max-buckets", "kind": "status", "status": 400, "code": "InvalidArgument"}]})");
  EXPECT_EQ(core.ok("s3_test_connection", named({{"connectionId", "f"}})), "true");
  // The fault matches only requests with max-buckets in the query: the first GET gets the 400 and
  // the second, without that parameter, succeeds.
  EXPECT_EQ(recorded("GET").size(), 2u);

  // A bare 403 reads as a refused access, without a second request.
  fake_->control(R"({"reset": true, "faults": [{"path": "/", "kind": "bare", "status": 403}]})");
  // Connection "f" is still usable after the reset because it lives in the core's registry, not in
  // the fake.
  EXPECT_EQ(core.fails("s3_test_connection", named({{"connectionId", "f"}})),
            "认证失败: 没有权限访问");
  EXPECT_EQ(recorded("GET").size(), 1u);
  fake_->control(R"({"reset": true, "faults": [{"path": "/", "kind": "status", "status": 400,
      "code": "SignatureDoesNotMatch"}]})");
  // The status is 400 as in the first case, so the error code alone has to separate a wrong key
  // from a refused parameter.
  EXPECT_EQ(core.fails("s3_test_connection", named({{"connectionId", "f"}})),
            "认证失败: Access Key 或 Secret Key 错误");
  fake_->control(R"({"reset": true, "faults": [{"path": "/", "kind": "bare", "status": 500}]})");
  // A 500 without an error code fits neither credential case and gets the general failure text.
  EXPECT_EQ(core.fails("s3_test_connection", named({{"connectionId", "f"}})),
            "连接测试失败: service error: (HTTP status 500)");
}

TEST_F(FakeS3Commands, BucketCreationSendsTheLocationOnlyOutsideUsEast1) {
  // Drops the PUT that SetUp sent for bucket "b", so that the recorded PUTs line up one to one
  // with the cases below.
  fake_->control(R"({"reset": true})");
  // Each case pairs the arguments with the fragment expected in the body, where an empty fragment
  // means no body at all. A missing region, null and the exact text "us-east-1" send nothing;
  // "US-EAST-1" and the empty string are passed on as given, so the comparison is case-sensitive
  // and empty is not treated as absent.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"connectionId":"f","bucketName":"b1"})", ""},
      {R"({"connectionId":"f","bucketName":"b2","region":null})", ""},
      {R"({"connectionId":"f","bucketName":"b3","region":"us-east-1"})", ""},
      {R"({"connectionId":"f","bucketName":"b4","region":"eu-west-1"})",
       "<LocationConstraint>eu-west-1</LocationConstraint>"},
      {R"({"connectionId":"f","bucketName":"b5","region":"US-EAST-1"})",
       "<LocationConstraint>US-EAST-1</LocationConstraint>"},
      {R"({"connectionId":"f","bucketName":"b6","region":""})",
       "<LocationConstraint></LocationConstraint>"},
  };
  for (const auto& [args, body] : cases) core.ok("s3_create_bucket", args);
  const auto puts = recorded("PUT");
  // Fatal on a mismatch because the loop uses the index of a PUT to look up its case.
  ASSERT_EQ(puts.size(), std::size(cases));
  for (std::size_t i = 0; i < puts.size(); ++i) {
    const std::string sent(puts[i].at("body").as_string());
    if (cases[i].second.empty())
      EXPECT_EQ(sent, "") << i;
    else
      EXPECT_NE(sent.find(cases[i].second), std::string::npos) << sent;
  }
}

TEST_F(FakeS3Commands, BucketAndObjectAccessLists) {
  put("obj");
  const auto bucket_acl = [&] {
    return core.ok("s3_get_bucket_acl", request({{"connection_id", "f"}, {"bucket", "b"}}));
  };
  EXPECT_EQ(bucket_acl(), R"("private")");
  for (const char* acl : {"public-read", "public-read-write", "authenticated-read"}) {
    core.ok("s3_put_bucket_acl", request({{"connection_id", "f"}, {"bucket", "b"}, {"acl", acl}}));
    EXPECT_EQ(bucket_acl(), "\"" + std::string(acl) + "\"");
  }
  // The match on ACL names is case-sensitive: an unknown spelling is not refused but sent as
  // "private", which the header check below confirms on the wire.
  core.ok("s3_put_bucket_acl",
          request({{"connection_id", "f"}, {"bucket", "b"}, {"acl", "Public-Read"}}));
  EXPECT_EQ(bucket_acl(), R"("private")");
  const auto headers = recorded("PUT", "acl").back().at("headers").as_array();
  bool private_sent = false;
  for (const auto& h : headers)
    private_sent = private_sent || (h.at(0) == "x-amz-acl" && h.at(1) == "private");
  EXPECT_TRUE(private_sent);

  // The object's ACL is separate from the bucket's, which was just set back to private.
  core.ok(
      "s3_put_object_acl",
      request({{"connection_id", "f"}, {"bucket", "b"}, {"key", "obj"}, {"acl", "public-read"}}));
  EXPECT_EQ(core.ok("s3_get_object_acl",
                    request({{"connection_id", "f"}, {"bucket", "b"}, {"key", "obj"}})),
            R"("public-read")");
  // Write access for everyone alone is not private.
  faults(R"([{"query": "acl", "method": "GET", "kind": "grants", "times": 1, "grants":
      [["Group", "http://acs.amazonaws.com/groups/global/AllUsers", "WRITE"]]}])");
  // The rule applies once and supplies a single WRITE grant with no READ beside it; that is still
  // reported as the widest level.
  EXPECT_EQ(bucket_acl(), R"("public-read-write")");
  // With no method in the rule, reads and writes of ACLs both fail, so one fault serves the three
  // commands below. Each puts its own prefix before the same store error.
  faults(R"([{"query": "acl", "kind": "status", "status": 403, "code": "AccessDenied"}])");
  EXPECT_EQ(core.fails("s3_get_bucket_acl", request({{"connection_id", "f"}, {"bucket", "b"}})),
            "Failed to get bucket ACL: AccessDenied: injected (HTTP status 403)");
  EXPECT_EQ(
      core.fails(
          "s3_put_object_acl",
          request({{"connection_id", "f"}, {"bucket", "b"}, {"key", "obj"}, {"acl", "private"}})),
      "Failed to put object ACL: AccessDenied: injected (HTTP status 403)");
  EXPECT_EQ(core.fails("s3_get_object_acl",
                       request({{"connection_id", "f"}, {"bucket", "b"}, {"key", "obj"}})),
            "Failed to get object ACL: AccessDenied: injected (HTTP status 403)");
}

TEST_F(FakeS3Commands, BucketPolicies) {
  const auto level = [&] {
    return core.ok("s3_get_bucket_policy", request({{"connection_id", "f"}, {"bucket", "b"}}));
  };
  // Uses call() rather than ok() because the test needs successful replies as well as the raw text
  // of failed ones.
  const auto set = [&](const char* acl) {
    return core.call("s3_put_bucket_policy",
                     request({{"connection_id", "f"}, {"bucket", "b"}, {"acl", acl}}));
  };
  // No policy at all reads as private.
  EXPECT_EQ(level(), R"("private")");
  ASSERT_TRUE(set("public-read").ok);
  EXPECT_EQ(level(), R"("public-read")");
  const auto sent = json::parse_value(recorded("PUT", "policy").back().at("body").as_string());
  // The grant covers the objects under the bucket, not the bucket's own ARN.
  EXPECT_EQ(sent.at("Statement").at(0).at("Resource").at(0), "arn:aws:s3:::b/*");
  EXPECT_EQ(sent.at("Statement").at(0).at("Principal").at("AWS").at(0), "*");
  ASSERT_TRUE(set("public-read-write").ok);
  EXPECT_EQ(level(), R"("public-read-write")");
  ASSERT_TRUE(set("private").ok);
  // Going private removes the policy instead of writing a restrictive one, so the next read finds
  // none and reports private again.
  EXPECT_EQ(recorded("DELETE", "policy").size(), 1u);
  EXPECT_EQ(level(), R"("private")");

  // Unlike the ACL command, which falls back to private, the policy command refuses a level it
  // does not know.
  EXPECT_EQ(core.fails("s3_put_bucket_policy",
                       request({{"connection_id", "f"}, {"bucket", "b"}, {"acl", "public_read"}})),
            "Unsupported access level for bucket policy: public_read");
  // A store's own policy: only its Allow statements for everyone count.
  faults(R"([{"query": "policy", "method": "GET", "kind": "policy", "text":
      "{\"Statement\":[{\"Effect\":\"Deny\",\"Principal\":\"*\",\"Action\":\"s3:*\"},{\"Effect\":\"Allow\",\"Principal\":{\"AWS\":[\"*\"]},\"Action\":[\"s3:Get*\"]}]}"}])");
  // The Deny on everything is skipped, and the Allow of s3:Get* for everyone yields read access
  // without write.
  EXPECT_EQ(level(), R"("public-read")");
  fake_->control(R"({"reset": true, "faults": [{"query": "policy", "kind": "status",
      "status": 403, "code": "AccessDenied"}]})");
  // The reset above cleared the store, so the bucket is made again; the policy fault does not
  // touch this request.
  core.s3->create_s3_bucket("f", "b", std::nullopt);
  EXPECT_EQ(core.fails("s3_get_bucket_policy", request({{"connection_id", "f"}, {"bucket", "b"}})),
            "Failed to get bucket policy: AccessDenied: injected (HTTP status 403)");
  // The store's code and message follow the core's text.
  EXPECT_EQ(set("public-read").json,
            "\"Failed to put bucket policy: AccessDenied: injected (HTTP status 403)\"");
  // Setting private goes through a DELETE, so it fails with the delete text. `json` is still
  // encoded here, hence the quotes inside the expected strings, which fails() would have stripped.
  EXPECT_EQ(set("private").json,
            "\"Failed to delete bucket policy: AccessDenied: injected (HTTP status 403)\"");
}

TEST_F(FakeS3Commands, MultiDeleteReportsTheKeysTheStoreRefused) {
  for (const char* key : {"a", "b", "c"}) put(key);
  faults(R"([{"query": "delete", "kind": "delete_errors", "keys": ["b"]}])");
  // A partial failure fails the whole command, yet "a" and "c" are gone: the text counts 1 of 3
  // refused, 2 deleted, and names the refused key with the store's reason.
  EXPECT_EQ(core.fails(
                "s3_delete_objects",
                request({{"connection_id", "f"}, {"bucket", "b"}, {"keys", array{"a", "b", "c"}}})),
            "1 of 3 objects not deleted (deleted: 2): b (AccessDenied: Access Denied)");
  const auto left =
      core.s3->list_s3_objects("f", "b", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Lists the bucket to prove that the reported count matches what the store really holds.
  ASSERT_EQ(left.objects.size(), 1u);
  EXPECT_EQ(left.objects[0].key, "b");
  // The request named every key and carried its checksum.
  const auto posted = recorded("POST", "delete").back();
  EXPECT_NE(posted.at("body").as_string().find("<Key>c</Key>"), std::string::npos);
  bool md5 = false;
  for (const auto& h : posted.at("headers").as_array()) md5 = md5 || h.at(0) == "Content-MD5";
  EXPECT_TRUE(md5);
}

TEST_F(FakeS3Commands, ListingNamesAndPagesWithoutAToken) {
  // These keys probe how a display name is derived: trailing slashes are dropped, then the last
  // segment is taken. "logs/2024/" gives "2024", "a//" gives "a", and "/" leaves an empty name. A
  // trailing slash is what marks a directory.
  for (const char* key : {"a//", "/", "docs/a.txt", "logs/2024/"}) put(key, "");
  const value page =
      core.value("s3_list_objects", request({{"connection_id", "f"}, {"bucket", "b"}}));
  // Keyed by object key so the checks do not depend on listing order. A key missing from the page
  // would read as an empty name with false, which matches none of the expectations.
  std::map<std::string, std::pair<std::string, bool>> seen;
  for (const auto& o : page.at("objects").as_array())
    seen[std::string(o.at("key").as_string())] = {std::string(o.at("name").as_string()),
                                                  o.at("is_directory").as_bool()};
  EXPECT_EQ(seen["a//"], std::make_pair(std::string("a"), true));
  EXPECT_EQ(seen["/"], std::make_pair(std::string(""), true));
  EXPECT_EQ(seen["docs/a.txt"], std::make_pair(std::string("a.txt"), false));
  EXPECT_EQ(seen["logs/2024/"], std::make_pair(std::string("2024"), true));
  EXPECT_EQ(page.at("objects").as_array()[0].at("storage_class"), "STANDARD");

  // A store that says "more" without saying where: the walk ends with an error, not a loop.
  faults(
      R"([{"method": "GET", "path": "/b", "query": "list-type", "kind": "truncated_no_token"}])");
  const std::string error =
      "response error: a truncated listing page carries no new continuation token";
  // Search, statistics and bucket deletion each walk the listing, so the same broken page must
  // stop all three with the same error.
  EXPECT_EQ(core.fails("s3_search_objects",
                       request({{"connection_id", "f"}, {"bucket", "b"}, {"search_term", ""}})),
            error);
  EXPECT_EQ(core.fails("s3_get_bucket_stats", named({{"connectionId", "f"}, {"bucket", "b"}})),
            error);
  EXPECT_EQ(core.fails("s3_delete_bucket", named({{"connectionId", "f"}, {"bucketName", "b"}})),
            error);
}

TEST_F(FakeS3Commands, SavedConnectionsFillTheSharedRegistryAndServeTheDatabaseClient) {
  put("docs/a.txt", "abc");
  // Declared before the service so that the folder outlives it: locals are destroyed in reverse
  // order.
  TempDir dir;
  services::ConnectionService service(
      std::make_shared<utils::EncryptionService>(
          utils::EncryptionService::create("0123456789abcdef0123456789abcdef")),
      dir / "connections.json");
  models::ConnectionConfig saved;
  saved.id = "saved";
  saved.name = "fake store";
  saved.db_type = models::DbType::ObjectStorage;
  saved.database = "b";
  models::S3Config s3;
  s3.endpoint = fake_->endpoint();
  s3.access_key = kFakeS3Key;
  s3.secret_key = "secret";
  s3.path_style = true;
  saved.driver_config = models::DatabaseDriverConfig{std::nullopt, s3};
  service.store_connection_config(saved);
  // Passes the shared registry in, which lets the s3_* commands reach the stored connection by its
  // id.
  service.register_connection_client("saved", core.s3.get());
  // The secret reached the shared registry decrypted.
  EXPECT_EQ(core.s3->get_s3_config("saved").secret_key, "secret");
  EXPECT_EQ(core.ok("s3_test_connection", named({{"connectionId", "saved"}})), "true");

  // The live client of the connection lists, builds its tree and tests on a registry of its own.
  const auto client = service.manager()->get_connection_client("saved");
  EXPECT_EQ(client->list_client_databases(), std::vector<std::string>{"b"});
  // The query text is not a real statement; the call still returns one row.
  EXPECT_EQ(client->execute_client_query("ignored", std::nullopt).row_count, 1u);
  const auto buckets = client->get_client_tree_children("root", "Connection", std::nullopt);
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets[0].name, "b");
  EXPECT_EQ(client->test_client_connection() < 10000, true);
  EXPECT_THROW(client->list_client_retention_policies("b"), std::runtime_error);

  // An update replaces the shared registry's client with the new settings.
  saved.driver_config->s3->secret_key = "rotated";
  // The id is unchanged, so this replaces the existing entry. The fake checks no signature, so the
  // listing below still succeeds with the new secret.
  service.update_saved_connection(saved, core.s3.get());
  EXPECT_EQ(core.s3->get_s3_config("saved").secret_key, "rotated");
  // Thirteen characters reach just past the first bucket's name; the rest of the entry is not
  // compared.
  EXPECT_EQ(core.ok("s3_list_buckets", named({{"connectionId", "saved"}})).substr(0, 13),
            R"([{"name":"b",)");
}

TEST_F(FakeS3Commands, FolderKeys) {
  // Clears SetUp's requests, so the recorded PUTs start with the bucket creation below, the "/b"
  // at the head of the expected paths.
  fake_->control(R"({"reset": true})");
  core.s3->create_s3_bucket("f", "b", std::nullopt);
  // A slash is added only where the path does not end in one, and nothing else is normalised:
  // "photos" and "photos/" give the same key, "/a" keeps its leading slash, "a//" stays as it is,
  // and the empty path becomes the key "/".
  for (const char* path : {"photos", "photos/", "/a", "a//", ""})
    core.ok("s3_create_folder",
            named({{"connectionId", "f"}, {"bucket", "b"}, {"folderPath", path}}));
  std::vector<std::string> paths;
  for (const auto& r : recorded("PUT")) {
    EXPECT_EQ(r.at("body"), "");
    paths.emplace_back(r.at("path").as_string());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/b", "/b/photos/", "/b/photos/", "/b//a/", "/b/a//",
                                             "/b//"}));
}

TEST_F(FakeS3Commands, LargeObjectsStayOutOfTheCommandChannel) {
  // One byte over the limit, the smallest size that must be refused.
  put("big", std::string(database::kMaxInMemoryObject + 1, 'x'));
  // Taken after the upload so that only the refusal is timed.
  const auto before = Clock::now();
  EXPECT_EQ(core.fails("s3_download_object",
                       request({{"connection_id", "f"}, {"bucket", "b"}, {"key", "big"}})),
            fmt::format("object too large for an in-memory transfer (more than {} bytes); save it "
                        "to a file instead",
                        database::kMaxInMemoryObject));
  EXPECT_LT(Clock::now() - before, 10s);
}

TEST_F(FakeS3Commands, ASilentStoreTimesOutAndHoldsNobodyElse) {
  SilentListener silent;
  // connect() returns the failure text instead of failing the test. The settings remain in the
  // registry despite the timeout, and the second core copies them below.
  ASSERT_EQ(core.connect("silent", fmt::format("127.0.0.1:{}", silent.port()), kFakeS3Key),
            "连接测试失败: request has timed out");
  // While a call waits on the silent store, calls on other connections go through.
  S3Core patient({2000ms, 6s, 30000ms});
  // This core's second limit is 6 s instead of the default 2 s, which keeps the silent call
  // pending long enough for the other calls to finish.
  ASSERT_EQ(patient.connect("f", fake_->endpoint(), kFakeS3Key), "true");
  // Registers the client directly, since s3_connect would itself wait on the silent store.
  patient.s3->create_s3_client("silent", core.s3->get_s3_config("silent"));
  const auto started = Clock::now();
  // start() returns a future without waiting, so the calls below overlap with this one.
  auto waiting = patient.start("s3_list_buckets", named({{"connectionId", "silent"}}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(patient.ok("s3_list_buckets", named({{"connectionId", "f"}})).substr(0, 9),
              R"([{"name":)");
  // The silent call must still be pending here; otherwise the three listings would not prove that
  // they ran beside it rather than after it.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  const app::Reply reply = waiting.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, R"("request has timed out")");
  EXPECT_LT(Clock::now() - started, 20s);

  // A store that takes a request on an open connection and then falls silent times out too.
  put("slow", "content");
  // The 8-second hang exceeds the 2-second limits of `core` but not its 20-second one, so a
  // shorter limit has to end the call.
  faults(R"([{"method": "GET", "path": "/b/slow", "kind": "hang", "seconds": 8}])");
  EXPECT_EQ(core.fails("s3_download_object",
                       request({{"connection_id", "f"}, {"bucket", "b"}, {"key", "slow"}})),
            "request has timed out");
}

}  // namespace
}  // namespace quorvanta::peers
