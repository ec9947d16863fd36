#pragma once
// Memory hints for large buffers.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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
// request or answer goes back to the kernel as soon as it is freed; and keeps up to 16 MiB free
// at the top of each arena for the next answer rather than handing it back after each one.
// Called once at start-up,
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

// One contiguous run of bytes that came from elsewhere (a request's body): either a string taken
// over as it is, or a block of a given size allocated without being cleared first, for a reader
// that fills every byte of it. A large block stays untouched, and so costs no page of memory,
// until its bytes come.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(std::string text) : text_(std::move(text)) {}
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;
  // A copy holds the same bytes in a block of its own.
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer& operator=(std::string text) {
    *this = ByteBuffer(std::move(text));
    return *this;
  }
  // `size` bytes whose content is whatever the caller then writes into data().
  static ByteBuffer uninitialised(std::size_t size);

  char* data() { return raw_ ? raw_.get() : text_.data(); }
  const char* data() const { return raw_ ? raw_.get() : text_.data(); }
  std::size_t size() const { return raw_ ? raw_size_ : text_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  // Empties the buffer and frees its memory.
  void clear();

 private:
  std::string text_;
  std::unique_ptr<char[]> raw_;
  std::size_t raw_size_ = 0;
};

}  // namespace quorvanta::utils
