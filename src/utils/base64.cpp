/*
 * Converts between bytes and Base64 text by packing three bytes, or four 6-bit symbols, into one
 * 24-bit number. Decoding uses a table built at compile time from the alphabet that encoding uses,
 * so the two directions always agree. Text that is not canonical ends in a Base64Error.
 */
#include "utils/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quorvanta::utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values stop at 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kTable = make_table();

[[noreturn]] void invalid_symbol(std::string_view text, std::size_t offset) {
  throw Base64Error(fmt::format("invalid symbol {}, offset {}",
                                static_cast<unsigned>(static_cast<unsigned char>(text[offset])),
                                offset));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 77, 97, 110; the 24 bits split into 19, 22, 5, 46, which gives "TWFu".
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero, which leaves the spare bits zero as decoding demands: "M"
    // becomes "TQ==".
    std::uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[n >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Base64Error("invalid length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Padding may only end the last group, as "xx==" or "xxx=".
    std::size_t data = 4;
    // data is the number of real symbols in the group: 2 for "TQ==", 3 for "TWE=". A "=" in an
    // earlier group leaves it at 4 and is refused below.
    if (last && text[i + 3] == '=') data = text[i + 2] == '=' ? 2 : 3;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k >= data) {
        if (text[i + k] != '=') invalid_symbol(text, i + k);
        // Padding still shifts in six zero bits, so the decoded bytes sit at the same places in n
        // for every group.
        n <<= 6;
        continue;
      }
      std::uint8_t v = kTable[static_cast<unsigned char>(text[i + k])];
      if (v == kInvalid) {
        if (text[i + k] == '=') throw Base64Error(fmt::format("invalid padding, offset {}", i + k));
        invalid_symbol(text, i + k);
      }
      n = n << 6 | v;
    }
    // Two symbols carry 12 bits for one byte and three carry 18 for two, which leaves 4 or 2 spare
    // bits. "TR==" would give the same byte as "TQ==" but has a spare bit set, so it is refused.
    if ((data == 2 && (n & 0xFFFF) != 0) || (data == 3 && (n & 0xFF) != 0))
      throw Base64Error(fmt::format(
          "invalid last symbol {}, offset {}",
          static_cast<unsigned>(static_cast<unsigned char>(text[i + data - 1])), i + data - 1));
    out.push_back(static_cast<char>(n >> 16));
    if (data > 2) out.push_back(static_cast<char>(n >> 8 & 0xFF));
    if (data > 3) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace quorvanta::utils
