// The command channel against real clients: curl for HTTP, a Beast WebSocket client for events.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/dispatcher.hpp"
#include "app/service_registry.hpp"
#include "base/build_info.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "integration/peer_support.hpp"
#include "manifest/embedded_assets.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/logger.hpp"

namespace quorvanta::shell {
namespace {

using test_support::LogCapture;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Both the number of client threads in the concurrency test and the number of arrivals that
// Rendezvous::meet waits for. The two must stay equal: with fewer threads than awaited arrivals,
// each call would sit out its 15 seconds and answer "false".
constexpr int kClients = 32;

// A status of 0 means that curl could not be started or printed no HTTP response. It equals no
// status a test expects, so such a run fails the comparison.
struct HttpResult {
  int status = 0;
  std::string headers;
  std::string body;
};

// Makes one shell word of any text, since popen hands the whole command line to a shell. A single
// quote inside closes the quoted part, adds an escaped quote and opens a new part: it's becomes
// 'it'\''s'. JSON bodies with double quotes, braces and spaces thus arrive unchanged.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs curl with -i and splits the (last) response into status, headers and body.
HttpResult curl(const std::vector<std::string>& args) {
  // With -i the headers come on stdout before the body, which the parsing below relies on. The
  // time limit keeps an unanswered request from hanging the test.
  std::string cmd = "curl -sS -i --max-time 10";
  for (const auto& a : args) cmd += " " + shell_quote(a);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  // Appends by byte count, not as a C string, because a body can be Brotli data with zero bytes in
  // it.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  HttpResult r;
  // Takes one header block per pass and goes on only after a 100. For "HTTP/1.1 100 Continue", a
  // blank line and then "HTTP/1.1 200 OK", the first pass stores 100 and the second overwrites it
  // with 200, so an interim answer never hides the final one.
  for (;;) {
    auto end = out.find("\r\n\r\n");
    // Without the check for the leading "HTTP/", a body that holds a blank line could be taken for
    // another header block.
    if (end == std::string::npos || out.rfind("HTTP/", 0) != 0) break;
    // Keeps the line end of the last header but not the blank line, so tests can search for "Name:
    // value\r\n" wherever the header stands.
    r.headers = out.substr(0, end + 2);
    out.erase(0, end + 4);
    // The three digits after the first space: "HTTP/1.1 404 Not Found" gives 404.
    r.status = std::stoi(r.headers.substr(r.headers.find(' ') + 1, 3));
    if (r.status != 100) break;
  }
  r.body = std::move(out);
  return r;
}

// Test commands: one with a required argument, one that answers only when all 32 callers are
// inside it at once.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  // Counts the caller in and waits for the rest; the wait releases the mutex, which lets the next
  // caller enter. Returns false if fewer than kClients have come within 15 seconds. The count is
  // never reset, so once the meeting is complete a later call returns true at once.
  bool meet() {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(15), [&] { return arrived >= kClients; });
  }
};

// A command waits at the gate until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Announces the arrival before it waits, so that wait_entered can tell the test that the command
  // is really running. Returns false if nobody calls release within 15 seconds. The gate stays
  // open afterwards, and later calls pass straight through.
  bool pass() {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(15), [&] { return open; });
  }
  // Called from the test's thread. It also succeeds when the command got here first, because the
  // flag is checked before any waiting.
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(15), [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    // Set under the mutex, or a waiter that has just found the flag false but is not yet asleep
    // could miss the notification.
    open = true;
    cv.notify_all();
  }
};

// Starts from the real command table and adds the test commands. The new rows hold references to
// the rendezvous and the gate, so both must outlive every dispatcher built from the result.
std::vector<app::CommandRow> test_rows(Rendezvous& rendezvous, Gate& gate) {
  auto rows = commands::command_table();
  // The channel's cases need a get_connection that only echoes its argument.
  std::erase_if(rows, [](const app::CommandRow& r) { return r.name == "get_connection"; });
  // The argument goes between the quotes without escaping, so the answer is valid JSON only for
  // ids without quotes, backslashes or control characters, as the ones in these tests are.
  rows.push_back({"get_connection", [](app::CommandContext& c) {
                    return "\"" + c.arg<std::string>("connectionId") + "\"";
                  }});
  // Blocks its thread until the meeting is complete, so "true" proves that the calls were running
  // side by side, not one after another.
  rows.push_back({"test_rendezvous", [&rendezvous](app::CommandContext&) {
                    return std::string(rendezvous.meet() ? "true" : "false");
                  }});
  rows.push_back({"test_gate", [&gate](app::CommandContext&) {
                    return std::string(gate.pass() ? "\"released\"" : "\"shut\"");
                  }});
  return rows;
}

