/*
 * Decides whether a statement may run, and turns INSERT text into line protocol. For the first
 * task scan_statement_text sorts a text into code, quoted runs and comments; code_of and
 * split_statements are built on it, so validate_statement can tell a statement's own words from
 * data. The INSERT side has its own quoting rules: it cuts the text at ";" and at repeated INSERT
 * keywords and passes each part to validate_line_protocol. A refused statement is reported as a
 * returned message, while a bad INSERT throws StatementError. No state is kept between calls.
 */
#include "services/query/validation.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::services::query::validation");

namespace quorvanta::services::query {
namespace {

// The refusal texts are returned whole by validate_statement. They quote menu and option labels,
// so a change to those labels has to be repeated here.
constexpr std::string_view kDeleteDisabled =
    "DELETE语句已被禁用\n\n原因：为了保护数据安全，DELETE操作默认被禁用。\n\n解决方法：\n"
    "1. 打开菜单「工具 › 首选项」（Ctrl+,）\n2. 在「语句权限控制」部分勾选「允许 DELETE 语句」\n"
    "3. 点击「保存」后重新执行查询";
constexpr std::string_view kDropDisabled =
    "DROP语句已被禁用\n\n原因：为了保护数据安全，DROP操作默认被禁用。\n\n解决方法：\n"
    "1. 打开菜单「工具 › 首选项」（Ctrl+,）\n2. 在「语句权限控制」部分勾选「允许 DROP 语句」\n"
    "3. 点击「保存」后重新执行查询";
// This text and the next are reached only when DROP itself is allowed but dangerous operations are
// not.
constexpr std::string_view kDropDatabaseDisabled =
    "DROP DATABASE "
    "是特别危险的操作，已被禁用\n\n原因：此操作将永久删除整个数据库及其所有数据。\n\n解决方法：\n"
    "1. 打开菜单「工具 › 首选项」（Ctrl+,）\n"
    "2. 在「语句权限控制」部分勾选「允许危险操作 (DROP DATABASE / DROP MEASUREMENT)」\n"
    "3. 点击「保存」后重新执行查询\n\n⚠️ "
    "警告：启用此选项后，请务必谨慎操作！";
constexpr std::string_view kDropMeasurementDisabled =
    "DROP MEASUREMENT "
    "是特别危险的操作，已被禁用\n\n原因：此操作将永久删除整个测量（表）及其所有数据。\n\n解决方法："
    "\n"
    "1. 打开菜单「工具 › 首选项」（Ctrl+,）\n"
    "2. 在「语句权限控制」部分勾选「允许危险操作 (DROP DATABASE / DROP MEASUREMENT)」\n"
    "3. 点击「保存」后重新执行查询\n\n⚠️ "
    "警告：启用此选项后，请务必谨慎操作！";

// Each entry ends in an open bracket, so a bare column called count does not make a SELECT an
// aggregate one. AVG( is listed even though validate_statement refuses it in a SELECT, because
// this table only classifies.
constexpr std::array<std::string_view, 19> kAggregates = {
    "COUNT(",      "SUM(",    "MEAN(",   "MAX(",      "MIN(",      "STDDEV(", "VARIANCE(",
    "MEDIAN(",     "MODE(",   "SPREAD(", "INTEGRAL(", "DISTINCT(", "FIRST(",  "LAST(",
    "PERCENTILE(", "SAMPLE(", "TOP(",    "BOTTOM(",   "AVG("};

struct UnsupportedFunction {
  std::string_view found;
  std::string_view replacement;
  std::string_view explanation;
};
// Searched in order, and the first hit gives the message. The bracket keeps the advised names from
// matching in turn: STDDEV( does not contain STDEV(, and VARIANCE( does not contain VAR(.
constexpr std::array<UnsupportedFunction, 4> kUnsupported = {{
    {"AVG(", "MEAN(", "AVG() 函数在 InfluxQL 中不支持，请使用 MEAN() 代替"},
    {"AVERAGE(", "MEAN(", "AVERAGE() 函数在 InfluxQL 中不支持，请使用 MEAN() 代替"},
    {"STDEV(", "STDDEV(", "STDEV() 函数在 InfluxQL 中不支持，请使用 STDDEV() 代替"},
    {"VAR(", "VARIANCE(", "VAR() 函数在 InfluxQL 中不支持，请使用 VARIANCE() 代替"},
}};

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes from 0x80 up count as word bytes, so a multi-byte UTF-8 character is not cut apart. The
// cast matters because plain char may be signed, and such bytes would then compare as negative.
bool is_word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' ||
         b >= 0x80;
}

char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

// The sections of one line of line protocol (measurement and tags, fields, timestamp), split at
// runs of white space that is neither escaped by a backslash nor inside a double-quoted field
// value; whether the field section holds a key=value pair (an "=" neither escaped nor quoted).
struct LineSections {
  // Views into the line that was passed in; they must not outlive it.
  std::vector<std::string_view> sections;
  bool field_pair = false;
};

// Reads the line by code point in one pass. For cpu,host=a value="x y" 17 the sections are
// cpu,host=a then value="x y" then 17; the space inside the quotes does not split, and the "="
// after value sets field_pair.
LineSections split_line_sections(std::string_view line) {
  LineSections out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int32_t>(line.size());
  std::int32_t i = 0;
  // -1 means that the scan is between sections; otherwise this is the byte offset where the
  // current one began.
  std::int32_t start = -1;
  bool quoted = false;
  bool after_equals = false;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // Tested before the quote state, so \" does not close a quoted value. The whole code point
    // after the backslash is consumed, which keeps an escaped space inside its section.
    if (c == '\\') {
      if (start < 0) start = at;
      if (i < length) U8_NEXT(s, i, length, c);
      after_equals = false;
      continue;
    }
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    // U8_NEXT yields a negative value for ill-formed bytes; these are kept as ordinary content and
    // not looked up as characters.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (start >= 0) out.sections.push_back(line.substr(start, at - start));
      start = -1;
      after_equals = false;
      continue;
    }
    if (start < 0) start = at;
    // One finished section means that the second, the fields, is being read. An "=" among the tags
    // therefore does not set field_pair, and a quote opens a string only directly after an "=".
    const bool in_fields = out.sections.size() == 1;
    if (in_fields && c == '"' && after_equals) quoted = true;
    if (in_fields && c == '=') out.field_pair = true;
    after_equals = c == '=';
  }
  // The last section has no white space after it and is stored here. An unclosed quote also ends
  // up here with the rest of the line.
  if (start >= 0) out.sections.push_back(line.substr(start));
  return out;
}

