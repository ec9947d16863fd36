// The object-storage commands through the dispatcher against a real s3rver: connections,
// buckets, pages of 2,500 objects, transfers, copy and move, multi-delete, folders, tags,
// presigned links fetched with curl, and virtual-hosted addressing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "integration/s3_peers.hpp"

namespace quorvanta::peers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::array;
using boost::json::value;

// Runs curl on a URL; "status body" of the answer.
std::string curl(const std::string& url, const std::string& method = "GET",
                 const fs::path& upload = {}) {
  // The format after -w puts a space and the status code behind the body, so one stream carries
  // both. -g switches off curl's own globbing, so brackets and braces in a URL are taken
  // literally.
  std::string command = "curl -s -g -o - -w ' %{http_code}' -X " + method;
  // --data-binary sends the file's bytes unchanged, where plain -d would strip line breaks. It
  // implies POST, which the -X above overrides.
  if (!upload.empty()) command += " --data-binary @" + upload.string();
  // The single quotes keep the shell from splitting the command at the "&" signs of a signed
  // query. A URL passed in must therefore hold no single quote itself.
  command += " '" + url + "'";
  std::string out;
  // If the pipe can't be opened, out stays empty: rfind gives npos, npos + 1 wraps to 0, and the
  // answer is a lone space. That matches no expected status, so the test fails instead of
  // crashing.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  // The last space is the separator, because the body may have spaces of its own: "signed content
  // 200" becomes "200 signed content".
  const std::size_t space = out.rfind(' ');
  return out.substr(space + 1) + " " + out.substr(0, space);
}

// The same seed gives the same bytes on every run, so a failure can be repeated. The values cover
// 0 to 255, so NUL bytes and line breaks are among them and a text-mode copy would show.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(engine() & 0xff);
  return out;
}

// One server serves the whole suite, while core and files are built anew for each test. Buckets
// therefore outlive the test that made them: a new test needs bucket names of its own, and must
// not expect an empty bucket list.
class S3rverCommands : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite; the matching reset ends the server's life after
  // the last one, not at static destruction.
  static void SetUpTestSuite() { server_ = std::make_unique<S3rver>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // The helpers below rely on this connection under the id "s3". A failed ASSERT here makes gtest
  // skip the test body, so no test runs without a connection.
  void SetUp() override { ASSERT_EQ(core.connect("s3", server_->endpoint(), kS3rverKey), "true"); }

  // A fresh bucket for one test.
  std::string bucket(const std::string& name) {
    // A second create of the same name is answered with 409, so each name passed here may be used
    // once per suite run. The name comes back so that a test can create and keep it in one line.
    core.ok("s3_create_bucket", named({{"connectionId", "s3"}, {"bucketName", value(name)}}));
    return name;
  }
  // The body travels as a JSON array of byte numbers, "hi" as [104,105], so it suits small texts;
  // large content goes through the file commands.
  void put(const std::string& b, const std::string& key, const std::string& text) {
    array data;
    // Going through unsigned char keeps bytes above 0x7f at 128 to 255. With a signed char they
    // would turn negative, and the command accepts only u8 values.
    for (unsigned char c : text) data.push_back(c);
    core.ok(
        "s3_upload_object",
        request(
            {{"connection_id", "s3"}, {"bucket", value(b)}, {"key", value(key)}, {"data", data}}));
  }
  // The inverse of put: fetches the number array and folds it back into bytes, so put followed by
  // get must give the same string.
  std::string get(const std::string& b, const std::string& key) {
    const value bytes =
        core.value("s3_download_object",
                   request({{"connection_id", "s3"}, {"bucket", value(b)}, {"key", value(key)}}));
    std::string out;
    // Numbers from 128 to 255 become the matching char again, so UTF-8 text survives the round
    // trip.
    for (const auto& v : bytes.as_array()) out.push_back(static_cast<char>(v.to_number<int>()));
    return out;
  }
  // Lists through the search command rather than s3_list_objects, since a search isn't cut at one
  // page: the paging test gets 2,501 keys from a single call. The order is the one the command
  // returns.
  std::vector<std::string> keys(const std::string& b) {
    std::vector<std::string> out;
    const value found =
        core.value("s3_search_objects",
                   request({{"connection_id", "s3"}, {"bucket", value(b)}, {"search_term", ""}}));
    for (const auto& o : found.as_array()) out.emplace_back(o.at("key").as_string());
    return out;
  }

  // Shared by all tests of the suite and owned here; the tests only read its endpoint and port.
  static std::unique_ptr<S3rver> server_;
  // Limits that a busy machine does not reach; the time-outs are the fake's tests.
  S3Core core{{5000ms, 30s, 120000ms}};
  // A directory of this test's own, so file names can repeat between tests and the entries in it
  // can be counted.
  TempDir files;
};

