/*
 * Judges header names, masks secrets and address user information for display, and swaps stored
 * values back in. No state is kept. Masking and restoring meet only in the shown text, so a caller
 * must derive it with the mask used for display.
 */
#include "services/extension_secrets.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "utils/http_client.hpp"

namespace quorvanta::services {

bool is_secret_header(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (char c : name)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Words match anywhere in the lowered name ("X-Api-Key" by "key"), so entries must be lower
  // case.
  static constexpr std::array<std::string_view, 10> kWords = {
      "auth",   "token",   "key",       "secret",     "pass",
      "cookie", "session", "signature", "credential", "bearer"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string mask_secret(const std::string& value) {
  return value.empty() ? value : std::string(kMaskedSecret);
}

std::string shown_header(const std::string& name, const std::string& value) {
  return is_secret_header(name) ? mask_secret(value) : value;
}

std::string mask_userinfo(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::size_t start = sep + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append("***");
  out.append(url.substr(start + at));
  return out;
}

std::map<std::string, std::string> mask_secret_headers(
    const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out = headers;
  for (auto& [name, value] : out) value = shown_header(name, value);
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto left = utils::url_origin(a);
  // Without the check on left, two addresses that yield no origin would compare equal.
  return left && left == utils::url_origin(b);
}

void restore_masked(std::string& sent, const std::string& stored, const std::string& shown) {
  // A text that differs from the shown form is a new value and stays.
  if (shown != stored && sent == shown) sent = stored;
}

}  // namespace quorvanta::services
