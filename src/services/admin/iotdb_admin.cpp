/*
 * Turns user input into IoTDB statements and reads the server's answers back into records. The
 * statement builders pass paths, names and type words through the checks, which throw
 * IoTDBInputError, before they format any text; inserted values go through iotdb_value_literal,
 * which picks or adds the quoting. On the way back, a QueryResult is wrapped in Answer, which
 * finds columns by folded name, and each reader copies cells out with its own fallbacks. Builders
 * and readers do no I/O; a client is called just by the two listing functions near the end. The
 * closing tables map the record types to JSON keys.
 */
#include "services/admin/iotdb_admin.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "database/client.hpp"
#include "database/iotdb/answer_columns.hpp"
#include "database/iotdb/path_grammar.hpp"
#include "services/query/smart_sql.hpp"
#include "utils/json/writer.hpp"
#include "utils/text.hpp"

namespace quorvanta::services {
namespace {

// Entries must be upper case, because check_word raises the user's word to upper case before
// comparing. The order here is also the order of the list shown in the error message.
constexpr std::array<std::string_view, 6> kDataTypes = {"BOOLEAN", "INT32",  "INT64",
                                                        "FLOAT",   "DOUBLE", "TEXT"};
// The types whose maximum, minimum and average every 1.x server computes.
constexpr std::array<std::string_view, 4> kNumericTypes = {"INT32", "INT64", "FLOAT", "DOUBLE"};
// A word added here is accepted both for templates and for single time series, since both builders
// call validate_iotdb_encoding.
constexpr std::array<std::string_view, 12> kEncodings = {
    "PLAIN",   "DICTIONARY", "RLE",  "DIFF",  "TS_2DIFF", "BITMAP",
    "GORILLA", "REGULAR",    "FREQ", "CHIMP", "SPRINTZ",  "RLBE"};
constexpr std::array<std::string_view, 6> kCompressions = {"UNCOMPRESSED", "SNAPPY", "GZIP",
                                                           "LZ4",          "ZSTD",   "LZMA2"};

// Accepts a word in any letter case and returns silently; otherwise throws with the whole list of
// valid words. Callers keep their own spelling, so a builder that wants upper case in the
// statement has to convert it again.
template <std::size_t N>
void check_word(std::string_view name, const std::array<std::string_view, N>& names,
                std::string_view what) {
  const std::string upper = text::to_upper(name);
  for (std::string_view n : names)
    if (upper == n) return;
  // Reached when no entry matched. The names are written as a quoted list, such as ["INT32",
  // "INT64"], for the message.
  std::string list = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) list += ", ";
    list += '"';
    list += names[i];
    list += '"';
  }
  list += ']';
  throw IoTDBInputError(fmt::format("无效的{} '{}'. 有效值: {}", what, name, list));
}

// Puts a bare comma between items and does no quoting, so items must already be finished names or
// literals. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// A number as IoTDB reads one: digits with an optional sign, fraction and exponent.
bool is_number_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits before and after the point share one count, so "5." and ".5" both pass while "-" and
  // "." fail.
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent;
    // An exponent mark needs at least one digit after it: "1e5" and "1e-5" pass, "1e" and "1e+" do
    // not.
    if (exponent == 0) return false;
  }
  // Leftover characters make the text no number, so "12abc" is later written as quoted text
  // instead of going bare into the statement.
  return i == s.size();
}

// Folds ASCII letters of `a` alone, so `b` must be passed in lower case or it cannot match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// ---- answers --------------------------------------------------------------------------------

// The columns and rows of an answer: its first series, or its flat members without one.
struct Answer {
  // Both pointers borrow from the QueryResult given to the constructor, so an Answer must not
  // outlive it. Null means the answer carried no such part, and the methods below treat that as
  // zero columns or no rows.
  const std::vector<std::string>* columns = nullptr;
  const std::vector<models::Row>* rows = nullptr;

  explicit Answer(const models::QueryResult& result) {
    // A non-empty series takes precedence over the flat members. Just the first series of the
    // first result is read; further ones are ignored.
    if (!result.results.empty() && result.results.front().series &&
        !result.results.front().series->empty()) {
      const models::Series& s = result.results.front().series->front();
      columns = &s.columns;
      rows = &s.values;
    } else {
      if (result.columns) columns = &*result.columns;
      if (result.data) rows = &*result.data;
    }
  }

