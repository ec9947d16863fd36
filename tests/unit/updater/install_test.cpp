/*
 * Checks the package type read from a file name, in lower case whatever the name uses.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updater/install.hpp"

namespace quorvanta::updater {
namespace {

TEST(UpdaterInstall, FileTypeFromTheName) {
  struct Case {
    const char* name;
    const char* type;
  };
  // The last extension counts, except that tar.gz stays whole when a name precedes it. A leading
  // dot starts no extension, so ".tar.gz" gives gz; a name that is not UTF-8 gives nothing.
  const Case cases[] = {{"Update.PKG", "pkg"},
                        {"Update.AppImage", "appimage"},
                        {"Update", ""},
                        {".pkg", ""},
                        {"q_1.0_amd64.deb", "deb"},
                        {"q-1.0-linux.TAR.GZ", "tar.gz"},
                        {"q.gz", "gz"},
                        {".tar.gz", "gz"},
                        {"a.b.zip", "zip"},
                        {"bad\xff.deb", ""}};
  for (const auto& c : cases) EXPECT_EQ(install_file_type(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace quorvanta::updater
