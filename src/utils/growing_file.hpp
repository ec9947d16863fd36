#pragma once
// A file one writer fills from its start to its end while readers take what is already
// written: the writer says how far it has come and, once, whether the file ended whole or was
// given up; a reader waits for the bytes it needs. The reader it is meant for is handed the
// file itself (GrowingBody); nobody finds it by its path.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>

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

// A body still arriving into the file at `path`, as handed to the one reader it is meant for.
struct GrowingBody {
  std::filesystem::path path;
  std::shared_ptr<GrowingFile> file;
};

}  // namespace quorvanta::utils
