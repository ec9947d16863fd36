#include "utils/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace quorvanta::utils {
namespace {

// Enough that the io threads and a few commands seldom wait for one another's allocations.
constexpr int kAllocatorArenas = 4;
// Blocks from this size on get mappings of their own, returned to the kernel when freed. A fixed
// threshold: glibc otherwise raises it to the size of each large block freed, after which the
// next request body or answer of that size stays in an arena once freed.
constexpr int kOwnMappingFrom = 4 << 20;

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

void limit_allocator_arenas() {
#ifdef M_ARENA_MAX
  static const bool once = [] {
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
    return ::mallopt(M_ARENA_MAX, kAllocatorArenas) == 1;
  }();
  (void)once;
#endif
}

}  // namespace quorvanta::utils