// The order of the members matters: the dispatcher is built from the rendezvous, the gate, the
// services and the runtime, and the bridge uses the runtime, the dispatcher and the shell. Members
// are destroyed in reverse, so the bridge goes before anything it refers to.
struct BridgeTest : ::testing::Test {
  // Every log record, so that a test can prove the token never reaches the log.
  std::shared_ptr<LogCapture> sink = std::make_shared<LogCapture>(LogCapture::Form::Message);
  base::Runtime runtime{2, 64};
  app::ServiceRegistry services;
  Rendezvous rendezvous;
  Gate gate;
  app::Dispatcher dispatcher{test_rows(rendezvous, gate), services, runtime};
  HeadlessShell shell;
  std::unique_ptr<Bridge> bridge;
  peers::TempDir dir;

  void SetUp() override {
    // Installed before the bridge exists and at the lowest level, so that records from its
    // construction and start are captured too.
    log::install(*log::Filter::parse("trace"), sink);
    BridgeOptions options;
    options.interface =
        std::make_shared<const manifest::AssetTable>(manifest::embedded_interface());
    start(std::move(options));
  }

  // Replaces the running bridge, if there is one. The old one is stopped before its successor is
  // built. Port and token belong to the bridge, so URLs and headers made before this call must be
  // made again.
  void start(BridgeOptions options) {
    if (bridge) bridge->stop();
    bridge = std::make_unique<Bridge>(runtime, dispatcher.as_dispatch(), shell, std::move(options));
    bridge->start();
  }

