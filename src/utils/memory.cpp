#include "utils/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/mutex.hpp"

namespace quorvanta::utils {
namespace {

// Enough that the io threads and a few commands seldom wait for one another's allocations.
constexpr int kAllocatorArenas = 4;
// Blocks from this size on get mappings of their own, returned to the kernel when freed. A fixed
// threshold: glibc otherwise raises it to the size of each large block freed, after which the
// next request body or answer of that size stays in an arena once freed.
constexpr int kOwnMappingFrom = 4 << 20;
// Free memory at the top of an arena is handed back to the kernel only beyond this. glibc's
// 128 KiB gave back, after each answer of a few MiB built from small blocks (the tree's
// thousands of nodes), the pages the next such answer then faulted in and cleared again; what
// stays is at most this much per arena, and release_free_memory still trims it all.
constexpr int kKeepFreeUpTo = 16 << 20;

struct KeptText {
  std::string text;
  std::chrono::steady_clock::time_point since;
};

struct KeptTexts {
  Mutex mutex;
  std::vector<KeptText> texts QV_GUARDED_BY(mutex);  // at most kKeptTexts
};

KeptTexts& kept() {
  static KeptTexts* k = new KeptTexts;  // never destroyed: buffers may come back at exit
  return *k;
}

}  // namespace

void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  auto first = reinterpret_cast<std::uintptr_t>(data);
  auto begin = (first + kHuge - 1) & ~(kHuge - 1);
  auto end = (first + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

void release_free_memory() {
  ::malloc_trim(0);
}

std::string take_text_buffer(std::size_t at_least) {
  std::string out;
  KeptTexts& k = kept();
  LockGuard lock(k.mutex);
  if (k.texts.empty()) return out;
  auto pick = k.texts.end();
  for (auto it = k.texts.begin(); it != k.texts.end(); ++it) {
    const std::size_t size = it->text.capacity();
    if (pick == k.texts.end()) {
      pick = it;
      continue;
    }
    const std::size_t best = pick->text.capacity();
    const bool fits = size >= at_least;
    const bool best_fits = best >= at_least;
    if (fits ? (!best_fits || size < best) : (!best_fits && size > best)) pick = it;
  }
  out.swap(pick->text);
  k.texts.erase(pick);
  return out;
}

void give_back_text_buffer(std::string&& text) {
  if (text.capacity() < kKeepTextFrom) return;
  std::string dropped;  // freed with no lock held
  text.clear();
  KeptTexts& k = kept();
  LockGuard lock(k.mutex);
  if (k.texts.size() >= kKeptTexts) {
    // The smallest goes, the new one or a kept one.
    auto smallest = std::min_element(
        k.texts.begin(), k.texts.end(),
        [](const auto& a, const auto& b) { return a.text.capacity() < b.text.capacity(); });
    if (smallest->text.capacity() >= text.capacity()) {
      dropped.swap(text);
      return;
    }
    dropped.swap(smallest->text);
    k.texts.erase(smallest);
  }
  k.texts.push_back({std::move(text), std::chrono::steady_clock::now()});
}

void drop_kept_text_buffers(bool all) {
  std::vector<KeptText> dropped;
  KeptTexts& k = kept();
  const auto now = std::chrono::steady_clock::now();
  LockGuard lock(k.mutex);
  for (auto it = k.texts.begin(); it != k.texts.end();) {
    if (all || now - it->since >= kKeepTextFor) {
      dropped.push_back(std::move(*it));
      it = k.texts.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t kept_text_bytes() {
  KeptTexts& k = kept();
  LockGuard lock(k.mutex);
  std::size_t total = 0;
  for (const auto& t : k.texts) total += t.text.capacity();
  return total;
}

void limit_allocator_arenas() {
#ifdef M_ARENA_MAX
  static const bool once = [] {
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
    ::mallopt(M_TRIM_THRESHOLD, kKeepFreeUpTo);
    return ::mallopt(M_ARENA_MAX, kAllocatorArenas) == 1;
  }();
  (void)once;
#endif
}

ByteBuffer ByteBuffer::uninitialised(std::size_t size) {
  ByteBuffer out;
  if (size == 0) return out;
  // Default-initialised: no byte is written until the reader writes it.
  out.raw_.reset(new char[size]);
  out.raw_size_ = size;
  return out;
}

ByteBuffer::ByteBuffer(const ByteBuffer& other) : text_(other.text_) {
  if (other.raw_) {
    raw_.reset(new char[other.raw_size_]);
    std::memcpy(raw_.get(), other.raw_.get(), other.raw_size_);
    raw_size_ = other.raw_size_;
  }
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) *this = ByteBuffer(other);
  return *this;
}

void ByteBuffer::clear() {
  std::string().swap(text_);
  raw_.reset();
  raw_size_ = 0;
}

}  // namespace quorvanta::utils
