/*
 * Turns locale names into language tags in one pass that keeps their order: each name is cut,
 * rewritten with hyphens, checked and added if new.
 */
#include "shell/page_languages.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quorvanta::shell {

namespace {

// A tag of letters and digits in parts of one to eight, the first of two to eight letters.
bool well_formed(std::string_view tag) {
  bool first = true;
  while (true) {
    // Without a further hyphen this is the tag's size, which marks the last part. A trailing
    // hyphen leaves an empty part, refused on the next turn.
    const auto end = std::min(tag.find('-'), tag.size());
    const auto part = tag.substr(0, end);
    if (part.empty() || part.size() > 8) return false;
    for (char c : part) {
      const auto u = static_cast<unsigned char>(c);
      if (first ? !std::isalpha(u) : !std::isalnum(u)) return false;
    }
    if (first && part.size() < 2) return false;
    first = false;
    if (end == tag.size()) return true;
    tag.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<std::string> page_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (std::string_view name : locale_names) {
    // An absent mark gives npos, so the earlier mark wins or the whole name stays: "zh_CN.UTF-8"
    // becomes "zh_CN".
    name = name.substr(0, std::min(name.find('.'), name.find('@')));
    if (name == "C" || name == "POSIX") continue;
    std::string tag(name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (!well_formed(tag) || std::find(out.begin(), out.end(), tag) != out.end()) continue;
    out.push_back(std::move(tag));
  }
  if (out.empty()) out.emplace_back("en-US");
  return out;
}

}  // namespace quorvanta::shell
