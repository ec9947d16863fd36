#include "utils/growing_file.hpp"

#include <algorithm>
#include <map>

#include "utils/uuid.hpp"

namespace quorvanta::utils {

namespace {

struct Listed {
  std::string key;
  std::shared_ptr<GrowingFile> file;
};

struct Listing {
  Mutex mutex;
  std::map<std::filesystem::path, Listed> files QV_GUARDED_BY(mutex);
};

Listing& listing() {
  static Listing instance;
  return instance;
}

}  // namespace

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

GrowingFileListing::GrowingFileListing(std::filesystem::path path,
                                       std::shared_ptr<GrowingFile> file)
    : path_(std::move(path)), key_(new_secret_id()) {
  auto& l = listing();
  LockGuard lock(l.mutex);
  l.files[path_] = Listed{key_, std::move(file)};
}

GrowingFileListing::~GrowingFileListing() {
  auto& l = listing();
  LockGuard lock(l.mutex);
  l.files.erase(path_);
}

std::shared_ptr<GrowingFile> find_growing_file(const std::filesystem::path& path,
                                               std::string_view key) {
  auto& l = listing();
  LockGuard lock(l.mutex);
  auto it = l.files.find(path);
  if (it == l.files.end() || key.empty() || it->second.key != key) return nullptr;
  return it->second.file;
}

bool growing_file_listed(const std::filesystem::path& path) {
  auto& l = listing();
  LockGuard lock(l.mutex);
  return l.files.count(path) > 0;
}

}  // namespace quorvanta::utils
