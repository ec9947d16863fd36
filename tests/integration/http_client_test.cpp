#include "utils/http_client.hpp"
#include "database/connection_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "integration/peer_support.hpp"
#include "models/connection.hpp"
#include "support/log_capture.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/cancellation.hpp"
#include "utils/logger.hpp"

namespace quorvanta::utils {
namespace {

using namespace std::chrono_literals;
using Kind = HttpError::Kind;
using models::ProxyType;

models::ProxyConfig proxy(ProxyType type, std::string host, std::uint16_t port,
                          std::optional<std::string> username = {},
                          std::optional<std::string> password = {}, bool enabled = true) {
  models::ProxyConfig p;
  p.enabled = enabled;
  p.host = std::move(host);
  p.port = port;
  p.username = std::move(username);
  p.password = std::move(password);
  p.proxy_type = type;
  return p;
}

models::ConnectionConfig connection(std::uint64_t timeout,
                                    std::optional<models::ProxyConfig> proxy_config = {}) {
  models::ConnectionConfig c;
  c.id = "c1";
  c.name = "local";
  c.host = "127.0.0.1";
  c.timeout = timeout;
  c.proxy_config = std::move(proxy_config);
  return c;
}

std::string url(std::uint16_t port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

// The HttpError the call throws; a test failure when it throws nothing.
template <typename F>
HttpError error_of(F&& call) {
  try {
    call();
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "no HttpError was thrown";
  return HttpError(Kind::Other, "");
}

// Sets or removes an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    value ? ::setenv(name_.c_str(), value, 1) : ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HttpClientBuild, ProxyAddressCredentialsAndLimit) {
  struct Case {
    const char* label;
    std::optional<models::ProxyConfig> proxy;
    std::optional<std::string> address;
    bool credentials;
  };
  const Case cases[] = {
      {"no proxy", std::nullopt, std::nullopt, false},
      {"disabled proxy is not looked at",
       proxy(ProxyType::Socks5, "not a host", 0, "u", "p", false), std::nullopt, false},
      {"socks5", proxy(ProxyType::Socks5, "10.0.0.5", 1080), "socks5://10.0.0.5:1080", false},
      {"https", proxy(ProxyType::Https, "proxy.example", 3128), "https://proxy.example:3128",
       false},
      {"bracketed IPv6", proxy(ProxyType::Http, "[::1]", 8080), "http://[::1]:8080", false},
      {"user name alone", proxy(ProxyType::Http, "p", 1, "user", std::nullopt), "http://p:1",
       false},
      {"password alone", proxy(ProxyType::Http, "p", 1, std::nullopt, "pw"), "http://p:1", false},
      {"empty user name and password", proxy(ProxyType::Http, "p", 1, "", ""), "http://p:1", true},
      {"both", proxy(ProxyType::Socks5, "p", 1, "user", "pw"), "socks5://p:1", true},
  };
  for (const auto& c : cases) {
    const HttpClient client = database::build_http_client(connection(30, c.proxy));
    EXPECT_EQ(client.proxy_address(), c.address) << c.label;
    EXPECT_EQ(client.proxy_has_credentials(), c.credentials) << c.label;
    EXPECT_EQ(client.timeout(), 30s) << c.label;
  }
  EXPECT_EQ(database::build_http_client(connection(0)).timeout(), 0ms);
  EXPECT_GT(database::build_http_client(connection(UINT64_MAX)).timeout(), 24h * 365 * 1000);
  EXPECT_EQ(build_plain_http_client(1500ms).proxy_address(), std::nullopt);

  for (const char* host :
       {"", "bad host", "a/b", "user@host", "h?x", "h#x", "::1", "a%zz", "a\nb"}) {
    const HttpError e = error_of(
        [&] { database::build_http_client(connection(5, proxy(ProxyType::Http, host, 8080))); });
    EXPECT_EQ(e.kind(), Kind::Proxy) << host;
    EXPECT_TRUE(std::string_view(e.what()).starts_with("invalid proxy address")) << e.what();
  }
}

// Each test starts its own peers on free loopback ports, with their homes in a temporary
// folder and no proxy settings inherited from the environment.
class HttpClientPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    env_ = dir_.home_env();
  }

  peers::ChildProcess& start(std::vector<std::string> args, const std::string& log_name,
                             std::uint16_t port) {
    children_.push_back(
        std::make_unique<peers::ChildProcess>(std::move(args), env_, dir_ / log_name));
    children_.back()->wait_for_port(port);
    return *children_.back();
  }

