#include <gtest/gtest.h>

#include <string>

#include "utils/base64.hpp"

namespace quorvanta::utils {
namespace {

TEST(Base64, KnownVectorsRoundTrip) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37)
    EXPECT_EQ(base64_decode(base64_encode(all.substr(0, n))), all.substr(0, n)) << n;
}

TEST(Base64, RefusesNonCanonicalText) {
  const char* cases[] = {
      "Zg",           // padding missing
      "Zm8",          // padding missing
      "Zg=",          // padding short
      "Zg===",        // padding too long
      "Zh==",         // unused bits of the last character set
      "Zm9=",         // unused bits of the last character set
      "Z===",         // a single data character
      "====",         // padding alone
      "Zg==Zm9v",     // padding inside the text
      "Zm=v",         // padding before data
      "Zm9v\n",       // line end
      "Zm 9v",        // space
      " Zm9v",        // leading space
      "Zm9-",         // URL-safe alphabet
      "Zm9_",         // URL-safe alphabet
      "Zm9v*A==",     // outside the alphabet
      "Zm9\xc3\xa9",  // non-ASCII
  };
  for (const char* text : cases) {
    try {
      base64_decode(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Base64Error& e) {
      EXPECT_STRNE(e.what(), "") << text;
    }
  }
}

}  // namespace
}  // namespace quorvanta::utils
