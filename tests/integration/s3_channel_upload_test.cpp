// Uploads through the channel's object transfer (POST /transfer/s3_upload_file) to a real
// s3rver, from a plain socket that sends the body piece by piece: a body of several parts
// reaches the store in parts while the rest is still on its way and the object equals it byte
// for byte; a connection dropped halfway leaves no object; a small body goes up whole; a
// refused upload still gets its answer; the stream of a body on its way is its own upload's
// alone (another call naming its file reads a plain file). An upload the page sends in parts
// goes on and ends only with its own id, and a stop after its end says it came too late.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/runtime.hpp"
#include "integration/s3_peers.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/json/text_document.hpp"
#include "utils/paths.hpp"

namespace quorvanta::peers {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::json::value;

constexpr std::size_t kMiB = 1 << 20;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = engine();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// One upload over its own connection: the header at once, the body as the test sends it.
class Upload {
 public:
  Upload(std::uint16_t port, const std::string& token, const std::string& query, std::size_t size)
      : socket_(ioc_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    const std::string head = fmt::format(
        "POST /transfer/s3_upload_file?{} HTTP/1.1\r\n"
        "Host: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
        query, port, token, size);
    net::write(socket_, net::buffer(head));
  }
  void send(std::string_view bytes) { net::write(socket_, net::buffer(bytes)); }
  void drop() { socket_.close(); }
  http::response<http::string_body> answer() {
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket_, buffer, res);
    return res;
  }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
};

class ChannelUploads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<S3rver>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_EQ(core.connect("s3", server_->endpoint(), kS3rverKey), "true");
    core.ok("s3_create_bucket", named({{"connectionId", "s3"}, {"bucketName", "page"}}));
    bridge = std::make_unique<shell::Bridge>(core.runtime, core.dispatcher->as_dispatch(), shell,
                                             shell::BridgeOptions{});
    bridge->start();
  }
  void TearDown() override { bridge->stop(); }

  Upload upload(const std::string& key, std::size_t size, const std::string& bucket = "page") {
    return Upload(bridge->port(), bridge->token(),
                  fmt::format("connectionId=s3&bucket={}&key={}", bucket, key), size);
  }
  // Part `n` of the page's upload `id`, sent whole; its answer.
  http::response<http::string_body> send_part(const std::string& id, int n,
                                              std::string_view bytes) {
    Upload up(bridge->port(), bridge->token(), fmt::format("phase=part&uploadId={}&part={}", id, n),
              bytes.size());
    up.send(bytes);
    return up.answer();
  }
  app::Reply phase(const std::string& phase, const std::string& id) {
    return core.call("s3_upload_file", named({{"phase", value(phase)}, {"uploadId", value(id)}}));
  }
  std::string object(const std::string& key) {
    const fs::path target = files / key;
    core.ok("s3_download_file", named({{"connectionId", "s3"},
                                       {"bucket", "page"},
                                       {"key", value(key)},
                                       {"savePath", value(target.string())}}));
    return read_file(target);
  }
  bool exists(const std::string& key) {
    const auto r =
        core.call("s3_get_object_metadata",
                  named({{"connectionId", "s3"}, {"bucket", "page"}, {"key", value(key)}}));
    return r.ok;
  }
  // The store has kept part `n` of some multipart upload in the bucket.
  bool store_has_part(int n) const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(server_->data_dir() / "page", ec), end;
         !ec && it != end; it.increment(ec))
      if (it->path().filename() == fmt::format("{}.md5", n)) return true;
    return false;
  }

  static std::unique_ptr<S3rver> server_;
  S3Core core{{5000ms, 30s, 120000ms}};
  shell::HeadlessShell shell;
  std::unique_ptr<shell::Bridge> bridge;
  TempDir files;
};

std::unique_ptr<S3rver> ChannelUploads::server_;

TEST_F(ChannelUploads, ALargeBodyGoesUpInPartsWhileItArrives) {
  // Three parts of 8 MiB and a short last one.
  const std::string bytes = random_bytes(24 * kMiB + 12345, 1);
  Upload up = upload("big.bin", bytes.size());
  up.send(std::string_view(bytes).substr(0, 17 * kMiB));
  // Two parts are whole: the store receives them before the rest of the body is sent.
  EXPECT_TRUE(test_support::wait_until([&] { return store_has_part(2); }, 30s));
  EXPECT_FALSE(exists("big.bin"));
  up.send(std::string_view(bytes).substr(17 * kMiB));
  const auto res = up.answer();
  EXPECT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(), "null");
  EXPECT_EQ(object("big.bin"), bytes);
}

