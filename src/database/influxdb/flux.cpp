/*
 * Reads the annotated CSV of a Flux answer into one table, and holds the cell parsers that type
 * it. read_flux_csv walks the records with one piece of state, the current Block: annotation rows
 * set its types and defaults, the next row becomes its header, and later rows are data until a
 * blank record or a new annotation row ends it. Tables with differing headers are merged by column
 * name into one growing column list. A number parser gives nothing for text it cannot read in
 * full, and its caller then tries the next reading, with plain text last.
 */
#include "database/influxdb/flux.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "utils/csv.hpp"
#include "utils/json/number.hpp"

namespace quorvanta::database::influxdb {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Only `a` is folded, and only its ASCII letters, so `b` must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Takes digits alone after one optional sign. A number out of range gives nothing instead of being
// clamped, so content_value can go on to a double: 9223372036854775808 becomes about 9.22e18.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further: -9223372036854775808 has the magnitude max + 1,
    // which no int64 holds, so it is returned as min() and not by negating a cast.
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> parse_uint64(std::string_view text) {
  // A minus is left for the digit check to refuse, so -1 gives nothing and cannot wrap round.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool_any_case(std::string_view text) {
  if (iequals(text, "true")) return true;
  if (iequals(text, "false")) return false;
  return std::nullopt;
}

boost::json::value text_value(std::string_view t) {
  return boost::json::value(boost::json::string(t));
}

bool is_blank_record(const std::vector<std::string>& fields) {
  return fields.empty() || (fields.size() == 1 && trim(fields[0]).empty());
}

// Text keeps an empty cell as the empty text; every other annotated type reads it as null.
enum class CellType { Content, Long, UnsignedLong, Double, Boolean, Time, Text };

CellType cell_type(std::string_view datatype) {
  if (datatype == "long") return CellType::Long;
  if (datatype == "unsignedLong") return CellType::UnsignedLong;
  if (datatype == "double") return CellType::Double;
  if (datatype == "boolean") return CellType::Boolean;
  if (datatype == "string" || datatype == "base64Binary") return CellType::Text;
  if (datatype == "duration" || datatype.starts_with("dateTime")) return CellType::Time;
  return CellType::Content;
}

boost::json::value content_value(std::string_view t) {
  if (t.empty()) return text_value(t);
  // The integer goes first, because parse_decimal_number reads 42 as well and would make it 42.0;
  // 1.0 and 1e3 fail here and become doubles.
  if (const auto i = parse_int64(t)) return boost::json::value(*i);
  if (const auto d = parse_decimal_number(t)) return boost::json::value(*d);
  if (const auto b = parse_bool_any_case(t)) return boost::json::value(*b);
  return text_value(t);
}

// The cell typed as its column says.
boost::json::value typed_value(std::string_view t, CellType type) {
  if (t.empty())
    return type == CellType::Text || type == CellType::Content ? text_value(t)
                                                               : boost::json::value(nullptr);
  // A cell its column type cannot read breaks out to content_value, so it is kept: in a long
  // column 1.5 becomes a double and n/a stays text.
  switch (type) {
    case CellType::Long:
      if (const auto i = parse_int64(t)) return boost::json::value(*i);
      break;
    case CellType::UnsignedLong:
      if (const auto u = parse_uint64(t)) return boost::json::value(*u);
      break;
    case CellType::Double:
      if (const auto d = parse_decimal_number(t)) return boost::json::value(*d);
      break;
    case CellType::Boolean:
      if (const auto b = parse_bool_any_case(t)) return boost::json::value(*b);
      break;
    case CellType::Time:
    case CellType::Text:
      return text_value(t);
    case CellType::Content:
      break;
  }
  return content_value(t);
}

}  // namespace

