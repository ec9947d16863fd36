#include "utils/growing_file.hpp"

#include <algorithm>

namespace quorvanta::utils {

void GrowingFile::grew(std::uint64_t written) {
  {
    LockGuard lock(mutex_);
    if (written <= written_) return;
    written_ = written;
  }
  changed_.notify_all();
}

void GrowingFile::finish(bool whole) {
  {
    LockGuard lock(mutex_);
    if (whole)
      written_ = std::max(written_, size_);
    else if (written_ < size_)
      given_up_ = true;
  }
  changed_.notify_all();
}

bool GrowingFile::wait_for(std::uint64_t end, std::stop_token stop) {
  UniqueLock lock(mutex_);
  changed_.wait(lock.native(), stop,
                [&]() QV_REQUIRES(mutex_) { return written_ >= end || given_up_; });
  return written_ >= end;
}

}  // namespace quorvanta::utils
