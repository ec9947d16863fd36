// API integrations against httpbin and webhook deliveries to our receiver, through the
// command channel's dispatcher; failure texts against a closed port and a silent server.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "integration/extension_peers.hpp"
#include "services/extensions/api_integrations.hpp"
#include "services/extensions/webhooks.hpp"
#include "unit/commands/extension_harness.hpp"

namespace quorvanta::test_support {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

std::string encoded(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string integration_json(const std::string& endpoint, const std::string& auth_type = "none",
                             const std::string& credentials = "{}",
                             const std::string& headers = "{}", const std::string& id = "i1") {
  return fmt::format(
      R"({{"id":"{}","name":"Push","integration_type":"rest","endpoint":"{}",)"
      R"("authentication":{{"auth_type":"{}","credentials":{}}},"headers":{},"enabled":false}})",
      id, endpoint, auth_type, credentials, headers);
}

constexpr const char* kToken = "qv-bearer-t0ken-91";
constexpr const char* kPassword = "qv-basic-pa55";

class ApiIntegrations : public ExtensionCommands {
 protected:
  static void SetUpTestSuite() { bin_ = std::make_unique<peers::Httpbin>(); }
  static void TearDownTestSuite() { bin_.reset(); }
  static inline std::unique_ptr<peers::Httpbin> bin_;

  bj::value test(const std::string& integration) {
    return value("test_api_integration", R"({"integration":)" + integration + "}");
  }
  // The headers httpbin saw, from the body of a test of its /headers.
  bj::object echoed(const bj::value& result) {
    EXPECT_EQ(result.at("status"), 200) << json::write_value(result);
    return json::parse_value(result.at("body").as_string()).at("headers").as_object();
  }
  void expect_no_secret_logged() {
    for (const char* secret : {kToken, kPassword})
      EXPECT_TRUE(capture->containing(secret).empty()) << secret;
  }
};

TEST_F(ApiIntegrations, AuthenticationAsHttpbinChecksIt) {
  struct Case {
    std::string path, auth_type, credentials;
    long status;
  } cases[] = {
      {"/bearer", "bearer", fmt::format(R"({{"token":"{}"}})", kToken), 200},
      {"/bearer", "Bearer", fmt::format(R"({{"token":"{}"}})", kToken), 401},
      {"/bearer", "bearer", R"({"username":"x"})", 401},
      {fmt::format("/basic-auth/qv-user/{}", kPassword), "basic",
       fmt::format(R"({{"username":"qv-user","password":"{}"}})", kPassword), 200},
      {fmt::format("/basic-auth/qv-user/{}", kPassword), "basic",
       R"({"username":"qv-user","password":"wrong"})", 401},
      {fmt::format("/basic-auth/qv-user/{}", kPassword), "basic", R"({"username":"qv-user"})", 401},
      {fmt::format("/basic-auth/qv-user/{}", kPassword), " basic",
       fmt::format(R"({{"username":"qv-user","password":"{}"}})", kPassword), 401},
  };
  for (const auto& c : cases) {
    auto result = test(integration_json(bin_->url(c.path), c.auth_type, c.credentials));
    EXPECT_EQ(result.at("status"), c.status) << c.path << " " << c.auth_type << c.credentials;
    EXPECT_EQ(result.at("success"), c.status == 200);
    if (c.status == 200) {
      EXPECT_EQ(json::parse_value(result.at("body").as_string()).at("authenticated"), true);
    }
  }
  const std::string text = ok("test_api_integration",
                              R"({"integration":)" + integration_json(bin_->url("/bearer")) + "}");
  EXPECT_TRUE(text.starts_with(R"({"body":)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"status":401,"success":false})")) << text;
  EXPECT_TRUE(logged("DEBUG", "测试 API 集成: Push"));
  expect_no_secret_logged();
}

TEST_F(ApiIntegrations, HeadersArriveAfterTheAuthorization) {
  auto headers = echoed(test(integration_json(bin_->url("/headers"), "bearer",
                                              fmt::format(R"({{"token":"{}"}})", kToken),
                                              R"({"X-Trace-Id":"abc 1","X-Empty-Ok":"v\tw"})")));
  EXPECT_EQ(headers.at("Authorization").as_string(), fmt::format("Bearer {}", kToken));
  EXPECT_EQ(headers.at("X-Trace-Id"), "abc 1");
  EXPECT_EQ(headers.at("X-Empty-Ok"), "v\tw");

  auto basic_only_user =
      echoed(test(integration_json(bin_->url("/headers"), "basic", R"({"username":"qv-user"})")));
  EXPECT_FALSE(basic_only_user.contains("Authorization"));
}

TEST_F(ApiIntegrations, StatusesAndBodies) {
  auto no_content = test(integration_json(bin_->url("/status/204")));
  EXPECT_EQ(json::write_value(no_content), R"({"body":"","status":204,"success":true})");
  auto teapot = test(integration_json(bin_->url("/status/418")));
  EXPECT_EQ(teapot.at("status"), 418);
  EXPECT_NE(std::string(teapot.at("body").as_string()).find("teapot"), std::string::npos);
}

TEST_F(ApiIntegrations, CreateStoresWhateverTheServerAnswered) {
  const std::string integration = integration_json(bin_->url("/status/500"), "bearer",
                                                   fmt::format(R"({{"token":"{}"}})", kToken),
                                                   R"({"X-Api-Key":"qv-key-5","X-Trace":"t"})");
  EXPECT_EQ(ok("create_api_integration", R"({"integration":)" + integration + "}"), R"("i1")");
  EXPECT_TRUE(logged("DEBUG", "创建 API 集成: Push"));
  EXPECT_TRUE(logged("INFO", "API 集成已创建: i1"));

  const std::string listed = ok("get_api_integrations");
  EXPECT_EQ(listed,
            fmt::format(
                R"([{{"id":"i1","name":"Push","integration_type":"rest","endpoint":"{}",)"
                R"("authentication":{{"auth_type":"bearer","credentials":{{"token":"********"}}}},)"
                R"("headers":{{"X-Api-Key":"********","X-Trace":"t"}},"enabled":false,)"
                R"("has_credentials":true}}])",
                bin_->url("/status/500")));

  ok("toggle_api_integration", R"({"integrationId":"i1","enabled":true})");
  EXPECT_TRUE(logged("INFO", "API 集成状态已更新: i1 -> true"));

  // The listed form sent back for a test reaches httpbin with the stored token.
  auto shown = json::parse_value(listed).as_array()[0];
  shown.as_object()["endpoint"] = bin_->url("/bearer");
  auto result = test(json::write_value(shown));
  EXPECT_EQ(result.at("status"), 200);
  EXPECT_EQ(json::parse_value(result.at("body").as_string()).at("token"), kToken);
  EXPECT_EQ(apis->find("i1")->endpoint, bin_->url("/status/500")) << "a test changes nothing";

  // A closed port stores nothing and answers the client's description.
  const std::uint16_t closed = peers::free_loopback_port();
  const std::string error = fails(
      "create_api_integration",
      R"({"integration":)" +
          integration_json(fmt::format("http://127.0.0.1:{}/x", closed), "none", "{}", "{}", "i2") +
          "}");
  EXPECT_TRUE(error.starts_with("API 连接测试失败: ")) << error;
  EXPECT_NE(error.find(std::to_string(closed)), std::string::npos) << error;
  EXPECT_FALSE(apis->find("i2"));
  expect_no_secret_logged();
}

TEST_F(ApiIntegrations, RedirectsKeepCredentialsWithTheFirstOrigin) {
  const std::string creds = fmt::format(R"({{"token":"{}"}})", kToken);
  const std::string custom = R"({"X-Custom":"c1"})";

  auto same = echoed(test(integration_json(bin_->url("/redirect-to?url=%2Fheaders&status_code=307"),
                                           "bearer", creds, custom)));
  EXPECT_EQ(same.at("Authorization").as_string(), fmt::format("Bearer {}", kToken));
  EXPECT_EQ(same.at("X-Custom"), "c1");

  // localhost is the same machine under another host name.
  const std::string elsewhere = bin_->url("/headers", "localhost");
  auto moved = echoed(test(
      integration_json(bin_->url("/redirect-to?url=" + encoded(elsewhere) + "&status_code=302"),
                       "bearer", creds, custom)));
  EXPECT_EQ(moved.at("Host").as_string(), fmt::format("localhost:{}", bin_->port()));
  EXPECT_FALSE(moved.contains("Authorization"));
  EXPECT_FALSE(moved.contains("X-Custom"));

  EXPECT_EQ(test(integration_json(bin_->url("/redirect/5"))).at("status"), 200);
  EXPECT_EQ(fails("test_api_integration",
                  R"({"integration":)" + integration_json(bin_->url("/redirect/6")) + "}"),
            "API 连接测试失败: too many redirects (more than 5)");
  EXPECT_EQ(
      fails("test_api_integration",
            R"({"integration":)" +
                integration_json(bin_->url("/redirect-to?url=" + encoded("file:///etc/passwd"))) +
                "}"),
      "API 连接测试失败: unsupported URL scheme \"file\"");
  expect_no_secret_logged();
}

TEST_F(ApiIntegrations, InjectedHeadersAreRefusedBeforeSending) {
  peers::RecordingHttpPeer peer;
  struct Case {
    std::string auth_type, credentials, headers;
  } cases[] = {
      {"none", "{}", R"({"X-A":"v\r\nX-Injected: 1"})"},
      {"none", "{}", R"({"X-A":"v\nX-Injected: 1"})"},
      {"none", "{}", R"({"X-A\r\nX-Injected":"1"})"},
      {"none", "{}", R"({"X-A:":"1"})"},
      {"none", "{}", R"({"X-A":"v\u0001"})"},
      {"none", "{}", R"({"X-A":"v\u007f"})"},
      {"bearer", R"({"token":"t\r\nX-Injected: 1"})", "{}"},
  };
  for (const auto& c : cases) {
    const std::string args = R"({"integration":)" +
                             integration_json(fmt::format("http://127.0.0.1:{}/x", peer.port()),
                                              c.auth_type, c.credentials, c.headers) +
                             "}";
    const std::string error = fails("test_api_integration", args);
    EXPECT_TRUE(error.starts_with("API 连接测试失败: invalid HTTP header")) << error;
    EXPECT_EQ(fails("create_api_integration", args), error);
  }
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(ok("get_api_integrations"), "[]");
}

class Webhooks : public ExtensionCommands {
 protected:
  static constexpr const char* kSecret = "qv-hook-s3cret";
  static void SetUpTestSuite() { receiver_ = std::make_unique<peers::WebhookReceiver>(kSecret); }
  static void TearDownTestSuite() { receiver_.reset(); }
  static inline std::unique_ptr<peers::WebhookReceiver> receiver_;

  void create(const std::string& id, const std::string& url, const std::string& headers = "{}",
              const std::string& secret = fmt::format(R"("{}")", kSecret)) {
    const std::string secret_member = secret.empty() ? "" : R"("secret":)" + secret + ",";
    ok("create_webhook",
       fmt::format(
           R"({{"webhook":{{"id":"{}","name":"Hook {}","url":"{}","events":["alert","done"],)"
           R"("headers":{},{}"enabled":true,"retry_policy":{{"max_retries":1,)"
           R"("backoff_multiplier":1.5,"max_backoff_time":10}}}}}})",
           id, id, url, headers, secret_member));
  }
  app::Reply trigger(const std::string& id, const std::string& payload = R"({"b":1,"a":2})") {
    return call("trigger_webhook",
                fmt::format(R"({{"webhookId":"{}","event":"alert","payload":{}}})", id, payload));
  }
};

TEST_F(Webhooks, SignedDeliveryAsTheReceiverVerifiesIt) {
  create("signed", receiver_->url("/status/204?t=signed"), R"({"X-Team":"ops"})");
  const auto before = time::now();
  auto reply = trigger("signed");
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, "null");

  auto got = receiver_->received("t=signed");
  ASSERT_EQ(got.size(), 1u);
  const auto& hook = got[0];
  EXPECT_TRUE(hook.line.starts_with("POST /status/204?t=signed ")) << hook.line;
  ASSERT_EQ(hook.signatures.size(), 1u);
  EXPECT_TRUE(hook.valid[0]) << hook.signatures[0];
  EXPECT_EQ(hook.header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(hook.header_values("X-Team"), std::vector<std::string>{"ops"});
  // The configured header comes before the signature.
  std::vector<std::string> order;
  for (const auto& [k, v] : hook.headers) order.push_back(k);
  EXPECT_LT(std::find(order.begin(), order.end(), "X-Team"),
            std::find(order.begin(), order.end(), "X-Webhook-Signature"));

  const std::string prefix = R"({"data":{"a":2,"b":1},"event":"alert","timestamp":")";
  ASSERT_TRUE(hook.body.starts_with(prefix)) << hook.body;
  const std::string stamp = hook.body.substr(prefix.size(), hook.body.size() - prefix.size() - 2);
  EXPECT_TRUE(stamp.ends_with("Z")) << stamp;
  const auto sent = time::parse_rfc3339(stamp);
  EXPECT_GE(sent, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(sent, time::now());
  EXPECT_TRUE(
      logged("INFO", fmt::format("Webhook 发送成功: http://127.0.0.1:{}", receiver_->port())));
}

TEST_F(Webhooks, SignatureVariantsAndConfiguredHeaders) {
  create("plain", receiver_->url("/status/200?t=plain"), "{}", "");
  create("nulled", receiver_->url("/status/200?t=nulled"), "{}", "null");
  create("empty", receiver_->url("/status/200?t=empty"), "{}", R"("")");
  create("own", receiver_->url("/status/200?t=own"),
         R"({"Content-Type":"text/plain","X-Webhook-Signature":"configured"})");
  for (const char* id : {"plain", "nulled", "empty", "own"}) {
    auto reply = trigger(id, "null");
    EXPECT_TRUE(reply.ok) << id << ": " << reply.json;
  }
  for (const char* tag : {"t=plain", "t=nulled"}) {
    auto got = receiver_->received(tag);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].signatures.empty()) << tag;
    EXPECT_TRUE(got[0].body.starts_with(R"({"data":null,"event":"alert",)")) << got[0].body;
  }
  auto empty = receiver_->received("t=empty");
  ASSERT_EQ(empty.size(), 1u);
  ASSERT_EQ(empty[0].signatures.size(), 1u);
  EXPECT_TRUE(empty[0].valid_without_secret[0]);