TEST_F(ChannelUploads, ADroppedConnectionLeavesNoObject) {
  test_support::ScopedLogCapture log(test_support::LogCapture::Form::Message,
                                     "Quorvanta::database::s3_client=debug");
  const std::string bytes = random_bytes(20 * kMiB, 2);
  {
    Upload up = upload("dropped.bin", bytes.size());
    up.send(std::string_view(bytes).substr(0, 9 * kMiB));
    EXPECT_TRUE(test_support::wait_until([&] { return store_has_part(1); }, 30s));
    up.drop();
  }
  // The upload ends (aborted) without an object; a later upload of the key works. It ends with
  // an object or with the abort, which s3rver refuses (it keeps none) and the client notes.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return log->any_contains("aborting a multipart upload failed") || exists("dropped.bin");
      },
      30s))
      << log->all();
  EXPECT_FALSE(exists("dropped.bin"));
  Upload again = upload("dropped.bin", bytes.size());
  again.send(bytes);
  EXPECT_EQ(again.answer().result_int(), 200);
  EXPECT_EQ(object("dropped.bin"), bytes);
}

TEST_F(ChannelUploads, SmallBodiesAndRefusals) {
  // Below one part: uploaded whole once it has arrived.
  const std::string small = random_bytes(3 * kMiB + 7, 3);
  Upload up = upload("small.bin", small.size());
  up.send(small);
  EXPECT_EQ(up.answer().result_int(), 200);
  EXPECT_EQ(object("small.bin"), small);

  // A bucket that does not exist: the store refuses at once, the answer comes after the body.
  for (std::size_t size : {std::size_t{1000}, 12 * kMiB}) {
    const std::string bytes = random_bytes(size, 4);
    Upload refused = upload("x.bin", bytes.size(), "no-such-bucket");
    refused.send(bytes);
    const auto res = refused.answer();
    EXPECT_EQ(res.result_int(), 400) << size;
    EXPECT_NE(res.body().find("NoSuchBucket"), std::string::npos) << res.body();
  }
}

TEST_F(ChannelUploads, TheFileOfABodyOnItsWayIsItsOwnUploadsAlone) {
  const ScopedHome home;  // a transfer folder of this test's own
  const std::string bytes = random_bytes(24 * kMiB, 5);
  Upload up = upload("own.bin", bytes.size());
  up.send(std::string_view(bytes).substr(0, 9 * kMiB));
  ASSERT_TRUE(test_support::wait_until([&] { return store_has_part(1); }, 30s));
  // Another caller that names the file being received gets nothing of it.
  std::vector<fs::path> receiving;  // the transfer's temporary files (".transfer…")
  for (const auto& entry : fs::directory_iterator(paths::user_temp_dir()))
    if (entry.path().filename().string().starts_with(".transfer"))
      receiving.push_back(entry.path());
  ASSERT_EQ(receiving.size(), 1u);
  const auto copy = core.call("s3_upload_file", named({{"connectionId", "s3"},
                                                       {"bucket", "page"},
                                                       {"key", "copy.bin"},
                                                       {"filePath", value(receiving[0].string())},
                                                       {"growingFile", "0123abcd"}}));
  EXPECT_FALSE(copy.ok);
  EXPECT_NE(copy.json.find("still being received"), std::string::npos) << copy.json;
  up.send(std::string_view(bytes).substr(9 * kMiB));
  EXPECT_EQ(up.answer().result_int(), 200);
  EXPECT_FALSE(exists("copy.bin"));
  EXPECT_EQ(object("own.bin"), bytes);
}

