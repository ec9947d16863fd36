#pragma once
// Memory hints for large buffers.

#include <cstddef>

namespace quorvanta::utils {

// Advises the kernel to back the 2 MiB-aligned part of [data, data + size) with huge pages, so
// that first touching a large fresh buffer does not fault page by page. Advice only.
void advise_huge_pages(void* data, std::size_t size);

// Hands the free memory of every allocator arena back to the kernel. Commands run on many pool
// threads, each with an arena of its own that otherwise keeps the peak of the largest answer it
// ever built.
void release_free_memory();

// Caps the number of allocator arenas of the process at a few (glibc otherwise allows eight
// per core), so that memory freed by one thread is reused by the next instead of staying in an
// arena of its own; and gives blocks of 4 MiB and more mappings of their own, so that a large
// request or answer goes back to the kernel as soon as it is freed. Called once at start-up,
// before the threads; later calls do nothing.
void limit_allocator_arenas();

}  // namespace quorvanta::utils