// A static data member that isn't inline needs this one definition outside the class, or the
// program doesn't link.
std::unique_ptr<S3rver> S3rverCommands::server_;

// Follows a connection from registration to removal, then a bucket from creation to deletion, and
// checks the exact error text at each refusal.
TEST_F(S3rverCommands, ConnectionsAndBuckets) {
  // Wrong keys: the store's InvalidAccessKeyId; the client stays registered and fails alike.
  EXPECT_EQ(core.connect("bad", server_->endpoint(), "WRONG"),
            "认证失败: Access Key 或 Secret Key 错误");
  // The authentication error, rather than "S3 client not found", is what shows that the failed
  // connect left the client registered.
  EXPECT_EQ(core.fails("s3_test_connection", named({{"connectionId", "bad"}})),
            "认证失败: Access Key 或 Secret Key 错误");
  // A missing required setting is an argument error; nothing is registered.
  EXPECT_EQ(core.fails("s3_connect", R"({"connectionId":"x","config":{"secret_key":"k",)"
                                     R"("use_ssl":false,"path_style":true}})"),
            "invalid args `config` for command `s3_connect`: missing field `access_key`");
  // The counterpart of the case above: arguments that don't parse leave no client behind, so the
  // id is unknown.
  EXPECT_EQ(core.fails("s3_test_connection", named({{"connectionId", "x"}})),
            "S3 client not found: x");
  // Twice disconnected is no failure; afterwards the client is gone.
  EXPECT_EQ(core.ok("s3_disconnect", named({{"connectionId", "bad"}})), "null");
  EXPECT_EQ(core.ok("s3_disconnect", named({{"connectionId", "bad"}})), "null");
  // Shows that the two successful disconnects really removed the client instead of just answering
  // "null".
  EXPECT_EQ(core.fails("s3_list_buckets", named({{"connectionId", "bad"}})),
            "S3 client not found: bad");

  bucket("conn-buckets");
  const value buckets = core.value("s3_list_buckets", named({{"connectionId", "s3"}}));
  bool seen = false;
  // Searches by name instead of by position or count, because buckets of other tests may be on the
  // same server.
  for (const auto& b : buckets.as_array()) {
    if (b.at("name") != "conn-buckets") continue;
    seen = true;
    const std::string date(b.at("creation_date").as_string());
    // For example "2024-01-31T08:15:00Z": ten characters of date, "T", eight of time and "Z" make
    // 20. Fractions of a second would make it longer.
    EXPECT_EQ(date.size(), 20u) << date;  // whole seconds, "Z"
    EXPECT_EQ(date.back(), 'Z');
    EXPECT_TRUE(b.at("region").is_null());
  }
  // Without this check, a list that lacks the bucket would skip the loop's expectations and pass.
  EXPECT_TRUE(seen);
  // Written as raw JSON to give region a number. The error names the argument `region` itself,
  // since this command takes its arguments at the top level and not inside a request.
  EXPECT_EQ(core.fails("s3_create_bucket", R"({"connectionId":"s3","bucketName":"b","region":5})"),
            "invalid args `region` for command `s3_create_bucket`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(core.fails("s3_create_bucket",
                       named({{"connectionId", "s3"}, {"bucketName", "conn-buckets"}})),
            "service error: BucketAlreadyExists: The requested bucket already exists "
            "(HTTP status 409)");
  // S3 refuses to delete a bucket that still holds objects. With one inside, the success below
  // shows that the command empties the bucket first.
  put("conn-buckets", "a.txt", "a");
  EXPECT_EQ(
      core.ok("s3_delete_bucket", named({{"connectionId", "s3"}, {"bucketName", "conn-buckets"}})),
      "null");
  // Listing the bucket is the proof that it is gone; the "null" of the delete alone says nothing
  // about the store.
  EXPECT_EQ(
      core.fails("s3_list_objects", request({{"connection_id", "s3"}, {"bucket", "conn-buckets"}})),
      "service error: NoSuchBucket: The specified bucket does not exist (HTTP status 404)");

  // Nothing listens: the retry without the limit fails too.
  const auto port = free_loopback_port();
  // The port was free a moment ago, so the connection is refused at once and the test doesn't have
  // to wait for a time-out.
  EXPECT_EQ(core.connect("down", fmt::format("127.0.0.1:{}", port), kS3rverKey),
            "连接测试失败: dispatch failure");
}

