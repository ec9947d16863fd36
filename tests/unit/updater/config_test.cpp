/*
 * Checks which addresses the updater accepts: https to a host, or plain http to a loopback IP
 * address.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updater/config.hpp"

namespace quorvanta::updater {
namespace {

TEST(UpdaterAddresses, HttpsOrLoopbackHttpOnly) {
  for (const char* ok : {"https://api.github.com/repos/o/r/releases", "http://127.0.0.1:9/x",
                         "http://127.8.9.10/x", "http://[::1]:80/x", "HTTPS://example.com/"})
    EXPECT_TRUE(is_allowed_address(ok)) << ok;
  for (const char* bad :
       {"http://example.com/x", "http://localhost:9/x", "http://10.0.0.1/x", "ftp://127.0.0.1/x",
        "file:///etc/passwd", "https:///x", "", "http://[::2]/x", "127.0.0.1/x"})
    EXPECT_FALSE(is_allowed_address(bad)) << bad;
}

}  // namespace
}  // namespace quorvanta::updater