// Keywords after which an InfluxQL operand (and so a regular expression) may follow.
bool operand_keyword(std::string_view upper_word) {
  static constexpr std::array<std::string_view, 7> kWords = {"SELECT", "FROM", "WHERE", "AND",
                                                             "OR",     "BY",   "NOT"};
  for (auto w : kWords)
    if (w == upper_word) return true;
  return false;
}

// The first word of an upper-cased statement after skipping `skip` bytes and white space.
std::string_view word_at(std::string_view upper, std::size_t skip) {
  std::size_t i = skip;
  while (i < upper.size() && is_ascii_space(upper[i])) ++i;
  std::size_t end = i;
  while (end < upper.size() && is_word_byte(upper[end])) ++end;
  return upper.substr(i, end - i);
}

}  // namespace

std::string upper_statement(std::string_view statement) {
  return text::to_upper(text::trim_unicode(statement));
}

// Goes by the first word after trimming, so a text that opens with a comment is UNKNOWN. The
// pieces from split_statements have their comments turned to spaces and do not meet this case.
std::string classify_statement(std::string_view statement) {
  const std::string upper = upper_statement(statement);
  const std::string_view u = upper;
  if (u.size() >= 6 && u.starts_with("SELECT")) {
    // Aggregates are tested before GROUP BY, so SELECT MEAN(v) FROM m GROUP BY host is
    // SELECT_AGGREGATE and SELECT_GROUP is left for grouping without a listed function.
    for (auto a : kAggregates)
      if (text::contains(u, a)) return "SELECT_AGGREGATE";
    if (text::contains(u, "GROUP BY")) return "SELECT_GROUP";
    return "SELECT";
  }
  if (u.size() >= 6) {
    for (std::string_view word : {"INSERT", "DELETE", "UPDATE", "CREATE"})
      if (u.starts_with(word)) return std::string(word);
  }
  if (u.size() >= 4) {
    if (u.starts_with("DROP")) return "DROP";
    if (u.starts_with("ALTER")) return "ALTER";
    if (u.starts_with("SHOW")) return "SHOW";
    if (u.starts_with("EXPLAIN")) return "EXPLAIN";
    if (u.starts_with("GRANT")) return "GRANT";
    if (u.starts_with("REVOKE")) return "REVOKE";
  }
  return "UNKNOWN";
}

