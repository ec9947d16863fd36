/*
 * Checks the environment block prepared for child processes: the two secret variables are left
 * out, while other entries pass through and the parent's own environment stays unchanged.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/child_environment.hpp"

namespace quorvanta::utils {
namespace {

TEST(ChildEnvironment, TheSecretVariablesAreNotHandedDown) {
  ::setenv("QUORVANTA_ENCRYPTION_KEY", "k", 1);
  ::setenv("QUORVANTA_BRIDGE_TOKEN", "t", 1);
  ::setenv("QUORVANTA_BRIDGE_TOKEN_NOTE", "kept", 1);
  ChildEnvironment env;
  bool path = false, note = false;
  // envp ends with a null pointer, as exec expects.
  for (char** e = env.envp(); *e != nullptr; ++e) {
    std::string_view entry(*e);
    EXPECT_FALSE(entry.starts_with("QUORVANTA_ENCRYPTION_KEY=")) << entry;
    EXPECT_FALSE(entry.starts_with("QUORVANTA_BRIDGE_TOKEN=")) << entry;
    path = path || entry.starts_with("PATH=");
    // This name only begins like a secret one, so filtering has to compare whole names.
    note = note || entry == "QUORVANTA_BRIDGE_TOKEN_NOTE=kept";
  }
  EXPECT_TRUE(path);
  EXPECT_TRUE(note);
  EXPECT_STREQ(std::getenv("QUORVANTA_ENCRYPTION_KEY"), "k");
  ::unsetenv("QUORVANTA_ENCRYPTION_KEY");
  ::unsetenv("QUORVANTA_BRIDGE_TOKEN");
  ::unsetenv("QUORVANTA_BRIDGE_TOKEN_NOTE");
}

}  // namespace
}  // namespace quorvanta::utils
