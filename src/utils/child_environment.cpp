/*
 * Copies the process's environment without its secret entries and builds the null-terminated
 * pointer array that spawn calls take.
 */
#include "utils/child_environment.hpp"

#include <string_view>

extern char** environ;

namespace quorvanta::utils {

const std::vector<std::string>& secret_environment_prefixes() {
  static const std::vector<std::string> prefixes{"QUORVANTA_ENCRYPTION_KEY=",
                                                 "QUORVANTA_BRIDGE_TOKEN="};
  return prefixes;
}

ChildEnvironment::ChildEnvironment() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool secret = false;
    for (const auto& prefix : secret_environment_prefixes())
      secret = secret || entry.starts_with(prefix);
    if (!secret) entries_.emplace_back(entry);
  }
  // Pointers are taken only once entries_ is complete, since growing the vector can move the
  // strings and their text.
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace quorvanta::utils