  const std::vector<models::Row>& all_rows() const {
    // A static empty vector gives the returned reference something lasting to point at when the
    // answer has no rows.
    static const std::vector<models::Row> none;
    return rows ? *rows : none;
  }
  std::size_t width() const { return columns ? columns->size() : 0; }

  // The first column whose key is one of `keys`.
  std::optional<std::size_t> column(std::initializer_list<std::string_view> keys) const {
    if (!columns) return std::nullopt;
    return database::iotdb::find_answer_column(*columns, keys);
  }
  // The first column whose key begins with `prefix`.
  std::optional<std::size_t> column_starting(std::string_view prefix) const {
    // The prefix is compared with folded column names, so it must be written in folded form
    // itself, as the callers' "avg(" and "maxvalue(" are.
    if (!columns) return std::nullopt;
    for (std::size_t i = 0; i < columns->size(); ++i)
      if (database::iotdb::folded_column_name((*columns)[i]).starts_with(prefix)) return i;
    return std::nullopt;
  }
};

// Gives nothing for a column that was not found, a row too short to reach it, or a JSON null; the
// caller cannot tell these apart.
std::optional<std::string> cell_text(const models::Row& row, std::optional<std::size_t> column) {
  if (!column) return std::nullopt;
  return row_value_text(row, *column);
}

// The fallback also replaces a JSON null, not just a missing column. An empty string in the cell
// counts as text and is kept.
std::string cell_text_or(const models::Row& row, std::optional<std::size_t> column,
                         std::string_view fallback) {
  auto text = cell_text(row, column);
  return text ? std::move(*text) : std::string(fallback);
}

// Copies the cell with its JSON type intact, so numbers stay numbers. Use cell_text where text is
// wanted.
boost::json::value cell_or_null(const models::Row& row, std::optional<std::size_t> column) {
  if (!column || *column >= row.size()) return nullptr;
  return row[*column];
}

// Returns a pointer into the row, valid as long as the row is. A null pointer means there is no
// such cell, whereas a cell holding JSON null gives a real pointer, so callers still have to test
// the type.
const boost::json::value* cell(const models::Row& row, std::optional<std::size_t> column) {
  if (!column || *column >= row.size()) return nullptr;
  return &row[*column];
}

// Accepts integers alone: a double such as 3.0 gives nothing, and so does an unsigned value above
// the int64 maximum, which would otherwise turn negative in the cast.
std::optional<std::int64_t> whole_number(const boost::json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() &&
      v.as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.as_uint64());
  return std::nullopt;
}

// A signed decimal spelled by the whole text; nothing for any other text.
std::optional<std::int64_t> decimal_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The limit is 2^63, one more than the int64 maximum, because the smallest int64 has that
  // magnitude. The surplus value is refused for positive numbers after the loop.
  constexpr std::uint64_t kLimit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so magnitude * 10 + digit cannot pass the limit. With magnitude
    // 922337203685477580, digit 8 gives exactly 2^63 and is let through; digit 9 lowers the bound
    // to 922337203685477579 and is refused.
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  // The subtraction is done unsigned because negating 2^63 as a signed number would overflow.
  // Unsigned wrap-around followed by the cast yields the right negative value, down to the int64
  // minimum.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// ---- checks ---------------------------------------------------------------------------------

void validate_iotdb_data_type(std::string_view name) {
  // The last argument is the noun placed in the error message, here "data type".
  check_word(name, kDataTypes, "数据类型");
}
void validate_iotdb_encoding(std::string_view name) {
  check_word(name, kEncodings, "编码类型");
}
void validate_iotdb_compression(std::string_view name) {
  check_word(name, kCompressions, "压缩类型");
}

// The second argument of is_iotdb_path allows wildcards, which is granted for PathUse::Read alone.
// Other uses must name one exact path, so that a statement that changes something cannot spread
// over many series.
void check_iotdb_path(std::string_view path, PathUse use) {
  if (is_iotdb_path(path, use == PathUse::Read)) return;
  // Checks again with wildcards allowed, just to choose the message: a path that passes now was
  // well formed and failed because of * or **.
  if (use == PathUse::Change && is_iotdb_path(path, true))
    throw IoTDBInputError(fmt::format("路径 '{}' 不能含有通配符 * 或 **", path));
  throw IoTDBInputError(
      fmt::format("无效的 IoTDB 路径 '{}': "
                  "每一级须由字母、数字、下划线组成，或写在反引号中（其中的反引号写两次）",
                  path));
}

