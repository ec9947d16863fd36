/*
 * Checks paged list reading, request URLs, authorization headers, the SQL body and version
 * detection without a network. The paging tests give read_all_pages a callable that maps a URL to
 * a response: PagedServer computes real pages from the query, and small lambdas play refusals,
 * unreadable bodies and bad links. These callables also record or count the requests, so the tests
 * check both the resulting list and how many pages were asked for. The remaining tests call the
 * helpers directly with fixed inputs.
 */
#include "database/influxdb/http_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/influxdb/detector.hpp"

namespace quorvanta::database::influxdb {
namespace {

using ::testing::ElementsAre;

// There is no trailing slash, because the expected URLs put the route path straight after the
// port.
constexpr std::string_view kBase = "http://127.0.0.1:9";

// A 2.x list route over n buckets, paged as the server pages it: limit 1 to 100 (20 when
// absent), links.next while a page is full. Records the URLs it was asked for.
struct PagedServer {
  std::size_t total = 0;
  // When false, no next link is written, so the reader has to work out the following offset
  // itself.
  bool links = true;
  std::vector<std::string> asked;

  utils::HttpResponse operator()(const std::string& url) {
    asked.push_back(url);
    // Turns an endless paging loop into a failure. The largest list used here, 250 buckets, needs
    // only three requests.
    if (asked.size() > 50) throw std::runtime_error("the reader does not stop");
    std::map<std::string, std::string> params;
    const auto query = url.find('?');
    if (query != std::string::npos) {
      std::string_view rest(url);
      rest.remove_prefix(query + 1);
      while (!rest.empty()) {
        const auto amp = rest.find('&');
        // For the last pair amp is npos, and substr then takes all that remains; the break below
        // ends the loop in that case.
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        // Values are kept percent-encoded, so org can be written back into the next link
        // unchanged.
        params[std::string(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
    }
    const std::size_t limit = params.count("limit") ? std::stoul(params["limit"]) : 20;
    const std::size_t offset = params.count("offset") ? std::stoul(params["offset"]) : 0;
    utils::HttpResponse r;
    // A reader that asks for more than 100 at once gets a refusal, not a shortened page.
    if (limit < 1 || limit > 100) {
      r.status = 400;
      r.body = R"({"code":"invalid","message":"limit"})";
      return r;
    }
    std::string items;
    std::size_t count = 0;
    // With 250 buckets and offset 200 this writes b200 to b249; count stops at 50, below the
    // limit, so no next link follows.
    for (std::size_t i = offset; i < total && count < limit; ++i, ++count)
      items += fmt::format("{}{{\"id\":\"{:016x}\",\"name\":\"b{}\"}}", count ? "," : "", i, i);
    std::string next;
    // A full page gets a link even when nothing is left: with 100 buckets the next page is empty,
    // and that ends the list.
    if (links && count == limit)
      next = fmt::format(R"(,"next":"/api/v2/buckets?descending=false&limit={}&offset={}&org={}")",
                         limit, offset + limit, params["org"]);
    r.status = 200;
    r.body =
        fmt::format(R"({{"links":{{"self":"/api/v2/buckets"{}}},"buckets":[{}]}})", next, items);
    return r;
  }
};

TEST(ReadAllPages, FollowsTheServersPagesToTheEnd) {
  // The totals cover an empty list, a part page, exactly one full page and several pages.
  for (const std::size_t total : {0u, 25u, 100u, 250u}) {
    for (const bool links : {true, false}) {
      PagedServer server{total, links, {}};
      // std::ref is needed so that the requests are recorded in this server and not in a copy, as
      // asked is read afterwards.
      const PagedList list = read_all_pages(std::ref(server), kBase, route::kV2Buckets,
                                            {{"org", "Qv Org&Co"}}, "buckets");
      const std::string label = fmt::format("{} buckets, links {}", total, links);
      ASSERT_EQ(list.outcome, PagedListOutcome::Complete) << label;
      const auto names = names_of(list.items);
      ASSERT_EQ(names.size(), total) << label;
      if (total > 0) {
        EXPECT_EQ(names.front(), "b0") << label;
        EXPECT_EQ(names.back(), fmt::format("b{}", total - 1)) << label;
      }
      // Full pages of 100, one more request after a full last page.
      EXPECT_EQ(server.asked.size(), total / 100 + 1) << label;
      // The space and the ampersand in the organization are encoded; a bare & would cut the value
      // short and start another parameter.
      EXPECT_EQ(server.asked.front(),
                "http://127.0.0.1:9/api/v2/buckets?org=Qv%20Org%26Co&limit=100")
          << label;
    }
  }
}

// A full page of 100 buckets whose links.next is the given path.
utils::HttpResponse full_page(std::string_view next) {
  // The page is filled to 100 so that the reader has reason to go on.
  std::string items;
  for (int i = 0; i < 100; ++i) items += fmt::format("{}{{\"name\":\"b{}\"}}", i ? "," : "", i);
  utils::HttpResponse r;
  r.status = 200;
  r.body = fmt::format(R"({{"buckets":[{}],"links":{{"next":"{}"}}}})", items, next);
  return r;
}

TEST(ReadAllPages, RefusalsAndUnreadablePagesAreReported) {
  std::size_t calls = 0;
  const auto refusing = [&](const std::string&) {
    // The first page succeeds and the second is refused, so the outcome must be Refused and not a
    // partial list reported as Complete.
    if (++calls == 1) return full_page("/api/v2/buckets?offset=100&limit=100");
    utils::HttpResponse r;
    r.status = 401;
    r.body = R"({"code":"unauthorized","message":"unauthorized access"})";
    return r;
  };
  const PagedList refused = read_all_pages(refusing, kBase, route::kV2Buckets, {}, "buckets");
  EXPECT_EQ(refused.outcome, PagedListOutcome::Refused);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(calls, 2u);

  // In turn: no JSON at all, the wrong key, a key that holds no array, and an array where an
  // object is expected.
  for (const char* body : {"not json", R"({"orgs":[]})", R"({"buckets":{}})", "[]"}) {
    const auto answer = [&](const std::string&) {
      utils::HttpResponse r;
      r.status = 200;
      r.body = body;
      return r;
    };
    EXPECT_EQ(read_all_pages(answer, kBase, route::kV2Buckets, {}, "buckets").outcome,
              PagedListOutcome::Unreadable)
        << body;
  }
}

TEST(ReadAllPages, ALinkBackToTheSamePageOrAnotherHostEndsTheList) {
  // The first link repeats the opening request, so following it blindly would never end. The
  // second begins with a slash like a path, but two slashes name another host.
  for (const char* next : {"/api/v2/buckets?limit=100", "//elsewhere/api/v2/buckets"}) {
    std::vector<std::string> asked;
    const auto looping = [&](const std::string& url) {
      asked.push_back(url);
      return full_page(next);
    };
    const PagedList list = read_all_pages(looping, kBase, route::kV2Buckets, {}, "buckets");
    EXPECT_EQ(list.outcome, PagedListOutcome::Complete) << next;
    for (const auto& url : asked) EXPECT_TRUE(url.starts_with(kBase)) << url;
    EXPECT_LE(asked.size(), 2u) << next;
  }
}

TEST(ApiRequests, UrlsHeadersAndTheSqlBody) {
  EXPECT_EQ(api_url(kBase, route::kV2Query, {{"org", "a b&c"}}),
            "http://127.0.0.1:9/api/v2/query?org=a%20b%26c");
  // Without parameters no question mark is added.
  EXPECT_EQ(api_url(kBase, route::kHealth), "http://127.0.0.1:9/health");
  EXPECT_EQ(token_authorization("t0k"), "Token t0k");
  EXPECT_EQ(bearer_authorization("t0k"), "Bearer t0k");
  // 3.x reads the statement under "q" and the database under "db".
  EXPECT_EQ(v3_sql_body("my\"db", "SELECT 1"), R"({"db":"my\"db","q":"SELECT 1","format":"json"})");

  models::ConnectionConfig config;
  // The token comes from v2_config: there is no header without that config, nor while its
  // api_token is unset.
  EXPECT_EQ(v3_authorization(config), std::nullopt);
  config.v2_config = models::InfluxDBV2Config{"", "org", std::nullopt, false};
  EXPECT_EQ(v3_authorization(config), std::nullopt);
  config.v2_config->api_token = "t0k";
  EXPECT_EQ(v3_authorization(config), "Bearer t0k");
}

TEST(VersionMajor, ReadsTheVersionsServersReport) {
  // One v in either case and outer spaces are accepted. Only the part before the first dot must be
  // a number, so "2.x" gives 2 while "1-beta" gives nothing; seven digits are refused too.
  const std::vector<std::pair<std::string, std::optional<unsigned>>> cases = {
      {"v2.7.12", 2u}, {"V2.7.4", 2u}, {"2.7.4", 2u},  {"3.0.1", 3u},     {"1.8.10", 1u},
      {" 2.x ", 2u},   {"3", 3u},      {"12.1", 12u},  {"vv2.7", {}},     {"v", {}},
      {"latest", {}},  {"", {}},       {"1-beta", {}}, {"1234567.0", {}},
  };
  for (const auto& [text, major] : cases) EXPECT_EQ(version_major(text), major) << text;
}

TEST(AnsweredVersion, HeaderFirstThenTheJsonBody) {
  utils::HttpResponse ping;
  ping.status = 200;
  ping.headers.emplace_back("X-Influxdb-Version", "3.0.1");
  ping.body = R"({"product_name":"Core","version":"9.9.9","revision":"r","process_id":"p"})";
  // The body names another version on purpose, which proves that the header wins.
  EXPECT_EQ(answered_version(ping), "3.0.1");
  ping.headers.clear();
  EXPECT_EQ(answered_version(ping), "9.9.9");
  ping.body = "OK";
  // A body that is not JSON means no version, not an exception.
  EXPECT_EQ(answered_version(ping), std::nullopt);
}

}  // namespace
}  // namespace quorvanta::database::influxdb