  // A real InfluxDB 1.x server with authentication off; returns its HTTP port.
  std::uint16_t start_influxd() {
    const std::uint16_t http = peers::free_loopback_port();
    const std::uint16_t rpc = peers::free_loopback_port();
    const auto root = dir_ / "influxdb";
    peers::write_file(dir_ / "influxdb.conf", peers::influxd_config(root, http, rpc, false));
    start({"/usr/bin/influxd", "-config", (dir_ / "influxdb.conf").string()}, "influxd.log", http);
    return http;
  }

  // tinyproxy as an HTTP proxy; its log (one line per request) is tinyproxy_log().
  std::uint16_t start_tinyproxy(const std::string& extra = "") {
    const std::uint16_t port = peers::free_loopback_port();
    peers::write_file(dir_ / "tinyproxy.conf",
                      fmt::format("Port {}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 10\n"
                                  "MaxClients 20\nLogLevel Connect\nLogFile \"{}\"\n{}",
                                  port, (dir_ / "tinyproxy.log").string(), extra));
    tinyproxy_ = &start({"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
                        "tinyproxy.out", port);
    return port;
  }
  std::string tinyproxy_log() const { return peers::read_file(dir_ / "tinyproxy.log"); }

  // microsocks as a SOCKS5 proxy, optionally demanding a user name and password.
  std::uint16_t start_microsocks(std::optional<std::pair<std::string, std::string>> login = {}) {
    const std::uint16_t port = peers::free_loopback_port();
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (login) args.insert(args.end(), {"-u", login->first, "-P", login->second});
    microsocks_ = &start(args, "microsocks.log", port);
    return port;
  }

  peers::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  std::vector<std::unique_ptr<peers::ChildProcess>> children_;
  peers::ChildProcess* tinyproxy_ = nullptr;
  peers::ChildProcess* microsocks_ = nullptr;
};

TEST_F(HttpClientPeers, InfluxdAnswersDirectlyFromManyThreads) {
  const std::uint16_t influx = start_influxd();
  const HttpClient client = database::build_http_client(connection(5));

  const HttpResponse ping = client.get(url(influx, "/ping"));
  EXPECT_EQ(ping.status, 204);
  EXPECT_EQ(ping.header("x-influxdb-version"), "1.6.7~rc0");
  EXPECT_EQ(ping.header("X-INFLUXDB-BUILD"), "OSS");
  EXPECT_EQ(ping.header("X-Missing"), std::nullopt);
  EXPECT_TRUE(ping.body.empty());

  // Copies share one pool; every thread sends through its own copy.
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([client, influx, &answered] {
      for (int i = 0; i < 25; ++i)
        if (client.get(url(influx, "/ping")).status == 204) ++answered;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, 200);
}

TEST_F(HttpClientPeers, PostBodyAndHeadersArrive) {
  const std::uint16_t influx = start_influxd();
  const HttpClient client = database::build_http_client(connection(5));

  HttpRequest query;
  query.method = "POST";
  query.url = url(influx, "/query");
  query.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  query.body = "q=SHOW%20DATABASES";
  const HttpResponse shown = client.send(query);
  EXPECT_EQ(shown.status, 200) << shown.body;
  EXPECT_NE(shown.body.find(R"("name":"databases")"), std::string::npos) << shown.body;
  EXPECT_EQ(shown.header("content-type"), "application/json");
  EXPECT_EQ(shown.header("content-encoding"), std::nullopt);

  query.body = "q=CREATE%20DATABASE%20probe";
  EXPECT_EQ(client.send(query).status, 200);
  query.body = "q=SHOW%20DATABASES";
  EXPECT_NE(client.send(query).body.find(R"(["probe"])"), std::string::npos);

  // The exact bytes on the wire, seen by a recording peer.
  peers::RecordingHttpPeer peer;
  // Large enough that libcurl would otherwise ask for 100-continue.
  std::string body("line one\n\0binary\xff", 17);
  body.resize(1536 * 1024, 'x');
  HttpRequest put;
  put.method = "PUT";
  put.url = url(peer.port(), "/bucket/key?x=1");
  put.headers = {{"X-Custom", "value with spaces"}, {"X-Empty", ""}};
  put.body = body;
  put.basic_auth = std::pair<std::string, std::string>("alice", "s3cret");
  EXPECT_EQ(client.send(put).status, 204);
  HttpRequest remove;
  remove.method = "DELETE";
  remove.url = url(peer.port(), "/bucket/key");
  EXPECT_EQ(client.send(remove).status, 204);
  HttpRequest empty_post;
  empty_post.method = "POST";
  empty_post.url = url(peer.port(), "/empty");
  EXPECT_EQ(client.send(empty_post).status, 204);

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].request_line, "PUT /bucket/key?x=1 HTTP/1.1");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].header("X-Custom"), "value with spaces");
  EXPECT_EQ(seen[0].header("X-Empty"), "");
  EXPECT_EQ(seen[0].header("Authorization"), "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[1].request_line, "DELETE /bucket/key HTTP/1.1");
  EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[2].request_line, "POST /empty HTTP/1.1");
  EXPECT_EQ(seen[2].header("Content-Length"), "0");

  HttpRequest bad = remove;
  bad.headers = {{"X-Split", "a\r\nInjected: yes"}};
  EXPECT_EQ(error_of([&] { client.send(bad); }).kind(), Kind::Other);
  bad = remove;
  bad.method = "GET /other";
  EXPECT_EQ(error_of([&] { client.send(bad); }).kind(), Kind::Other);
  EXPECT_EQ(peer.requests().size(), 3u);
}