std::string flux_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A dollar sign is escaped only before a brace, where Flux would start an interpolation: ${c}
    // becomes \${c}, while $5 stays as it is.
    if (c == '\\' || c == '"' || (c == '$' && i + 1 < text.size() && text[i + 1] == '{'))
      out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::optional<double> parse_decimal_number(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr double inf = std::numeric_limits<double>::infinity();
  // These words have no digits, so the scan below would refuse them.
  if (iequals(s, "inf") || iequals(s, "infinity")) return negative ? -inf : inf;
  if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  // Digits on both sides of the point are counted together: 5. and .5 pass with one, while a lone
  // point has none and is refused.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // Overflow gives an infinity, underflow zero.
  const auto number = json::read_number(s);
  if (!number) return std::nullopt;
  return negative ? -number->value : number->value;
}

boost::json::value flux_cell_value(std::string_view cell) {
  return content_value(cell);
}

boost::json::value flux_typed_cell_value(std::string_view cell, std::string_view datatype) {
  return typed_value(cell, cell_type(datatype));
}

boost::json::value csv_cell_value(std::string_view cell) {
  // Unlike content_value, this makes every number a double, 42 included, and takes only lower-case
  // true and false as booleans.
  if (const auto d = parse_decimal_number(cell)) return boost::json::value(*d);
  if (cell == "true") return boost::json::value(true);
  if (cell == "false") return boost::json::value(false);
  return boost::json::value(boost::json::string(cell));
}

namespace {

// One table of the answer while it is read.
struct Block {
  std::vector<CellType> types;         // by #datatype, the annotation column included
  std::vector<std::string> defaults;   // by #default
  std::vector<std::size_t> positions;  // where each header column sits among the columns
  std::size_t width = 0;               // of its header
  bool have_header = false;
  bool same_as_first = false;  // its header is the first table's
  bool error_table = false;

  // Types and defaults go too: left over, they would be applied to the next table's columns.
  void reset() { *this = Block(); }
};

// Unnamed columns, such as the annotation column, are passed over; exactly error and reference
// must remain, in either order. A table with an error column among other named ones is data.
bool is_error_header(const std::vector<std::string>& names) {
  std::vector<std::string_view> named;
  for (const auto& n : names)
    if (!n.empty()) named.emplace_back(n);
  return named.size() == 2 && ((named[0] == "error" && named[1] == "reference") ||
                               (named[0] == "reference" && named[1] == "error"));
}

}  // namespace