  // Stops the bridge first, so that what is logged while stopping is searched as well. Some tests
  // have already stopped it themselves, which means that Bridge::stop must accept a second call.
  // The token searched for is that of the bridge in place at the end.
  void TearDown() override {
    bridge->stop();
    for (const auto& line : sink->lines())
      EXPECT_EQ(line.find(bridge->token()), std::string::npos) << line;
    log::reset();
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", bridge->port()); }
  std::string bearer() const { return "Authorization: Bearer " + bridge->token(); }

  // Posts a body to one command. No token is added: callers pass the bearer header in `extra`.
  // --data-binary sends the body byte for byte, and curl would read a file if it began with '@'.
  // Without a Content-Type in `extra`, curl declares a form body.
  HttpResult ipc(const std::string& name, const std::string& body,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", "POST", base() + "/ipc/" + name, "--data-binary", body};
    args.insert(args.end(), extra.begin(), extra.end());
    return curl(args);
  }
};

TEST_F(BridgeTest, IpcAnswers) {
  EXPECT_EQ(bridge->token().size(), 64u);
  EXPECT_EQ(bridge->url(), base() + "/?token=" + bridge->token());
  const std::string platform =
      fmt::format(R"({{"os":"linux","arch":"{}","family":"unix"}})", base::kArch);
  // Shared by two cases: a body that is declared as JSON but does not parse, and valid JSON
  // declared as octet-stream. Both count as a bytes payload, in which no key can be looked up.
  const std::string bytes_text =
      "\"invalid args `connectionId` for command `get_connection`: command get_connection "
      "expected a value for key connectionId but the IPC call used a bytes payload\"";
  struct Case {
    std::string name, body;
    std::vector<std::string> headers;
    int status;
    std::string answer;
  };
  const std::string json = "Content-Type: application/json";
  // Answers are compared as raw JSON text, which is why strings and error messages carry their own
  // quotes. The Expect case makes curl ask for an interim answer before it sends the body; curl()
  // skips a 100 and reports what follows.
  for (const Case& c : std::vector<Case>{
           {"get_platform_info", "{}", {json}, 200, platform},
           {"get_platform_info", "", {}, 200, platform},
           {"is_builtin_update_supported", "{\"x\":1}", {json}, 200, "true"},
           {"nope_nope_nope", "{}", {json}, 404, "\"Command nope_nope_nope not found\""},
           {"get_platform_inf", "{}", {json}, 404, "\"Command get_platform_inf not found\""},
           {"get_connection",
            "{}",
            {json},
            400,
            "\"invalid args `connectionId` for command `get_connection`: command get_connection "
            "missing required key connectionId\""},
           {"get_connection", R"({"connectionId":"c-1"})", {json}, 200, "\"c-1\""},
           {"get_connection",
            R"({"connectionId":"c-2"})",
            {json, "Expect: 100-continue"},
            200,
            "\"c-2\""},
           {"get_connection", "not json", {json}, 400, bytes_text},
           {"get_connection",
            R"({"connectionId":"c-1"})",
            {"Content-Type: application/octet-stream"},
            400,
            bytes_text},
       }) {
    std::vector<std::string> extra = {"-H", bearer()};
    // Each header needs an -H of its own.
    for (const auto& h : c.headers) extra.insert(extra.end(), {"-H", h});
    auto r = ipc(c.name, c.body, extra);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.name << " " << c.body;
    // Checked for the 400 and 404 cases too: errors are JSON strings with the same content type as
    // results.
    EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << r.headers;
  }
}

TEST_F(BridgeTest, RequestsWithoutTheTokenOrFromElsewhereAreRefused) {
  const std::string port = std::to_string(bridge->port());
  std::string wrong = bridge->token();
  // Changes only the last character, which keeps the length right: a token ending in 'a' now ends
  // in '0', one ending in '0' in '1'. The "wrong token" case therefore tests the comparison, while
  // "short token" tests the length.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  const std::string ipc_url = base() + "/ipc/get_platform_info";
  const std::string post = "POST";
  // The cases also fix the order of the checks: a foreign host without a token gets 403, not 401,
  // so the host is judged before the token. The query token counts for the page and for /events
  // but not for /ipc. Host and origin must match in the port as well as the name, while localhost
  // is accepted as a name for the same address.
  for (const Case& c : std::vector<Case>{
           {"no token", {"-X", post, ipc_url}, 401},
           {"wrong token", {"-X", post, ipc_url, "-H", "Authorization: Bearer " + wrong}, 401},
           {"short token", {"-X", post, ipc_url, "-H", "Authorization: Bearer abc"}, 401},
           {"token in the query of /ipc", {"-X", post, ipc_url + "?token=" + bridge->token()}, 401},
           {"wrong cookie", {"-X", post, ipc_url, "-b", "quorvanta_token=" + wrong}, 401},
           {"events without token", {base() + "/events?window=main"}, 401},
           {"page without token", {base() + "/"}, 401},
           {"foreign host",
            {"-X", post, ipc_url, "-H", bearer(), "-H", "Host: evil.example:" + port},
            403},
           {"host without port",
            {"-X", post, ipc_url, "-H", bearer(), "-H", "Host: 127.0.0.1"},
            403},
           {"foreign host, no token", {"-X", post, ipc_url, "-H", "Host: evil.example"}, 403},
           {"foreign origin",
            {"-X", post, ipc_url, "-H", bearer(), "-H", "Origin: http://evil.example"},
            403},
           {"origin on another port",
            {"-X", post, ipc_url, "-H", bearer(), "-H", "Origin: http://127.0.0.1:1"},
            403},
           {"null origin", {"-X", post, ipc_url, "-H", bearer(), "-H", "Origin: null"}, 403},
           {"localhost host and origin",
            {"-X", post, ipc_url, "-H", bearer(), "-H", "Host: localhost:" + port, "-H",
             "Origin: http://localhost:" + port},
            200},
           {"GET on /ipc", {ipc_url, "-H", bearer()}, 405},
           {"events without upgrade",
            {base() + "/events?window=main&token=" + bridge->token()},
            426},
           {"unknown path", {base() + "/nothing", "-H", bearer()}, 404},
       }) {
    auto r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.headers << r.body;
  }
}

TEST_F(BridgeTest, PageLoadSetsTheCookieForLaterCalls) {
  // curl writes the cookies it receives to this file with -c and sends them back with -b, which
  // stands in for a browser's cookie store.
  const auto jar = (dir / "cookies").string();
  auto page = curl({"-c", jar, base() + "/?token=" + bridge->token()});
  ASSERT_EQ(page.status, 200);
  // The match runs to the end of the header line, so an added attribute such as Max-Age or Domain
  // would fail it. Without a lifetime it is a session cookie.
  EXPECT_NE(page.headers.find("Set-Cookie: quorvanta_token=" + bridge->token() +
                              "; HttpOnly; SameSite=Strict; Path=/\r\n"),
            std::string::npos)
      << page.headers;
  EXPECT_NE(page.headers.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.headers.find("Cache-Control: no-store\r\n"), std::string::npos);
  // The interface's own scripts only, and connections to this channel only.
  EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'self'; script-src 'self';"),
            std::string::npos)
      << page.headers;
  // Ends at the line end too, which makes connect-src the last directive and allows no further
  // source after the WebSocket address.
  EXPECT_NE(page.headers.find(fmt::format("connect-src 'self' {0} ws://127.0.0.1:{1}\r\n", base(),
                                          bridge->port())),
            std::string::npos)
      << page.headers;
  EXPECT_EQ(page.headers.find("unsafe-eval"), std::string::npos);
  // The built interface, which loads the channel script first.
  EXPECT_NE(page.body.find("<script src=\"/channel.js\"></script>"), std::string::npos);

  // Sends no Authorization header, so the cookie alone has to authorize the call. The Origin is
  // the bridge's own, as for a request from the served page.
  auto call = curl({"-b", jar, "-X", "POST", base() + "/ipc/is_builtin_update_supported", "-H",
                    "Origin: " + base()});
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.body, "true");
  EXPECT_EQ(curl({"-b", jar, base() + "/index.html"}).status, 200);

  // The channel script of a page served here: same origin, the cookie for the token.
  auto channel = curl({"-b", jar, base() + "/channel.js"});
  EXPECT_EQ(channel.status, 200);
  EXPECT_NE(channel.headers.find("Content-Type: text/javascript; charset=utf-8"),
            std::string::npos);
  // The page gets no token in its script: the cookie is HttpOnly and the browser attaches it by
  // itself. The next check makes sure that the token does not stand elsewhere in the script
  // either.
  EXPECT_NE(channel.body.find("origin: \"\", token: null"), std::string::npos) << channel.body;
  EXPECT_EQ(channel.body.find(bridge->token()), std::string::npos);
}