  auto own = receiver_->received("t=own");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].header_values("Content-Type"), std::vector<std::string>{"text/plain"});
  ASSERT_EQ(own[0].signatures.size(), 2u);
  EXPECT_EQ(own[0].signatures[0], "configured");
  EXPECT_TRUE(own[0].valid[1]);
}

TEST_F(Webhooks, ReceiverStatusesAndRedirectsAreNotFollowed) {
  struct Case {
    std::string path;
    std::string error;  // empty: delivered
  } cases[] = {
      {"/status/200?t=s200", ""},
      {"/status/204?t=s204", ""},
      {"/status/404?t=s404", "Webhook 发送失败: 404 Not Found"},
      {"/status/500?t=s500", "Webhook 发送失败: 500 Internal Server Error"},
      {"/status/599?t=s599", "Webhook 发送失败: 599 <unknown status code>"},
      {"/redirect?t=moved&to=%2Fstatus%2F204%3Ft%3Dtarget", "Webhook 发送失败: 302 Found"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    create(id, receiver_->url(c.path));
    auto reply = trigger(id);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok) << c.path << ": " << reply.json;
    } else {
      ASSERT_FALSE(reply.ok) << c.path;
      EXPECT_EQ(json::parse_value(reply.json).as_string(), c.error);
    }
  }
  EXPECT_EQ(receiver_->received("t=moved").size(), 1u);
  EXPECT_TRUE(receiver_->received("t=target").empty());
  EXPECT_TRUE(capture->containing("ERROR " + std::string(kExtTarget)).empty())
      << "a refusal by the receiver is no send error";
}