namespace {

enum class Piece { Code, Quoted, Comment };

// Hands the text to `piece` in order as code (one byte, or a whole word), quoted runs (strings,
// identifiers and regular expressions, quotes included) and comments, as InfluxQL reads them:
// a backslash escapes the byte after it inside quotes; a "/" where an operand may begin opens a
// regular expression. A backtick run (an IoTDB name, which no InfluxQL server accepts) is quoted
// too, without escapes. An unclosed run or comment takes the rest of the text.
template <typename F>
void scan_statement_text(std::string_view text, F&& piece) {
  // What came last decides how a "/" is read: after an operand it is a division, after anything
  // else it opens a regular expression. Comments and white space leave the state alone.
  enum class Prev { Start, Keyword, Operand, Operator };
  Prev prev = Prev::Start;
  // Returns the offset just past the closing quote, or the text's size when there is none. A
  // doubled backquote needs no special case: `a``b` comes out as two quoted runs side by side.
  const auto quoted_end = [&](std::size_t i, char close, bool escapes) {
    ++i;
    while (i < text.size()) {
      const char c = text[i++];
      if (escapes && c == '\\' && i < text.size())
        ++i;
      else if (c == close)
        break;
    }
    return i;
  };

  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == ';') {
      // Handed over as a piece of its own, which split_statements relies on to find the end of a
      // statement.
      piece(Piece::Code, text.substr(i, 1));
      prev = Prev::Start;
      ++i;
    } else if (c == '-' && next == '-') {
      // The line feed is left out of the comment and is handed over as code in the next step.
      const std::size_t end = std::min(text.find('\n', i), text.size());
      piece(Piece::Comment, text.substr(i, end - i));
      i = end;
    } else if (c == '/' && next == '*') {
      const std::size_t close = text.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 2;
      piece(Piece::Comment, text.substr(i, end - i));
      i = end;
    } else if (c == '\'' || c == '"' || c == '`' || (c == '/' && prev != Prev::Operand)) {
      const std::size_t end = quoted_end(i, c, c != '`');
      piece(Piece::Quoted, text.substr(i, end - i));
      i = end;
      prev = Prev::Operand;
    } else if (is_word_byte(c)) {
      const std::size_t start = i;
      while (i < text.size() && is_word_byte(text[i])) ++i;
      const std::string_view word = text.substr(start, i - start);
      // Words are handed over whole and in their original case; the upper-cased copy serves only
      // the keyword test.
      piece(Piece::Code, word);
      std::string upper(word);
      for (char& w : upper) w = ascii_upper(w);
      prev = operand_keyword(upper) ? Prev::Keyword : Prev::Operand;
    } else {
      piece(Piece::Code, text.substr(i, 1));
      ++i;
      // A closing bracket ends an operand, so the "/" in (a) / 2 is a division. White space is
      // skipped so that "a / 2" still sees the a.
      if (!is_ascii_space(c)) prev = (c == ')' || c == ']') ? Prev::Operand : Prev::Operator;
    }
  }
}

// The text as the server reads its statements: each quoted run reduced to its quotes, each
// comment to one space; so what remains is only the statements' own words and signs.
std::string code_of(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  scan_statement_text(text, [&](Piece kind, std::string_view part) {
    switch (kind) {
      case Piece::Code:
        out += part;
        break;
      case Piece::Quoted:
        out.push_back(part.front());
        // The size test keeps a lone quote at the end of the text from being written twice. "drop
        // database" in quotes is reduced to "".
        if (part.size() > 1 && part.back() == part.front()) out.push_back(part.back());
        break;
      case Piece::Comment:
        out.push_back(' ');
        break;
    }
  });
  return out;
}

}  // namespace

