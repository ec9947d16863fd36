// Uploads through the channel's object transfer (POST /transfer/s3_upload_file) to a real
// s3rver, from a plain socket that sends the body piece by piece: a body of several parts
// reaches the store in parts while the rest is still on its way and the object equals it byte
// for byte; a connection dropped halfway leaves no object; a small body goes up whole; a
// refused upload still gets its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "integration/s3_peers.hpp"
#include "shell/bridge.hpp"
#include "shell/headless_shell.hpp"
#include "unit/utils/wait_until.hpp"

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
  Upload(std::uint16_t port, const std::string& token, const std::string& bucket,
         const std::string& key, std::size_t size)
      : socket_(ioc_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    const std::string head = fmt::format(
        "POST /transfer/s3_upload_file?connectionId=s3&bucket={}&key={} HTTP/1.1\r\n"
        "Host: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
        bucket, key, port, token, size);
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
    return Upload(bridge->port(), bridge->token(), bucket, key, size);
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
    const auto r = core.call("s3_get_object_metadata",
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
  const std::string bytes = random_bytes(20 * kMiB, 2);
  {
    Upload up = upload("dropped.bin", bytes.size());
    up.send(std::string_view(bytes).substr(0, 9 * kMiB));
    EXPECT_TRUE(test_support::wait_until([&] { return store_has_part(1); }, 30s));
    up.drop();
  }
  // The upload ends (aborted) without an object; a later upload of the key works.
  std::this_thread::sleep_for(1s);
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

}  // namespace
}  // namespace quorvanta::peers
