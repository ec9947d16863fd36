/*
 * Turns the binary parts of an IoTDB answer into rows of JSON values. plan_result_layout comes
 * first and gives each result column a type and a buffer; decode_data_set then reads whole column
 * buffers by that layout, and decode_row_blobs reads one blob per row. Both append to the caller's
 * list and take each value through read_value, which moves a cursor by the width of the type, so a
 * wrong type in the layout would also shift the values behind it.
 */
#include "database/iotdb/result_decoder.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "utils/json/number.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kIoTDBClient);

namespace quorvanta::database::iotdb {
namespace {

std::uint32_t be32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

std::uint64_t be64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

// A TIMESTAMP value (milliseconds since 1970, as the time column counts) as RFC 3339 text in
// UTC, as the times beside it are shown, the fraction without trailing zeros; a value outside
// the years 0000 to 9999 stays a number.
boost::json::value timestamp_value(std::int64_t ms) {
  using namespace std::chrono;
  constexpr std::int64_t kFirst = -62167219200000;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  if (ms < kFirst || ms > kLast) return boost::json::value(ms);
  const sys_time<milliseconds> at{milliseconds(ms)};
  // Rounded down, not towards zero, so times before 1970 keep a clock that counts forward: -1 ms
  // is 1969-12-31 with 23:59:59.999.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{at - day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // Padded to three digits first, so 50 ms becomes 050 and then .05. Zero is left out beforehand,
  // as stripping it would empty the text.
  if (const auto fraction = clock.subseconds().count(); fraction != 0) {
    std::string digits = fmt::format("{:03}", fraction);
    while (digits.back() == '0') digits.pop_back();
    text += '.' + digits;
  }
  text += 'Z';
  return boost::json::value(std::move(text));
}

std::string hex_text(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  out.reserve(2 + bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// What one column's values held that the log should hear of.
struct ColumnNotes {
  std::size_t bad_dates = 0;
  std::int32_t first_bad_date = 0;

  void bad_date(std::int32_t number) {
    if (bad_dates++ == 0) first_bad_date = number;
  }
  void log(std::string_view column) const {
    if (bad_dates > 0)
      QLOG_WARN("列 {} 有 {} 个 DATE 值不是有效日期（如 {}），按原数字返回", column, bad_dates,
                first_bad_date);
  }
};

// Reads one packed value at the cursor and moves it on; nothing when the buffer is used up.
// A length prefix that does not fit ends a column buffer; in a row blob only the prefix is
// passed over, so the next column is still read.
std::optional<boost::json::value> read_value(ValueType type, std::string_view buf, std::size_t& pos,
                                             ColumnNotes* notes = nullptr, bool in_row = false) {
  // pos must not lie past the end, or the subtraction wraps to a huge number. Each case tests left
  // before it moves pos, so a failed read leaves the cursor where it was.
  const std::size_t left = buf.size() - pos;
  const char* p = buf.data() + pos;
  switch (type) {
    case ValueType::Boolean:
      if (left < 1) return std::nullopt;
      pos += 1;
      return boost::json::value(*p != 0);
    case ValueType::Int32:
      if (left < 4) return std::nullopt;
      pos += 4;
      return boost::json::value(static_cast<std::int64_t>(static_cast<std::int32_t>(be32(p))));
    case ValueType::Date: {
      if (left < 4) return std::nullopt;
      pos += 4;
      const auto number = static_cast<std::int32_t>(be32(p));
      if (auto date = format_iotdb_date(number)) return boost::json::value(std::move(*date));
      if (notes) notes->bad_date(number);
      return boost::json::value(static_cast<std::int64_t>(number));
    }
    case ValueType::Float:
      if (left < 4) return std::nullopt;
      pos += 4;
      return boost::json::value(json::float32_value(std::bit_cast<float>(be32(p))));
    case ValueType::Int64:
      if (left < 8) return std::nullopt;
      pos += 8;
      return boost::json::value(static_cast<std::int64_t>(be64(p)));
    case ValueType::Timestamp:
      if (left < 8) return std::nullopt;
      pos += 8;
      return timestamp_value(static_cast<std::int64_t>(be64(p)));
    case ValueType::Double:
      if (left < 8) return std::nullopt;
      pos += 8;
      return boost::json::value(std::bit_cast<double>(be64(p)));
    case ValueType::Text:
    case ValueType::Blob:
    case ValueType::Unknown: {
      if (left < 4) return std::nullopt;
      const std::uint32_t len = be32(p);
      // At least four bytes are left here, so left - 4 can't wrap, while adding 4 to a length near
      // the 32-bit limit could.
      if (len > left - 4) {
        // A length that doesn't fit still yields a null, not nothing: the caller stores it as this
        // row's cell. In a column the cursor then stands at the end, so the next read reports the
        // buffer as used up.
        pos = in_row ? pos + 4 : buf.size();
        return boost::json::value(nullptr);
      }
      pos += 4 + len;
      const std::string_view bytes(p + 4, len);
      if (type == ValueType::Blob) return boost::json::value(hex_text(bytes));
      // Text that is valid UTF-8 already goes into its cell as it is, with no text in between.
      if (text::is_valid_utf8(bytes))
        return boost::json::value(boost::json::string_view(bytes.data(), bytes.size()));
      return boost::json::value(text::to_lossy_utf8(bytes));
    }
  }
  return std::nullopt;
}

// The number of values a buffer holds when every row is present.
std::size_t count_values(ValueType type, std::string_view buf) {
  // Each successful read moves pos by at least one byte, so the loop ends; a cut tail isn't
  // counted: 10 bytes of INT32 give 2. Without notes passed, a bad date isn't counted here and
  // again when decoded.
  std::size_t pos = 0;
  std::size_t n = 0;
  while (pos < buf.size() && read_value(type, buf, pos)) ++n;
  return n;
}

// Rows are counted from the high bit of each byte, and a set bit means a value: row 10 is byte 1,
// mask 0x20. No bitmap means no gaps, but a row past the end of one counts as absent.
bool present(std::string_view bitmap, std::size_t row) {
  if (bitmap.empty()) return true;
  const std::size_t byte = row / 8;
  if (byte >= bitmap.size()) return false;
  return (static_cast<unsigned char>(bitmap[byte]) & (0x80u >> (row % 8))) != 0;
}

bool named_time(const std::string& name) {
  return text::to_lower(name) == "time";
}

}  // namespace

// Case doesn't matter. A name not listed becomes Unknown, which read_value reads like text, with a
// length in front.
ValueType value_type_from_name(std::string_view name) {
  const std::string upper = text::to_upper(name);
  if (upper == "BOOLEAN") return ValueType::Boolean;
  if (upper == "INT32") return ValueType::Int32;
  if (upper == "INT64") return ValueType::Int64;
  if (upper == "FLOAT") return ValueType::Float;
  if (upper == "DOUBLE") return ValueType::Double;
  if (upper == "TEXT" || upper == "STRING") return ValueType::Text;
  if (upper == "DATE") return ValueType::Date;
  if (upper == "TIMESTAMP") return ValueType::Timestamp;
  if (upper == "BLOB") return ValueType::Blob;
  return ValueType::Unknown;
}

// Splits the number by decimal places: 20240229 gives 2024, 02 and 29, a real day; 20230229 fails
// ok() and gives nothing, and read_value then keeps the number. Years above 9999 get a plus sign,
// so 100000101 is +10000-01-01.
std::optional<std::string> format_iotdb_date(std::int32_t yyyymmdd) {
  if (yyyymmdd <= 0) return std::nullopt;
  const int year = yyyymmdd / 10000;
  const auto month = static_cast<unsigned>(yyyymmdd / 100 % 100);
  const auto day = static_cast<unsigned>(yyyymmdd % 100);
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                        std::chrono::day{day}};
  if (!ymd.ok()) return std::nullopt;
  return fmt::format("{}{:04}-{:02}-{:02}", year > 9999 ? "+" : "", year, month, day);
}

std::vector<std::int64_t> parse_iotdb_timestamps(std::string_view buffer) {
  std::vector<std::int64_t> out;
  out.reserve(buffer.size() / 8);
  for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8)
    out.push_back(static_cast<std::int64_t>(be64(buffer.data() + i)));
  return out;
}

// Each value column is pushed to values and columns together, after the time column if there is
// one, so columns[time_cells + j] names values[j]; both decoders count on that.
ResultLayout plan_result_layout(const StatementReply& reply) {
  ResultLayout layout;
  const std::vector<std::string> names = reply.columns.value_or(std::vector<std::string>{});
  const bool has_rows = reply.rows.data_set.has_value();
  std::size_t first = 0;
  if (has_rows && !reply.ignore_timestamp) {
    layout.time_cell = true;
    // The server's own spelling is kept when its first name is the time column; that name is then
    // no value column. Otherwise a Time heading is put in front and all names stay values.
    layout.columns.emplace_back(!names.empty() && named_time(names[0]) ? names[0] : "Time");
    if (!names.empty() && named_time(names[0])) first = 1;
  }
  // The types follow the columns the server named; without one per column, the value columns.
  const bool types_per_name = reply.data_types.size() == names.size();
  for (std::size_t i = first; i < names.size(); ++i) {
    ResultLayout::Column c;
    const std::size_t position = i - first;
    c.buffer = position;
    // The position is only the fallback. The index can send several columns to one buffer, and a
    // missing name or a negative entry leaves the position in place.
    if (reply.column_name_index) {
      const auto found = reply.column_name_index->find(names[i]);
      if (found != reply.column_name_index->end() && found->second >= 0)
        c.buffer = static_cast<std::size_t>(found->second);
    }
    // With names Time, a, b and a time cell, three types put a at type 1 and two types put it at
    // type 0.
    const std::size_t type_at = types_per_name ? i : position;
    c.type_name = type_at < reply.data_types.size() ? reply.data_types[type_at] : "TEXT";
    c.type = value_type_from_name(c.type_name);
    if (c.type == ValueType::Unknown) QLOG_DEBUG("未知数据类型: {}，尝试解析为文本", c.type_name);
    layout.values.push_back(std::move(c));
    layout.columns.push_back(names[i]);
  }
  return layout;
}

void decode_data_set(const ResultLayout& layout, const DataSetBatch& batch,
                     std::vector<models::Row>& rows) {
  const std::vector<std::int64_t> times = parse_iotdb_timestamps(batch.time);
  std::size_t count = times.size();
  // Without time bytes the first value column's buffer gives the number of rows. This pass has its
  // own cursor; the decoding below starts the buffer again from zero.
  if (batch.time.empty() && !layout.values.empty() && layout.values[0].buffer < batch.values.size())
    count = count_values(layout.values[0].type, batch.values[layout.values[0].buffer]);
  QLOG_DEBUG("解析数据批次: {} 行, {} 个值缓冲区", count, batch.values.size());
  if (count == 0 || layout.columns.empty()) return;

  // The rows first, then column by column: each buffer is read once with its own cursor; a
  // column whose buffer an earlier column already read copies that column's cells.
  const std::size_t first_row = rows.size();
  const std::size_t time_cells = layout.time_cell ? 1 : 0;
  // The rows of later batches follow: the list grows by doubling, not batch by batch.
  if (rows.capacity() < first_row + count)
    rows.reserve(std::max(first_row + count, rows.capacity() * 2));
  for (std::size_t k = 0; k < count; ++k) {
    models::Row& row = rows.emplace_back();
    row.reserve(layout.columns.size());
    if (layout.time_cell) {
      if (k < times.size())
        row.emplace_back(times[k]);
      else
        row.emplace_back(nullptr);
    }
  }
  for (std::size_t j = 0; j < layout.values.size(); ++j) {
    const auto& column = layout.values[j];
    std::size_t earlier = j;
    for (std::size_t i = 0; i < j; ++i)
      if (layout.values[i].buffer == column.buffer) {
        earlier = i;
        break;
      }
    if (earlier != j) {
      for (std::size_t k = 0; k < count; ++k) {
        models::Row& row = rows[first_row + k];
        // Columns are filled from left to right, so the earlier cell exists already. With buffers
        // 0, 1, 0 the third column copies the first, as decoded by the first one's type.
        row.push_back(row[time_cells + earlier]);
      }
      continue;
    }
    const std::string_view buf = column.buffer < batch.values.size()
                                     ? std::string_view(batch.values[column.buffer])
                                     : std::string_view();
    const std::string_view bitmap = column.buffer < batch.bitmaps.size()
                                        ? std::string_view(batch.bitmaps[column.buffer])
                                        : std::string_view();
    std::size_t pos = 0;
    bool used_up = buf.empty();
    ColumnNotes notes;
    for (std::size_t k = 0; k < count; ++k) {
      models::Row& row = rows[first_row + k];
      std::optional<boost::json::value> value;
      // An absent row takes no bytes, so the cursor must not move for it: with bitmap a0 and
      // INT32, rows 0 and 2 read bytes 0-3 and 4-7, and row 1 is null.
      if (!used_up && present(bitmap, k)) {
        value = read_value(column.type, buf, pos, &notes);
        if (!value) used_up = true;
      }
      if (value)
        row.push_back(std::move(*value));
      else
        row.emplace_back(nullptr);
    }
    notes.log(layout.columns[time_cells + j]);
  }
}

// One blob holds a whole row, its values packed one after another in layout order with no bitmap,
// so one cursor runs across the columns. A column the blob has no bytes left for gets null.
void decode_row_blobs(const ResultLayout& layout, const std::vector<std::string>& blobs,
                      std::vector<models::Row>& rows) {
  QLOG_DEBUG("发现query_result字段，包含 {} 行数据", blobs.size());
  if (rows.capacity() < rows.size() + blobs.size())
    rows.reserve(std::max(rows.size() + blobs.size(), rows.capacity() * 2));
  // Kept outside the row loop, so each column is reported once for all blobs.
  std::vector<ColumnNotes> notes(layout.values.size());
  for (const std::string& blob : blobs) {
    models::Row row;
    row.reserve(layout.columns.size());
    // No time is read from a blob; the null holds its place so the values line up with the
    // headings.
    if (layout.time_cell) row.emplace_back(nullptr);
    std::size_t pos = 0;
    for (std::size_t j = 0; j < layout.values.size(); ++j) {
      auto value = pos < blob.size() ? read_value(layout.values[j].type, blob, pos, &notes[j], true)
                                     : std::nullopt;
      row.push_back(value ? std::move(*value) : boost::json::value(nullptr));
    }
    rows.push_back(std::move(row));
  }
  const std::size_t time_cells = layout.time_cell ? 1 : 0;
  for (std::size_t j = 0; j < notes.size(); ++j) notes[j].log(layout.columns[time_cells + j]);
}

}  // namespace quorvanta::database::iotdb