FluxTable read_flux_csv(std::string_view text, FluxCells cells) {
  FluxTable table;
  utils::CsvReader reader(text, utils::CsvOptions{',', false});
  std::vector<std::string> fields;
  std::vector<std::string> first_header;
  std::vector<std::string> header;
  bool widened = false;
  Block block;

  // The text as the server wrote it: its CSV writer quotes a leading space, never trims.
  const auto cell_text = [&](std::size_t i) -> std::string_view {
    // An empty cell past the end of #default stays empty. The view points into fields or the
    // block, so it is good only until the next record is read; text_value copies it.
    std::string_view t = fields[i];
    if (t.empty() && i < block.defaults.size()) t = block.defaults[i];
    return t;
  };
  const auto typed = [&](std::size_t i, std::string_view t) -> boost::json::value {
    const CellType type = i < block.types.size() ? block.types[i] : CellType::Content;
    switch (cells) {
      case FluxCells::Text:
        return text_value(t);
      case FluxCells::Plain:
        // Without a known column type Plain reads 42 as the double 42.0; in a long column it stays
        // the integer 42.
        if (type == CellType::Content) return csv_cell_value(t);
        return typed_value(t, type);
      case FluxCells::Annotated:
        break;
    }
    return typed_value(t, type);
  };

  while (reader.next(fields)) {
    if (is_blank_record(fields)) {
      // Before the header a blank record leaves the annotations already read in force; after it
      // the table is over, and the next unannotated row is a header again.
      if (block.have_header) block.reset();
      continue;
    }
    if (fields[0].starts_with('#')) {
      // An annotation row after a header starts the next table even with no blank record between,
      // whether or not its kind is read below.
      if (block.have_header) block.reset();
      const std::string_view kind = trim(fields[0]);
      if (kind == "#datatype") {
        block.types.assign(1, CellType::Content);
        for (std::size_t i = 1; i < fields.size(); ++i)
          block.types.push_back(cell_type(trim(fields[i])));
      } else if (kind == "#default") {
        block.defaults.assign(1, std::string());
        for (std::size_t i = 1; i < fields.size(); ++i) block.defaults.emplace_back(fields[i]);
      }
      continue;
    }
    if (!block.have_header) {
      header.clear();
      header = fields;
      block.have_header = true;
      block.width = header.size();
      block.error_table = is_error_header(header);
      // An error table must not reach the merge below, or its error and reference names would
      // become columns of the answer.
      if (block.error_table) continue;
      // The first header that is not an error sets the column order; later ones only append, so
      // rows already read keep their indexes.
      if (first_header.empty() && table.columns.empty()) {
        first_header = header;
        table.columns = header;
      }
      block.same_as_first = header == first_header;
      // Each name takes the first column of that name this header has not taken yet.
      std::vector<bool> taken(table.columns.size(), false);
      for (const auto& name : header) {
        std::size_t at = 0;
        while (at < table.columns.size() && (taken[at] || table.columns[at] != name)) ++at;
        // With columns a, b and a later header a, c, b, the positions become 0, 2, 1 and the
        // columns a, b, c.
        if (at == table.columns.size()) {
          table.columns.push_back(name);
          taken.push_back(false);
          widened = true;
        }
        taken[at] = true;
        block.positions.push_back(at);
      }
      continue;
    }
    if (block.error_table) {
      // Only the first error record is kept, and reading goes on, so rows of other tables stay
      // beside the error.
      if (table.error) continue;
      std::size_t at = 0;
      while (at < header.size() && header[at] != "error") ++at;
      std::string message = at < fields.size() ? std::string(cell_text(at)) : std::string();
      // A record too short to reach the error column, or an empty message, must still report a
      // failure.
      if (message.empty()) message = "Flux 查询在服务器端出错";
      table.error = std::move(message);
      continue;
    }
    models::Row row;
    if (block.same_as_first) {
      row.reserve(fields.size());
      for (std::size_t i = 0; i < fields.size(); ++i) row.push_back(typed(i, cell_text(i)));
    } else {
      // Fields past the header have no position and are cut off. The row is sized by the furthest
      // column its fields reach, not by their number: with positions 0, 2, 1 a record of two
      // fields needs three slots, and slot 1 keeps a default cell.
      const std::size_t n = std::min(fields.size(), block.width);
      std::size_t length = 0;
      for (std::size_t i = 0; i < n; ++i) length = std::max(length, block.positions[i] + 1);
      row.resize(length);
      for (std::size_t i = 0; i < n; ++i) row[block.positions[i]] = typed(i, cell_text(i));
    }
    table.rows.push_back(std::move(row));
  }
  // Rows read before a later header added columns are too short and are filled up here. If no
  // column was added, a row may stay shorter than the column list.
  if (widened)
    for (auto& row : table.rows)
      if (row.size() < table.columns.size()) row.resize(table.columns.size());
  return table;
}

// Gives the texts of the first _value column; cells there that are not strings are passed over,
// and without such a column the list is empty. The length check is needed because rows may be
// shorter than the columns.
std::vector<std::string> value_column_texts(const std::vector<std::string>& columns,
                                            const std::vector<models::Row>& rows) {
  std::vector<std::string> out;
  std::size_t index = 0;
  while (index < columns.size() && columns[index] != "_value") ++index;
  if (index == columns.size()) return out;
  for (const auto& row : rows)
    if (index < row.size() && row[index].is_string()) out.emplace_back(row[index].get_string());
  return out;
}

}  // namespace quorvanta::database::influxdb
