/*
 * Turns an Arrow IPC stream into query rows, one message at a time. The schema message fixes the
 * columns, dictionary batches fill lookup tables, and record batches give the cells, so the schema
 * must come first and a dictionary before the rows that use it. Each column of a batch is opened
 * by checking its buffers against the message body; a reader then sends its cells to a sink that
 * builds JSON values, writes JSON text or only counts bytes. Rows asked for as text are kept as
 * checked batches, with the owners of their bytes, and written out later.
 */
#include "database/influxdb/arrow_ipc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "arrow_ipc_generated.h"
#include "database/influxdb/v1_result.hpp"
#include "utils/base64.hpp"
#include "utils/json/number.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/memory.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kV3Driver);

namespace quorvanta::database::influxdb {
namespace {

namespace fb = org::apache::arrow::flatbuf;

// Marked noreturn so that a check can end a branch or a switch case with no return or break after
// it.
[[noreturn]] void fail(std::string_view what) {
  throw ArrowIpcError(fmt::format("Arrow 数据无效: {}", what));
}

// What a column's cells become.
enum class Kind {
  // A column of this kind has no buffers in a record batch, only a field node.
  Null,
  Bool,
  Int,
  UInt,
  Float16,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Utf8View,
  Binary,
  LargeBinary,
  Timestamp,
  Date32,
  Date64,
  Time32,
  Time64,
  Decimal128,
  // Cells come out as null, and the column's nodes and buffers are stepped over so that the next
  // column starts in the right place.
  Unsupported,
};

// A default one is Unsupported, so a type that is not recognised, or whose parameters are refused,
// leads to null cells and a warning instead of an error.
struct CellType {
  Kind kind = Kind::Unsupported;
  // Stays 0 for kinds whose cells are not found by multiplying the row by a width: null, bool,
  // text, binary and views.
  int width = 0;              // bytes of one fixed-width value
  std::int64_t to_nanos = 1;  // timestamps: factor to nanoseconds
  int fraction_digits = 0;    // times: digits after the seconds
  int scale = 0;              // decimals
  std::string name;           // the type as a warning names it
};

std::string_view unit_name(fb::TimeUnit unit) {
  switch (unit) {
    case fb::TimeUnit::SECOND:
      return "s";
    case fb::TimeUnit::MILLISECOND:
      return "ms";
    case fb::TimeUnit::MICROSECOND:
      return "us";
    case fb::TimeUnit::NANOSECOND:
      return "ns";
  }
  return "?";
}

// Also serves for dictionary indices. A null table counts as 0 bits and leaves at the width check,
// so `t` is not dereferenced after it.
CellType int_type(const fb::Int* t) {
  CellType c;
  const int bits = t ? t->bit_width() : 0;
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64) {
    c.name = fmt::format("Int(bitWidth={})", bits);
    return c;
  }
  c.kind = t->is_signed() ? Kind::Int : Kind::UInt;
  c.width = bits / 8;
  c.name = fmt::format("{}Int{}", t->is_signed() ? "" : "U", bits);
  return c;
}

// Chooses how a field's cells are read. The name is set first and the kind only once the type's
// parameters are accepted, so an early break leaves an Unsupported type that the warning can still
// name. For a dictionary-encoded field this is the type of the values, not of the indices.
CellType cell_type(const fb::Field& field) {
  CellType c;
  c.name = fb::EnumNameType(field.type_type());
  switch (field.type_type()) {
    case fb::Type::Null:
      c.kind = Kind::Null;
      break;
    case fb::Type::Bool:
      c.kind = Kind::Bool;
      break;
    case fb::Type::Int:
      return int_type(field.type_as_Int());
    case fb::Type::FloatingPoint: {
      const auto* t = field.type_as_FloatingPoint();
      // A missing table takes the DOUBLE branch only to be replaced by an Unsupported type after
      // the switch.
      switch (t ? t->precision() : fb::Precision::DOUBLE) {
        case fb::Precision::HALF:
          c.kind = Kind::Float16, c.width = 2, c.name = "Float16";
          break;
        case fb::Precision::SINGLE:
          c.kind = Kind::Float32, c.width = 4, c.name = "Float32";
          break;
        case fb::Precision::DOUBLE:
          c.kind = Kind::Float64, c.width = 8, c.name = "Float64";
          break;
      }
      if (t == nullptr) c = CellType{.name = "FloatingPoint"};
      break;
    }
    case fb::Type::Utf8:
      c.kind = Kind::Utf8;
      break;
    case fb::Type::LargeUtf8:
      c.kind = Kind::LargeUtf8;
      break;
    case fb::Type::Utf8View:
      c.kind = Kind::Utf8View;
      break;
    case fb::Type::Binary:
      c.kind = Kind::Binary;
      break;
    case fb::Type::LargeBinary:
      c.kind = Kind::LargeBinary;
      break;
    case fb::Type::Timestamp: {
      const auto* t = field.type_as_Timestamp();
      if (t == nullptr) break;
      c.kind = Kind::Timestamp;
      c.width = 8;
      // In the order of fb::TimeUnit: seconds, milliseconds, microseconds, nanoseconds. A value of
      // 1500 in milliseconds is later multiplied by 1'000'000 and gives 1'500'000'000.
      constexpr std::int64_t factors[] = {1'000'000'000, 1'000'000, 1'000, 1};
      const auto unit = static_cast<std::size_t>(t->unit());
      // An enum read from a message can hold a number outside its named values, so it is bounded
      // before it is used as an index.
      if (unit >= std::size(factors)) return CellType{.name = "Timestamp"};
      c.to_nanos = factors[unit];
      c.name = fmt::format("Timestamp({}, {})", unit_name(t->unit()),
                           t->timezone() ? t->timezone()->string_view() : "None");
      break;
    }
    case fb::Type::Date: {
      const auto* t = field.type_as_Date();
      if (t == nullptr) break;
      const bool days = t->unit() == fb::DateUnit::DAY;
      c.kind = days ? Kind::Date32 : Kind::Date64;
      c.width = days ? 4 : 8;
      c.name = days ? "Date32" : "Date64";
      break;
    }
    case fb::Type::Time: {
      const auto* t = field.type_as_Time();
      if (t == nullptr) break;
      const bool small = t->bit_width() == 32;
      const bool small_unit =
          t->unit() == fb::TimeUnit::SECOND || t->unit() == fb::TimeUnit::MILLISECOND;
      c.name = fmt::format("Time{}({})", t->bit_width(), unit_name(t->unit()));
      // Arrow pairs 32 bits with seconds and milliseconds, and 64 bits with the two finer units.
      // Another pairing stays Unsupported, with the name already set.
      if ((t->bit_width() != 32 && t->bit_width() != 64) || small != small_unit) break;
      c.kind = small ? Kind::Time32 : Kind::Time64;
      c.width = small ? 4 : 8;
      constexpr int digits[] = {0, 3, 6, 9};
      // The mask keeps the index within the four entries whatever number the unit holds.
      c.fraction_digits = digits[static_cast<std::size_t>(t->unit()) & 3];
      break;
    }
    case fb::Type::Decimal: {
      const auto* t = field.type_as_Decimal();
      if (t == nullptr) break;
      c.name = fmt::format("Decimal{}({}, {})", t->bit_width(), t->precision(), t->scale());
      // The limit on the scale also bounds how many zeros decimal_text can add to one cell.
      if (t->bit_width() != 128 || t->scale() < -38 || t->scale() > 38) break;
      c.kind = Kind::Decimal128;
      c.width = 16;
      c.scale = t->scale();
      break;
    }
    default:
      break;
  }
  return c;
}

// How many field nodes and buffers a field takes in a record batch, children included.
struct Layout {
  std::size_t nodes = 0;
  std::size_t buffers = 0;
  std::size_t variadic = 0;  // entries of variadic_buffer_counts
};

// BatchCursor::skip takes exactly what is counted here, so a wrong count would make every later
// column read its neighbour's buffers. A struct of an Int64 and a Utf8 takes 3 nodes and 1 + 2 + 3
// = 6 buffers.
void add_layout(const fb::Field& field, Layout& layout, int depth) {
  // Bounds the recursion on nested input. The top-level field has depth 0, so depths 0 to 64 are
  // accepted.
  if (depth > 64) fail("字段嵌套过深");
  layout.nodes += 1;
  if (field.dictionary() != nullptr) {
    layout.buffers += 2;  // validity and indices; the values come in dictionary batches
    // The children are left out as well, since they belong to the values.
    return;
  }
  switch (field.type_type()) {
    case fb::Type::Null:
    // A run-end encoded field has no buffers of its own; its children are still counted below.
    case fb::Type::RunEndEncoded:
      break;
    case fb::Type::Struct_:
    case fb::Type::FixedSizeList:
      layout.buffers += 1;
      break;
    case fb::Type::Union: {
      const auto* u = field.type_as_Union();
      // Type ids, and for a dense union also the offsets into its children.
      layout.buffers += (u && u->mode() == fb::UnionMode::Dense) ? 2 : 1;
      break;
    }
    case fb::Type::Binary:
    case fb::Type::Utf8:
    case fb::Type::LargeBinary:
    case fb::Type::LargeUtf8:
    case fb::Type::ListView:
    case fb::Type::LargeListView:
      // Validity and two more: offsets and data for text and binary, offsets and sizes for the
      // list views.
      layout.buffers += 3;
      break;
    case fb::Type::Utf8View:
    case fb::Type::BinaryView:
      layout.buffers += 2;
      // How many data buffers follow differs from batch to batch, so only the count entry is noted
      // here; skip() reads the number itself from the batch.
      layout.variadic += 1;
      break;
    default:
      layout.buffers += 2;
      break;  // validity and values, or validity and offsets
  }
  if (const auto* children = field.children()) {
    for (const fb::Field* child : *children) {
      if (child == nullptr) fail("空的子字段");
      add_layout(*child, layout, depth + 1);
    }
  }
}

// Gathers ids at every depth, so that read_dictionary can tell a nested dictionary, which it
// passes over, from an id the schema never named, which is an error.
void collect_dictionary_ids(const fb::Field& field, std::set<std::int64_t>& ids, int depth) {
  if (depth > 64) fail("字段嵌套过深");
  if (field.dictionary() != nullptr) ids.insert(field.dictionary()->id());
  if (const auto* children = field.children()) {
    for (const fb::Field* child : *children) {
      if (child != nullptr) collect_dictionary_ids(*child, ids, depth + 1);
    }
  }
}

// One top-level field of the schema.
struct Column {
  std::string name;
  CellType type;  // the value type (of the dictionary, for a dictionary-encoded column)
  std::optional<std::int64_t> dictionary_id;
  // Meaningful only when dictionary_id is set.
  CellType index_type;
  // Used to step over the column when its type is Unsupported.
  Layout layout;
};

// A checked view of one buffer of a message body.
struct Bytes {
  // Not owned: it holds only as long as the message body it points into.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

template <typename T>
T load(const std::uint8_t* p) {
  // Copied because the address need not be aligned for T, and reading through a cast pointer would
  // then be undefined behaviour.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Lowest bit first, as Arrow packs its bitmaps: i = 10 reads bit 2 of byte 1. The caller must have
// checked that the bitmap is long enough.
bool bit(const std::uint8_t* bits, std::size_t i) {
  return (bits[i >> 3] >> (i & 7)) & 1;
}

// Splits the 16 bits into sign, 5 bits of exponent and 10 of mantissa. For 0xC100 the exponent is
// 16 and the mantissa 256, so (256 + 1024) * 2^-9 = 2.5, and the sign bit makes it -2.5.
double half_to_double(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double v;
  if (exponent == 0) {
    // Zero and the subnormal numbers, which have no implicit leading one.
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa ? std::numeric_limits<double>::quiet_NaN()
                 : std::numeric_limits<double>::infinity();
  } else {
    // 1024 puts back the implicit leading one; 25 is the exponent bias of 15 plus the 10 mantissa
    // bits.
    v = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (h & 0x8000) ? -v : v;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
std::string date_text(std::int64_t days) {
  // Counts from 0000-03-01 instead of 1970-01-01. With years that begin in March the leap day
  // comes last, so it does not shift the months before it.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates towards zero, so negative days are
  // first moved down to make it round down. Day 0 becomes 719468, which gives era 4 and day 135080
  // of that era.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // The year within the era, with the leap days taken out before dividing by 365. Day 135080 gives
  // 134991 / 365 = 369, and so the March-based year 1969.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 306 of the year gives month 10, which is January, and day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, so the calendar year is one further: 1969
  // becomes 1970 for day 0.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// `value` counts units of 10^-digits seconds since midnight. With 3 digits, 3723045 gives
// 01:02:03.045, the fraction padded with zeros to its full width. A negative value, or one of 24
// hours or more, gives nothing and the cell becomes null.
std::optional<std::string> time_text(std::int64_t value, int digits) {
  std::int64_t per_second = 1;
  for (int i = 0; i < digits; ++i) per_second *= 10;
  if (value < 0 || value >= 86400 * per_second) return std::nullopt;
  const std::int64_t seconds = value / per_second;
  std::string text =
      fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (digits > 0) text += fmt::format(".{:0{}}", value % per_second, digits);
  return text;
}

__extension__ using Uint128 = unsigned __int128;

// Reads a 128-bit two's complement integer, low half first, and places the decimal point by
// `scale`.
std::string decimal_text(const std::uint8_t* p, int scale) {
  const auto low = load<std::uint64_t>(p);
  const auto high = load<std::uint64_t>(p + 8);
  Uint128 v = (static_cast<Uint128>(high) << 64) | low;
  const bool negative = (high >> 63) != 0;
  // Negated as an unsigned number, which also holds for the lowest value, whose magnitude a signed
  // 128-bit integer cannot represent.
  if (negative) v = ~v + 1;
  // Filled from the lowest digit up, so it is the number in reverse. The loop runs at least once,
  // which makes zero come out as "0".
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  std::string text = negative ? "-" : "";
  if (scale <= 0) {
    text.append(digits.rbegin(), digits.rend());
    // A negative scale multiplies by a power of ten: 12 with scale -2 gives 1200. Zero stays a
    // single 0.
    if (digits != "0") text.append(static_cast<std::size_t>(-scale), '0');
    return text;
  }
  const auto s = static_cast<std::size_t>(scale);
  // Zeros appended to the reversed digits become leading ones, so that a digit always stands
  // before the point: 5 with scale 3 becomes 0005 and then 0.005.
  if (digits.size() <= s) digits.append(s + 1 - digits.size(), '0');
  std::string whole(digits.rbegin(), digits.rend());
  whole.insert(whole.size() - s, 1, '.');
  return text + whole;
}

// Where cells go: onto a row of values.
struct RowSink {
  // The sinks share one set of method names because CellReader::emit is a template over them; a
  // new sort of cell needs its method in all three.
  boost::json::array& row;
  void null() { row.emplace_back(nullptr); }
  void boolean(bool v) { row.emplace_back(v); }
  void int64(std::int64_t v) { row.emplace_back(v); }
  void uint64(std::uint64_t v) { row.emplace_back(v); }
  void number(double v) { row.emplace_back(v); }
  void text(std::string_view v) { row.emplace_back(boost::json::string_view(v.data(), v.size())); }
  void owned_text(std::string v) { row.emplace_back(boost::json::string(v)); }
  void dictionary_entry(const boost::json::value& v, const std::string&) { row.emplace_back(v); }
};

// Or straight into the answer text of written rows.
struct TextSink {
  // A dictionary entry goes in as JSON text made when the dictionary arrived, so it is serialised
  // once however many rows refer to it.
  json::Writer& w;
  void null() { w.null(); }
  void boolean(bool v) { w.boolean(v); }
  void int64(std::int64_t v) { w.int64(v); }
  void uint64(std::uint64_t v) { w.uint64(v); }
  void number(double v) { w.number(v); }
  void text(std::string_view v) { w.string(v); }
  void owned_text(const std::string& v) { w.string(v); }
  void dictionary_entry(const boost::json::value&, const std::string& written) { w.raw(written); }
};

// Or nowhere: every cell is checked, and the least size of its text counted.
struct SizeSink {
  // An estimate for reserving memory. The longest 64-bit integers take 20 characters, while a text
  // counts its bytes and two quotes but not the escapes it may need.
  std::size_t bytes = 0;
  void null() { bytes += 4; }
  void boolean(bool) { bytes += 5; }
  void int64(std::int64_t) { bytes += 20; }
  void uint64(std::uint64_t) { bytes += 20; }
  void number(double) { bytes += 24; }
  void text(std::string_view v) { bytes += v.size() + 2; }
  void owned_text(const std::string& v) { bytes += v.size() + 2; }
  void dictionary_entry(const boost::json::value&, const std::string& written) {
    bytes += written.size();
  }
};

// The entries of one dictionary, as values and, for written rows, as their text.
struct Dictionary {
  std::vector<boost::json::value> values;
  // Parallel to `values` when the decoder makes written rows, otherwise empty.
  std::vector<std::string> texts;
};

// One column of one record batch with every buffer checked, ready to give its cells.
class CellReader {
 public:
  // A reader only points at its bytes and its dictionary; both must outlive it. For a
  // dictionary-encoded column this is the type of the entries, not of what `values` holds.
  CellType type;
  std::size_t length = 0;
  const std::uint8_t* validity = nullptr;  // nullptr: every slot valid
  // Fixed-width values, packed bits, the 16-byte views of a view column, or the indices of a
  // dictionary-encoded one.
  Bytes values;
  Bytes offsets;
  Bytes data;
  std::vector<Bytes> variadic;  // the data buffers of a view column
  // A dictionary-encoded column: its indices (in `values`, of `index`) and the dictionary.
  const Dictionary* dictionary = nullptr;
  CellType index;

  bool valid(std::size_t r) const { return validity == nullptr || bit(validity, r); }

  void append(boost::json::array& row, std::size_t r) const {
    RowSink sink{row};
    emit(sink, r);
  }

  template <typename Sink>
  void emit(Sink& sink, std::size_t r) const {
    // Validity is tested first, since the bytes under a null slot carry no meaning: an index or
    // offset there could otherwise fail the batch.
    if (!valid(r)) {
      sink.null();
      return;
    }
    // This must come before the switch, which would read the indices as if they were values of
    // `type`.
    if (dictionary != nullptr) {
      emit_dictionary(sink, r);
      return;
    }
    switch (type.kind) {
      case Kind::Null:
      case Kind::Unsupported:
        sink.null();
        return;
      case Kind::Bool:
        sink.boolean(bit(values.data, r));
        return;
      case Kind::Int:
        sink.int64(signed_at(type.width, r));
        return;
      case Kind::UInt: {
        const std::uint64_t v = unsigned_at(type.width, r);
        // A value that fits is given as a signed integer, so equal numbers have the same JSON kind
        // whether their column is signed or not. Only those above the signed maximum go out as
        // unsigned.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          sink.int64(static_cast<std::int64_t>(v));
        } else {
          sink.uint64(v);
        }
        return;
      }
      case Kind::Float16:
        sink.number(half_to_double(load<std::uint16_t>(at(r))));
        return;
      case Kind::Float32:
        sink.number(json::float32_value(load<float>(at(r))));
        return;
      case Kind::Float64:
        sink.number(load<double>(at(r)));
        return;
      case Kind::Utf8:
      case Kind::Binary:
        emit_bytes(sink, slice<std::int32_t>(r));
        return;
      case Kind::LargeUtf8:
      case Kind::LargeBinary:
        emit_bytes(sink, slice<std::int64_t>(r));
        return;
      case Kind::Utf8View:
        emit_bytes(sink, view(r));
        return;
      case Kind::Timestamp: {
        std::int64_t nanos;
        // 64-bit nanoseconds reach only to the year 2262. A coarser timestamp beyond that range
        // becomes null instead of a wrapped number.
        if (__builtin_mul_overflow(load<std::int64_t>(at(r)), type.to_nanos, &nanos)) {
          sink.null();
        } else {
          sink.int64(nanos);
        }
        return;
      }
      case Kind::Date32:
        sink.owned_text(date_text(load<std::int32_t>(at(r))));
        return;
      case Kind::Date64: {
        const std::int64_t ms = load<std::int64_t>(at(r));
        // Division truncates towards zero, so a negative remainder takes off one more day: -1 ms
        // gives day -1, which is 1969-12-31.
        const std::int64_t days = ms / 86'400'000 - (ms % 86'400'000 < 0 ? 1 : 0);
        sink.owned_text(date_text(days));
        return;
      }
      case Kind::Time32:
      case Kind::Time64: {
        const std::int64_t v =
            type.kind == Kind::Time32 ? load<std::int32_t>(at(r)) : load<std::int64_t>(at(r));
        if (auto text = time_text(v, type.fraction_digits)) {
          sink.owned_text(*text);
        } else {
          sink.null();
        }
        return;
      }
      case Kind::Decimal128:
        sink.owned_text(decimal_text(at(r), type.scale));
        return;
    }
  }

 private:
  // For fixed-width kinds only. `r` must be below the row count whose bytes open_column checked.
  const std::uint8_t* at(std::size_t r) const { return values.data + r * type.width; }

  // The width is a parameter because a dictionary-encoded column is read with the width of its
  // index, while `type` describes the entries. Narrow values are sign-extended by the return type.
  std::int64_t signed_at(int width, std::size_t r) const {
    const std::uint8_t* p = values.data + r * width;
    switch (width) {
      case 1:
        return load<std::int8_t>(p);
      case 2:
        return load<std::int16_t>(p);
      case 4:
        return load<std::int32_t>(p);
      default:
        return load<std::int64_t>(p);
    }
  }
  std::uint64_t unsigned_at(int width, std::size_t r) const {
    const std::uint8_t* p = values.data + r * width;
    switch (width) {
      case 1:
        return load<std::uint8_t>(p);
      case 2:
        return load<std::uint16_t>(p);
      case 4:
        return load<std::uint32_t>(p);
      default:
        return load<std::uint64_t>(p);
    }
  }

  template <typename Offset>
  std::string_view slice(std::size_t r) const {
    // Row r lies between offsets r and r + 1: offsets 0, 3, 3 make row 0 three bytes long and row
    // 1 empty. open_column checks only that there are enough offsets, so their values are checked
    // here for each cell.
    const auto begin = load<Offset>(offsets.data + r * sizeof(Offset));
    const auto end = load<Offset>(offsets.data + (r + 1) * sizeof(Offset));
    if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > data.size) {
      fail(fmt::format("第 {} 行的偏移量越界", r));
    }
    return {reinterpret_cast<const char*>(data.data) + begin,
            static_cast<std::size_t>(end - begin)};
  }

  std::string_view view(std::size_t r) const {
    // A view starts with a 4-byte length. Up to 12 bytes of text follow inline; longer text leaves
    // a 4-byte prefix there, not read here, then the number of a data buffer and an offset into
    // it.
    const std::uint8_t* p = values.data + r * 16;
    const auto size = load<std::int32_t>(p);
    if (size < 0) fail(fmt::format("第 {} 行的视图长度为负", r));
    if (size <= 12) return {reinterpret_cast<const char*>(p + 4), static_cast<std::size_t>(size)};
    const auto buffer = load<std::int32_t>(p + 8);
    const auto offset = load<std::int32_t>(p + 12);
    // The sum is made in 64 bits, where two non-negative 32-bit numbers cannot wrap round.
    if (buffer < 0 || static_cast<std::size_t>(buffer) >= variadic.size() || offset < 0 ||
        static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(size) >
            variadic[static_cast<std::size_t>(buffer)].size) {
      fail(fmt::format("第 {} 行的视图越界", r));
    }
    return {reinterpret_cast<const char*>(variadic[static_cast<std::size_t>(buffer)].data) + offset,
            static_cast<std::size_t>(size)};
  }

  template <typename Sink>
  void emit_bytes(Sink& sink, std::string_view bytes) const {
    // JSON has no form for raw bytes, so binary cells become base64 strings.
    if (type.kind == Kind::Binary || type.kind == Kind::LargeBinary) {
      sink.owned_text(utils::base64_encode(bytes));
    } else {
      // Text that is not UTF-8 would make the whole answer invalid JSON.
      if (!text::is_valid_utf8(bytes)) fail("文本列中有不是 UTF-8 的内容");
      sink.text(bytes);
    }
  }

  template <typename Sink>
  void emit_dictionary(Sink& sink, std::size_t r) const {
    std::uint64_t i;
    if (index.kind == Kind::Int) {
      const std::int64_t s = signed_at(index.width, r);
      if (s < 0) fail(fmt::format("第 {} 行的字典下标为负", r));
      i = static_cast<std::uint64_t>(s);
    } else {
      i = unsigned_at(index.width, r);
    }
    if (i >= dictionary->values.size()) fail(fmt::format("第 {} 行的字典下标 {} 越界", r, i));
    const auto at = static_cast<std::size_t>(i);
    // Passed when the dictionary has no texts, as for rows of values, whose sink ignores it. It is
    // static so that both branches below yield a reference and no string is copied per cell.
    static const std::string kNone;
    sink.dictionary_entry(dictionary->values[at],
                          at < dictionary->texts.size() ? dictionary->texts[at] : kNone);
  }
};

}  // namespace

namespace {

// The record batches of written rows, kept with the bytes their readers point into and the
// dictionaries they use; the rows are written out when the answer is made. Every cell was
// checked when its batch arrived, so writing cannot fail.
struct KeptRows {
  struct Batch {
    std::vector<CellReader> readers;
    std::size_t rows = 0;
    // The readers hold plain pointers to these. Sharing them keeps the entries alive after the
    // decoder has moved on to a newer dictionary.
    std::vector<std::shared_ptr<const Dictionary>> dictionaries;
  };
  // What keeps alive the message bodies that the readers point into.
  std::vector<std::shared_ptr<const void>> owners;
  std::vector<Batch> batches;

  // `expected`: about the bytes it takes, so that `out` grows once.
  void write(std::string& out, std::size_t expected) const {
    // Never true when `expected` is 0, so such a call leaves growth to the string itself.
    if (out.capacity() < out.size() + expected) {
      out.reserve(out.size() + expected);
      utils::advise_huge_pages(out.data(), out.capacity());
    }
    json::Writer w;
    // The writer works inside the caller's string: what `out` already holds stays in front and its
    // reserved memory is used. The swap at the end hands it back.
    w.buffer().swap(out);
    std::string& text = w.buffer();
    TextSink sink{w};
    text.push_back('[');
    bool first = true;
    // The rows are the writer's top-level values; their commas are written here.
    for (const Batch& batch : batches) {
      for (std::size_t r = 0; r < batch.rows; ++r) {
        if (!first) text.push_back(',');
        first = false;
        w.begin_array();
        for (const CellReader& reader : batch.readers) reader.emit(sink, r);
        w.end_array();
      }
    }
    text.push_back(']');
    w.buffer().swap(out);
  }
};

}  // namespace

struct ArrowIpcDecoder::State {
  std::vector<models::Row>* rows = nullptr;
  // Exactly one of `rows` and `written` is set, by the constructor chosen; it decides what
  // read_batch does with a batch.
  models::WrittenRows* written = nullptr;
  std::shared_ptr<KeptRows> kept;
  std::shared_ptr<const void> owner;  // of the body of the message being read
  bool has_schema = false;
  std::vector<std::string> names;
  std::vector<Column> columns;
  // Points into `columns`, which must not grow or move once this is filled.
  std::map<std::int64_t, const Column*> dictionary_columns;  // ids decoded as top-level columns
  std::set<std::int64_t> known_dictionaries;                 // every id the schema names
  // Shared with kept batches, so an entry that one of them still uses is replaced, never changed
  // in place.
  std::map<std::int64_t, std::shared_ptr<Dictionary>> dictionaries;
  // The rows of a large stream live in one arena, shared by the rows and freed with the last.
  boost::json::storage_ptr storage;
  bool arena = false;

  explicit State(std::vector<models::Row>& out) : rows(&out) {}
  // Rows kept there by the decoder of an earlier stream stay first: the rows of this one
  // follow them.
  explicit State(models::WrittenRows& out)
      : written(&out),
        kept(out.store ? std::static_pointer_cast<KeptRows>(out.store)
                       : std::make_shared<KeptRows>()) {
    out.store = kept;
  }

  void read_schema(const fb::Schema& schema);
  void read_dictionary(const fb::DictionaryBatch& batch, Bytes body);
  void read_batch(const fb::RecordBatch& batch, Bytes body);
};

namespace {

struct Node {
  std::int64_t length;
  std::int64_t null_count;
};

// The buffers and nodes of one record batch, handed out in order with every range checked.
class BatchCursor {
 public:
  // Nodes and buffers carry no column name; their order alone ties them to the schema. Columns
  // must therefore be opened or skipped in schema order, each taking exactly its share.
  BatchCursor(const fb::RecordBatch& batch, Bytes body) : body_(body) {
    nodes_ = batch.nodes();
    buffers_ = batch.buffers();
    variadic_ = batch.variadic_buffer_counts();
    if (batch.compression() != nullptr) fail("不支持压缩的消息体");
    if (batch.length() < 0) fail("记录批次的行数为负");
  }

  // Vectors of structs and of 64-bit values need not be aligned in a verified buffer: their
  // elements are copied out, never read in place.
  Node node() {
    if (nodes_ == nullptr || next_node_ >= nodes_->size()) fail("字段节点不足");
    const std::uint8_t* raw = nodes_->Data() + next_node_++ * sizeof(fb::FieldNode);
    const Node n{load<std::int64_t>(raw), load<std::int64_t>(raw + 8)};
    // A negative null count means "not counted" (some writers leave it so for Null columns).
    if (n.length < 0 || n.null_count > n.length) fail("字段节点的长度无效");
    return n;
  }

  Bytes buffer() {
    if (buffers_ == nullptr || next_buffer_ >= buffers_->size()) fail("缓冲区描述不足");
    const std::uint8_t* raw = buffers_->Data() + next_buffer_++ * sizeof(fb::Buffer);
    const auto offset = load<std::int64_t>(raw);
    const auto length = load<std::int64_t>(raw + 8);
    // The length is compared with what remains after the offset, so that no sum can overflow. In a
    // body of 100 bytes, offset 90 with length 10 passes and with length 11 fails.
    if (offset < 0 || length < 0 || static_cast<std::uint64_t>(offset) > body_.size ||
        static_cast<std::uint64_t>(length) > body_.size - static_cast<std::uint64_t>(offset)) {
      fail(fmt::format("缓冲区 {} 超出消息体 ({} + {} > {})", next_buffer_ - 1, offset, length,
                       body_.size));
    }
    return {body_.data + offset, static_cast<std::size_t>(length)};
  }

  std::size_t variadic_count() {
    if (variadic_ == nullptr || next_variadic_ >= variadic_->size())
      fail("缺少视图数据缓冲区的数目");
    const auto n = load<std::int64_t>(variadic_->Data() + next_variadic_++ * sizeof(std::int64_t));
    // No column can have more data buffers than the whole batch has buffers. This also bounds what
    // open_column reserves.
    if (n < 0 || (buffers_ != nullptr && static_cast<std::uint64_t>(n) > buffers_->size())) {
      fail("视图数据缓冲区的数目无效");
    }
    return static_cast<std::size_t>(n);
  }

  void skip(const Layout& layout) {
    for (std::size_t i = 0; i < layout.nodes; ++i) node();
    std::size_t buffers = layout.buffers;
    // The counts have to be taken here too, or the next view column would read the count meant for
    // this one.
    for (std::size_t i = 0; i < layout.variadic; ++i) buffers += variadic_count();
    for (std::size_t i = 0; i < buffers; ++i) buffer();
  }

 private:
  Bytes body_;
  const flatbuffers::Vector<const fb::FieldNode*>* nodes_ = nullptr;
  const flatbuffers::Vector<const fb::Buffer*>* buffers_ = nullptr;
  const flatbuffers::Vector<std::int64_t>* variadic_ = nullptr;
  std::size_t next_node_ = 0;
  std::size_t next_buffer_ = 0;
  std::size_t next_variadic_ = 0;
};

void need(const Bytes& b, std::uint64_t bytes, std::string_view what) {
  if (b.size < bytes) fail(fmt::format("{}缓冲区过短 ({} < {})", what, b.size, bytes));
}

// Checks the buffers of one column of `rows` slots and fills the reader; `column` is the
// column's value type (or the dictionary's index type when `indices` is set).
void open_column(BatchCursor& cursor, const CellType& type, std::size_t rows, CellReader& reader) {
  const Node node = cursor.node();
  // A node may be longer than the batch, but a shorter one would leave rows without a slot.
  if (static_cast<std::uint64_t>(node.length) < rows) fail("字段节点的长度小于批次行数");
  reader.type = type;
  reader.length = rows;
  if (type.kind == Kind::Null) return;  // no buffers
  const Bytes validity = cursor.buffer();
  // The validity buffer was taken above in any case, to keep the order. With no nulls it may be
  // empty and is ignored; with an uncounted number of nulls it is used if it is there.
  if (node.null_count > 0 || (node.null_count < 0 && validity.size > 0)) {
    // One bit per row, rounded up: 9 rows need (9 + 7) / 8 = 2 bytes.
    need(validity, (rows + 7) / 8, "有效位图");
    reader.validity = validity.data;
  }
  switch (type.kind) {
    case Kind::Bool:
      reader.values = cursor.buffer();
      need(reader.values, (rows + 7) / 8, "布尔值");
      return;
    case Kind::Utf8:
    case Kind::Binary:
    case Kind::LargeUtf8:
    case Kind::LargeBinary: {
      const std::size_t width = (type.kind == Kind::Utf8 || type.kind == Kind::Binary) ? 4 : 8;
      reader.offsets = cursor.buffer();
      // There is one offset more than there are rows: 3 rows of Utf8 need 4 * 4 = 16 bytes. An
      // empty batch may leave the buffer empty.
      if (rows > 0) need(reader.offsets, (static_cast<std::uint64_t>(rows) + 1) * width, "偏移量");
      reader.data = cursor.buffer();
      return;
    }
    case Kind::Utf8View: {
      reader.values = cursor.buffer();
      need(reader.values, static_cast<std::uint64_t>(rows) * 16, "视图");
      const std::size_t n = cursor.variadic_count();
      reader.variadic.reserve(n);
      for (std::size_t i = 0; i < n; ++i) reader.variadic.push_back(cursor.buffer());
      return;
    }
    default:
      // The fixed-width kinds, and also the indices of a dictionary-encoded column.
      reader.values = cursor.buffer();
      need(reader.values, static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(type.width),
           "数值");
      return;
  }
}

}  // namespace

void ArrowIpcDecoder::State::read_schema(const fb::Schema& schema) {
  if (has_schema) fail("流中出现第二个模式");
  if (schema.endianness() != fb::Endianness::Little) fail("不支持大端字节序的数据");
  has_schema = true;
  if (schema.fields() == nullptr) return;
  columns.reserve(schema.fields()->size());
  for (const fb::Field* field : *schema.fields()) {
    if (field == nullptr) fail("空的字段");
    Column c;
    c.name = field->name() ? field->name()->str() : std::string();
    add_layout(*field, c.layout, 0);
    collect_dictionary_ids(*field, known_dictionaries, 0);
    if (const fb::DictionaryEncoding* d = field->dictionary()) {
      c.dictionary_id = d->id();
      // Arrow takes a missing index type to mean signed 32-bit integers.
      c.index_type = d->index_type() ? int_type(d->index_type()) : CellType{Kind::Int, 4};
      if (c.index_type.kind != Kind::Int && c.index_type.kind != Kind::UInt) {
        fail(fmt::format("字典下标类型无效: {}", c.index_type.name));
      }
      c.type = cell_type(*field);
      c.type.name = fmt::format("Dictionary({}, {})", c.index_type.name, c.type.name);
    } else {
      c.type = cell_type(*field);
    }
    // A dictionary batch has one column of the value type, laid out like a plain field.
    if (c.type.kind == Kind::Unsupported) {
      QLOG_WARN("不支持的 Arrow 数据类型: {} (列 {})，该列的值为 null", c.type.name, c.name);
    }
    names.push_back(c.name);
    columns.push_back(std::move(c));
  }
  // Done in a second pass, when `columns` is complete and the addresses of its elements are final.
  // Dictionaries of unsupported values are left out, which makes read_dictionary pass over their
  // batches.
  for (const Column& c : columns) {
    if (c.dictionary_id && c.type.kind != Kind::Unsupported) {
      if (!dictionary_columns.emplace(*c.dictionary_id, &c).second) {
        // Two columns sharing one dictionary share its values too.
        dictionary_columns[*c.dictionary_id] = &c;
      }
    }
  }
}

void ArrowIpcDecoder::State::read_dictionary(const fb::DictionaryBatch& batch, Bytes body) {
  if (!has_schema) fail("字典批次出现在模式之前");
  const std::int64_t id = batch.id();
  if (known_dictionaries.count(id) == 0) fail(fmt::format("未知的字典编号 {}", id));
  const auto found = dictionary_columns.find(id);
  if (found == dictionary_columns.end()) return;  // nested or unsupported: never read
  if (batch.data() == nullptr) fail("字典批次没有数据");
  const Column& column = *found->second;
  // Its constructor rejects a negative length, so it must come before the length is converted to
  // unsigned below.
  BatchCursor cursor(*batch.data(), body);
  const auto length = static_cast<std::uint64_t>(batch.data()->length());
  // Allows one entry per bit of the body and 64 to spare, before anything is reserved for the
  // entries. An empty body can thus still declare up to 64.
  if (length > body.size * 8 + 64) fail("字典的长度与消息体不符");
  CellReader reader;
  CellType value_type = column.type;
  open_column(cursor, value_type, static_cast<std::size_t>(length), reader);
  std::shared_ptr<Dictionary>& slot = dictionaries[id];
  // A plain batch replaces the whole dictionary. A delta adds to the end, so indices to earlier
  // entries keep their meaning.
  if (!slot || !batch.is_delta()) {
    slot = std::make_shared<Dictionary>();
  } else if (slot.use_count() > 1) {
    // Kept batches still read the entries as they were.
    slot = std::make_shared<Dictionary>(*slot);
  }
  Dictionary& dictionary = *slot;
  std::vector<boost::json::value>& values = dictionary.values;
  values.reserve(values.size() + static_cast<std::size_t>(length));
  // A row of one cell, used again for each entry, because the reader appends to rows. Entries are
  // copied out of the body, so a dictionary does not need its message kept.
  boost::json::array cell;
  for (std::size_t r = 0; r < length; ++r) {
    cell.clear();
    reader.append(cell, r);
    values.push_back(std::move(cell[0]));
    if (written) dictionary.texts.push_back(json::write_value(values.back()));
  }
}

void ArrowIpcDecoder::State::read_batch(const fb::RecordBatch& batch, Bytes body) {
  if (!has_schema) fail("记录批次出现在模式之前");
  BatchCursor cursor(batch, body);
  const auto length = static_cast<std::uint64_t>(batch.length());
  // Every valid batch holds at least one bit per row in some buffer, or only null columns.
  bool only_null = true;
  // Null columns take no bytes in the body, so its size says nothing about their rows and a fixed
  // limit applies instead. Otherwise a body of 100 bytes allows at most 800 rows.
  for (const Column& c : columns)
    only_null = only_null && c.type.kind == Kind::Null && !c.dictionary_id;
  if (!only_null && length > body.size * 8) fail("记录批次的行数与消息体不符");
  if (only_null && length > (std::uint64_t{1} << 24)) fail("记录批次的行数过大");
  const auto rows_n = static_cast<std::size_t>(length);

  std::vector<CellReader> readers(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    CellReader& reader = readers[i];
    if (c.type.kind == Kind::Unsupported) {
      cursor.skip(c.layout);
      reader.type = c.type;
      continue;
    }
    if (c.dictionary_id) {
      const auto d = dictionaries.find(*c.dictionary_id);
      if (d == dictionaries.end()) {
        // A batch without rows may come before its dictionary, as no index is looked up.
        if (rows_n > 0) fail(fmt::format("列 {} 的字典尚未收到", c.name));
      } else {
        reader.dictionary = d->second.get();
      }
      open_column(cursor, c.index_type, rows_n, reader);
      reader.index = c.index_type;
      // open_column has just set this to the index type, so the type of the entries must be put in
      // afterwards.
      reader.type = c.type;
      if (reader.dictionary == nullptr) reader.type.kind = Kind::Null;
      continue;
    }
    open_column(cursor, c.type, rows_n, reader);
  }
  // Comes after the columns were opened, so the layout of an empty batch is checked as well.
  if (rows_n == 0) return;

  if (written) {
    // Checked now, written when the answer is.
    SizeSink size;
    for (std::size_t r = 0; r < rows_n; ++r)
      for (const CellReader& reader : readers) reader.emit(size, r);
    // Nothing is kept until the loop above has passed every cell, so a batch with a bad cell is
    // left out as a whole.
    KeptRows::Batch& kept_batch = kept->batches.emplace_back();
    for (const auto& [id, dictionary] : dictionaries) kept_batch.dictionaries.push_back(dictionary);
    kept_batch.readers = std::move(readers);
    kept_batch.rows = rows_n;
    // Comparing with the last owner alone is enough for neighbouring batches cut from the same
    // memory to share one entry.
    if (kept->owners.empty() || kept->owners.back() != owner) kept->owners.push_back(owner);
    written->rows += rows_n;
    written->widest = std::max(written->widest, kept_batch.readers.size());
    // Beyond the cells, a row of n columns takes n - 1 commas, two brackets and the comma to the
    // next row, n + 2 in all. The last 2 are the outer brackets.
    written->expected_size += size.bytes + rows_n * (kept_batch.readers.size() + 2) + 2;
    return;
  }
  // Made at the first batch whose body reaches the threshold, then used for every later batch,
  // small or large. Earlier rows stay in the default storage.
  if (!arena && body.size >= kV1ArenaThreshold) {
    storage = make_answer_arena(body.size * 4);
    arena = true;
  }
  if (rows->capacity() < rows->size() + rows_n) {
    // Reserving just enough for each batch would move all earlier rows every time; at least
    // doubling keeps the number of moves small.
    rows->reserve(std::max(rows->size() + rows_n, rows->capacity() * 2));
  }
  for (std::size_t r = 0; r < rows_n; ++r) {
    boost::json::array& row = rows->emplace_back(storage);
    row.reserve(readers.size());
    for (const CellReader& reader : readers) reader.append(row, r);
  }
}

ArrowIpcDecoder::ArrowIpcDecoder(std::vector<models::Row>& rows)
    : state_(std::make_unique<State>(rows)) {}

ArrowIpcDecoder::ArrowIpcDecoder(models::WrittenRows& rows)
    : state_(std::make_unique<State>(rows)) {}

ArrowIpcDecoder::~ArrowIpcDecoder() = default;

// Call it after the last message: the expected size is copied here. The stored function shares the
// kept rows, so it can still write them once the decoder is gone.
void ArrowIpcDecoder::finish() {
  State& s = *state_;
  if (s.written == nullptr) return;
  s.written->write = [kept = s.kept, expected = s.written->expected_size](std::string& out) {
    kept->write(out, expected);
  };
}

// Appends the rows kept so far to `out` as one complete JSON array, forgets them and returns their
// number. With nothing kept, `out` is untouched and the result is 0. The schema and dictionaries
// stay, so later batches can still be decoded.
std::size_t ArrowIpcDecoder::take_kept_rows(std::string& out) {
  State& s = *state_;
  if (s.written == nullptr || s.kept->batches.empty()) return 0;
  std::size_t rows = 0;
  for (const auto& batch : s.kept->batches) rows += batch.rows;
  s.kept->write(out, 0);
  s.kept->batches.clear();
  s.kept->owners.clear();
  return rows;
}

bool ArrowIpcDecoder::has_schema() const {
  return state_->has_schema;
}

// Empty until the schema has been read.
const std::vector<std::string>& ArrowIpcDecoder::column_names() const {
  return state_->names;
}

void ArrowIpcDecoder::add_message(std::span<const std::uint8_t> metadata,
                                  std::span<const std::uint8_t> body,
                                  std::shared_ptr<const void> owner) {
  if (state_->written != nullptr && owner == nullptr) {
    // Written rows point into the body: a body nobody keeps is copied.
    auto copy = std::make_shared<std::vector<std::uint8_t>>(body.begin(), body.end());
    // `body` must be pointed at the copy before the next line empties `copy`.
    body = {copy->data(), copy->size()};
    owner = std::move(copy);
  }
  state_->owner = std::move(owner);
  // Flatbuffers read their fields in place and need an aligned start.
  std::vector<std::uint64_t> aligned;
  if (!metadata.empty() &&
      reinterpret_cast<std::uintptr_t>(metadata.data()) % alignof(std::uint64_t) != 0) {
    // Rounded up to whole 8-byte words: 13 bytes take 2 words.
    aligned.resize((metadata.size() + 7) / 8);
    std::memcpy(aligned.data(), metadata.data(), metadata.size());
    metadata = {reinterpret_cast<const std::uint8_t*>(aligned.data()), metadata.size()};
  }
  flatbuffers::Verifier verifier(metadata.data(), metadata.size(),
                                 /*max_depth=*/128, /*max_tables=*/1'000'000);
  // Nothing may be read from the message before this: the accessors follow the offsets stored in
  // it without checking them.
  if (metadata.empty() || !fb::VerifyMessageBuffer(verifier)) fail("消息元数据未通过校验");
  const fb::Message* message = fb::GetMessage(metadata.data());
  if (message->version() < fb::MetadataVersion::V4) fail("不支持的元数据版本");
  const std::int64_t body_length = message->body_length();
  if (body_length < 0 || static_cast<std::uint64_t>(body_length) > body.size()) {
    fail(fmt::format("消息体被截断 ({} < {})", body.size(), body_length));
  }
  // Cut to the declared length, so buffer ranges are checked against that and not against further
  // bytes the caller may have passed.
  const Bytes bytes{body.data(), static_cast<std::size_t>(body_length)};
  if (message->header() == nullptr) fail("消息没有内容");
  switch (message->header_type()) {
    case fb::MessageHeader::Schema:
      state_->read_schema(*message->header_as_Schema());
      return;
    case fb::MessageHeader::DictionaryBatch:
      state_->read_dictionary(*message->header_as_DictionaryBatch(), bytes);
      return;
    case fb::MessageHeader::RecordBatch:
      state_->read_batch(*message->header_as_RecordBatch(), bytes);
      return;
    case fb::MessageHeader::NONE:
      fail("消息没有内容");
    default:
      fail(fmt::format("不支持的消息类型 {}", fb::EnumNameMessageHeader(message->header_type())));
  }
}

models::QueryResult decode_arrow_ipc_stream(std::span<const std::uint8_t> stream,
                                            models::RowForm form,
                                            std::shared_ptr<const void> owner) {
  std::vector<models::Row> rows;
  auto written = std::make_shared<models::WrittenRows>();
  // Declared after `rows` and `written`, to which it keeps a pointer, so it is destroyed before
  // them.
  std::optional<ArrowIpcDecoder> decoder;
  if (form == models::RowForm::Written)
    decoder.emplace(*written);
  else
    decoder.emplace(rows);
  std::size_t pos = 0;
  while (pos < stream.size()) {
    if (stream.size() - pos < 4) fail("流在消息长度处被截断");
    std::uint32_t length = load<std::uint32_t>(stream.data() + pos);
    pos += 4;
    // This marker comes before the length in the current framing. Without it, the four bytes
    // already read are themselves the length, as in the older framing, so both are accepted.
    if (length == 0xFFFFFFFFu) {
      if (stream.size() - pos < 4) fail("流在消息长度处被截断");
      length = load<std::uint32_t>(stream.data() + pos);
      pos += 4;
    }
    // Anything after this mark is ignored. A stream that simply stops between two messages is
    // accepted too.
    if (length == 0) break;  // end of stream
    if (length > stream.size() - pos) fail("流在消息元数据处被截断");
    const auto metadata = stream.subspan(pos, length);
    pos += length;
    // The length of the body is stored in the metadata, so it has to be aligned and verified here
    // before the body can be cut out. add_message receives this aligned copy and needs no second
    // one.
    std::vector<std::uint64_t> aligned((metadata.size() + 7) / 8);
    std::memcpy(aligned.data(), metadata.data(), metadata.size());
    const auto* start = reinterpret_cast<const std::uint8_t*>(aligned.data());
    flatbuffers::Verifier verifier(start, metadata.size(), 128, 1'000'000);
    if (!fb::VerifyMessageBuffer(verifier)) fail("消息元数据未通过校验");
    const std::int64_t body_length = fb::GetMessage(start)->body_length();
    if (body_length < 0 || static_cast<std::uint64_t>(body_length) > stream.size() - pos) {
      fail("流在消息体处被截断");
    }
    const auto body = stream.subspan(pos, static_cast<std::size_t>(body_length));
    pos += static_cast<std::size_t>(body_length);
    decoder->add_message({start, metadata.size()}, body, owner);
  }
  if (form == models::RowForm::Written) {
    // Sets the function that writes the rows, so it must run before the result is built from
    // `written`.
    decoder->finish();
    return models::build_written_result(decoder->column_names(), std::move(written), 0);
  }
  models::QueryResult result;
  // Taken before the rows are moved into the result.
  result.row_count = rows.size();
  result.columns = decoder->column_names();
  result.data = std::move(rows);
  return result;
}

}  // namespace quorvanta::database::influxdb