TEST_F(HttpClientPeers, CompressionIsAskedForOnlyBeyondTheLocalHost) {
  peers::RecordingHttpPeer peer;
  const HttpClient direct = database::build_http_client(connection(5));
  EXPECT_EQ(direct.get(url(peer.port(), "/plain")).status, 204);
  HttpRequest own;
  own.url = url(peer.port(), "/own");
  own.headers = {{"Accept-Encoding", "identity"}};
  EXPECT_EQ(direct.send(own).status, 204);

  // Through the peer as proxy the request names a distant host.
  const HttpClient proxied =
      database::build_http_client(connection(5, proxy(ProxyType::Http, "127.0.0.1", peer.port())));
  EXPECT_EQ(proxied.get("http://influx.example.com/far").status, 204);

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Accept-Encoding"), std::nullopt);
  EXPECT_EQ(seen[1].header("Accept-Encoding"), "identity");
  EXPECT_EQ(seen[2].request_line, "GET http://influx.example.com/far HTTP/1.1");
  const std::string far = seen[2].header("Accept-Encoding").value_or("");
  EXPECT_NE(far.find("gzip"), std::string::npos) << far;
}

TEST_F(HttpClientPeers, OnlySuccessfulAnswersAreStreamedWhenAsked) {
  peers::RecordingHttpPeer ok(
      "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nstreamed!");
  peers::RecordingHttpPeer failed(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
      "{\"error\":1}\n");
  const HttpClient client = database::build_http_client(connection(5));
  for (const bool success_only : {false, true}) {
    for (auto* peer : {&ok, &failed}) {
      std::string sunk;
      HttpRequest request;
      request.url = url(peer->port(), "/query");
      request.on_body = [&sunk](std::string_view piece) {
        sunk.append(piece);
        return true;
      };
      request.on_body_success_only = success_only;
      const HttpResponse response = client.send(request);
      const bool kept = success_only && response.status == 404;
      EXPECT_EQ(response.body, kept ? "{\"error\":1}\n" : "") << response.status;
      EXPECT_EQ(sunk.empty(), kept) << response.status;
    }
  }
}