// Checks a single path level, such as a measurement or template name, where check_iotdb_path
// checks a whole path. `what` is the noun for the message.
void check_iotdb_name(std::string_view name, std::string_view what) {
  if (is_iotdb_node(name)) return;
  throw IoTDBInputError(
      fmt::format("无效的{} '{}': 须由字母、数字、下划线组成，或写在反引号中（其中的反引号写两次）",
                  what, name));
}

namespace {

// Whether the value is one whole quoted text as the server's reader takes it: from its opening
// quote, a backslash escapes the character after it and a doubled quote stands for one, and
// the first quote that does neither closes the text at the value's last character.
bool one_quoted_text(std::string_view value) {
  if (value.size() < 2 || (value.front() != '\'' && value.front() != '"')) return false;
  const char quote = value.front();
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '\\') {
      // Steps over the escaped character, so a quote after a backslash does not close the text.
      ++i;
    } else if (value[i] == quote) {
      // A doubled quote is skipped as a pair. In 'it''s' the quotes at indexes 3 and 4 are passed
      // over, and the one at index 6 closes the text at its last character.
      if (i + 1 < value.size() && value[i + 1] == quote) {
        ++i;
        continue;
      }
      return i + 1 == value.size();
    }
  }
  // No closing quote was found. In 'ab\' the final quote is consumed by the backslash, so the text
  // is still open at its end.
  return false;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// X'…' (or x'…'): a BLOB literal; `well_formed` when it holds pairs of hexadecimal digits.
bool blob_literal(std::string_view value, bool& well_formed) {
  // Three characters is the shortest form, X'', and the size test keeps X' from using one quote as
  // both opening and closing.
  if (value.size() < 3 || (value[0] != 'X' && value[0] != 'x') || value[1] != '\'' ||
      value.back() != '\'')
    return false;
  const std::string_view digits = value.substr(2, value.size() - 3);
  // X'' passes as an empty BLOB, since zero digits are an even count; X'0AF' has three digits and
  // is marked malformed. The function still returns true then, so the caller can report it instead
  // of quoting it as text.
  well_formed = digits.size() % 2 == 0 && std::all_of(digits.begin(), digits.end(), is_hex_digit);
  return true;
}

}  // namespace

// Decides how a user's value appears in the statement. Numbers, true, false, null, well-formed
// BLOBs and complete quoted texts pass through unchanged; other input is quoted here or refused.
// So 1.5 stays 1.5, on becomes 'on', and it's becomes 'it''s'. The tests run from the most
// specific form to plain text, so quoting must stay last.
std::string iotdb_value_literal(std::string_view value) {
  if (is_number_literal(value)) return std::string(value);
  if (equals_ignoring_case(value, "true") || equals_ignoring_case(value, "false") ||
      equals_ignoring_case(value, "null")) {
    return std::string(value);
  }
  bool blob_ok = false;
  if (blob_literal(value, blob_ok)) {
    if (!blob_ok)
      throw IoTDBInputError(
          fmt::format("值 {} 不是有效的 BLOB 字面量：X'' 中须为成对的十六进制数字", value));
    return std::string(value);
  }
  // Text that starts and ends with the same quote but fails this test is refused below, not quoted
  // again: 'it's' closes at its second quote, so what the user meant is unclear. A value with just
  // an opening quote, such as 'abc, goes on and becomes '''abc'.
  if (one_quoted_text(value)) return std::string(value);
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
      value.back() == value.front())
    throw IoTDBInputError(
        fmt::format("值 {} 的引号在末尾之前就结束了文本：其中的引号须写两次", value));
  // Any other value is text: written between single quotes with each ' doubled.
  std::string out = "'";
  // Backslashes elsewhere are copied as they are, so C:\tmp becomes 'C:\tmp'.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // The server's reader takes a backslash as escaping the character after it, so one before
    // a quote, or at the end, would carry the text past its closing quote.
    if (c == '\\' && (i + 1 == value.size() || value[i + 1] == '\''))
      throw IoTDBInputError(fmt::format("值 {} 含有无法写入的反斜杠（位于引号前或末尾）", value));
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// ---- statements -----------------------------------------------------------------------------