TEST_F(ChannelUploads, AnUploadInPartsGoesOnAndEndsOnlyWithItsOwnId) {
  const std::string bytes = random_bytes(20 * kMiB + 99, 6);
  const auto begun =
      json::parse_value(core.ok("s3_upload_file", named({{"phase", "begin"},
                                                         {"connectionId", "s3"},
                                                         {"bucket", "page"},
                                                         {"key", "parts.bin"},
                                                         {"size", value(bytes.size())},
                                                         {"contentType", nullptr}})));
  const std::string id(begun.at("uploadId").as_string());
  const auto part_size = begun.at("partSize").to_number<std::size_t>();
  ASSERT_EQ(begun.at("parts").to_number<int>(), 3);
  EXPECT_EQ(id.size(), 64u);
  auto part = [&](int n) { return std::string_view(bytes).substr((n - 1) * part_size, part_size); };
  // The parts in any order and two at once; each answers the bytes the store holds.
  auto third = std::async(std::launch::async, [&] { return send_part(id, 3, part(3)); });
  const auto first = send_part(id, 1, part(1));
  EXPECT_EQ(first.result_int(), 200) << first.body();
  EXPECT_EQ(first.body(), fmt::format(R"({{"stored":{}}})", part_size));
  EXPECT_EQ(third.get().body(), fmt::format(R"({{"stored":{}}})", part(3).size()));
  // Not whole yet; a part of the wrong size; an id that is not the upload's.
  EXPECT_NE(phase("finish", id).json.find("Part 2 of 3 has not been stored"), std::string::npos);
  const auto short_part = send_part(id, 2, part(2).substr(1));
  EXPECT_EQ(short_part.result_int(), 400);
  EXPECT_NE(short_part.body().find("needs"), std::string::npos) << short_part.body();
  std::string other = id;
  other.back() = other.back() == '0' ? '1' : '0';
  for (const char* step : {"finish", "abort"}) {
    const auto r = phase(step, other);
    EXPECT_FALSE(r.ok) << step;
    EXPECT_NE(r.json.find("No such upload"), std::string::npos) << r.json;
  }
  EXPECT_EQ(send_part(other, 2, part(2)).result_int(), 400);
  EXPECT_FALSE(exists("parts.bin"));

  EXPECT_EQ(send_part(id, 2, part(2)).result_int(), 200);
  const auto finished = phase("finish", id);
  EXPECT_TRUE(finished.ok) << finished.json;
  EXPECT_EQ(object("parts.bin"), bytes);
  // A stop after the end: too late, and said so; the object stays.
  const auto late = phase("abort", id);
  EXPECT_TRUE(late.ok) << late.json;
  EXPECT_EQ(late.json, R"({"aborted":false})");
  EXPECT_TRUE(exists("parts.bin"));
}

TEST_F(ChannelUploads, AStoppedUploadInPartsLeavesNoObject) {
  const std::string bytes = random_bytes(16 * kMiB + 1, 7);
  const auto begun =
      json::parse_value(core.ok("s3_upload_file", named({{"phase", "begin"},
                                                         {"connectionId", "s3"},
                                                         {"bucket", "page"},
                                                         {"key", "stopped.bin"},
                                                         {"size", value(bytes.size())}})));
  const std::string id(begun.at("uploadId").as_string());
  const auto part_size = begun.at("partSize").to_number<std::size_t>();
  EXPECT_EQ(send_part(id, 1, std::string_view(bytes).substr(0, part_size)).result_int(), 200);
  EXPECT_EQ(phase("abort", id).json, R"({"aborted":true})");
  // Nothing goes on after the stop.
  const auto after = send_part(id, 2, std::string_view(bytes).substr(part_size, part_size));
  EXPECT_EQ(after.result_int(), 400);
  EXPECT_NE(after.body().find("ended"), std::string::npos) << after.body();
  EXPECT_FALSE(phase("finish", id).ok);
  EXPECT_FALSE(exists("stopped.bin"));
}

// The channel's side alone: the calls it hands on are kept and answered by the test. A large
// body comes with its call while it still arrives, under the path its arguments name; a small
// body and a part come whole, as a path and nothing more.
class ChannelHandsOn : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = std::make_unique<shell::Bridge>(
        runtime,
        [this](shell::Call&& call) {
          std::lock_guard lock(mutex);
          calls.push_back(std::move(call));
          return true;
        },
        shell, shell::BridgeOptions{});
    bridge->start();
  }
  void TearDown() override {
    bridge->stop();
    calls.clear();
    runtime.shutdown();
  }

  Upload upload(const std::string& query, std::size_t size) {
    return Upload(bridge->port(), bridge->token(), query, size);
  }
  // The next call the channel hands on; nothing when none comes in time.
  std::optional<shell::Call> next_call() {
    std::optional<shell::Call> got;
    test_support::wait_until(
        [&] {
          std::lock_guard lock(mutex);
          if (calls.empty()) return false;
          got = std::move(calls.front());
          calls.pop_front();
          return true;
        },
        30s);
    return got;
  }

  const ScopedHome home;  // the transfer's temporary files in a folder of the test's own
  base::Runtime runtime{1, 2};
  shell::HeadlessShell shell;
  std::unique_ptr<shell::Bridge> bridge;
  std::mutex mutex;
  std::deque<shell::Call> calls;
};