TEST_F(BridgeTest, ServesTheInterfaceFiles) {
  const auto table = manifest::embedded_interface();
  // Bundle names are taken from the table, not written here. The loop keeps the last path under
  // /assets/, and any of them would do; the assertion stops the test if there is none, since the
  // lookup below would throw.
  std::string bundle;
  for (const auto& [path, asset] : table)
    if (path.starts_with("/assets/")) bundle = path;
  ASSERT_FALSE(bundle.empty());
  // A reference into the local table, which must therefore stay alive for the rest of the test.
  const auto& asset = table.at(bundle);
  const auto cookie = "quorvanta_token=" + bridge->token();

  // Plain, for a client that takes no Brotli; as stored, for one that does.
  auto plain = curl({"-b", cookie, base() + bundle});
  EXPECT_EQ(plain.status, 200);
  // The table gives the unpacked size, while the stored bytes are Brotli, so a match shows that
  // the server unpacked the asset for this client.
  EXPECT_EQ(plain.body.size(), asset.size);
  EXPECT_NE(plain.headers.find(fmt::format("Content-Type: {}\r\n", asset.mime)), std::string::npos);
  EXPECT_NE(plain.headers.find("Cache-Control: public, max-age=31536000, immutable\r\n"),
            std::string::npos)
      << plain.headers;
  EXPECT_NE(plain.headers.find(fmt::format("ETag: {}\r\n", asset.etag)), std::string::npos);
  EXPECT_EQ(plain.headers.find("Content-Encoding"), std::string::npos);
  auto packed = curl({"-b", cookie, "-H", "Accept-Encoding: gzip, br", base() + bundle});
  EXPECT_EQ(packed.status, 200);
  EXPECT_NE(packed.headers.find("Content-Encoding: br\r\n"), std::string::npos);
  // curl unpacks nothing unless told to with --compressed, so the body can be compared directly
  // with the stored bytes.
  EXPECT_EQ(packed.body, asset.compressed);
  auto unchanged =
      curl({"-b", cookie, "-H", fmt::format("If-None-Match: {}", asset.etag), base() + bundle});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());

  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
  };
  // For the dot segments, --path-as-is is essential: curl would otherwise shorten the path to
  // /index.html, a page that exists, and the server would never see the dots.
  const Case cases[] = {
      {"no token", {base() + bundle}, 401},
      {"bearer", {"-H", bearer(), base() + bundle}, 200},
      {"head", {"-I", "-b", cookie, base() + bundle}, 200},
      {"post", {"-X", "POST", "-b", cookie, base() + bundle}, 405},
      {"missing bundle", {"-b", cookie, base() + "/assets/none.js"}, 404},
      {"source file", {"-b", cookie, base() + "/src/main.tsx"}, 404},
      {"outside the folders", {"-b", cookie, base() + "/package.json"}, 404},
      {"dot segments", {"--path-as-is", "-b", cookie, base() + "/assets/../index.html"}, 404},
      {"foreign host", {"-b", cookie, "-H", "Host: evil.example", base() + bundle}, 403},
  };
  for (const auto& c : cases) EXPECT_EQ(curl(c.args).status, c.status) << c.what;
}

TEST_F(BridgeTest, MenuOverTheChannel) {
  MenuBar bar;
  MenuItem file{MenuItem::Kind::Submenu, "", "文件"};
  // The item has to be added before the submenu is pushed, because the menu bar takes a copy.
  file.items.push_back({MenuItem::Kind::Text, "new_query", "新建查询"});
  bar.menus.push_back(file);
  shell.set_menu(bar);
  std::vector<std::string> clicked;
  std::mutex m;
  // Holds references to locals of this test, so no click may arrive after the test body has ended.
  // The mutex covers the case that the shell calls it on another thread than the one that reads
  // the list.
  shell.on_menu_event([&](const std::string& id) {
    std::lock_guard lock(m);
    clicked.push_back(id);
  });
  auto menu = curl({base() + "/menu", "-H", bearer()});
  EXPECT_EQ(menu.status, 200);
  // The submenu was made with an empty id, and the text has no "id" for it at all; likewise the
  // text item has no "items".
  EXPECT_EQ(
      menu.body,
      R"({"menus":[{"kind":"submenu","text":"文件","enabled":true,"items":[{"kind":"text","id":"new_query","text":"新建查询","enabled":true}]}]})");
  EXPECT_EQ(curl({"-X", "POST", base() + "/menu/new_query", "-H", bearer()}).body, "null");
  auto missing = curl({"-X", "POST", base() + "/menu/nothing", "-H", bearer()});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "\"Menu item nothing not found\"");
  std::lock_guard lock(m);
  // One entry only: the unknown id answered 404 and never reached the handler.
  EXPECT_EQ(clicked, std::vector<std::string>{"new_query"});
}

