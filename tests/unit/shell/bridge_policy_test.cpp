// The command channel's admission rules and request-target routes, without a socket.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/bridge_policy.hpp"
#include "shell/shell.hpp"

namespace quorvanta::shell {
namespace {

constexpr std::string_view kToken = "s3cret-Token_1.~";

TEST(BridgePolicy, TargetRoutes) {
  struct Case {
    std::string raw;
    Route route;
    std::string rest;
    std::string window;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"/", Route::Page, "", "main", std::nullopt},
      {"/index.html?token=abc", Route::Page, "", "main", "abc"},
      {"/ipc/get_connection", Route::Ipc, "get_connection", "main", std::nullopt},
      {"/ipc/get%5Fconnection?window=w%202", Route::Ipc, "get_connection", "w 2", std::nullopt},
      {"/ipc/", Route::Ipc, "", "main", std::nullopt},
      {"/events?window=settings&token=a%2Bb", Route::Events, "", "settings", "a+b"},
      {"/menu", Route::MenuGet, "", "main", std::nullopt},
      {"/menu/file.open", Route::MenuPost, "file.open", "main", std::nullopt},
      {"/ipcx/get_connection", Route::NotFound, "", "main", std::nullopt},
      {"/events/", Route::NotFound, "", "main", std::nullopt},
      {"/index.htm", Route::NotFound, "", "main", std::nullopt},
      {"/channel.js?window=x", Route::Channel, "", "x", std::nullopt},
      {"/assets/index-a1.js", Route::File, "/assets/index-a1.js", "main", std::nullopt},
      {"/locales/en-US/connections.json", Route::File, "/locales/en-US/connections.json", "main",
       std::nullopt},
      {"/user-docs/zh-CN/a%20b.md", Route::File, "/user-docs/zh-CN/a b.md", "main", std::nullopt},
      {"/fonts/quorvanta-ui.ttf", Route::File, "/fonts/quorvanta-ui.ttf", "main", std::nullopt},
      {"/custom-fonts/My%20Font.ttf", Route::File, "/custom-fonts/My Font.ttf", "main",
       std::nullopt},
      {"/transfer/s3_upload_file?window=w&bucket=b", Route::Transfer, "s3_upload_file", "w",
       std::nullopt},
      {"/assetsx/a.js", Route::NotFound, "", "main", std::nullopt},
      {"/src/main.tsx", Route::NotFound, "", "main", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_target(c.raw);
    ASSERT_TRUE(t) << c.raw;
    EXPECT_EQ(t->route, c.route) << c.raw;
    EXPECT_EQ(t->rest, c.rest) << c.raw;
    EXPECT_EQ(t->window, c.window) << c.raw;
    EXPECT_EQ(t->token, c.token) << c.raw;
  }
  for (const char* bad : {"", "ipc/x", "http://127.0.0.1/ipc/x", "*", "/a b"})
    EXPECT_FALSE(parse_target(bad)) << bad;
}

TEST(BridgePolicy, Admission) {
  const LoopbackAuthority authority(4711, {"quorvanta://app"});
  const std::string bearer = "Bearer " + std::string(kToken);
  const std::string cookie = "theme=dark; quorvanta_token=" + std::string(kToken) + " ; x=1";
  struct Case {
    const char* what;
    std::string host;
    std::optional<std::string> origin;
    std::string authorization;
    std::string cookie;
    std::string target;
    Admission expected;
  };
  const Case cases[] = {
      {"bearer", "127.0.0.1:4711", std::nullopt, bearer, "", "/ipc/x", Admission::Allowed},
      {"scheme in any case", "localhost:4711", std::nullopt, "bEARER " + std::string(kToken), "",
       "/ipc/x", Admission::Allowed},
      {"loopback origin", "127.0.0.1:4711", "http://localhost:4711", bearer, "", "/ipc/x",
       Admission::Allowed},
      {"cookie", "127.0.0.1:4711", std::nullopt, "", cookie, "/menu", Admission::Allowed},
      {"query token for the page", "127.0.0.1:4711", std::nullopt, "", "",
       "/?token=" + std::string(kToken), Admission::Allowed},
      {"query token for events", "127.0.0.1:4711", std::nullopt, "", "",
       "/events?token=" + std::string(kToken), Admission::Allowed},
      {"query token for a command", "127.0.0.1:4711", std::nullopt, "", "",
       "/ipc/x?token=" + std::string(kToken), Admission::NoToken},
      {"wrong bearer, right cookie", "127.0.0.1:4711", std::nullopt, "Bearer nope", cookie,
       "/ipc/x", Admission::Allowed},
      {"token prefix", "127.0.0.1:4711", std::nullopt, "Bearer " + std::string(kToken.substr(0, 5)),
       "", "/ipc/x", Admission::NoToken},
      {"token with more", "127.0.0.1:4711", std::nullopt, bearer + "x", "", "/ipc/x",
       Admission::NoToken},
      {"other scheme", "127.0.0.1:4711", std::nullopt, "Basic " + std::string(kToken), "", "/ipc/x",
       Admission::NoToken},
      {"cookie of another name", "127.0.0.1:4711", std::nullopt, "",
       "quorvanta_token2=" + std::string(kToken), "/ipc/x", Admission::NoToken},
      {"nothing", "127.0.0.1:4711", std::nullopt, "", "", "/ipc/x", Admission::NoToken},
      {"a transfer by cookie", "127.0.0.1:4711", std::nullopt, "", cookie,
       "/transfer/s3_upload_file?bucket=b", Admission::Allowed},
      {"query token for a transfer", "127.0.0.1:4711", std::nullopt, "", "",
       "/transfer/s3_download_file?token=" + std::string(kToken), Admission::NoToken},
      {"a transfer from a foreign origin", "127.0.0.1:4711", "http://evil.example", bearer, "",
       "/transfer/s3_upload_file", Admission::ForeignOrigin},
      {"foreign host", "evil.example:4711", std::nullopt, bearer, "", "/ipc/x",
       Admission::ForeignHost},
      {"other port", "127.0.0.1:4712", std::nullopt, bearer, "", "/ipc/x", Admission::ForeignHost},
      {"no host", "", std::nullopt, bearer, "", "/ipc/x", Admission::ForeignHost},
      {"foreign origin", "127.0.0.1:4711", "http://evil.example", bearer, "", "/ipc/x",
       Admission::ForeignOrigin},
      {"https origin", "127.0.0.1:4711", "https://127.0.0.1:4711", bearer, "", "/ipc/x",
       Admission::ForeignOrigin},
      {"empty origin", "127.0.0.1:4711", "", bearer, "", "/ipc/x", Admission::ForeignOrigin},
      {"the shell's page", "127.0.0.1:4711", "quorvanta://app", bearer, "", "/ipc/x",
       Admission::Allowed},
      {"the shell's page without the token", "127.0.0.1:4711", "quorvanta://app", "", "", "/ipc/x",
       Admission::NoToken},
      {"a page of another host", "127.0.0.1:4711", "quorvanta://app.evil", bearer, "", "/ipc/x",
       Admission::ForeignOrigin},
      {"a page of another scheme", "127.0.0.1:4711", "other://app", bearer, "", "/ipc/x",
       Admission::ForeignOrigin},
  };
  for (const auto& c : cases) {
    auto target = parse_target(c.target);
    ASSERT_TRUE(target) << c.what;
    Credentials credentials{c.host, std::nullopt, c.authorization, c.cookie};
    if (c.origin) credentials.origin = *c.origin;
    EXPECT_EQ(admit(credentials, *target, authority, kToken), c.expected) << c.what;
  }
}

TEST(BridgePolicy, TokenRules) {
  for (std::string good : {std::string("a"), std::string(kToken), std::string(512, 'z')})
    EXPECT_NO_THROW(check_token(good)) << good;
  for (std::string bad : {std::string(), std::string(513, 'z'), std::string("a b"),
                          std::string("a/b"), std::string("tök")})
    EXPECT_THROW(check_token(bad), ShellError) << bad;
  EXPECT_TRUE(same_token(kToken, kToken));
  EXPECT_FALSE(same_token("", kToken));
  EXPECT_FALSE(same_token(std::string(kToken) + "!", kToken));
}

TEST(BridgePolicy, HeaderValues) {
  EXPECT_EQ(cookie_value("a=1;  b = 2 ;c=3", "c"), "3");
  EXPECT_EQ(cookie_value("a=1;\tb=two\t", "b"), "two");
  EXPECT_EQ(cookie_value("a=1", "b"), std::nullopt);
  EXPECT_EQ(cookie_value("ab=1", "b"), std::nullopt);
  EXPECT_EQ(cookie_value("", "b"), std::nullopt);

  for (const char* yes : {"br", "gzip, deflate, br, zstd", "BR;q=0.5", " br ; q=1"})
    EXPECT_TRUE(accepts_brotli(yes)) << yes;
  for (const char* no : {"", "gzip, deflate", "br;q=0", "br; q=0.000", "brotli", "gzip;q=1, xbr"})
    EXPECT_FALSE(accepts_brotli(no)) << no;
  EXPECT_EQ(media_type(" Application/Octet-Stream ; charset=x"), "application/octet-stream");
  EXPECT_EQ(media_type("application/json"), "application/json");
  EXPECT_EQ(media_type(""), "");
}

}  // namespace
}  // namespace quorvanta::shell
