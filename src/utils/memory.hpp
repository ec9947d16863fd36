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

}  // namespace quorvanta::utils
