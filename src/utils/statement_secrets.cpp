#include "utils/statement_secrets.hpp"

#include <cctype>
#include <utility>
#include <vector>

namespace quorvanta::utils {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool icontains(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    if (iequals(text.substr(i, word.size()), word)) return true;
  return false;
}

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool is_quote(char c) {
  return c == '\'' || c == '"' || c == '`';
}
bool is_symbol(char c) {
  return c == '=' || c == '(' || c == ')' || c == ',';
}

struct Token {
  enum class Kind { Word, Quoted, Symbol } kind;
  std::size_t begin;
  std::size_t end;      // one past the last character
  bool closed = false;  // a quoted token that ends with its quote
};

// One past the quoted token that starts at `at`, and whether its closing quote was found.
std::pair<std::size_t, bool> literal_end(std::string_view text, std::size_t at) {
  const char quote = text[at];
  std::size_t i = at + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        i += 2;
        continue;
      }
      return {i + 1, true};
    }
    ++i;
  }
  return {text.size(), false};
}

bool comment_at(std::string_view text, std::size_t i) {
  return i + 1 < text.size() &&
         ((text[i] == '-' && text[i + 1] == '-') || (text[i] == '/' && text[i + 1] == '*'));
}

// The quoted tokens of one statement that hold a password.
void find_passwords(std::string_view text, const std::vector<Token>& tokens,
                    std::vector<const Token*>& out) {
  auto word = [&](std::size_t k, std::string_view w) {
    return k < tokens.size() && tokens[k].kind == Token::Kind::Word &&
           iequals(text.substr(tokens[k].begin, tokens[k].end - tokens[k].begin), w);
  };
  const bool create = word(0, "CREATE") && word(1, "USER");
  const bool alter = word(0, "ALTER") && word(1, "USER");
  const bool set = word(0, "SET") && word(1, "PASSWORD");
  if (!create && !alter && !set) return;
  for (std::size_t k = 2; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.kind != Token::Kind::Quoted) continue;
    const char quote = text[t.begin];
    // A single-quoted text in a user statement can only be a password; a double-quoted one is
    // a name in InfluxQL, so it is a password only where one stands: after PASSWORD or "=",
    // or right after the name in IoTDB's CREATE USER.
    const bool after_password = word(k - 1, "PASSWORD");
    const bool after_equals =
        tokens[k - 1].kind == Token::Kind::Symbol && text[tokens[k - 1].begin] == '=';
    const bool iotdb_create = create && k == 3;
    if (quote == '\'' || (quote == '"' && (after_password || after_equals || iotdb_create)))
      out.push_back(&t);
  }
}

}  // namespace

bool may_hold_password(std::string_view text) {
  return icontains(text, "user") || icontains(text, "password");
}

std::string mask_passwords(std::string_view text) {
  // The tokens of every statement are kept until the end, so `masked` may point into them.
  std::vector<std::vector<Token>> statements;
  std::vector<Token> statement;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_space(c)) {
      ++i;
    } else if (comment_at(text, i)) {
      const bool line = c == '-';
      const std::size_t close = line ? text.find('\n', i) : text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + (line ? 1 : 2);
    } else if (c == ';') {
      statements.push_back(std::move(statement));
      statement.clear();
      ++i;
    } else if (is_quote(c)) {
      auto [end, closed] = literal_end(text, i);
      statement.push_back({Token::Kind::Quoted, i, end, closed});
      i = end;
    } else if (is_symbol(c)) {
      statement.push_back({Token::Kind::Symbol, i, i + 1});
      ++i;
    } else {
      std::size_t j = i;
      while (j < text.size() && !is_space(text[j]) && !is_quote(text[j]) && !is_symbol(text[j]) &&
             text[j] != ';' && !comment_at(text, j))
        ++j;
      statement.push_back({Token::Kind::Word, i, j});
      i = j;
    }
  }
  statements.push_back(std::move(statement));
  std::vector<const Token*> masked;
  for (const auto& s : statements) find_passwords(text, s, masked);
  if (masked.empty()) return std::string(text);

  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const Token* t : masked) {
    out.append(text.substr(at, t->begin - at));
    out.push_back(text[t->begin]);
    out.append(kMaskedPassword);
    if (t->closed) out.push_back(text[t->begin]);
    at = t->end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace quorvanta::utils
