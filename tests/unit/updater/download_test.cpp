/*
 * Checks how a download address is turned into a local file name, with query and fragment left
 * out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updater/download.hpp"
#include "updater/error.hpp"

namespace quorvanta::updater {
namespace {

TEST(UpdaterDownload, FileNameIsTheDecodedLastPathSegment) {
  EXPECT_EQ(package_file_name("https://h/pkg/App_1.0_amd64.deb"), "App_1.0_amd64.deb");
  EXPECT_EQ(package_file_name("https://h/pkg/App_1.0_amd64.deb?token=abc#x"), "App_1.0_amd64.deb");
  EXPECT_EQ(package_file_name("https://h/d/Quorvanta%20Setup%E2%9C%93.deb"),
            "Quorvanta Setup\u2713.deb");
  // The checks apply to the decoded text: %2E%2E is "..", %2F a slash, %00 a NUL, and %FF is not
  // valid UTF-8.
  for (const char* url : {"https://h/pkg/", "https://h", "https://h/..", "https://h/a/.",
                          "https://h/a/%2E%2E", "https://h/a%2Fb", "https://h/a%00b",
                          "https://h/%FF.deb", "not a url", "https://h/?name=x.deb"}) {
    EXPECT_THROW(package_file_name(url), UpdateError) << url;
  }
}

}  // namespace
}  // namespace quorvanta::updater