std::string create_template_statement(const TemplateInfo& info) {
  // The two emptiness tests come before the grammar check to give the user a plainer message than
  // an invalid-name error.
  if (info.name.empty()) throw IoTDBInputError("模板名称不能为空");
  if (info.measurements.empty()) throw IoTDBInputError("模板必须至少包含一个测量点");
  check_iotdb_name(info.name, "模板名称");
  for (std::size_t i = 0; i < info.measurements.size(); ++i) {
    if (info.measurements[i].empty())
      throw IoTDBInputError(fmt::format("第 {} 个测量点名称不能为空", i + 1));
    check_iotdb_name(info.measurements[i], "测量点名称");
    // The three lists may be shorter than the measurements. Just the entries that exist are
    // checked; the gaps are filled with defaults when the statement is written, and entries beyond
    // the last measurement are neither checked nor used.
    if (i < info.data_types.size()) validate_iotdb_data_type(info.data_types[i]);
    if (i < info.encodings.size()) validate_iotdb_encoding(info.encodings[i]);
    if (i < info.compressions.size()) validate_iotdb_compression(info.compressions[i]);
  }
  // Picks the i-th word in upper case, or the default when the list is too short. The upper-casing
  // matches what the checks above accepted.
  auto word = [](const std::vector<std::string>& list, std::size_t i, std::string_view fallback) {
    return i < list.size() ? text::to_upper(list[i]) : std::string(fallback);
  };
  std::string out = fmt::format("CREATE SCHEMA TEMPLATE {} (", info.name);
  for (std::size_t i = 0; i < info.measurements.size(); ++i) {
    if (i) out += ", ";
    // Measurement s1 with no types given, in template t1, yields CREATE SCHEMA TEMPLATE t1 (s1
    // FLOAT encoding=PLAIN compression=SNAPPY).
    out += fmt::format("{} {} encoding={} compression={}", info.measurements[i],
                       word(info.data_types, i, "FLOAT"), word(info.encodings, i, "PLAIN"),
                       word(info.compressions, i, "SNAPPY"));
  }
  out += ')';
  return out;
}

// `verb` is written as given and must be a statement keyword. With CREATE, root.sg1 and a ttl of
// 3600 the result is CREATE STORAGE GROUP root.sg1 WITH TTL 3600; without a ttl the clause is left
// off.
std::string storage_group_statement(std::string_view verb, std::string_view storage_group,
                                    std::optional<std::int64_t> ttl) {
  check_iotdb_path(storage_group, PathUse::Change);
  // Refused rather than prefixed: the user sees the path the statement names.
  if (!storage_group.starts_with("root."))
    throw IoTDBInputError(fmt::format("存储组路径 '{}' 必须以 'root.' 开头，如 root.{}",
                                      storage_group, storage_group));
  std::string out = fmt::format("{} STORAGE GROUP {}", verb, storage_group);
  if (ttl) out += fmt::format(" WITH TTL {}", *ttl);
  return out;
}

// Encoding and compression are checked when given and left out of the statement when not, unlike
// in templates, where defaults are spelled out. For root.sg1.d1.s1, int32 and rle the result is
// CREATE TIMESERIES root.sg1.d1.s1 WITH DATATYPE=INT32,ENCODING=RLE.
std::string create_timeseries_statement(std::string_view path, std::string_view data_type,
                                        const std::optional<std::string>& encoding,
                                        const std::optional<std::string>& compression) {
  if (!path.starts_with("root.")) throw IoTDBInputError("时间序列路径必须以 'root.' 开头");
  check_iotdb_path(path, PathUse::Change);
  validate_iotdb_data_type(data_type);
  if (encoding) validate_iotdb_encoding(*encoding);
  if (compression) validate_iotdb_compression(*compression);
  std::string out =
      fmt::format("CREATE TIMESERIES {} WITH DATATYPE={}", path, text::to_upper(data_type));
  if (encoding) out += ",ENCODING=" + text::to_upper(*encoding);
  if (compression) out += ",COMPRESSION=" + text::to_upper(*compression);
  return out;
}

