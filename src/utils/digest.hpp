#pragma once
// SHA-256 (FIPS 180-4) over one or more pieces of bytes.

#include <memory>
#include <string>
#include <string_view>

namespace quorvanta::utils {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  // The 32 digest bytes; the object is spent afterwards.
  std::string digest();
  // The digest as 64 lower-case hexadecimal digits.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The 32 digest bytes of one piece.
std::string sha256(std::string_view bytes);

}  // namespace quorvanta::utils