// Needs more objects than fit in one page of 1,000, so that listing, search, statistics and bucket
// deletion must each go past the first page.
TEST_F(S3rverCommands, PagesOf2500ObjectsSearchStatsAndBucketDeletion) {
  const std::string b = bucket("paging");
  {
    // The objects go in through the registry itself, four at a time.
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&, w] {
        // Worker w takes w, w + 4, w + 8 and so on: four separate sets of 625 keys, with no index
        // written twice. The four-digit padding makes the text order of the keys equal to their
        // number order.
        for (int i = w; i < 2500; i += 4)
          core.s3->upload_s3_object("s3", b, fmt::format("logs/{:04}.txt", i), "x", std::nullopt);
      });
    // Joining before the block ends matters twice: the threads hold references to b and core, and
    // the counts below need all the uploads finished.
    for (auto& t : workers) t.join();
  }
  // s3rver keeps no folder marker beside objects under the same prefix: the marker stands apart.
  core.s3->create_s3_folder("s3", b, "markers");

  // Empty for the first page, which must be asked for without a token.
  std::optional<std::string> token;
  std::vector<std::size_t> sizes;
  // Three pages are expected. The bound of five ends the loop even if the listing kept calling
  // itself truncated, and the sizes would then differ.
  for (int page = 0; page < 5; ++page) {
    boost::json::object r{{"connection_id", "s3"}, {"bucket", b}, {"max_keys", 1000}};
    if (token) r["continuation_token"] = *token;
    const value answer = core.value("s3_list_objects", json::write_value(value{{"request", r}}));
    sizes.push_back(answer.at("objects").as_array().size());
    // The last page ends the loop before its token is read; the token is expected to be a string
    // only while more pages follow.
    if (!answer.at("isTruncated").as_bool()) break;
    token = std::string(answer.at("nextContinuationToken").as_string());
  }
  // 2,500 objects and one folder marker make 2,501 entries: two full pages and a rest of 501.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 501}));

  const auto all = keys(b);
  // An ASSERT, because a wrong count makes the checks that follow pointless.
  ASSERT_EQ(all.size(), 2501u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // The upper-case term finds "logs/0042.txt", so the match ignores case. It includes the folder
  // part, so the whole key is searched and not just the name.
  const value one = core.value("s3_search_objects", request({{"connection_id", "s3"},
                                                             {"bucket", value(b)},
                                                             {"search_term", "LOGS/0042"},
                                                             {"prefix", "logs/"}}));
  ASSERT_EQ(one.as_array().size(), 1u);
  // The name is the last segment of the key, without the "logs/" in front.
  EXPECT_EQ(one.as_array()[0].at("name"), "0042.txt");
  EXPECT_TRUE(one.as_array()[0].at("content_type").is_null());

  // The folder marker counts neither in number nor in size.
  EXPECT_EQ(core.ok("s3_get_bucket_stats", named({{"connectionId", "s3"}, {"bucket", value(b)}})),
            R"({"bucket_name":"paging","total_count":2500,"total_size":2500})");

  // S3 lists and multi-deletes at most 1,000 keys per request, and a bucket must be empty to go.
  // Success here means the deletion got through all 2,501 entries.
  EXPECT_EQ(core.ok("s3_delete_bucket", named({{"connectionId", "s3"}, {"bucketName", value(b)}})),
            "null");
  const value left = core.value("s3_list_buckets", named({{"connectionId", "s3"}}));
  for (const auto& listed : left.as_array())
    EXPECT_NE(std::string(listed.at("name").as_string()), b);
}

