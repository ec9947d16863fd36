#pragma once
// Memory hints for large buffers.

#include <chrono>
#include <cstddef>
#include <string>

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

// Large text buffers kept for the next large text: a large answer written into the buffer an
// earlier one left needs no fresh pages, which the kernel would clear again for every call.
// Buffers from kKeepTextFrom of capacity on are kept, at most kKeptTexts of them and each for
// kKeepTextFor after it came back; smaller ones are simply freed.
inline constexpr std::size_t kKeepTextFrom = std::size_t{1} << 20;
inline constexpr std::size_t kKeptTexts = 2;
inline constexpr std::chrono::seconds kKeepTextFor{20};

// An empty text with the capacity of the smallest kept buffer that holds at_least bytes (of
// the largest when none does), or a new empty one.
std::string take_text_buffer(std::size_t at_least = 0);
// Keeps the buffer of `text` (emptied) for a later take_text_buffer, or frees it.
void give_back_text_buffer(std::string&& text);
// Frees the kept buffers that came back more than kKeepTextFor ago (all of them with `all`).
void drop_kept_text_buffers(bool all = false);
// The capacity of the buffers kept now, in bytes.
std::size_t kept_text_bytes();

}  // namespace quorvanta::utils
