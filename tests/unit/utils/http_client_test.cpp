/*
 * Tests the parts of the HTTP client that need no network: decoding a body by its declared
 * charset, status texts, the origin of a URL, and the choice to ask for compression. Responses are
 * built by hand, and the other helpers are called on plain strings or numbers. The compression
 * test changes an environment variable and clears it at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "utils/http_client.hpp"
#include "utils/text.hpp"

namespace quorvanta::utils {
namespace {

// Without a content type the header is left out altogether, which is a different case from an
// empty value.
HttpResponse answer(std::string body, std::optional<std::string> content_type) {
  HttpResponse r;
  r.status = 200;
  if (content_type) r.headers.emplace_back("content-type", *content_type);
  r.body = std::move(body);
  return r;
}

// A missing charset or an unknown one means UTF-8, and a byte that is invalid there becomes U+FFFD
// instead of an error. The split literals keep the letter b from being read as another hex digit
// of the escape before it.
TEST(HttpResponseText, DecodesByTheDeclaredCharset) {
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
  } cases[] = {
      {"caf\xe9", "text/plain; charset=ISO-8859-1", "caf\u00e9"},
      {"caf\xe9", "text/plain;charset=\"latin1\"", "caf\u00e9"},
      {"\xc4\xe3\xba\xc3", "text/plain; charset=GBK", "\u4f60\u597d"},
      {"caf\xc3\xa9", std::nullopt, "caf\u00e9"},
      {"caf\xc3\xa9", "application/json", "caf\u00e9"},
      {"a\xff"
       "b",
       "text/plain; charset=utf-8",
       "a\ufffd"
       "b"},
      {"a\xff"
       "b",
       "text/plain; charset=no-such-charset",
       "a\ufffd"
       "b"},
      {"", "text/plain; charset=ISO-8859-1", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(c.body, c.content_type).text(), c.text) << c.content_type.value_or("-");
}

TEST(HttpResponseText, ReasonPhrasesStatusTextsAndOrigins) {
  EXPECT_EQ(reason_phrase(204), "No Content");
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
  // A code without a known phrase gives nothing, and its status text is then the bare number.
  EXPECT_EQ(reason_phrase(599), std::nullopt);
  EXPECT_EQ(reason_phrase(0), std::nullopt);
  EXPECT_EQ(utils::http_status_text(400), "400 Bad Request");
  EXPECT_EQ(utils::http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(utils::http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(utils::http_status_text(203), "203 Non-Authoritative Information");
  EXPECT_EQ(utils::http_status_text(599), "599");

  // Scheme and host are put in lower case, the port is kept, and user, password, path, query and
  // fragment are dropped. Schemes other than http and https have no origin.
  EXPECT_EQ(url_origin("HTTP://User:Pw@Example.COM:8080/p/a?q=1#f"), "http://example.com:8080");
  EXPECT_EQ(url_origin("https://[::1]/x"), "https://[::1]");
  EXPECT_EQ(url_origin("ftp://host/x"), std::nullopt);
  EXPECT_EQ(url_origin("host:80/x"), std::nullopt);
  EXPECT_EQ(url_origin("mailto:a@b"), std::nullopt);
}

TEST(HttpCompression, AskedForBeyondLoopbackAndLinkLocalHosts) {
  // A value set from outside would override the host rule that the table checks.
  ASSERT_EQ(std::getenv("QUORVANTA_HTTP_COMPRESSION"), nullptr);
  const struct {
    const char* url;
    bool compressed;
  } cases[] = {
      {"http://127.0.0.1:8086/query", false},
      {"http://127.255.3.4/x", false},
      {"https://169.254.10.20/x", false},
      {"http://[::1]:9000/x", false},
      {"http://[fe80::1%25eth0]/x", false},
      {"http://[febf::2]/x", false},
      {"http://[::ffff:127.0.0.1]/x", false},
      {"http://LocalHost:8086/x", false},
      {"http://localhost./x", false},
      {"http://db.localhost/x", false},
      {"http://user:pw@127.0.0.1/x", false},
      {"http://128.0.0.1/x", true},
      {"http://169.253.1.1/x", true},
      {"http://10.0.0.5:8086/x", true},
      {"http://[fec0::1]/x", true},
      {"http://[2001:db8::1]/x", true},
      {"http://[::ffff:10.1.2.3]/x", true},
      {"http://localhost.example.com/x", true},
      {"https://influx.example.com/query", true},
      {"not a url", true},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_for_compression(c.url), c.compressed) << c.url;

  ::setenv("QUORVANTA_HTTP_COMPRESSION", "Always", 1);
  // The value is compared without regard to case and wins over the host rule.
  EXPECT_TRUE(asks_for_compression("http://127.0.0.1/x"));
  ::setenv("QUORVANTA_HTTP_COMPRESSION", "never", 1);
  EXPECT_FALSE(asks_for_compression("https://influx.example.com/x"));
  ::setenv("QUORVANTA_HTTP_COMPRESSION", "sometimes", 1);
  // An unknown value is ignored, so the host decides again.
  EXPECT_FALSE(asks_for_compression("http://127.0.0.1/x"));
  EXPECT_TRUE(asks_for_compression("https://influx.example.com/x"));
  ::unsetenv("QUORVANTA_HTTP_COMPRESSION");
}

}  // namespace
}  // namespace quorvanta::utils