TEST_F(ChannelHandsOn, ALargeBodyComesWithItsCallWhileItGrows) {
  const std::string bytes = random_bytes(12 * kMiB + 9, 21);
  Upload up = upload("connectionId=c&bucket=b&key=k.bin", bytes.size());
  up.send(std::string_view(bytes).substr(0, 3 * kMiB));
  auto call = next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "s3_upload_file");
  ASSERT_TRUE(call->growing);
  ASSERT_TRUE(call->args && call->args->is_object());
  const auto& args = call->args->get_object();
  EXPECT_EQ(args.at("filePath").as_string(), call->growing->path.string());
  EXPECT_EQ(args.at("key").as_string(), "k.bin");
  EXPECT_FALSE(args.contains("growingFile"));
  const auto body = *call->growing;
  EXPECT_EQ(body.file->size(), bytes.size());
  // The bytes sent so far are there; the whole body only once the rest is sent.
  EXPECT_TRUE(body.file->wait_for(3 * kMiB, {}));
  auto whole =
      std::async(std::launch::async, [&] { return body.file->wait_for(bytes.size(), {}); });
  EXPECT_EQ(whole.wait_for(300ms), std::future_status::timeout);
  up.send(std::string_view(bytes).substr(3 * kMiB));
  EXPECT_TRUE(whole.get());
  EXPECT_EQ(read_file(body.path), bytes);
  call->reply({true, "null"});
  const auto res = up.answer();
  EXPECT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(), "null");
  // The file goes with the answer.
  EXPECT_TRUE(test_support::wait_until([&] { return !fs::exists(body.path); }));
}

TEST_F(ChannelHandsOn, ASmallBodyOrAPartComesWholeAsAPath) {
  const struct {
    const char* query;
    std::size_t size;
  } cases[] = {
      {"connectionId=c&bucket=b&key=small.bin", 1000},
      {"connectionId=c&bucket=b&key=small.bin", 8 * kMiB - 1},  // just below streaming
      {"phase=part&uploadId=u1&part=2", 9 * kMiB},              // a part is whole first
  };
  unsigned seed = 30;
  for (const auto& c : cases) {
    const std::string bytes = random_bytes(c.size, ++seed);
    Upload up = upload(c.query, bytes.size());
    up.send(bytes);
    auto call = next_call();
    ASSERT_TRUE(call) << c.query;
    EXPECT_FALSE(call->growing) << c.query;
    const fs::path path(std::string(call->args->get_object().at("filePath").as_string()));
    EXPECT_EQ(read_file(path), bytes) << c.query;
    call->reply({false, R"("refused")"});
    const auto res = up.answer();
    EXPECT_EQ(res.result_int(), 400) << c.query;
    EXPECT_EQ(res.body(), R"("refused")");
    EXPECT_TRUE(test_support::wait_until([&] { return !fs::exists(path); })) << c.query;
  }
}

TEST_F(ChannelHandsOn, ADroppedConnectionGivesTheBodyUp) {
  const std::string bytes = random_bytes(10 * kMiB, 40);
  Upload up = upload("connectionId=c&bucket=b&key=gone.bin", bytes.size());
  up.send(std::string_view(bytes).substr(0, kMiB));
  auto call = next_call();
  ASSERT_TRUE(call && call->growing);
  const auto body = *call->growing;
  EXPECT_TRUE(body.file->wait_for(kMiB, {}));
  up.drop();
  // The reader waiting for the rest is told no more comes; the file goes.
  EXPECT_FALSE(body.file->wait_for(bytes.size(), {}));
  EXPECT_TRUE(test_support::wait_until([&] { return !fs::exists(body.path); }));
  call->reply({true, "null"});  // too late for anyone: nothing is sent
}

}  // namespace
}  // namespace quorvanta::peers
