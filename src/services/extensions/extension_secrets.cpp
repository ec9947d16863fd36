/*
 * Decides by name what counts as a secret, turns secrets into the text a screen may show, and
 * swaps that text for the stored value when it comes back unchanged. mask_address starts from
 * mask_userinfo, then hides either the whole path or just the values of secret parameters. Nothing
 * here keeps state, so restore_masked works only if the caller computes the shown form exactly as
 * it was first shown.
 */
#include "services/extensions/extension_secrets.hpp"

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
  // Matched anywhere in the lowered name, not as whole words: "X-Api-Key" is caught by "key", and
  // "pass" covers both "password" and "passphrase".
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
  // The authority ends at the first of these characters, so an '@' in the path or query is not
  // taken for user information.
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append("***");
  out.append(url.substr(start + at));
  return out;
}

bool is_secret_parameter(std::string_view name) {
  std::string lower;
  for (char c : name)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "sig" || lower == "code" || is_secret_header(lower);
}

namespace {

// "a=1&token=x" with the values of secret parameters masked.
std::string mask_parameters(std::string_view query) {
  std::string out;
  for (std::size_t i = 0; i <= query.size();) {
    std::size_t end = std::min(query.find('&', i), query.size());
    std::string_view part = query.substr(i, end - i);
    std::size_t eq = part.find('=');
    // A part without '=' or with nothing after it stays as it is, so "token=&a=1" is unchanged
    // while "token=x&a=1" becomes "token=********&a=1".
    if (eq != std::string_view::npos && eq + 1 < part.size() &&
        is_secret_parameter(part.substr(0, eq))) {
      out.append(part.substr(0, eq + 1));
      out.append(kMaskedSecret);
    } else {
      out.append(part);
    }
    if (end < query.size()) out.push_back('&');
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string mask_address(std::string_view url, AddressShown shown) {
  std::string masked = mask_userinfo(url);
  std::string_view view(masked);
  const std::size_t sep = view.find("://");
  if (sep == std::string_view::npos) return masked;
  const std::size_t rest = std::min(view.find_first_of("/?#", sep + 3), view.size());
  std::string out(view.substr(0, rest));
  std::string_view tail = view.substr(rest);
  if (tail.empty()) return out;
  if (shown == AddressShown::OriginOnly) {
    if (tail == "/") return out + "/";
    return out + "/" + std::string(kMaskedSecret);
  }
  const std::size_t hash = tail.find('#');
  // The fragment is cut off before the query is looked for, so a '?' after '#' belongs to the
  // fragment.
  std::string_view before = tail.substr(0, hash);
  const std::size_t question = before.find('?');
  out.append(before.substr(0, question));
  if (question != std::string_view::npos) {
    out.push_back('?');
    out.append(mask_parameters(before.substr(question + 1)));
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    out.append(mask_parameters(tail.substr(hash + 1)));
  }
  return out;
}

std::map<std::string, std::string> mask_secret_headers(
    const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out = headers;
  for (auto& [name, value] : out) value = shown_header(name, value);
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  // The test of left keeps two addresses without an origin from counting as equal.
  auto left = utils::url_origin(a);
  return left && left == utils::url_origin(b);
}

void restore_masked(std::string& sent, const std::string& stored, const std::string& shown) {
  // A value the user edited no longer equals the shown form and is kept as the new one.
  if (shown != stored && sent == shown) sent = stored;
}

}  // namespace quorvanta::services