// Checks the shape of the answers for single objects: bytes as numbers, metadata as strings, and
// folders as objects whose key ends in "/".
TEST_F(S3rverCommands, ObjectsFoldersAndMetadata) {
  const std::string b = bucket("objects");
  put(b, "hi.json", "hi");
  put(b, "empty", "");
  EXPECT_EQ(core.ok("s3_download_object",
                    request({{"connection_id", "s3"}, {"bucket", value(b)}, {"key", "hi.json"}})),
            "[104,105]");
  // An empty object is a valid answer with no bytes, not an error.
  EXPECT_EQ(core.ok("s3_download_object",
                    request({{"connection_id", "s3"}, {"bucket", value(b)}, {"key", "empty"}})),
            "[]");
  // 256 is the first number that doesn't fit in a byte. It is refused while the arguments are
  // read, not cut down to 0.
  EXPECT_EQ(core.fails("s3_upload_object", request({{"connection_id", "s3"},
                                                    {"bucket", value(b)},
                                                    {"key", "k"},
                                                    {"data", array{256}}})),
            "invalid args `request` for command `s3_upload_object`: invalid value: integer "
            "`256`, expected u8");

  const value meta =
      core.value("s3_get_object_metadata",
                 named({{"connectionId", "s3"}, {"bucket", value(b)}, {"key", "hi.json"}}));
  // put sends no content type, so the ".json" at the end of the key is the only hint to this one.
  EXPECT_EQ(meta.at("ContentType"), "application/json");
  // The length is a string here, whereas the size in a listing is compared as a number further
  // down.
  EXPECT_EQ(meta.at("ContentLength"), "2");
  EXPECT_TRUE(meta.at("ETag").as_string().starts_with("\""));
  EXPECT_TRUE(meta.at("LastModified").as_string().ends_with("Z"));
  // Metadata comes from a HEAD request, whose answer has no body. There is no error code or
  // message to quote, so the text has just the status, unlike the NoSuchKey errors of other
  // commands.
  EXPECT_EQ(core.fails("s3_get_object_metadata",
                       named({{"connectionId", "s3"}, {"bucket", value(b)}, {"key", "missing"}})),
            "service error: (HTTP status 404)");

  // "photos" and "photos/" must lead to the same key "photos/": the slash is added only where it
  // is missing, and creating the folder again is no failure.
  for (const char* path : {"photos", "photos/", "docs"})
    core.ok("s3_create_folder",
            named({{"connectionId", "s3"}, {"bucket", value(b)}, {"folderPath", path}}));
  const value level =
      core.value("s3_list_objects",
                 request({{"connection_id", "s3"}, {"bucket", value(b)}, {"delimiter", "/"}}));
  // A set, so that the check doesn't depend on the order of the prefixes.
  std::set<std::string> prefixes;
  for (const auto& p : level.at("commonPrefixes").as_array()) prefixes.emplace(p.as_string());
  EXPECT_EQ(prefixes, (std::set<std::string>{"docs/", "photos/"}));
  const value folder =
      core.value("s3_list_objects",
                 request({{"connection_id", "s3"}, {"bucket", value(b)}, {"prefix", "photos/"}}));
  // One object proves that the two spellings made one marker, and not a second one under
  // "photos//". The ASSERT also guards the [0] below.
  ASSERT_EQ(folder.at("objects").as_array().size(), 1u);
  const auto& marker = folder.at("objects").as_array()[0];
  // The key is "photos/", but the name shown drops the closing slash; is_directory carries that
  // information instead.
  EXPECT_EQ(marker.at("name"), "photos");
  EXPECT_TRUE(marker.at("is_directory").as_bool());
  EXPECT_EQ(marker.at("size"), 0);
  EXPECT_EQ(folder.at("keyCount"), 1);

  EXPECT_EQ(core.ok("s3_delete_object",
                    named({{"connectionId", "s3"}, {"bucket", value(b)}, {"key", "hi.json"}})),
            "null");
  // The same call with the name in snake case: at the top level this command knows only
  // connectionId, so the call fails before the store is asked.
  EXPECT_EQ(core.fails("s3_delete_object",
                       named({{"connection_id", "s3"}, {"bucket", value(b)}, {"key", "hi.json"}})),
            "invalid args `connectionId` for command `s3_delete_object`: command "
            "s3_delete_object missing required key connectionId");
}

