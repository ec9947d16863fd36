/*
 * Makes random identifiers, either as hex digits of cryptographic random bytes or as UUIDs.
 */
#include "utils/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace quorvanta::utils {

std::string new_secret_id() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("无法生成随机标识");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: 0xA7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string new_uuid_v4() {
  // One generator per thread, so calls share no state and need no lock.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

}  // namespace quorvanta::utils
