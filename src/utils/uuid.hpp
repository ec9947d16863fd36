#pragma once
// Record ids made by the core.

#include <string>

namespace quorvanta::utils {

// A random version 4 UUID in lower-case hyphenated form (36 characters).
std::string new_uuid_v4();

}  // namespace quorvanta::utils