// Measurements and values pair up by position, hence the size test first. Device root.sg1.d1 at
// 1000 with s1, s2 and 1.5, on gives INSERT INTO root.sg1.d1(timestamp,s1,s2)
// VALUES(1000,1.5,'on').
std::string insert_statement(std::string_view device, std::int64_t timestamp,
                             const std::vector<std::string>& measurements,
                             const std::vector<std::string>& values) {
  if (measurements.size() != values.size()) throw IoTDBInputError("测量点和值的数量不匹配");
  check_iotdb_path(device, PathUse::Change);
  // The timestamp column leads the list because the timestamp is written first in VALUES.
  std::vector<std::string> columns{"timestamp"};
  for (const std::string& m : measurements) {
    check_iotdb_name(m, "测量点名称");
    columns.push_back(m);
  }
  std::vector<std::string> literals;
  for (const std::string& v : values) literals.push_back(iotdb_value_literal(v));
  return fmt::format("INSERT INTO {}({}) VALUES({},{})", device, joined(columns), timestamp,
                     joined(literals));
}

// Builds a query whose columns timeseries_statistics reads back by their function names. Wildcards
// are allowed, since the statement just reads.
std::string statistics_statement(std::string_view timeseries, bool numeric) {
  check_iotdb_path(timeseries, PathUse::Read);
  const std::vector<std::string> nodes = database::iotdb::split_iotdb_path(timeseries);
  if (nodes.size() < 2)
    throw IoTDBInputError(fmt::format(
        "时间序列路径 '{}' 须由设备路径和测量点名称组成，如 root.sg1.d1.s1", timeseries));
  const std::string& measurement = nodes.back();
  // Cuts off the last node and the dot before it: root.sg1.d1.s1 has 14 characters, less 2 for s1
  // and 1 for the dot leaves the 11 of root.sg1.d1. This relies on the node keeping the spelling
  // it has in the path, back quotes included.
  const std::string_view device = timeseries.substr(0, timeseries.size() - measurement.size() - 1);
  // A series of another type is asked for its count alone, because the other functions are not
  // computed for every type.
  if (!numeric) return fmt::format("SELECT COUNT({}) FROM {}", measurement, device);
  return fmt::format("SELECT COUNT({0}), MAX_VALUE({0}), MIN_VALUE({0}), AVG({0}) FROM {1}",
                     measurement, device);
}

// Accepts a device as a full path or relative to its storage group. With root.sg1, both d1 and
// root.sg1.d1 give root.sg1.d1; an empty device gives the group itself. A full path outside the
// group is kept rather than prefixed.
std::string timeseries_listing_path(std::string_view storage_group, std::string_view device) {
  if (device.empty()) return std::string(storage_group);
  if (device.starts_with(storage_group)) return std::string(device);
  if (device.starts_with("root.")) return std::string(device);
  return fmt::format("{}.{}", storage_group, device);
}

// ---- answers --------------------------------------------------------------------------------

std::optional<std::string> row_value_text(const models::Row& row, std::size_t index) {
  // A short row and a JSON null both give nothing. Strings come back without JSON quotes; numbers
  // and nested values are written as JSON text.
  if (index >= row.size()) return std::nullopt;
  const boost::json::value& v = row[index];
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_bool()) return std::string(v.as_bool() ? "true" : "false");
  return json::write_value(v);
}

std::size_t count_rows(const models::QueryResult& result) {
  return Answer(result).all_rows().size();
}

std::vector<boost::json::array> data_rows(const models::QueryResult& result) {
  // Returns a copy, so the rows stay usable after `result` is gone.
  return Answer(result).all_rows();
}

std::vector<std::string> template_names(const models::QueryResult& result) {
  const Answer a(result);
  const auto name = a.column({"templatename"});
  std::vector<std::string> out;
  // Cells that are not strings are passed over, and without the name column the result is empty.
  for (const models::Row& row : a.all_rows())
    if (const auto* v = cell(row, name); v && v->is_string()) out.emplace_back(v->as_string());
  return out;
}