TEST_F(HttpClientPeers, HttpProxyCarriesEveryRequestWithoutBypass) {
  const std::uint16_t influx = start_influxd();
  const std::uint16_t tinyproxy = start_tinyproxy();
  // A bypass list in the environment does not exempt anything from a configured proxy.
  ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");

  const HttpClient proxied =
      database::build_http_client(connection(5, proxy(ProxyType::Http, "127.0.0.1", tinyproxy)));
  EXPECT_EQ(proxied.get(url(influx, "/ping?via=configured")).status, 204);
  EXPECT_NE(
      tinyproxy_log().find(fmt::format("GET http://127.0.0.1:{}/ping?via=configured", influx)),
      std::string::npos)
      << tinyproxy_log();

  const HttpClient disabled = database::build_http_client(connection(
      5, proxy(ProxyType::Http, "127.0.0.1", tinyproxy, std::nullopt, std::nullopt, false)));
  EXPECT_EQ(disabled.get(url(influx, "/ping?via=disabled")).status, 204);
  EXPECT_EQ(tinyproxy_log().find("via=disabled"), std::string::npos);

  {
    // Without a configured proxy the environment's settings are honoured.
    ScopedEnv http_proxy("http_proxy", fmt::format("http://127.0.0.1:{}", tinyproxy).c_str());
    ScopedEnv keep("no_proxy", nullptr);
    EXPECT_EQ(
        database::build_http_client(connection(5)).get(url(influx, "/ping?via=environment")).status,
        204);
    EXPECT_EQ(build_plain_http_client(5s).get(url(influx, "/ping?via=plain")).status, 204);
    EXPECT_NE(tinyproxy_log().find("via=environment"), std::string::npos);
    EXPECT_NE(tinyproxy_log().find("via=plain"), std::string::npos);
  }

  tinyproxy_->stop();
  const HttpError e = error_of([&] { proxied.get(url(influx, "/ping")); });
  EXPECT_EQ(e.kind(), Kind::Proxy) << e.what();
  EXPECT_EQ(disabled.get(url(influx, "/ping")).status, 204);
}

TEST_F(HttpClientPeers, HttpProxyCredentials) {
  const std::uint16_t influx = start_influxd();
  const std::uint16_t tinyproxy = start_tinyproxy("BasicAuth proxyuser proxy-pw\n");

  const auto through = [&](std::optional<std::string> user, std::optional<std::string> password) {
    return database::build_http_client(
               connection(5, proxy(ProxyType::Http, "127.0.0.1", tinyproxy, user, password)))
        .get(url(influx, "/ping"))
        .status;
  };
  EXPECT_EQ(through("proxyuser", "proxy-pw"), 204);
  EXPECT_EQ(through("proxyuser", std::nullopt), 407);
  EXPECT_THAT(through("proxyuser", "wrong"), ::testing::AnyOf(401, 407));

  // Presence alone counts: empty credentials are still sent.
  peers::RecordingHttpPeer recorder;
  const auto sent = [&](std::optional<std::string> user, std::optional<std::string> password) {
    database::build_http_client(
        connection(5, proxy(ProxyType::Http, "127.0.0.1", recorder.port(), user, password)))
        .get("http://target.example:81/x");
    return recorder.requests().back();
  };
  const auto empty = sent("", "");
  EXPECT_EQ(empty.request_line, "GET http://target.example:81/x HTTP/1.1");
  EXPECT_EQ(empty.header("Proxy-Authorization"), "Basic Og==");
  EXPECT_EQ(sent("user", std::nullopt).header("Proxy-Authorization"), std::nullopt);
  EXPECT_EQ(sent(std::nullopt, "pw").header("Proxy-Authorization"), std::nullopt);
}

TEST_F(HttpClientPeers, Socks5Proxy) {
  const std::uint16_t influx = start_influxd();
  std::uint16_t socks = start_microsocks();
  const HttpClient open =
      database::build_http_client(connection(5, proxy(ProxyType::Socks5, "127.0.0.1", socks)));
  EXPECT_EQ(open.get(url(influx, "/ping")).status, 204);
  EXPECT_NE(microsocks_->log_text().find(fmt::format("connected to 127.0.0.1:{}", influx)),
            std::string::npos)
      << microsocks_->log_text();
  microsocks_->stop();
  EXPECT_EQ(error_of([&] { open.get(url(influx, "/ping")); }).kind(), Kind::Proxy);

  socks = start_microsocks(std::pair<std::string, std::string>("sockuser", "sock-pw"));
  const auto through = [&](std::optional<std::string> user, std::optional<std::string> password) {
    return database::build_http_client(
               connection(5, proxy(ProxyType::Socks5, "127.0.0.1", socks, user, password)))
        .get(url(influx, "/ping"));
  };
  EXPECT_EQ(through("sockuser", "sock-pw").status, 204);
  for (const auto& login :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"sockuser", std::nullopt}, {"sockuser", "wrong"}}) {
    const HttpError e = error_of([&] { through(login.first, login.second); });
    EXPECT_EQ(e.kind(), Kind::Proxy) << e.what();
    EXPECT_EQ(std::string_view(e.what()).find("sock-pw"), std::string_view::npos);
  }
}

