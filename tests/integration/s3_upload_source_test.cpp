// The registry's upload from each kind of source, against a real s3rver: a file the person
// named goes up as it is; a body still arriving goes up in parts while it grows, or whole once
// it is complete when it is smaller than a part; a body given up before it is whole leaves no
// object; a named path that happens to be a growing body's file is read as a plain file.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "database/s3/registry.hpp"
#include "integration/peer_support.hpp"
#include "integration/s3_peers.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/growing_file.hpp"

namespace quorvanta::peers {
namespace {

namespace fs = std::filesystem;
using database::NamedFile;
using database::S3ClientManager;
using utils::GrowingBody;
using utils::GrowingFile;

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

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(uploaded)";
}

class UploadSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<S3rver>();
    server_->seed("src", {});
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    models::S3ConnectionConfig settings;
    settings.endpoint = server_->endpoint();
    settings.access_key = settings.secret_key = kS3rverKey;
    settings.use_ssl = false;
    settings.path_style = true;
    s3.create_s3_client("s3", settings);
  }

  void upload(const std::string& key, const database::UploadSource& source) const {
    s3.upload_s3_file("s3", "src", key, source, std::nullopt);
  }
  // A growing body at a new file of the test's folder, empty so far.
  GrowingBody body(const std::string& name, std::size_t size) const {
    const fs::path path = files / name;
    std::ofstream(path, std::ios::binary).flush();
    return GrowingBody{path, std::make_shared<GrowingFile>(size)};
  }
  std::string object(const std::string& key) const {
    const fs::path target = files / ("got-" + key);
    s3.download_s3_file("s3", "src", key, target.string());
    return read_file(target);
  }
  bool exists(const std::string& key) const {
    try {
      s3.get_s3_object_metadata("s3", "src", key);
      return true;
    } catch (const database::S3OperationError&) {
      return false;
    }
  }
  // The store has kept part `n` of some multipart upload in the bucket.
  static bool store_has_part(int n) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(server_->data_dir() / "src", ec), end;
         !ec && it != end; it.increment(ec))
      if (it->path().filename() == std::to_string(n) + ".md5") return true;
    return false;
  }

  static std::unique_ptr<S3rver> server_;
  S3ClientManager s3{{5000ms, 30s, 120000ms}};
  TempDir files;
};

std::unique_ptr<S3rver> UploadSources::server_;

TEST_F(UploadSources, ANamedFileGoesUpAsItIs) {
  const std::string bytes = random_bytes(3 * kMiB + 5, 1);
  const fs::path path = files / "named.bin";
  append(path, bytes);
  upload("named.bin", NamedFile{path.string()});
  EXPECT_EQ(object("named.bin"), bytes);

  const struct {
    std::string path;
    std::string text;
  } refused[] = {
      {(files / "absent.bin").string(), "Failed to read file: "},
      {files.path().string(), "Failed to read file: "},
      {"relative.bin", "Failed to read file"},
  };
  for (const auto& c : refused) {
    const auto text = failure_of([&] { upload("refused.bin", NamedFile{c.path}); });
    EXPECT_TRUE(text.starts_with(c.text)) << c.path << ": " << text;
  }
  EXPECT_FALSE(exists("refused.bin"));
}

TEST_F(UploadSources, AGrowingBodyGoesUpInPartsWhileItArrives) {
  const std::string bytes = random_bytes(20 * kMiB + 777, 2);
  const auto grown = body("grown.bin", bytes.size());
  auto sent = std::async(std::launch::async, [&] { upload("grown.bin", grown); });
  append(grown.path, std::string_view(bytes).substr(0, 9 * kMiB));
  grown.file->grew(9 * kMiB);
  // The first part is at the store while the rest has not come yet.
  EXPECT_TRUE(test_support::wait_until([] { return store_has_part(1); }, 30s));
  EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(exists("grown.bin"));
  append(grown.path, std::string_view(bytes).substr(9 * kMiB));
  grown.file->finish(true);
  sent.get();
  EXPECT_EQ(object("grown.bin"), bytes);
}

TEST_F(UploadSources, ASmallGrowingBodyGoesUpOnceWhole) {
  const std::string bytes = random_bytes(kMiB + 3, 3);
  const auto small = body("small.bin", bytes.size());
  auto sent = std::async(std::launch::async, [&] { upload("small.bin", small); });
  append(small.path, std::string_view(bytes).substr(0, 1000));
  small.file->grew(1000);
  EXPECT_EQ(sent.wait_for(300ms), std::future_status::timeout);
  append(small.path, std::string_view(bytes).substr(1000));
  small.file->finish(true);
  sent.get();
  EXPECT_EQ(object("small.bin"), bytes);
}

TEST_F(UploadSources, ABodyGivenUpLeavesNoObject) {
  // Given up after a part went to the store, before any part, and below one part's size.
  const struct {
    std::size_t size;
    std::size_t arrived;
  } cases[] = {{20 * kMiB, 9 * kMiB}, {20 * kMiB, kMiB}, {kMiB, 1000}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "given-up-" + std::to_string(++n) + ".bin";
    const std::string bytes = random_bytes(c.size, 10 + n);
    const auto stopped = body(key, c.size);
    auto sent =
        std::async(std::launch::async, [&] { return failure_of([&] { upload(key, stopped); }); });
    append(stopped.path, std::string_view(bytes).substr(0, c.arrived));
    stopped.file->grew(c.arrived);
    if (c.arrived >= 8 * kMiB) {
      EXPECT_TRUE(test_support::wait_until([] { return store_has_part(1); }, 30s));
    }
    stopped.file->finish(false);
    EXPECT_EQ(sent.get(), "Upload stopped before the whole file arrived") << key;
    EXPECT_FALSE(exists(key)) << key;
  }
}

TEST_F(UploadSources, ANamedPathOfAGrowingBodyIsAPlainFile) {
  const std::string bytes = random_bytes(12 * kMiB, 4);
  const auto growing = body("on-its-way.bin", bytes.size());
  append(growing.path, std::string_view(bytes).substr(0, 2 * kMiB));
  growing.file->grew(2 * kMiB);
  // Read as it is now: the bytes written so far, with no wait for the rest.
  upload("named-copy.bin", NamedFile{growing.path.string()});
  EXPECT_EQ(object("named-copy.bin"), bytes.substr(0, 2 * kMiB));
  growing.file->finish(false);
}

}  // namespace
}  // namespace quorvanta::peers