// Source and destination lie in separate buckets, so that listing either one shows where an object
// ended up, also after a refused command.
TEST_F(S3rverCommands, CopyMoveAndMultiDelete) {
  const std::string a = bucket("copy-a");
  const std::string z = bucket("copy-z");
  // A slash, a non-ASCII letter, spaces and a tilde: S3 takes the copy source in a URL-encoded
  // header, so a slip in the encoding would point at another key.
  const std::string odd = "dir/naïve name ~ 1.txt";
  put(a, odd, "payload");
  core.ok("s3_copy_object", request({{"connection_id", "s3"},
                                     {"source_bucket", value(a)},
                                     {"source_key", value(odd)},
                                     {"dest_bucket", value(z)},
                                     {"dest_key", "copied.txt"}}));
  EXPECT_EQ(get(z, "copied.txt"), "payload");
  EXPECT_EQ(core.fails("s3_copy_object", request({{"connection_id", "s3"},
                                                  {"source_bucket", value(a)},
                                                  {"source_key", "missing"},
                                                  {"dest_bucket", value(z)},
                                                  {"dest_key", "never"}})),
            "service error: NoSuchKey: The specified key does not exist. (HTTP status 404)");

  // A move onto itself would delete the only copy: refused, the object stays.
  EXPECT_EQ(core.fails("s3_move_object", request({{"connection_id", "s3"},
                                                  {"source_bucket", value(a)},
                                                  {"source_key", value(odd)},
                                                  {"dest_bucket", value(a)},
                                                  {"dest_key", value(odd)}})),
            "Cannot move an object onto itself: copy-a/" + odd);
  // The refusal alone isn't enough; reading the object back shows that no delete was sent.
  EXPECT_EQ(get(a, odd), "payload");
  // A "." or ".." segment in the destination would land the copy under another key, or outside
  // the bucket: refused before anything is sent, and a move keeps its source.
  for (const char* command : {"s3_copy_object", "s3_move_object"})
    for (const std::string dest : {"../escaped.txt", "a/../../b", "./here", "x/./y", "up/.."})
      EXPECT_EQ(core.fails(command, request({{"connection_id", "s3"},
                                             {"source_bucket", value(a)},
                                             {"source_key", value(odd)},
                                             {"dest_bucket", value(z)},
                                             {"dest_key", value(dest)}})),
                "Invalid destination key: \"" + dest + "\" (a key has no \".\" or \"..\" segment)")
          << command << " " << dest;
  EXPECT_EQ(get(a, odd), "payload");
  // Covers every refusal so far: neither "never" nor any of the five dotted destinations left an
  // object in the bucket.
  EXPECT_EQ(keys(z), (std::vector<std::string>{"copied.txt"}));
  // Between buckets the object ends only at the destination (array form of the request).
  core.ok(
      "s3_move_object",
      json::write_value(value{{"request", array{"s3", value(a), value(odd), value(z), "moved"}}}));
  EXPECT_EQ(get(z, "moved"), "payload");
  // A move is a copy followed by a delete of the source; the empty bucket shows that the second
  // half happened too.
  EXPECT_TRUE(keys(a).empty());

  put(a, "x", "1");
  put(a, "y", "2");
  const value deleted = core.value(
      "s3_delete_objects",
      request({{"connection_id", "s3"}, {"bucket", value(a)}, {"keys", array{"x", "y", "ghost"}}}));
  std::set<std::string> gone;
  for (const auto& k : deleted.as_array()) gone.emplace(k.as_string());
  // "ghost" never existed, yet it is reported as deleted: S3's multi-delete counts a missing key
  // as a success. The set leaves the order open.
  EXPECT_EQ(gone, (std::set<std::string>{"x", "y", "ghost"}));
  EXPECT_TRUE(keys(a).empty());
}

// A key is at most 1,024 bytes of UTF-8: a longer one is named before anything is sent, on every
// road that writes a key, counted in bytes rather than characters; 1,024 bytes are stored.
TEST_F(S3rverCommands, KeysOverTheStoresLimitAreRefusedBeforeSending) {
  // The refused keys go first and the one at the limit last, so that the listing in between can
  // show that nothing was stored.
  const std::string b = bucket("long-keys");
  put(b, "source", "payload");
  // Folders of 100 bytes each, so that the store's own files keep short names.
  std::string longest;
  // Ten times 99 letters and a slash make 1,000 bytes; the 24 letters below bring the key to
  // exactly 1,024.
  for (int i = 0; i < 10; ++i) longest += std::string(99, 'x') + "/";
  longest += std::string(24, 'y');
  ASSERT_EQ(longest.size(), 1024u);
  // Each of the eleven rounds adds 50 two-byte letters and a slash, 101 bytes but 51 characters. A
  // limit counted in characters would let this key through at 561.
  std::string accented;  // 561 characters, 1,111 bytes
  for (int i = 0; i < 11; ++i) {
    for (int j = 0; j < 50; ++j) accented += "\xc3\xa9";
    accented += "/";
  }
  // The file exists and can be read, so the key's length is the one reason left for s3_upload_file
  // to fail.
  const fs::path file = files / "f.txt";
  write_file(file, "file");
  const auto refusal = [](std::size_t bytes) {
    return "Object key too long: " + std::to_string(bytes) + " bytes of UTF-8, at most 1024";
  };
  // One key is a single byte over the limit at 1,025, the other is over it in bytes only.
  for (const std::string& key : {longest + "z", accented}) {
    EXPECT_EQ(core.fails("s3_upload_object", request({{"connection_id", "s3"},
                                                      {"bucket", value(b)},
                                                      {"key", value(key)},
                                                      {"data", array{1}}})),
              refusal(key.size()));
    EXPECT_EQ(core.fails("s3_upload_file", named({{"connectionId", "s3"},
                                                  {"bucket", value(b)},
                                                  {"key", value(key)},
                                                  {"filePath", value(file.string())}})),
              refusal(key.size()));
    // The source exists, so the error must come from the destination key.
    for (const char* command : {"s3_copy_object", "s3_move_object"})
      EXPECT_EQ(core.fails(command, request({{"connection_id", "s3"},
                                             {"source_bucket", value(b)},
                                             {"source_key", "source"},
                                             {"dest_bucket", value(b)},
                                             {"dest_key", value(key)}})),
                refusal(key.size()))
          << command;
  }
  // A folder's key is its path and the "/" that ends it.
  EXPECT_EQ(
      core.fails(
          "s3_create_folder",
          named({{"connectionId", "s3"}, {"bucket", value(b)}, {"folderPath", value(longest)}})),
      refusal(1025));
  // A single entry shows that no refused command stored anything, and that the refused moves
  // didn't remove their source.
  EXPECT_EQ(keys(b), (std::vector<std::string>{"source"}));
  EXPECT_EQ(get(b, "source"), "payload");

  // The other side of the limit: exactly 1,024 bytes must pass the check and be readable under the
  // same key.
  put(b, longest, "at the limit");
  EXPECT_EQ(get(b, longest), "at the limit");
}