// The silent peer never answers, so without the limit under test each call would wait for
// much longer than the upper bounds, which leave room for a loaded machine's scheduling.
TEST_F(HttpClientPeers, TimeLimits) {
  peers::SilentListener silent;
  const std::string target = url(silent.port(), "/ping");

  auto start = std::chrono::steady_clock::now();
  HttpError e = error_of([&] { database::build_http_client(connection(1)).get(target); });
  double took = seconds_since(start);
  EXPECT_EQ(e.kind(), Kind::Timeout) << e.what();
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 10.0);

  // Zero is a limit of zero, not the absence of one: nothing is even attempted.
  const HttpClient zero = database::build_http_client(connection(0));
  start = std::chrono::steady_clock::now();
  e = error_of([&] { zero.get(target); });
  EXPECT_EQ(e.kind(), Kind::Timeout) << e.what();
  EXPECT_LT(seconds_since(start), 5.0);
  peers::RecordingHttpPeer peer;
  EXPECT_EQ(error_of([&] { zero.get(url(peer.port(), "/")); }).kind(), Kind::Timeout);
  EXPECT_TRUE(peer.requests().empty());

  // A request's own limit replaces the client's, both ways.
  HttpRequest request;
  request.url = target;
  request.timeout = 300ms;
  start = std::chrono::steady_clock::now();
  e = error_of([&] { database::build_http_client(connection(30)).send(request); });
  took = seconds_since(start);
  EXPECT_EQ(e.kind(), Kind::Timeout) << e.what();
  EXPECT_GE(took, 0.28);
  EXPECT_LT(took, 10.0);
  request.url = url(peer.port(), "/");
  request.timeout = 2s;
  EXPECT_EQ(zero.send(request).status, 204);
  request.timeout = 0ms;
  EXPECT_EQ(error_of([&] { database::build_http_client(connection(30)).send(request); }).kind(),
            Kind::Timeout);

  start = std::chrono::steady_clock::now();
  e = error_of([&] { build_plain_http_client(250ms).get(target); });
  EXPECT_EQ(e.kind(), Kind::Timeout);
  EXPECT_LT(seconds_since(start), 10.0);

  // Nothing listens on a port just freed: refused at once, and the kind says so.
  e = error_of([&] {
    database::build_http_client(connection(5)).get(url(peers::free_loopback_port(), "/"));
  });
  EXPECT_EQ(e.kind(), Kind::Refused) << e.what();
}

TEST_F(HttpClientPeers, DeadlinesAndTheConnectingLimit) {
  peers::SilentListener silent;
  peers::RecordingHttpPeer peer;
  const HttpClient client = database::build_http_client(connection(30));

  // A deadline ends a request whose own limit is longer.
  HttpRequest request;
  request.url = url(silent.port(), "/");
  request.timeout = 20s;
  auto start = std::chrono::steady_clock::now();
  request.deadline = start + 400ms;
  HttpError e = error_of([&] { client.send(request); });
  double took = seconds_since(start);
  EXPECT_EQ(e.kind(), Kind::Timeout) << e.what();
  EXPECT_GE(took, 0.39);
  EXPECT_LT(took, 1.5);
  // ...and a limit shorter than the time left still ends it first.
  request.timeout = 300ms;
  start = std::chrono::steady_clock::now();
  request.deadline = start + 20s;
  EXPECT_EQ(error_of([&] { client.send(request); }).kind(), Kind::Timeout);
  EXPECT_LT(seconds_since(start), 1.5);
  // A deadline already passed sends nothing; one ahead lets the answer through.
  request.url = url(peer.port(), "/");
  request.timeout.reset();
  request.deadline = std::chrono::steady_clock::now() - 1ms;
  EXPECT_EQ(error_of([&] { client.send(request); }).kind(), Kind::Timeout);
  EXPECT_TRUE(peer.requests().empty());
  request.deadline = std::chrono::steady_clock::now() + 5s;
  EXPECT_EQ(client.send(request).status, 204);

  // Connecting to a listener that never completes a handshake ends at the connectionTimeout,
  // long before the request's own limit; a request limit shorter still wins.
  peers::FullBacklogListener full;
  auto config = connection(12);
  config.connection_timeout = 1;
  const HttpClient connecting = database::build_http_client(config);
  EXPECT_EQ(connecting.connect_timeout(), 1000ms);
  start = std::chrono::steady_clock::now();
  e = error_of([&] { connecting.get(url(full.port(), "/")); });
  took = seconds_since(start);
  EXPECT_EQ(e.kind(), Kind::Timeout) << e.what();
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 2.5);
  HttpRequest quick;
  quick.url = url(full.port(), "/");
  quick.timeout = 300ms;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { connecting.send(quick); }).kind(), Kind::Timeout);
  EXPECT_LT(seconds_since(start), 0.9);
  // The connecting limit bounds only the connecting: a server slower than it still answers.
  peers::SlowProxy slow(peer.port(), 1500ms);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(connecting.get(url(slow.port(), "/")).status, 204);
  EXPECT_GE(seconds_since(start), 1.4);
  // A connection without a connecting limit of its own waits for the request's limit.
  config.connection_timeout = 0;
  config.timeout = 2;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      error_of([&] { database::build_http_client(config).get(url(full.port(), "/")); }).kind(),
      Kind::Timeout);
  EXPECT_GE(seconds_since(start), 1.9);
}