std::vector<std::string> split_statements(std::string_view text) {
  std::vector<std::string> statements;
  std::string current;
  // The trimmed view points into current, so it is copied into the list before current is cleared.
  // Empty statements are dropped: "a;;b" gives two.
  const auto finish = [&] {
    const std::string_view trimmed = text::trim_unicode(current);
    if (!trimmed.empty()) statements.emplace_back(trimmed);
    current.clear();
  };
  scan_statement_text(text, [&](Piece kind, std::string_view part) {
    if (kind == Piece::Code && part == ";")
      finish();
    else if (kind == Piece::Comment)
      current.push_back(' ');
    else
      current += part;
  });
  // Stores the last statement, which need not end in ";".
  finish();
  return statements;
}

// Returns the message of the first rule that refuses the text, or nullopt when none does. The
// order is emptiness and length, then the switches in the settings, then the rules that hold
// whatever the settings are; without settings the switches are skipped.
std::optional<std::string> validate_statement(
    std::string_view statement, const std::optional<models::ControllerSettings>& controller) {
  QLOG_DEBUG("验证查询语句");
  const std::string_view trimmed = text::trim_unicode(statement);
  if (trimmed.empty()) return std::string("查询语句不能为空");
  // The limit counts characters, not bytes, so 10000 Chinese characters pass although they take
  // three times as many bytes.
  if (count_code_points(trimmed) > 10000) return std::string("查询语句长度不能超过 10000 个字符");

  // Every rule below reads the statements' own words: a string, a quoted name, a regular
  // expression or a comment holding "; DROP" or "DROP DATABASE" is data, not a statement.
  const std::string upper = upper_statement(trimmed);
  const std::string code = upper_statement(code_of(trimmed));
  std::vector<std::string> heads;
  for (const auto& s : split_statements(trimmed)) heads.push_back(upper_statement(s));
  if (controller) {
    const auto any_starts = [&](std::string_view word) {
      if (std::string_view(upper).starts_with(word)) return true;
      for (const auto& h : heads)
        if (std::string_view(h).starts_with(word)) return true;
      return false;
    };
    const auto drops = [&](std::string_view object) {
      if (text::contains(code, fmt::format("DROP {}", object))) return true;
      for (const auto& h : heads)
        if (std::string_view(h).starts_with("DROP") && word_at(h, 4) == object) return true;
      return false;
    };
    if (!controller->allow_delete_statements && any_starts("DELETE"))
      return std::string(kDeleteDisabled);
    if (!controller->allow_drop_statements && any_starts("DROP")) return std::string(kDropDisabled);
    // With DROP disallowed, the check above has already returned for a statement that starts with
    // it, so the finer rule matters only once DROP is allowed.
    if (!controller->allow_dangerous_operations && controller->allow_drop_statements) {
      if (drops("DATABASE")) return std::string(kDropDatabaseDisabled);
      if (drops("MEASUREMENT")) return std::string(kDropMeasurementDisabled);
    }
  }

  // A statement after the first that drops or deletes, however it is spaced or commented.
  const auto later_starts = [&](std::string_view word) {
    // Starts at 1 because the first statement is governed by the settings alone. "SELECT 1; DROP
    // MEASUREMENT x" is refused even with every switch on.
    for (std::size_t k = 1; k < heads.size(); ++k)
      if (std::string_view(heads[k]).starts_with(word)) return true;
    return false;
  };
  const auto dangerous = [](std::string_view what) {
    return fmt::format("查询包含潜在危险的操作: {}", what);
  };
  if (text::contains(code, "TRUNCATE")) return dangerous("TRUNCATE");
  if (later_starts("DROP")) return dangerous("; DROP");
  if (later_starts("DELETE")) return dangerous("; DELETE");

  if (std::string_view(upper).starts_with("SELECT")) {
    // Searches the reduced code, so an AVG( inside a string or quoted name does not count.
    for (const auto& f : kUnsupported)
      if (text::contains(code, f.found))
        return fmt::format("{}。\n建议修改：将 {} 替换为 {}", f.explanation, f.found,
                           f.replacement);
  }
  QLOG_DEBUG("查询语句验证通过");
  return std::nullopt;
}

