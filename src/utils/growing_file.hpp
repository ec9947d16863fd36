#pragma once
// A file one writer fills from its start to its end while readers take what is already
// written: the writer says how far it has come and, once, whether the file ended whole or was
// given up; a reader waits for the bytes it needs. While it grows, the reader it is meant for
// finds it by its path and the listing's secret key; anyone else learns only that it grows.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/mutex.hpp"

namespace quorvanta::utils {

class GrowingFile {
 public:
  // `size`: what the file holds once whole.
  explicit GrowingFile(std::uint64_t size) : size_(size) {}

  std::uint64_t size() const { return size_; }

  // The writer: the first `written` bytes are in the file.
  void grew(std::uint64_t written);
  // The writer, once: every byte is in the file (`whole`), or no more will come.
  void finish(bool whole);

  // Waits until the first `end` bytes are in the file: true; false once the writer gave up
  // before that or `stop` was asked for.
  bool wait_for(std::uint64_t end, std::stop_token stop);

 private:
  const std::uint64_t size_;
  Mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t written_ QV_GUARDED_BY(mutex_) = 0;
  bool given_up_ QV_GUARDED_BY(mutex_) = false;
};

// Makes the file known under `path` until the returned handle goes, to the holder of key().
class GrowingFileListing {
 public:
  GrowingFileListing(std::filesystem::path path, std::shared_ptr<GrowingFile> file);
  ~GrowingFileListing();
  GrowingFileListing(const GrowingFileListing&) = delete;
  GrowingFileListing& operator=(const GrowingFileListing&) = delete;

  // 64 hex digits of random, made for this listing (utils::new_secret_id).
  const std::string& key() const { return key_; }

 private:
  std::filesystem::path path_;
  std::string key_;
};

// The file listed under `path` with `key`; nothing when no writer is filling one there or the
// key is another.
std::shared_ptr<GrowingFile> find_growing_file(const std::filesystem::path& path,
                                               std::string_view key);
// Whether a writer is filling a file at `path` now.
bool growing_file_listed(const std::filesystem::path& path);

}  // namespace quorvanta::utils
