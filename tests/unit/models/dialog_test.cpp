/*
 * Checks the path and name a file dialog result reports.
 */
#include <gtest/gtest.h>

#include "models/dialog.hpp"

namespace quorvanta::models {
namespace {

TEST(SystemRecords, DialogResultNamesTheLastPlainComponent) {
  EXPECT_EQ(json::write(file_dialog_result("/a/b.txt")), R"({"path":"/a/b.txt","name":"b.txt"})");
  // The root has no last component, so the name is empty.
  EXPECT_EQ(json::write(file_dialog_result("/")), R"({"path":"/","name":""})");
  // Byte FF is invalid UTF-8 and becomes U+FFFD.
  EXPECT_EQ(json::write(file_dialog_result("/a/\xff.txt")),
            "{\"path\":\"/a/\xEF\xBF\xBD.txt\",\"name\":\"\xEF\xBF\xBD.txt\"}");
}

}  // namespace
}  // namespace quorvanta::models
