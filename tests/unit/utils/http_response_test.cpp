/*
 * Checks how a response body becomes UTF-8 text under the charset its content-type names, and how
 * status codes and URLs are looked up. The decoding cases go through answer(), which fills in a
 * response by hand, so no request is sent.
 */
#include <gtest/gtest.h>

#include "utils/http_client.hpp"
#include "utils/text.hpp"

namespace quorvanta::utils {
namespace {

HttpResponse answer(std::string body, std::optional<std::string> content_type) {
  HttpResponse r;
  r.status = 200;
  // With nullopt the response has no content-type at all, a separate case from a header that names
  // no charset.
  if (content_type) r.headers.emplace_back("content-type", *content_type);
  r.body = std::move(body);
  return r;
}

TEST(HttpResponseText, DecodesByTheDeclaredCharset) {
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    // Expected UTF-8: the undecodable byte 0xFF becomes U+FFFD, and an unknown charset name gives
    // the same result as utf-8.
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

TEST(HttpResponseText, ReasonPhrasesAndOrigins) {
  EXPECT_EQ(reason_phrase(204), "No Content");
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(reason_phrase(599), std::nullopt);
  EXPECT_EQ(reason_phrase(0), std::nullopt);

  // Scheme and host are lower-cased, the port stays, and credentials, path, query and fragment are
  // dropped.
  EXPECT_EQ(url_origin("HTTP://User:Pw@Example.COM:8080/p/a?q=1#f"), "http://example.com:8080");
  EXPECT_EQ(url_origin("https://[::1]/x"), "https://[::1]");
  EXPECT_EQ(url_origin("ftp://host/x"), std::nullopt);
  EXPECT_EQ(url_origin("host:80/x"), std::nullopt);
  EXPECT_EQ(url_origin("mailto:a@b"), std::nullopt);
}

}  // namespace
}  // namespace quorvanta::utils
