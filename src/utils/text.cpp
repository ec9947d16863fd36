/*
 * Checks, repairs, quotes, trims and re-cases UTF-8 text. Validation, repair and quoting walk the
 * bytes with one strict decoder, whose length of 0 marks a byte that starts no valid sequence.
 * Trimming, case mapping and the conversion from other character sets rely on ICU. That conversion
 * falls back on the UTF-8 repair when ICU cannot do it, so it still returns text. No state is kept
 * between calls.
 */
#include "utils/text.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include <memory>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorvanta::text {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The lead byte sets the length and gives the top bits. C0 and C1 could only begin overlong
  // forms, and F5 upwards would pass U+10FFFF, so they are refused along with stray continuation
  // bytes.
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, cp = c & 0x07;
  else
    return 0;
  // A sequence cut off by the end of the text is invalid; this also keeps b(k) below within
  // bounds.
  if (i + n > s.size()) return 0;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Overlong forms (E0 80 80 would give 0), surrogates and values above U+10FFFF are refused.
  // Two-byte forms need no such test, as C2 already starts at U+0080.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// Decides by Unicode category. The plain space is let through first because it is a space
// separator itself; others, such as U+00A0, are escaped and so can be told from it.
bool printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string quote(std::string_view s, bool single) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      // Only one byte is given up at a time: a trailing E2 82 comes out as \xE2\x82. Without the
      // cast a negative char would print as eight hex digits.
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += single ? "\\'" : "'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (printable(cp)) {
          out.append(s.data() + i, n);
        } else {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
  // Read as unsigned, so that bytes from 0x80 up fail the upper bound. Empty text passes.
  for (const unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode(text, i, cp);
    if (n == 0) {
      // U+FFFD in UTF-8, once for each rejected byte, so the result can grow past the reserved
      // size: a lone E2 82 turns into two of them.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_unicode(std::string_view s) {
  // Visible ASCII at both ends: nothing to trim (no such character is white space).
  const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, length, c);
    // A malformed sequence gives a negative c and stops the trim, so bad bytes stay in the result.
    // begin moves only once the character is known to be white space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Text of white space alone has begin at length already, so this loop does not run and the
  // result is empty.
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string debug_quote(std::string_view text) {
  return quote(text, false);
}
std::string quote_path(std::string_view path) {
  return quote(path, true);
}

namespace {

enum class Case { Lower, Upper };

std::string change_case(std::string_view text, Case to) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (to == Case::Lower)
    u.toLower(icu::Locale::getRoot());
  else
    u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Folds A to Z only; other bytes must match exactly, so "Ä" and "ä" differ.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower(std::string_view text) {
  return change_case(text, Case::Lower);
}

std::string to_upper(std::string_view text) {
  return change_case(text, Case::Upper);
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : std::string("None");
}

namespace {

// Gives what to_lossy_utf8 gives, but checks first so that valid input is copied in one go.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t n = decode(bytes, i, cp);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

bool names_utf8(std::string_view charset) {
  std::string lower;
  // The cast matters: std::tolower is undefined for negative values other than EOF.
  for (char c : charset)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.empty() || lower == "utf-8" || lower == "utf8";
}

}  // namespace

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  // ICU takes the length as a signed 32-bit number, so longer input is read as UTF-8 whatever its
  // charset.
  if (names_utf8(charset) || bytes.size() > static_cast<std::size_t>(INT32_MAX))
    return lossy_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> converter(
      ucnv_open(std::string(charset).c_str(), &status));
  if (U_FAILURE(status) || !converter) return lossy_utf8(bytes);
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), status);
  if (U_FAILURE(status)) return lossy_utf8(bytes);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quorvanta::text