// Sends a file up, brings it back over an existing one, then goes through the cases in which a
// download must leave the disk as it was.
TEST_F(S3rverCommands, FileTransfersStreamToAndFromDisk) {
  const std::string b = bucket("files");
  // 3 << 20 is 3 MiB, 3,145,728 bytes; the fixed seed 7 keeps the content the same on every run.
  const std::string bytes = random_bytes(3 << 20, 7);
  // The upper-case ending and the unrelated key "upload.bin" are chosen together: image/jpeg can
  // then only come from the local file's name, read without regard to case.
  const fs::path source = files / "Photo.JPG";
  write_file(source, bytes);
  EXPECT_EQ(core.ok("s3_upload_file", named({{"connectionId", "s3"},
                                             {"bucket", value(b)},
                                             {"key", "upload.bin"},
                                             {"filePath", value(source.string())}})),
            "null");
  EXPECT_EQ(core.value("s3_get_object_metadata",
                       named({{"connectionId", "s3"}, {"bucket", value(b)}, {"key", "upload.bin"}}))
                .at("ContentType"),
            "image/jpeg");

  // An existing file is replaced whole; no temporary file stays behind.
  const fs::path target = files / "out.bin";
  // Makes the target exist beforehand, so that this download has to replace a file rather than
  // create one.
  write_file(target, "old content");
  EXPECT_EQ(core.ok("s3_download_file", named({{"connectionId", "s3"},
                                               {"bucket", value(b)},
                                               {"key", "upload.bin"},
                                               {"savePath", value(target.string())}})),
            "null");
  EXPECT_EQ(read_file(target), bytes);
  // Photo.JPG and out.bin make two. The count has to come before the victim and link below are
  // added to the same directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(files.path())) ++entries;
  EXPECT_EQ(entries, 2u);

  // For downloads that must fail: core.fails supplies the error text, and path and key are the
  // only parts that vary.
  const auto download = [&](const std::string& path, const std::string& key = "upload.bin") {
    return core.fails("s3_download_file", named({{"connectionId", "s3"},
                                                 {"bucket", value(b)},
                                                 {"key", value(key)},
                                                 {"savePath", value(path)}}));
  };
  // A link at the target is never followed: what it points at stays as it is.
  const fs::path victim = files / "victim";
  // The content "keep" is what a write through the link would destroy, so it is read again after
  // the refusal.
  write_file(victim, "keep");
  fs::create_symlink(victim, files / "link");
  EXPECT_EQ(download((files / "link").string()),
            "Failed to save file: the target is a symbolic link");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(download("relative.bin"),
            "Failed to save file: the path must be absolute: \"relative.bin\"");
  // A missing parent directory is reported, not created.
  EXPECT_EQ(download((files / "missing-dir" / "x").string()),
            "Failed to save file: No such file or directory");
  // A failed download leaves the old file as it was.
  EXPECT_EQ(download(target.string(), "no-such-key"),
            "service error: NoSuchKey: The specified key does not exist. (HTTP status 404)");
  // The random content from the first download must still be there, byte for byte: the failed one
  // neither emptied nor removed the file.
  EXPECT_EQ(read_file(target), bytes);

  EXPECT_EQ(core.fails("s3_upload_file", named({{"connectionId", "s3"},
                                                {"bucket", value(b)},
                                                {"key", "k"},
                                                {"filePath", value((files / "nope").string())}})),
            "Failed to read file: No such file or directory");
  // The source file is a good one, so the unknown connection is the only thing wrong.
  EXPECT_EQ(core.fails("s3_upload_file", named({{"connectionId", "nobody"},
                                                {"bucket", value(b)},
                                                {"key", "k"},
                                                {"filePath", value(source.string())}})),
            "S3 client not found: nobody");
}

