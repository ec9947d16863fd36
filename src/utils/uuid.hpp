#pragma once
// Record ids made by the core.

#include <string>

namespace quorvanta::utils {

// A random version 4 UUID in lower-case hyphenated form (36 characters).
std::string new_uuid_v4();

// An id that stands for a right (an upload only its page may go on with): 32 bytes of the
// system's cryptographic random source as 64 lower-case hex digits. Throws std::runtime_error
// when the source fails.
std::string new_secret_id();

}  // namespace quorvanta::utils