// A WebSocket client on its own io_context; a read gives up after 20 seconds without a message.
struct EventClient {
  // Declared before the stream that is built on it, so that it is also destroyed after it.
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  websocket::response_type response;

  // Throws beast::system_error when the upgrade is refused (response holds the answer).
  void connect(std::uint16_t port, const std::string& target, const std::string& cookie = {},
               const std::string& origin = {}) {
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    // Must be set before the handshake, which is when Beast calls it on the upgrade request. It
    // captures copies, because the stream keeps it after connect() has returned.
    ws.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& req) {
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    // The host text is sent as the Host header, so it needs the port to pass the bridge's host
    // check.
    ws.handshake(response, fmt::format("127.0.0.1:{}", port), target);
  }

  // The next message, or the error that ended the stream.
  std::string read() {
    beast::flat_buffer buffer;
    std::string out;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      out = ec ? "error: " + ec.message() : beast::buffers_to_string(buffer.data());
      done = true;
    });
    // The previous run ended because the context ran out of work, which leaves it stopped. Without
    // the restart, run_for would return at once and the read would look like a timeout.
    ioc.restart();
    ioc.run_for(std::chrono::seconds(20));
    if (!done) {
      // The pending read still refers to `buffer`, `out` and `done`. Cancelling it and running the
      // context until its handler has been called keeps it from touching them after they are gone.
      beast::get_lowest_layer(ws).cancel();
      ioc.restart();
      ioc.run();
      return "timeout";
    }
    return out;
  }
};

TEST_F(BridgeTest, EventsReachTheirWindowOnly) {
  auto other = shell.add_window("other");
  EventClient main_client, other_client;
  main_client.connect(bridge->port(), "/events?window=main&token=" + bridge->token());
  // The other way in: the token as a cookie together with the bridge's own origin, where the first
  // client used the query.
  other_client.connect(bridge->port(), "/events?window=other", "quorvanta_token=" + bridge->token(),
                       base());

  // Everything is sent before anything is read, so the reads below also check that messages wait
  // for their reader and keep their order. An event for the wrong window would show up as an
  // unexpected message in that sequence.
  shell.window("main")->emit("query_progress", R"({"done":1,"total":2})");
  other->emit("for_other", "\"x\"");
  shell.emit_all("theme_changed", "[\"dark\",true]");
  shell.window("main")->emit("empty", "");

  EXPECT_EQ(main_client.read(), R"({"event":"query_progress","payload":{"done":1,"total":2}})");
  EXPECT_EQ(main_client.read(), R"({"event":"theme_changed","payload":["dark",true]})");
  EXPECT_EQ(main_client.read(), R"({"event":"empty","payload":null})");
  EXPECT_EQ(other_client.read(), R"({"event":"for_other","payload":"x"})");
  EXPECT_EQ(other_client.read(), R"({"event":"theme_changed","payload":["dark",true]})");

  // Refused upgrades: no token, and a page of another site.
  for (auto [target, origin, status] :
       {std::tuple{std::string("/events?window=main"), std::string(), 401},
        std::tuple{"/events?window=main&token=" + bridge->token(),
                   std::string("http://evil.example"), 403}}) {
    EventClient refused;
    EXPECT_THROW(refused.connect(bridge->port(), target, {}, origin), beast::system_error);
    // The handshake throws for any refusal; the stored response tells the 401 apart from the 403.
    EXPECT_EQ(refused.response.result_int(), status) << target << " " << origin;
  }

  // Stopping closes the open event streams and the listening socket.
  bridge->stop();
  // All events for this window were read above, so the next thing on the stream is its end. The
  // expression holds when the text starts with "error:", which leaves out "timeout".
  EXPECT_NE(main_client.read().rfind("error:", 0), std::string::npos);
  EXPECT_FALSE(peers::port_accepts(bridge->port()));
}

