#pragma once
// The languages a page is told its reader prefers (navigator.language, Accept-Language), made
// from the system's locale names.

#include <string>
#include <vector>

namespace quorvanta::shell {

// Language tags ("zh-CN") from locale names in order of preference ("zh_CN.UTF-8", "zh", "C"):
// codesets and modifiers dropped, the C and POSIX locales and malformed names left out, each
// tag once. "en-US" when nothing is left, so that a page never sees a tag it cannot use.
std::vector<std::string> page_languages(const std::vector<std::string>& locale_names);

}  // namespace quorvanta::shell