TemplateInfo template_info(std::string name, const models::QueryResult& result) {
  const Answer a(result);
  // The order of these columns must match the order of `lists` below, since index k pairs a column
  // with the list it fills.
  const std::array<std::optional<std::size_t>, 4> columns = {
      a.column({"childnodes", "measurement", "measurements"}), a.column({"datatype"}),
      a.column({"encoding"}), a.column({"compression", "compressor"})};
  TemplateInfo info;
  info.name = std::move(name);
  std::array<std::vector<std::string>*, 4> lists = {&info.measurements, &info.data_types,
                                                    &info.encodings, &info.compressions};
  for (const models::Row& row : a.all_rows())
    for (std::size_t k = 0; k < 4; ++k)
      if (const auto* v = cell(row, columns[k]); v && v->is_string())
        lists[k]->emplace_back(v->as_string());
  return info;
}

std::vector<IoTDBUserInfo> users(const models::QueryResult& result) {
  const Answer a(result);
  const auto user = a.column({"user", "username"});
  std::vector<IoTDBUserInfo> out;
  for (const models::Row& row : a.all_rows()) {
    auto name = cell_text(row, user);
    if (!name) continue;
    // The flag is derived from the name alone and is case-sensitive: root and db_admin count,
    // Admin does not. The privileges are left empty here.
    const bool admin = *name == "root" || name->find("admin") != std::string::npos;
    out.push_back({std::move(*name), admin, {}});
  }
  return out;
}

// Rows shorter than the column list are not guessed at: their length goes into `skipped` and the
// row is dropped, so a caller can compare it with `expected`. With four columns, a row of three
// cells adds 3 to `skipped`. Longer rows are still read.
ReadRows<IoTDBFunctionInfo> functions(const models::QueryResult& result) {
  const Answer a(result);
  const auto name = a.column({"functionname", "name"});
  const auto type = a.column({"functiontype", "type"});
  const auto class_name = a.column({"classname(udf)", "classname"});
  const auto description = a.column({"description"});
  ReadRows<IoTDBFunctionInfo> out;
  out.expected = a.width();
  for (const models::Row& row : a.all_rows()) {
    if (row.size() < a.width()) {
      out.skipped.push_back(row.size());
      continue;
    }
    out.records.push_back({cell_text_or(row, name, ""), cell_text_or(row, type, "UDF"),
                           cell_text_or(row, class_name, ""), cell_text(row, description)});
  }
  return out;
}

// Handles short rows as functions() does. A missing state is shown as UNKNOWN, while other missing
// cells become empty text.
ReadRows<IoTDBTriggerInfo> triggers(const models::QueryResult& result) {
  const Answer a(result);
  const auto name = a.column({"triggername", "name"});
  const auto status = a.column({"state", "status"});
  const auto event = a.column({"event"});
  const auto path = a.column({"pathpattern", "path"});
  const auto class_name = a.column({"classname"});
  ReadRows<IoTDBTriggerInfo> out;
  out.expected = a.width();
  for (const models::Row& row : a.all_rows()) {
    if (row.size() < a.width()) {
      out.skipped.push_back(row.size());
      continue;
    }
    out.records.push_back({cell_text_or(row, name, ""), cell_text_or(row, status, "UNKNOWN"),
                           cell_text_or(row, event, ""), cell_text_or(row, path, ""),
                           cell_text_or(row, class_name, "")});
  }
  return out;
}

ReadRows<IoTDBClusterNode> cluster_nodes(const models::QueryResult& result) {
  const Answer a(result);
  const auto id = a.column({"nodeid"});
  const auto type = a.column({"nodetype"});
  // Several headings are accepted for the address and the port, so answers that label them
  // differently fill the same fields.
  const auto host = a.column({"internaladdress", "host", "rpcaddress"});
  const auto port = a.column({"internalport", "port", "rpcport"});
  const auto status = a.column({"status"});
  ReadRows<IoTDBClusterNode> out;
  out.expected = a.width();
  for (const models::Row& row : a.all_rows()) {
    if (row.size() < a.width()) {
      out.skipped.push_back(row.size());
      continue;
    }
    // Null when the answer has no port column; the port is then 0, the same value port_number
    // gives for an unreadable one.
    const auto* p = cell(row, port);
    out.records.push_back({cell_text_or(row, id, ""), cell_text_or(row, type, ""),
                           cell_text_or(row, host, ""), p ? port_number(*p) : 0,
                           cell_text_or(row, status, "UNKNOWN")});
  }
  return out;
}