TEST_F(BridgeTest, StopInTheMiddleOfEventTraffic) {
  // Each client has its own window, so that every message has one holder only: a write that
  // outlives its message is then a use after free.
  std::vector<std::shared_ptr<Window>> windows;
  for (int i = 0; i < 3; ++i) windows.push_back(shell.add_window("w" + std::to_string(i)));
  for (int round = 0; round < 5; ++round) {
    // The first round uses the bridge from SetUp; each later one needs a new bridge, as the round
    // before stopped its own. Addresses are built after this point because the token and port may
    // have changed. The windows are kept over all rounds.
    if (round > 0) start({});
    std::vector<std::unique_ptr<EventClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<EventClient>());
      clients.back()->connect(bridge->port(),
                              fmt::format("/events?window=w{}&token={}", i, bridge->token()));
    }
    std::atomic<bool> done{false};
    // Keeps emitting through the stop, until `done` is set. The short sleep after every sixteenth
    // pass gives the other threads a turn.
    std::thread emitter([&] {
      const std::string payload = "\"" + std::string(4096, 'x') + "\"";
      for (int n = 0; !done; ++n) {
        for (auto& w : windows) w->emit("bulk", payload);
        if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::thread> readers;
    std::atomic<int> ended{0};
    std::atomic<int> receiving{0};
    for (auto& c : clients) {
      // Takes the raw pointer by value, since `c` changes with each pass of the loop. The clients
      // outlive the threads, which are joined within the round.
      readers.emplace_back([&, client = c.get()] {
        for (int n = 0;; ++n) {
          auto m = client->read();
          if (m == "timeout") break;
          if (m.rfind("error:", 0) == 0) {
            ++ended;
            break;
          }
          // Reached once per reader, at its ninth message, so the counter gets to 3 only when all
          // three streams are flowing.
          if (n == 8) ++receiving;
        }
      });
    }
    // The stop comes while every stream is busy.
    EXPECT_TRUE(test_support::wait_until([&] { return receiving == 3; })) << "round " << round;
    // The order matters: the emitter must still be running while the bridge stops, so `done` is
    // set only afterwards. The readers end by themselves when the stop closes their streams.
    bridge->stop();
    done = true;
    emitter.join();
    for (auto& r : readers) r.join();
    // A reader that timed out is not counted, so a stream that the stop left open makes this fall
    // short of 3.
    EXPECT_EQ(ended, 3) << "round " << round;
  }
}

// A blocking keep-alive client with a receive time limit.
struct KeepAliveClient {
  net::io_context ioc;
  tcp::socket socket{ioc};
  // Kept for the life of the connection: a read can take in bytes of the next response, and a
  // fresh buffer for each call would lose them. Every reader of this socket has to use it.
  beast::flat_buffer buffer;
  std::string host;

  explicit KeepAliveClient(std::uint16_t port) : host(fmt::format("127.0.0.1:{}", port)) {
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    timeval limit{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  http::response<http::string_body> post(const std::string& target, const std::string& token) {
    // The 11 is Beast's notation for HTTP/1.1, where a connection stays open unless a side asks to
    // close it.
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::content_type, "application/json");
    req.body() = "{}";
    // Comes after the body is set, because it derives the Content-Length from it.
    req.prepare_payload();
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res;
  }
};

TEST_F(BridgeTest, ConcurrentKeepAliveClientsAreAllAnswered) {
  std::atomic<int> met{0}, answered{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> failures(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // An exception that left the thread function would end the whole test process, so it is kept
      // as text and reported after the join.
      try {
        KeepAliveClient client(bridge->port());
        // All 32 calls must be in their command at the same time to be answered "true".
        auto first = client.post("/ipc/test_rendezvous", bridge->token());
        if (first.result_int() == 200 && first.body() == "true") ++met;
        for (int n = 0; n < 5; ++n) {
          auto res = client.post("/ipc/get_platform_info", bridge->token());
          // Counts an answer only if the server also leaves the connection open, since the next
          // request uses the same socket.
          if (res.result_int() == 200 && res.keep_alive()) ++answered;
        }
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  EXPECT_EQ(met, kClients);
  EXPECT_EQ(answered, kClients * 5);
}

// A screened Host header may not be followed by another that names someone else.
TEST_F(BridgeTest, ARequestWithTwoHostHeadersIsRefused) {
  for (const std::string& method : {std::string("POST"), std::string("OPTIONS")}) {
    for (const std::string& second : {std::string("evil.example"), std::string("127.0.0.1:1")}) {
      KeepAliveClient client(bridge->port());
      const std::string body = "{}";
      // Written by hand because setting the Host field twice on a Beast request would replace the
      // first. The first Host, the token and the origin are all valid, so only the second Host can
      // cause the 403.
      net::write(
          client.socket,
          net::buffer(fmt::format(
              "{} /ipc/get_platform_info HTTP/1.1\r\nHost: {}\r\nHost: {}\r\n"
              "Authorization: Bearer {}\r\nOrigin: http://{}\r\n"
              "Access-Control-Request-Method: POST\r\nContent-Type: application/json\r\n"
              "Content-Length: {}\r\n\r\n{}",
              method, client.host, second, bridge->token(), client.host, body.size(), body)));
      http::response<http::string_body> res;
      http::read(client.socket, client.buffer, res);
      EXPECT_EQ(res.result_int(), 403) << method << " " << second << ": " << res.body();
    }
  }
}

TEST_F(BridgeTest, BodiesArriveWithTheirHeaderAfterItOrInChunks) {
  KeepAliveClient client(bridge->port());
  // `extra` has to bring its own line end; the last line end in the format then closes the header
  // block.
  const auto head = [&](std::string_view extra) {
    return fmt::format(
        "POST /ipc/get_connection HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer "
        "{}\r\nContent-Type: application/json\r\n{}\r\n",
        client.host, bridge->token(), extra);
  };
  const auto answer = [&] {
    http::response<http::string_body> res;
    http::read(client.socket, client.buffer, res);
    return res;
  };
  // Three requests in one write; each is answered in order on the same connection.
  std::string three;
  for (const char* id : {"a", "bb", "ccc"}) {
    const std::string body = fmt::format(R"({{"connectionId":"{}"}})", id);
    three += head(fmt::format("Content-Length: {}\r\n", body.size())) + body;
  }
  net::write(client.socket, net::buffer(three));
  // Responses carry no mark of their request, so the different ids are what shows the order.
  for (const char* id : {"\"a\"", "\"bb\"", "\"ccc\""}) {
    auto res = answer();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), id);
  }
  // The header first and the body a moment later, half of it with the header.
  const std::string body = R"({"connectionId":"later"})";
  net::write(client.socket, net::buffer(head(fmt::format("Content-Length: {}\r\n", body.size())) +
                                        body.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the server read the start
  net::write(client.socket, net::buffer(body.substr(10)));
  EXPECT_EQ(answer().body(), "\"later\"");
  // A chunked body, whole with its header.
  net::write(client.socket,
             net::buffer(head("Transfer-Encoding: chunked\r\n") +
                         "7\r\n{\"conne\r\n12\r\nctionId\":\"chunks\"}\r\n0\r\n\r\n"));
  // Chunk sizes are hexadecimal: 7 covers {"conne and 12, which is 18 bytes, covers
  // ctionId":"chunks"}. The split falls inside the key, so the body parses only after the chunks
  // are joined.
  EXPECT_EQ(answer().body(), "\"chunks\"");
}

TEST_F(BridgeTest, SlowHeadersAndLargeBodiesAreCutOff) {
  BridgeOptions options;
  options.token = "fixed-token_0123.~";
  options.body_limit = 1024;
  options.header_timeout = std::chrono::milliseconds(300);
  start(options);
  EXPECT_EQ(bridge->token(), "fixed-token_0123.~");

  // 2000 bytes against the limit of 1024, with a Content-Length that announces it.
  auto big = ipc("get_connection", std::string(2000, ' '), {"-H", bearer()});
  EXPECT_EQ(big.status, 413);
  // Without a length, the limit is found in the body itself.
  auto chunked = ipc("get_connection", std::string(2000, ' '),
                     {"-H", bearer(), "-H", "Transfer-Encoding: chunked"});
  EXPECT_EQ(chunked.status, 413);
  auto fits = ipc("get_connection", R"({"connectionId":"ok"})", {"-H", bearer()});
  EXPECT_EQ(fits.body, "\"ok\"");

  // A client that never finishes its header is dropped after the header time limit.
  KeepAliveClient slow(bridge->port());
  net::write(slow.socket,
             net::buffer(std::string("POST /ipc/get_platform_info HTTP/1.1\r\nHost: ")));
  const auto began = std::chrono::steady_clock::now();
  char byte;
  beast::error_code ec;
  slow.socket.read_some(net::buffer(&byte, 1), ec);
  // An orderly close without a single byte: the client gets no error response, and a reset would
  // give a different error code.
  EXPECT_EQ(ec, net::error::eof) << ec.message();
  // A wide margin over the 300 ms limit, so that a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

// The request of `command` with `body`, written whole.
void send_request(KeepAliveClient& client, const std::string& token, std::string_view command,
                  std::string_view body) {
  net::write(client.socket,
             net::buffer(fmt::format("POST /ipc/{} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer "
                                     "{}\r\nContent-Type: application/json\r\n"
                                     "Content-Length: {}\r\n\r\n{}",
                                     command, client.host, token, body.size(), body)));
}

http::response<http::string_body> read_answer(KeepAliveClient& client) {
  http::response<http::string_body> res;
  http::read(client.socket, client.buffer, res);
  return res;
}

TEST_F(BridgeTest, ACallerThatHalfClosesStillGetsItsAnswer) {
  // Answered on the pool, and on the lane that read the request (either may answer before the
  // channel sees the close).
  for (const char* command : {"get_connection", "get_platform_info"}) {
    KeepAliveClient client(bridge->port());
    send_request(client, bridge->token(), command, R"({"connectionId":"half"})");
    // Ends only the sending direction; the client can still receive.
    client.socket.shutdown(tcp::socket::shutdown_send);
    auto res = read_answer(client);
    // The channel may send an interim 100 when it notices the close. Whether it does so before the
    // answer is a matter of timing here, so one is skipped if present.
    if (res.result_int() == 100) res = read_answer(client);
    EXPECT_EQ(res.result_int(), 200) << command;
    if (std::string_view(command) == "get_connection") {
      EXPECT_EQ(res.body(), "\"half\"");
    }
    char byte;
    beast::error_code ec;
    client.socket.read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof) << command << ": the answer is the last thing sent";
  }
  // A call still running when its caller closes its side goes on to its answer.
  KeepAliveClient client(bridge->port());
  send_request(client, bridge->token(), "test_gate", "{}");
  // Makes sure the command is running before the close, or this would repeat the cases above.
  ASSERT_TRUE(gate.wait_entered());
  client.socket.shutdown(tcp::socket::shutdown_send);
  // The channel saw the close: its interim answer (which a client that is gone would reset).
  EXPECT_EQ(read_answer(client).result_int(), 100);
  // Opened only after the 100 has been read, so the close is known to have been handled while the
  // command was still waiting.
  gate.release();
  const auto res = read_answer(client);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "\"released\"");
  EXPECT_FALSE(res.keep_alive());
}

// With a single io lane, a body of many MiB on its way does not hold up the lane's other
// connections, and arrives whole.
TEST(BridgeOneLane, ALargeBodyOnItsWayLeavesTheLaneAnswering) {
  base::Runtime runtime{1, 8};
  app::ServiceRegistry services;
  Rendezvous rendezvous;
  Gate gate;
  app::Dispatcher dispatcher{test_rows(rendezvous, gate), services, runtime};
  HeadlessShell shell;
  Bridge bridge(runtime, dispatcher.as_dispatch(), shell, BridgeOptions{});
  bridge.start();
  std::string body = R"({"connectionId":"big","pad":")";
  // 40 << 20 is 41,943,040 bytes. The padding comes after the id, so the closing quote and brace
  // are in the second half.
  body.append(40u << 20, 'a');
  body += "\"}";
  const std::size_t half = body.size() / 2;
  KeepAliveClient big(bridge.port());
  net::write(big.socket,
             net::buffer(fmt::format("POST /ipc/get_connection HTTP/1.1\r\nHost: {}\r\n"
                                     "Authorization: Bearer {}\r\nContent-Type: application/json"
                                     "\r\nContent-Length: {}\r\n\r\n",
                                     big.host, bridge.token(), body.size())));
  // The header has announced the full length, so the server is now waiting for the other half
  // while the second client makes its calls.
  net::write(big.socket, net::buffer(body.data(), half));
  KeepAliveClient other(bridge.port());
  for (int i = 0; i < 5; ++i) {
    const auto res = other.post("/ipc/get_platform_info", bridge.token());
    EXPECT_EQ(res.result_int(), 200) << res.body();
  }
  net::write(big.socket, net::buffer(body.data() + half, body.size() - half));
  const auto res = read_answer(big);
  EXPECT_EQ(res.result_int(), 200);
  // The document is complete JSON only with its last two bytes, so the echoed id shows that the
  // second half arrived.
  EXPECT_EQ(res.body(), "\"big\"");
  bridge.stop();
}

TEST(BridgeOptions, FromEnvironment) {
  ::unsetenv("QUORVANTA_BRIDGE_TOKEN");
  ::unsetenv("QUORVANTA_BRIDGE_PORT");
  auto a = BridgeOptions::from_environment();
  auto b = BridgeOptions::from_environment();
  // With neither variable set, each call makes a new random token of 64 lowercase hex digits. Port
  // 0 leaves the choice of a free port to the system.
  EXPECT_EQ(a.token.size(), 64u);
  EXPECT_EQ(a.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(a.port, 0);

  ::setenv("QUORVANTA_BRIDGE_TOKEN", "abc-DEF", 1);
  ::setenv("QUORVANTA_BRIDGE_PORT", "48123", 1);
  auto c = BridgeOptions::from_environment();
  EXPECT_EQ(c.token, "abc-DEF");
  EXPECT_EQ(c.port, 48123);
  // Above 65535, negative, followed by other text, and preceded by a space: the whole value has to
  // be a port number. The token variable is still valid here, so the port alone causes the error.
  for (const char* bad : {"70000", "-1", "80x", " 80"}) {
    ::setenv("QUORVANTA_BRIDGE_PORT", bad, 1);
    EXPECT_THROW(BridgeOptions::from_environment(), ShellError) << bad;
  }
  ::unsetenv("QUORVANTA_BRIDGE_PORT");
  ::setenv("QUORVANTA_BRIDGE_TOKEN", "with space", 1);
  // The port variable was removed first, so only the space in the token can be the reason.
  EXPECT_THROW(BridgeOptions::from_environment(), ShellError);
  ::unsetenv("QUORVANTA_BRIDGE_TOKEN");
}

TEST(BridgeStart, AnOccupiedPortIsReported) {
  base::Runtime runtime{1, 2};
  app::ServiceRegistry services;
  app::Dispatcher dispatcher{commands::command_table(), services, runtime};
  HeadlessShell shell;
  Bridge first(runtime, dispatcher.as_dispatch(), shell, {});
  first.start();
  BridgeOptions same;
  // The port the first bridge is really listening on, not the one it was configured with.
  same.port = first.port();
  Bridge second(runtime, dispatcher.as_dispatch(), shell, same);
  // The conflict shows up in start(), not in the constructor. Neither bridge is stopped explicitly
  // here, so destruction has to cope with one that runs and one whose start failed.
  EXPECT_THROW(second.start(), ShellError);
}

}  // namespace
}  // namespace quorvanta::shell