TEST_F(HttpClientPeers, OnlyHttpAndHttpsAreSpoken) {
  const std::uint16_t influx = start_influxd();
  const HttpClient client = database::build_http_client(connection(5));
  for (const char* refused :
       {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x", "dict://127.0.0.1/x",
        "FILE:///etc/passwd", "127.0.0.1/ping", "/ping", ""}) {
    const HttpError e = error_of([&] { client.get(refused); });
    EXPECT_EQ(e.kind(), Kind::Other) << refused;
    EXPECT_EQ(std::string_view(e.what()).find("/etc/passwd"), std::string_view::npos) << e.what();
  }
  EXPECT_EQ(client.get(fmt::format("HTTP://127.0.0.1:{}/ping", influx)).status, 204);

  // Redirects are followed over http and https only.
  // A scheme libcurl would follow by default (ftp) must end in a refusal, not in a connection
  // attempt to the closed port.
  const std::uint16_t closed = peers::free_loopback_port();
  for (const std::string& location :
       {std::string("file:///etc/passwd"), fmt::format("ftp://127.0.0.1:{}/x", closed)}) {
    peers::RecordingHttpPeer redirecting(
        fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n",
                    location));
    const HttpError e = error_of([&] { client.get(url(redirecting.port(), "/")); });
    EXPECT_EQ(e.kind(), Kind::Other) << location << ": " << e.what();
    EXPECT_EQ(redirecting.requests().size(), 1u);
  }
  peers::RecordingHttpPeer to_influx(
      fmt::format("HTTP/1.1 307 Temporary Redirect\r\nLocation: {}\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n",
                  url(influx, "/ping")));
  const HttpResponse followed = client.get(url(to_influx.port(), "/"));
  EXPECT_EQ(followed.status, 204);
  EXPECT_TRUE(followed.header("X-Influxdb-Version"));
}

TEST_F(HttpClientPeers, CertificatesAreVerifiedWhateverTheSslFlag) {
  const auto cert = dir_ / "cert.pem";
  const auto key = dir_ / "key.pem";
  peers::ChildProcess make_cert(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
       "-keyout", key.string(), "-out", cert.string()},
      env_, dir_ / "openssl-req.log");
  ASSERT_EQ(make_cert.wait_exit(), 0) << make_cert.log_text();
  const std::uint16_t port = peers::free_loopback_port();
  start({"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert",
         cert.string(), "-key", key.string(), "-www", "-quiet"},
        "s_server.log", port);
  const std::string target = fmt::format("https://127.0.0.1:{}/", port);

  // The server itself is sound: a client trusting its certificate is answered.
  peers::ChildProcess trusting(
      {"curl", "-sS", "-o", "/dev/null", "--cacert", cert.string(), target}, env_,
      dir_ / "curl.log");
  ASSERT_EQ(trusting.wait_exit(), 0) << trusting.log_text();

  for (bool ssl : {false, true}) {
    // Reading the system's trusted certificates counts against the connect limit; on a loaded
    // machine that alone can take seconds.
    auto config = connection(60);
    config.ssl = ssl;
    const HttpError e = error_of([&] { database::build_http_client(config).get(target); });
    EXPECT_EQ(e.kind(), Kind::Tls) << e.what();
  }
}