// Describes the first row and ignores later ones. The name is required and its absence throws; the
// other fields take fallbacks, and a missing alias stays unset.
IoTDBTimeseriesInfo timeseries_info(const models::QueryResult& result) {
  const Answer a(result);
  if (a.all_rows().empty()) throw IoTDBInputError("时间序列不存在");
  const models::Row& row = a.all_rows().front();
  auto name = cell_text(row, a.column({"timeseries"}));
  if (!name) throw IoTDBInputError("时间序列名称不存在");
  IoTDBTimeseriesInfo info;
  info.name = std::move(*name);
  info.alias = cell_text(row, a.column({"alias"}));
  info.storage_group = cell_text_or(row, a.column({"database", "storagegroup"}), "");
  info.data_type = cell_text_or(row, a.column({"datatype"}), "UNKNOWN");
  info.encoding = cell_text_or(row, a.column({"encoding"}), "PLAIN");
  info.compression = cell_text_or(row, a.column({"compression", "compressor"}), "UNCOMPRESSED");
  return info;
}

// True when each listed series has a numeric type, which is the condition for passing `numeric` to
// statistics_statement. A wildcard path can list several series, and one TEXT among them makes the
// answer false, as does an empty list or a missing type.
bool numeric_timeseries(const models::QueryResult& show_timeseries) {
  const Answer a(show_timeseries);
  const auto type = a.column({"datatype"});
  if (!type || a.all_rows().empty()) return false;
  for (const models::Row& row : a.all_rows()) {
    const auto name = cell_text(row, type);
    if (!name) return false;
    const std::string upper = text::to_upper(*name);
    if (std::find(kNumericTypes.begin(), kNumericTypes.end(), upper) == kNumericTypes.end())
      return false;
  }
  return true;
}

boost::json::object timeseries_statistics(std::string_view timeseries,
                                          const models::QueryResult& result) {
  const Answer a(result);
  boost::json::object out;
  // Sets every key up front so the object has the same shape for an empty answer. Boost.JSON keeps
  // insertion order, and later assignments replace values in place, so the keys stay in this
  // order.
  out["avg"] = nullptr;
  out["count"] = 0;
  out["max"] = nullptr;
  out["min"] = nullptr;
  out["timeseries"] = timeseries;
  if (a.all_rows().empty()) return out;
  const models::Row& row = a.all_rows().front();
  // After a count-only query there are no such columns, so avg, max and min remain null.
  out["avg"] = cell_or_null(row, a.column_starting("avg("));
  if (const auto* c = cell(row, a.column_starting("count(")))
    if (auto n = whole_number(*c)) out["count"] = *n;
  out["max"] = cell_or_null(row, a.column_starting("maxvalue("));
  out["min"] = cell_or_null(row, a.column_starting("minvalue("));
  return out;
}

// Zero covers an empty answer, a missing column, an unreadable cell and a negative number as well
// as a true count of zero.
std::uint64_t reported_count(const models::QueryResult& result) {
  const Answer a(result);
  if (a.all_rows().empty()) return 0;
  // The prefix has no parenthesis, so both a plain count heading and one like count(...) match.
  const auto* c = cell(a.all_rows().front(), a.column_starting("count"));
  if (!c) return 0;
  std::optional<std::int64_t> n = whole_number(*c);
  // Some answers carry the number as text, so "12" is read as 12.
  if (!n && c->is_string()) n = decimal_text(c->as_string());
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

std::int32_t port_number(const boost::json::value& cell) {
  std::optional<std::int64_t> n;
  if (cell.is_string())
    n = decimal_text(cell.as_string());
  else
    n = whole_number(cell);
  if (!n) return 0;
  // Keeps the low 32 bits instead of refusing large numbers: 4294967297 becomes 1. No check for
  // the valid port range is made here.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)));
}

// ---- listings by client kind ----------------------------------------------------------------

std::vector<std::string> list_devices(const database::DatabaseClient& client,
                                      const std::string& storage_group) {
  return client.list_client_devices(storage_group);
}

std::vector<std::string> list_timeseries(const database::DatabaseClient& client,
                                         const std::string& storage_group,
                                         const std::string& device) {
  const std::string path = timeseries_listing_path(storage_group, device);
  // The path grammar belongs to IoTDB, so names for other kinds of client are passed on without
  // this check. The client gets both the original parts and the combined path.
  if (client.db_type() == models::DbType::IoTDB) check_iotdb_path(path, PathUse::Read);
  return client.list_client_timeseries(storage_group, device, path);
}

}  // namespace quorvanta::services