// Writing tags replaces the whole set, so the sequence goes from none to two, to one, and back to
// none on the same object.
TEST_F(S3rverCommands, ObjectTags) {
  const std::string b = bucket("tags");
  put(b, "obj", "x");
  const auto tags = [&] {
    return core.ok("s3_get_object_tagging",
                   request({{"connection_id", "s3"}, {"bucket", value(b)}, {"key", "obj"}}));
  };
  const auto set = [&](boost::json::object t) {
    return core.ok(
        "s3_put_object_tagging",
        request({{"connection_id", "s3"}, {"bucket", value(b)}, {"key", "obj"}, {"tags", t}}));
  };
  // An object without tags gives an empty map, not an error.
  EXPECT_EQ(tags(), "{}");
  EXPECT_EQ(set({{"env", "prod"}, {"team", "data"}}), "null");
  EXPECT_EQ(tags(), R"({"env":"prod","team":"data"})");
  set({{"env", "test"}});
  // "team" is gone although it wasn't named: the new map is the complete set, not a change merged
  // into the old one. To keep a tag, a caller must send it again.
  EXPECT_EQ(tags(), R"({"env":"test"})");
  set({});
  EXPECT_EQ(tags(), "{}");
  // Reading tags puts its own words in front of the store's error, unlike the download and copy
  // commands, which start with "service error".
  EXPECT_EQ(core.fails("s3_get_object_tagging",
                       request({{"connection_id", "s3"}, {"bucket", value(b)}, {"key", "none"}})),
            "Failed to get object tagging: NoSuchKey: The specified key does not exist. "
            "(HTTP status 404)");
  // A null isn't taken for an empty map. Clearing the tags needs an explicit {}, as above.
  EXPECT_EQ(core.fails("s3_put_object_tagging", request({{"connection_id", "s3"},
                                                         {"bucket", value(b)},
                                                         {"key", "obj"},
                                                         {"tags", nullptr}})),
            "invalid args `request` for command `s3_put_object_tagging`: invalid type: null, "
            "expected a map");
}

