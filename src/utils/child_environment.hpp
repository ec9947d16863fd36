#pragma once
// The environment a child process of the core starts with: the process's own, less the
// variables that carry its secrets.

#include <string>
#include <vector>

namespace quorvanta::utils {

// The secret variables, in the "NAME=" form, that no child process inherits.
const std::vector<std::string>& secret_environment_prefixes();

// A copy of the current environment without the secret variables, kept alive by the object
// while a spawn uses envp().
class ChildEnvironment {
 public:
  ChildEnvironment();
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace quorvanta::utils