namespace quorvanta::json {
namespace {
using services::IoTDBClusterNode;
using services::IoTDBFunctionInfo;
using services::IoTDBTimeseriesInfo;
using services::IoTDBTriggerInfo;
using services::IoTDBUserInfo;
using services::TemplateInfo;

// Each entry ties a JSON key to a member. The strings are the external names, so changing one
// changes the JSON, whereas a member can be renamed without affecting it.
constexpr auto kTemplateFields = std::make_tuple(
    field("name", &TemplateInfo::name), field("measurements", &TemplateInfo::measurements),
    field("data_types", &TemplateInfo::data_types), field("encodings", &TemplateInfo::encodings),
    field("compressions", &TemplateInfo::compressions));
constexpr auto kUserFields = std::make_tuple(field("username", &IoTDBUserInfo::username),
                                             field("is_admin", &IoTDBUserInfo::is_admin),
                                             field("privileges", &IoTDBUserInfo::privileges));
constexpr auto kFunctionFields =
    std::make_tuple(field("name", &IoTDBFunctionInfo::name),
                    field("function_type", &IoTDBFunctionInfo::function_type),
                    field("class_name", &IoTDBFunctionInfo::class_name),
                    field("description", &IoTDBFunctionInfo::description));
constexpr auto kTriggerFields = std::make_tuple(
    field("name", &IoTDBTriggerInfo::name), field("status", &IoTDBTriggerInfo::status),
    field("event", &IoTDBTriggerInfo::event), field("path", &IoTDBTriggerInfo::path),
    field("class_name", &IoTDBTriggerInfo::class_name));
// Tags and attributes are part of the JSON even though timeseries_info leaves them at their
// default values.
constexpr auto kTimeseriesFields = std::make_tuple(
    field("name", &IoTDBTimeseriesInfo::name), field("alias", &IoTDBTimeseriesInfo::alias),
    field("storage_group", &IoTDBTimeseriesInfo::storage_group),
    field("data_type", &IoTDBTimeseriesInfo::data_type),
    field("encoding", &IoTDBTimeseriesInfo::encoding),
    field("compression", &IoTDBTimeseriesInfo::compression),
    field("tags", &IoTDBTimeseriesInfo::tags),
    field("attributes", &IoTDBTimeseriesInfo::attributes));
constexpr auto kClusterFields = std::make_tuple(
    field("node_id", &IoTDBClusterNode::node_id), field("node_type", &IoTDBClusterNode::node_type),
    field("host", &IoTDBClusterNode::host), field("port", &IoTDBClusterNode::port),
    field("status", &IoTDBClusterNode::status));
}  // namespace
}  // namespace quorvanta::json

// These lines stand outside any namespace, so the types are fully qualified. Each pairs a type
// with its own table from above; a new record type needs both a table and a line here.
QV_JSON_RECORD_IMPL(quorvanta::services::TemplateInfo, "TemplateInfo", kTemplateFields)
QV_JSON_RECORD_IMPL(quorvanta::services::IoTDBUserInfo, "IoTDBUserInfo", kUserFields)
QV_JSON_RECORD_IMPL(quorvanta::services::IoTDBFunctionInfo, "IoTDBFunctionInfo", kFunctionFields)
QV_JSON_RECORD_IMPL(quorvanta::services::IoTDBTriggerInfo, "IoTDBTriggerInfo", kTriggerFields)
QV_JSON_RECORD_IMPL(quorvanta::services::IoTDBTimeseriesInfo, "IoTDBTimeseriesInfo",
                    kTimeseriesFields)
QV_JSON_RECORD_IMPL(quorvanta::services::IoTDBClusterNode, "IoTDBClusterNode", kClusterFields)