TEST_F(HttpClientPeers, SecretsReachNeitherErrorsNorTheLog) {
  using test_support::LogCapture;
  auto capture = LogCapture::install("trace", LogCapture::Form::Message);

  peers::RecordingHttpPeer peer;
  const std::uint16_t closed = peers::free_loopback_port();
  std::vector<std::string> messages;
  const HttpClient client = database::build_http_client(connection(5));
  EXPECT_EQ(
      client.get(fmt::format("http://alice:url-secret@127.0.0.1:{}/q?p=query-secret", peer.port()))
          .status,
      204);
  EXPECT_EQ(peer.requests().at(0).header("Authorization"), "Basic YWxpY2U6dXJsLXNlY3JldA==");
  messages.push_back(error_of([&] {
                       client.get(fmt::format("http://alice:url-secret@127.0.0.1:{}/", closed));
                     }).what());
  const HttpClient proxied = database::build_http_client(
      connection(5, proxy(ProxyType::Http, "127.0.0.1", closed, "bob", "proxy-secret")));
  messages.push_back(error_of([&] { proxied.get(url(peer.port(), "/")); }).what());
  log::reset();

  EXPECT_FALSE(capture->lines().empty());
  for (const auto& text : messages) EXPECT_FALSE(text.empty());
  std::vector<std::string> everything = capture->lines();
  everything.insert(everything.end(), messages.begin(), messages.end());
  for (const auto& text : everything)
    for (const char* secret : {"url-secret", "query-secret", "proxy-secret", "alice:", "bob"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// A request of cancelled work ends at once, its connection closed, whatever its limit; work
// cancelled before its request sends nothing. The client serves the next request as before.
// "At once" is measured from the cancel, and is well under the client's longest wait between two
// looks at a transfer (1 s), which a cancel that failed to wake it would take.
TEST(HttpClientCancel, CancelledWorkEndsItsRequestAtOnce) {
  constexpr auto kAtOnce = 500ms;
  peers::RecordingHttpPeer upstream;
  peers::SlowProxy proxy(upstream.port(), 30s);
  const HttpClient client = build_plain_http_client(60s);
  struct Case {
    std::string name;
    std::chrono::milliseconds cancel_after;  // negative: cancelled before the request
    int received;                            // by the proxy
  };
  int received = 0;
  for (const Case& c :
       std::vector<Case>{{"waiting for the answer", 200ms, 1}, {"cancelled before", -1ms, 0}}) {
    SCOPED_TRACE(c.name);
    CancelSource source;
    auto cancelled_at = std::chrono::steady_clock::now();
    if (c.cancel_after.count() < 0) source.request_stop();
    std::thread canceller([&] {
      if (c.cancel_after.count() < 0) return;
      EXPECT_TRUE(test_support::wait_until([&] { return proxy.received() > received; }));
      // The client is waiting for the answer by now.
      std::this_thread::sleep_for(c.cancel_after);
      cancelled_at = std::chrono::steady_clock::now();
      source.request_stop();
    });
    bool cancelled = false;
    try {
      const CancelScope scope(source.get_token());
      client.get(url(proxy.port(), "/held"));
    } catch (const Cancelled& e) {
      cancelled = true;
      EXPECT_STREQ(e.what(), "操作已停止");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(ended - cancelled_at, kAtOnce);
    received += c.received;
    // The proxy sees the held request's connection go (it waits for a request in full first),
    // long before the 30 s it would hold it.
    if (c.received > 0) {
      EXPECT_TRUE(proxy.wait_abandoned(received, 5s));
    }
    EXPECT_EQ(proxy.received(), received);
  }
  EXPECT_EQ(proxy.forwarded(), 0);
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_EQ(client.get(url(upstream.port(), "/after")).status, 204);
}

// A response header block larger than the client takes, as one line or as many, fails with its
// own text instead of libcurl's "out of memory".
TEST(HttpClientLimits, AnOversizedResponseHeaderIsNamed) {
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 20000; ++i) many += fmt::format("X-Line-{}: {}\r\n", i, std::string(80, 'b'));
  many += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  for (const std::string& response : {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(8u << 20, 'a') +
                                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                      many}) {
    peers::RecordingHttpPeer peer(response);
    const HttpError e = error_of([&] { build_plain_http_client(30s).get(url(peer.port(), "/")); });
    EXPECT_EQ(e.kind(), Kind::TooLarge);
    EXPECT_STREQ(e.what(), "the server's response header is too large");
    EXPECT_TRUE(e.answered());
  }
}

}  // namespace
}  // namespace quorvanta::utils
