#include "database/iotdb_secrets.hpp"

namespace quorvanta::database {
namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string lowered(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The end of the literal or backquoted name opening at `open`: one past its closing quote, a
// doubled quote or a backslash pair staying inside; the end of the text when it is not closed.
std::size_t quoted_end(std::string_view s, std::size_t open) {
  const char quote = s[open];
  std::size_t i = open + 1;
  while (i < s.size()) {
    if (s[i] == '\\' && quote != '`') {
      i += 2;
    } else if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return s.size();
}

}  // namespace

std::string redact_iotdb_secrets(std::string_view statement) {
  std::string out;
  out.reserve(statement.size());
  std::string previous;
  bool secret_follows = false;
  std::size_t i = 0;
  while (i < statement.size()) {
    const char c = statement[i];
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t end = quoted_end(statement, i);
      if (secret_follows && c != '`') {
        out += c;
        out += "***";
        if (end > i + 1 && statement[end - 1] == c) out += c;
      } else {
        out.append(statement.substr(i, end - i));
      }
      i = end;
      continue;
    }
    if (is_word_char(c)) {
      std::size_t end = i;
      while (end < statement.size() && is_word_char(statement[end])) ++end;
      std::string word = lowered(statement.substr(i, end - i));
      if (word == "password" || (word == "user" && (previous == "create" || previous == "alter")))
        secret_follows = true;
      out.append(statement.substr(i, end - i));
      previous = std::move(word);
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace quorvanta::database
