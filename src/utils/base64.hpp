#pragma once
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding) with strict canonical decoding.

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanta::utils {

// A text that is not canonical Base64; what() is the decoder's short message.
class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string base64_encode(std::string_view bytes);

// Accepts only what base64_encode produces: length a multiple of 4, padding present and
// correct, unused bits of the last character zero, no character outside the alphabet.
std::string base64_decode(std::string_view text);

}  // namespace quorvanta::utils