TEST_F(Webhooks, SendErrorsAreAnsweredAndLogged) {
  const std::uint16_t closed = peers::free_loopback_port();
  struct Case {
    std::string url, headers, error_prefix;
  } cases[] = {
      {"127.0.0.1/no-scheme", "{}", "Webhook 发送错误: invalid request URL"},
      {"ftp://127.0.0.1/x", "{}", "Webhook 发送错误: unsupported URL scheme \"ftp\""},
      {receiver_->url("/status/204?t=injected"), R"({"X-A":"v\r\nX-Injected: 1"})",
       "Webhook 发送错误: invalid HTTP header \"X-A\""},
      {receiver_->url("/status/204?t=injected"), R"({"X A":"v"})",
       "Webhook 发送错误: invalid HTTP header \"X A\""},
      {fmt::format("http://127.0.0.1:{}/x", closed), "{}", "Webhook 发送错误: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "e" + std::to_string(n++);
    create(id, c.url, c.headers);
    capture->clear();
    auto reply = trigger(id);
    ASSERT_FALSE(reply.ok) << c.url;
    const std::string error(json::parse_value(reply.json).as_string());
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
    EXPECT_TRUE(logged("ERROR", error)) << error;
  }
  EXPECT_TRUE(receiver_->received("t=injected").empty());
}

TEST_F(Webhooks, LogsShowOnlySchemeAndHost) {
  const std::string url = fmt::format(
      "http://qv-user:qv-pw-77@127.0.0.1:{}/status/204?t=quiet&key=qv-q-99", receiver_->port());
  create("quiet", url, R"({"Authorization":"Bearer qv-h-55"})");
  ASSERT_TRUE(trigger("quiet").ok);
  ASSERT_EQ(receiver_->received("t=quiet").size(), 1u);
  create("quiet-closed", fmt::format("http://qv-user:qv-pw-77@127.0.0.1:{}/status/204?key=qv-q-99",
                                     peers::free_loopback_port()));
  EXPECT_FALSE(trigger("quiet-closed").ok);
  const std::string listed = ok("get_webhooks");
  for (const char* secret : {"qv-pw-77", "qv-q-99", "qv-h-55", "/status/204", kSecret}) {
    EXPECT_TRUE(capture->containing(secret).empty()) << secret;
    EXPECT_EQ(listed.find(secret), std::string::npos) << secret;
  }
  // Shown on request, the path is there and the key in the query still is not.
  const std::string shown = ok("get_webhooks", R"({"showUrls":true})");
  EXPECT_NE(shown.find("/status/204?t=quiet&key=********"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("qv-q-99"), std::string::npos);
}

TEST_F(Webhooks, SilentPeersEndWithinTheLimit) {
  peers::SilentListener silent;
  models::WebhookConfig webhook;
  webhook.url = fmt::format("http://127.0.0.1:{}/hook", silent.port());
  models::APIIntegration integration;
  integration.endpoint = webhook.url;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(services::deliver_webhook(webhook, "e", nullptr, 300ms), utils::HttpError);
  EXPECT_THROW(services::test_api_request(integration, 300ms), utils::HttpError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  try {
    services::test_api_request(integration, 300ms);
  } catch (const utils::HttpError& e) {
    EXPECT_EQ(e.kind(), utils::HttpError::Kind::Timeout) << e.what();
  }
}

TEST_F(Webhooks, ApiTestReadsTheDeclaredCharset) {
  auto result =
      value("test_api_integration",
            R"({"integration":)" + integration_json(receiver_->url("/latin1?t=charset")) + "}");
  EXPECT_EQ(result.at("body"), "caf\u00e9");
}

}  // namespace
}  // namespace quorvanta::test_support
