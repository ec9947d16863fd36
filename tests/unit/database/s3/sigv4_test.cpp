// Our SigV4 signer against an independent one: botocore's S3SigV4Auth and S3SigV4QueryAuth at
// the same fixed clock (tests/tools/sigv4_vectors.py), byte for byte.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "database/s3/sigv4.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database::s3 {
namespace {

// One request to sign, with defaults for a plain GET of a bucket, so each case names only what
// differs. The designated initialisers in cases() must follow the order of these fields. The path
// is expected to be percent-encoded already.
struct Case {
  std::string name;
  bool presign = false;
  std::string method = "GET";
  std::string scheme = "http";
  std::string host = "127.0.0.1:9000";
  std::string path = "/bucket";
  Pairs query;
  Pairs headers;
  std::string body;
  std::string region = "us-east-1";
  std::optional<std::string> token;
  // In seconds; on our side it is used only when presign is set.
  std::uint64_t expires = 3600;
};

// The same instant as the one parsed in MatchesBotocoreByteForByte. The two must change together,
// or every signature differs.
const char* kTime = "20240501T083000Z";

// The position of a case ties it to its expected result, so the script has to answer in this
// order.
std::vector<Case> cases() {
  std::vector<Case> out;
  auto add = [&](Case c) { out.push_back(std::move(c)); };
  // The parameters are out of alphabetical order and one value holds a slash, a space and a plus,
  // so both the sorting and the encoding of the query are exercised.
  add({.name = "list with a query",
       .query = {{"list-type", "2"},
                 {"prefix", "logs/2024 a+b"},
                 {"max-keys", "1000"},
                 {"delimiter", "/"}}});
  add({.name = "head", .method = "HEAD", .path = "/bucket/file.txt"});
  add({.name = "put with a body",
       .method = "PUT",
       .path = "/bucket/data.json",
       .headers = {{"Content-Type", "application/json"}},
       .body = R"({"a": 1})"});
  // The query name has an empty value, which still has to be signed as "delete=".
  add({.name = "multi-delete",
       .method = "POST",
       .query = {{"delete", ""}},
       .headers = {{"Content-Type", "application/xml"},
                   {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}},
       .body = "<Delete><Object><Key>a</Key></Object></Delete>"});
  add({.name = "acl",
       .method = "PUT",
       .path = "/bucket/k",
       .query = {{"acl", ""}},
       .headers = {{"x-amz-acl", "public-read"}}});
  add({.name = "tagging", .path = "/bucket/k", .query = {{"tagging", ""}}});
  add({.name = "policy", .method = "DELETE", .query = {{"policy", ""}}});
  // The key is encoded here because the signer takes an encoded path. Passing true keeps the
  // slashes, so "%2F" doesn't appear and the key keeps its folders.
  add({.name = "odd keys", .path = "/bucket/" + uri_encode("a b/c+d~e%f/naïve 日本.txt", true)});
  add({.name = "session token", .path = "/bucket/k", .token = "FwoGZXIvYXdzEJr//////////token="});
  // The bucket is part of the host, so the path holds the key alone.
  add({.name = "virtual hosted",
       .scheme = "https",
       .host = "my-bucket.s3.eu-west-1.amazonaws.com",
       .path = "/photos/a.jpg",
       .region = "eu-west-1"});
  // One second here and 604800 seconds (7 × 86400) in the next case are the two ends of the
  // lifetime that SigV4 permits for a link.
  add({.name = "presign 1 s", .presign = true, .path = "/bucket/a%20b.txt", .expires = 1});
  add({.name = "presign a week",
       .presign = true,
       .method = "PUT",
       .scheme = "https",
       .host = "b.s3.amazonaws.com",
       .path = "/x/y",
       .token = "TOKEN",
       .expires = 604800});
  return out;
}

// Writes the cases as a JSON file in dir, feeds it to the Python script on standard input and
// returns what the script prints. The result is empty when the pipe can't be opened or the script
// prints nothing, which the caller has to check before parsing.
std::string run_botocore(const std::vector<Case>& all, const std::filesystem::path& dir) {
  boost::json::array input;
  for (const auto& c : all) {
    // These are JSON objects, so a query or header name used twice in a case would keep only its
    // last value; the cases must use distinct names.
    boost::json::object params, headers;
    for (const auto& [k, v] : c.query) params[k] = v;
    for (const auto& [k, v] : c.headers) headers[k] = v;
    input.push_back(boost::json::object{{"name", c.name},
                                        {"mode", c.presign ? "query" : "header"},
                                        {"method", c.method},
                                        {"url", c.scheme + "://" + c.host + c.path},
                                        {"params", params},
                                        {"headers", headers},
                                        {"body", c.body},
                                        {"region", c.region},
                                        {"access_key", "AKIDEXAMPLE"},
                                        {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                                        {"token", c.token ? boost::json::value(*c.token) : nullptr},
                                        {"expires", c.expires},
                                        {"time", kTime}});
  }
  const auto in = dir / "cases.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the script reads it.
  std::ofstream(in) << json::write_value(input);
  // Prefers the system interpreter by full path and otherwise leaves the search to PATH.
  const std::string python =
      std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string command =
      python + " " + QV_SOURCE_DIR + "/tests/tools/sigv4_vectors.py < " + in.string();
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(S3Signing, MatchesBotocoreByteForByte) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qv-sigv4-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto all = cases();
  const std::string text = run_botocore(all, dir);
  // Removed before the first assertion, because a failed ASSERT leaves the test at once and would
  // leave the folder behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(text.empty()) << "the botocore vectors could not be made";
  const boost::json::array expected = json::parse_value(text).as_array();
  // Guards the loop below, which indexes both lists with the same i.
  ASSERT_EQ(expected.size(), all.size());

  const Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", {}};
  const auto now = time::parse_rfc3339("2024-05-01T08:30:00Z");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    // A fresh copy for each case, so the token of one case can't leak into the next.
    Credentials with_token = credentials;
    with_token.session_token = c.token;
    // The signer gets the SHA-256 of the body, not the body; an empty body still has a digest.
    SigningRequest request{c.method, c.host, c.path, c.query, c.headers, sha256_hex(c.body)};
    const auto& want = expected[i].as_object();
    SCOPED_TRACE(c.name);
    if (c.presign) {
      const Presigned got = presign_request(request, with_token, c.region, now, c.expires);
      // The three stages are compared in the order they are built. Each goes into the next, so the
      // first that differs shows where the signing went wrong.
      EXPECT_EQ(got.canonical_request, want.at("canonical_request").as_string());
      EXPECT_EQ(got.string_to_sign, want.at("string_to_sign").as_string());
      EXPECT_EQ(got.signature, want.at("signature").as_string());
      // The same query parameters as botocore's link, in whatever order.
      const std::string url(want.at("url").as_string());
      std::vector<std::string> theirs, ours;
      // Cuts at each "&", adds the piece after the last one and sorts. Thus "b=2&a=1" and
      // "a=1&b=2" compare equal, while a missing, extra or repeated parameter still fails.
      auto split = [](std::string q, std::vector<std::string>& out) {
        std::size_t start = 0;
        for (std::size_t amp; (amp = q.find('&', start)) != std::string::npos; start = amp + 1)
          out.push_back(q.substr(start, amp - start));
        out.push_back(q.substr(start));
        std::sort(out.begin(), out.end());
      };
      // The expected link is cut after its "?", since our query comes without one.
      split(url.substr(url.find('?') + 1), theirs);
      split(got.query, ours);
      EXPECT_EQ(ours, theirs);
    } else {
      const Signature got = sign_request(request, with_token, c.region, now);
      EXPECT_EQ(got.canonical_request, want.at("canonical_request").as_string());
      EXPECT_EQ(got.string_to_sign, want.at("string_to_sign").as_string());
      EXPECT_EQ(got.signature, want.at("signature").as_string());
    }
  }
}

TEST(S3Signing, EncodingAndDigests) {
  // With true the slash is kept, with false it becomes %2F. A percent sign turns into %25, so text
  // that is already encoded must not be passed in again.
  EXPECT_EQ(uri_encode("a b+c~d%e/f", true), "a%20b%2Bc~d%25e/f");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  // Encoding works on UTF-8 bytes: one letter of two bytes gives two escapes.
  EXPECT_EQ(uri_encode("é", false), "%C3%A9");
  // Pairs are sorted by name, an empty value keeps its "=", and the space becomes %20, not a plus.
  EXPECT_EQ(canonical_query({{"b", "2"}, {"a", ""}, {"a b", "x"}}), "a=&a%20b=x&b=2");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Feeding the input in pieces must give the same digest as one call; where it is cut makes no
  // difference.
  Sha256 pieces;
  pieces.update("ab");
  pieces.update("c");
  EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));
}

}  // namespace
}  // namespace quorvanta::database::s3
