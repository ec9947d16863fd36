#pragma once
// Small text helpers shared by messages: the quoted form of texts and paths.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::text {

// The text between double quotes, with \" \\ \0 \t \r \n escaped, characters that cannot be
// printed as \u{hex}, and bytes that are not UTF-8 as \xHH.
std::string debug_quote(std::string_view text);
// The quoted form of a path in messages: as debug_quote, and a single quote as \'.
std::string quote_path(std::string_view path);

bool is_valid_utf8(std::string_view text);
// Whether every byte is printable ASCII or a tab, as a header value a person can read is.
bool is_visible_ascii(std::string_view text);
// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string to_lossy_utf8(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);

// Whether `part` occurs in `text`, byte for byte.
inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Equal but for the case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);

// Full Unicode lower-casing and upper-casing of UTF-8 text (root locale).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// The debug form of a list of texts: ["a", "b"], each as debug_quote writes it.
std::string debug_list(const std::vector<std::string>& items);
// Some("text") or None.
std::string debug_option(const std::optional<std::string>& value);

// Bytes in the named character set as UTF-8 text; an empty or unknown name reads as UTF-8, and
// bytes that do not decode become U+FFFD.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace quorvanta::text
