/*
 * Checks how an ordered list of locale names becomes the language tags for a page.
 */
#include <gtest/gtest.h>

#include "shell/page_languages.hpp"

namespace quorvanta::shell {
namespace {

using Tags = std::vector<std::string>;

TEST(PageLanguages, TagsComeFromTheLocaleNamesInOrder) {
  // The part after a dot or @ is dropped and "_" becomes "-", so the first two names both give
  // zh-CN, which is kept once.
  EXPECT_EQ(page_languages({"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}), (Tags{"zh-CN", "zh"}));
  EXPECT_EQ(page_languages({"en_US", "en", "C"}), (Tags{"en-US", "en"}));
  EXPECT_EQ(page_languages({"de_DE@euro", "de_DE", "de"}), (Tags{"de-DE", "de"}));
  EXPECT_EQ(page_languages({"sr_RS@latin", "sr"}), (Tags{"sr-RS", "sr"}));
}

TEST(PageLanguages, TheCLocaleAndMalformedNamesGiveEnglish) {
  // A page that formats numbers in the reader's language fails on "C".
  EXPECT_EQ(page_languages({"C"}), Tags{"en-US"});
  EXPECT_EQ(page_languages({"C.UTF-8", "POSIX"}), Tags{"en-US"});
  EXPECT_EQ(page_languages({}), Tags{"en-US"});
  EXPECT_EQ(page_languages({"", "x", "en US", "toolonglanguage", "e1", "zh_", "_CN"}),
            Tags{"en-US"});
  // Bad names are skipped one by one; English is used when none remain.
  EXPECT_EQ(page_languages({"x", "fr_FR", "C"}), Tags{"fr-FR"});
}

}  // namespace
}  // namespace quorvanta::shell