// Fetches the links with curl, outside the client, so that the signature in the URL alone must be
// enough for the store.
TEST_F(S3rverCommands, PresignedLinksWorkUntilTheyLapse) {
  const std::string b = bucket("links");
  put(b, "doc file.txt", "signed content");
  const auto presign = [&](const std::string& key, const std::string& op, std::int64_t seconds) {
    return core.value("s3_generate_presigned_url", request({{"connection_id", "s3"},
                                                            {"bucket", value(b)},
                                                            {"key", value(key)},
                                                            {"operation", value(op)},
                                                            {"expires_in_seconds", seconds}}));
  };
  // 604,800 seconds are seven days, the longest lifetime allowed; one second more is refused
  // further down.
  const value link = presign("doc file.txt", "get", 604800);
  const std::string url(link.at("url").as_string());
  // The space in the key must appear as %20. A "+" stands for a space only in a query, so in the
  // path it would name a different key.
  EXPECT_TRUE(url.starts_with(server_->endpoint() + "/links/doc%20file.txt?")) << url;
  EXPECT_EQ(curl(url), "200 signed content");
  const auto expires = time::parse_rfc3339(link.at("expires_at").as_string());
  // The allowance of five seconds covers the time that passed between signing and this line,
  // including the fetch by curl.
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(expires - time::now()).count(),
              604800, 5);

  const fs::path body = files / "put.txt";
  write_file(body, "put through a link");
  // Only the status is compared, its first three characters, because the body of a PUT answer
  // isn't of interest here.
  EXPECT_EQ(curl(std::string(presign("uploaded.txt", "put", 60).at("url").as_string()), "PUT", body)
                .substr(0, 3),
            "200");
  EXPECT_EQ(get(b, "uploaded.txt"), "put through a link");

  // A link of two seconds works at once and is refused once it lapsed (bounded wait). Its
  // signing time has whole seconds, so it holds for at least one second; a machine too busy
  // to use it within that second cannot tell.
  const auto signed_at = std::chrono::steady_clock::now();
  // The clock above starts before the signing, so the time measured is never shorter than the
  // link's real age.
  const std::string short_link(presign("doc file.txt", "get", 2).at("url").as_string());
  const std::string first = curl(short_link);
  // Signed at 10.9 s, the link is stamped 10 and lapses at 12, which leaves 1.1 s. Below one
  // second of elapsed time a refusal would thus be a real failure.
  if (std::chrono::steady_clock::now() - signed_at < 1s) {
    EXPECT_EQ(first.substr(0, 3), "200");
  }
  std::string late;
  // Up to 80 tries with 100 ms between them give the link at least 8 seconds to lapse, four times
  // its lifetime, and the loop ends at the first 403.
  for (int i = 0; i < 80; ++i) {
    late = curl(short_link);
    if (late.starts_with("403")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(late.starts_with("403")) << late;
  // A bad signature would be answered with 403 as well; the message shows that the lapse was the
  // reason.
  EXPECT_NE(late.find("Request has expired"), std::string::npos);

  EXPECT_EQ(core.fails("s3_generate_presigned_url", request({{"connection_id", "s3"},
                                                             {"bucket", value(b)},
                                                             {"key", "k"},
                                                             {"operation", "get"},
                                                             {"expires_in_seconds", 604801}})),
            "Failed to create presigning config: `expires_in` must be no longer than one week");
  // Operations are matched exactly: "get" is known, "GET" is not.
  EXPECT_EQ(core.fails("s3_generate_presigned_url", request({{"connection_id", "s3"},
                                                             {"bucket", value(b)},
                                                             {"key", "k"},
                                                             {"operation", "GET"},
                                                             {"expires_in_seconds", 60}})),
            "Unsupported presigned URL operation: GET");
  // A negative lifetime fails while the arguments are read, as the field is unsigned. It never
  // reaches the check for one week.
  EXPECT_EQ(core.fails("s3_generate_presigned_url", request({{"connection_id", "s3"},
                                                             {"bucket", value(b)},
                                                             {"key", "k"},
                                                             {"operation", "get"},
                                                             {"expires_in_seconds", -1}})),
            "invalid args `request` for command `s3_generate_presigned_url`: invalid value: "
            "integer `-1`, expected u64");
  // The text says config, not client as in the other commands: signing starts from the stored
  // settings of the connection.
  EXPECT_EQ(core.fails("s3_generate_presigned_url", request({{"connection_id", "none"},
                                                             {"bucket", value(b)},
                                                             {"key", "k"},
                                                             {"operation", "get"},
                                                             {"expires_in_seconds", 1}})),
            "S3 config not found: none");

  // A custom domain signs a path-style link for that host, whatever the scheme written in it.
  boost::json::object config{
      {"endpoint", server_->endpoint()},
      {"access_key", kS3rverKey},
      {"secret_key", kS3rverKey},
      {"use_ssl", false},
      {"path_style", false},
      {"custom_domain", fmt::format("https://127.0.0.1:{}//", server_->port())}};
  // path_style is false here, the domain is written with https, and two slashes follow it. The
  // link below must still be path-style, use http and have a single slash before the bucket.
  EXPECT_EQ(
      core.ok("s3_connect", json::write_value(value{{"connectionId", "cdn"}, {"config", config}})),
      "true");
  const value cdn = core.value("s3_generate_presigned_url", request({{"connection_id", "cdn"},
                                                                     {"bucket", value(b)},
                                                                     {"key", "doc file.txt"},
                                                                     {"operation", "get"},
                                                                     {"expires_in_seconds", 60}}));
  const std::string cdn_url(cdn.at("url").as_string());
  EXPECT_TRUE(cdn_url.starts_with(server_->endpoint() + "/links/doc%20file.txt?")) << cdn_url;
  // The signature covers the host name, so the fetch succeeds only if the link was signed for the
  // very host that curl sends.
  EXPECT_EQ(curl(cdn_url), "200 signed content");
}

// Uses a second connection to the same server, so that an object written with one kind of
// addressing can be read with the other.
TEST_F(S3rverCommands, VirtualHostedAddressing) {
  // The bucket becomes the first label of "s3.localhost", which resolves to loopback.
  const std::string endpoint = fmt::format("http://S3.localhost:{}", server_->port());
  // The last argument turns path style off. The capital "S" in the endpoint is deliberate input:
  // the link checked below has the host in lower case.
  ASSERT_EQ(core.connect("vhost", endpoint, kS3rverKey, false), "true");
  core.ok("s3_create_bucket", named({{"connectionId", "vhost"}, {"bucketName", "vhost-bucket"}}));
  // 111 and 107 are the bytes of "ok".
  array data{111, 107};
  core.ok("s3_upload_object", request({{"connection_id", "vhost"},
                                       {"bucket", "vhost-bucket"},
                                       {"key", "a/b.txt"},
                                       {"data", data}}));
  // The same object reached path-style through the other connection.
  EXPECT_EQ(get("vhost-bucket", "a/b.txt"), "ok");
  const value link = core.value("s3_generate_presigned_url", request({{"connection_id", "vhost"},
                                                                      {"bucket", "vhost-bucket"},
                                                                      {"key", "a/b.txt"},
                                                                      {"operation", "get"},
                                                                      {"expires_in_seconds", 60}}));
  const std::string url(link.at("url").as_string());
  // The bucket stands in the host and no longer in the path, which holds just the key; its slash
  // stays a slash and isn't encoded.
  EXPECT_TRUE(
      url.starts_with(fmt::format("http://vhost-bucket.s3.localhost:{}/a/b.txt?", server_->port())))
      << url;
  // The path doesn't name the bucket, so the server has to take it from the host name of the
  // request.
  EXPECT_EQ(curl(url), "200 ok");
}

}  // namespace
}  // namespace quorvanta::peers