// Returns the text after INSERT, trimmed but otherwise unchanged: INSERT cpu,host=a value=1 gives
// cpu,host=a value=1. The keyword must be all upper or all lower case. The checks cover form only,
// namely two sections and a key=value pair among the fields, not the types of the values.
std::string validate_line_protocol(std::string_view statement) {
  const std::string_view trimmed = text::trim_unicode(statement);
  if (trimmed.size() < 6 || !(trimmed.starts_with("INSERT") || trimmed.starts_with("insert")))
    throw StatementError(fmt::format("无法解析INSERT语句: {}", trimmed));
  const std::string_view rest = text::trim_unicode(trimmed.substr(6));
  if (rest.empty()) throw StatementError("Line Protocol内容不能为空");
  const LineSections line = split_line_sections(rest);
  if (line.sections.size() < 2) throw StatementError("Line Protocol格式错误：至少需要测量名和字段");
  if (!line.field_pair) throw StatementError("字段格式错误：必须包含键值对");
  return std::string(rest);
}

// Yields one entry per INSERT, joined by line feeds without a final one: "INSERT a v=1; INSERT b
// v=2" gives a v=1 and b v=2 on two lines. If one statement is malformed the exception leaves the
// function, so no partial result is returned.
std::string convert_insert_to_line_protocol(std::string_view text) {
  QLOG_DEBUG("解析INSERT语句: {}", text);
  const std::string_view trimmed = text::trim_unicode(text);
  if (!text::contains(upper_statement(trimmed), "INSERT"))
    throw StatementError("不是有效的INSERT语句");

  // Pieces between ";" outside double quotes.
  std::vector<std::string_view> pieces;
  {
    // Only double quotes are tracked, unlike in split_statements: line protocol strings use them,
    // and an apostrophe in a tag value is ordinary data that must not hide a ";".
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
      const char c = trimmed[i];
      if (c == '\\') {
        // Together with the loop's own step this skips the escaped byte, so \" does not change the
        // quote state.
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        pieces.push_back(trimmed.substr(start, i - start));
        start = i + 1;
      }
    }
    pieces.push_back(trimmed.substr(std::min(start, trimmed.size())));
  }

  std::vector<std::string> lines;
  for (std::string_view raw : pieces) {
    const std::string_view piece = text::trim_unicode(raw);
    if (piece.empty()) continue;

    // Offsets of the INSERT keywords that begin a statement: a whole word outside double
    // quotes, not the word right after another INSERT (a measurement may be called insert).
    std::vector<std::size_t> starts;
    bool quoted = false;
    // True from an INSERT keyword until the next word or sign; white space keeps it. In INSERT
    // insert v=1 the second word is therefore the measurement, not a new statement.
    bool after_keyword = false;
    for (std::size_t i = 0; i < piece.size();) {
      const char c = piece[i];
      if (c == '\\') {
        i += 2;
        after_keyword = false;
      } else if (c == '"') {
        quoted = !quoted;
        ++i;
        after_keyword = false;
      } else if (!quoted && is_word_byte(c)) {
        const std::size_t begin = i;
        // The word runs on through commas and "=", so insert,host=a is read as one word and does
        // not equal INSERT.
        while (i < piece.size() && piece[i] != '"' && piece[i] != '\\' && !is_ascii_space(piece[i]))
          ++i;
        const std::string_view word = piece.substr(begin, i - begin);
        const bool keyword = iequals_ascii(word, "INSERT") && !after_keyword &&
                             (begin == 0 || is_ascii_space(piece[begin - 1]));
        if (keyword) starts.push_back(begin);
        after_keyword = keyword;
      } else {
        if (!is_ascii_space(c)) after_keyword = false;
        ++i;
      }
    }

    // With fewer than two keywords the piece is checked as a whole, and a piece that does not
    // begin with INSERT is then refused by validate_line_protocol.
    if (starts.size() < 2) {
      lines.push_back(validate_line_protocol(piece));
      continue;
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
      // Each statement ends where the next keyword begins. INSERT a v=1 INSERT b v=2 has starts 0
      // and 13, so the first part is cut at 13 and the last runs to the end of the piece.
      const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : piece.size();
      const std::string_view part = text::trim_unicode(piece.substr(starts[k], end - starts[k]));
      if (part.empty()) continue;
      lines.push_back(validate_line_protocol(part));
    }
  }

  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined.push_back('\n');
    joined += line;
  }
  QLOG_DEBUG("INSERT语句转换为Line Protocol ({} 行): {}", lines.size(), joined);
  return joined;
}

}  // namespace quorvanta::services::query
