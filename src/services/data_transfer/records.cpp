/*
 * Converts the request and result records of writing, importing and exporting data to and from
 * JSON, and lists the formats an export can take. A record's keys stand in a constexpr field table
 * that binds each key to a member; reading and writing share that table, either through
 * QV_JSON_RECORD_IMPL or through a Traits pair that first renames second keys. Two types have no
 * table and are converted by hand. ImportRows holds rows either as a parsed array or as text and
 * hands both out row by row as cells. PointTime keeps the text of a time beside its parsed
 * instant, so that a number, a quoted number and a date can each be written back in a fitting
 * form.
 */
#include "services/data_transfer/records.hpp"

#include <initializer_list>
#include <stdexcept>
#include <utility>

#include <boost/json.hpp>

#include "utils/json/error.hpp"
#include "utils/json/number.hpp"
#include "utils/json/request_text.hpp"

namespace {

using namespace quorvanta::services::data_transfer;
using quorvanta::json::field;
using quorvanta::json::Input;
using quorvanta::json::Kind;
namespace detail = quorvanta::json::detail;

// The second spelling accepted on input and the key in the field table that it stands for, as in
// "batchSize" for "batch_size".
struct Alias {
  std::string_view other;
  std::string_view key;
};

// Reads a record some of whose fields also answer to a second key: both keys of one field in
// the same object is a duplicate of the field.
template <typename T, typename Fields>
void read_aliased(const Input& in, T& out, std::string_view name, const Fields& fields,
                  std::initializer_list<Alias> aliases) {
  // Input of another kind has no members to rename and goes to read_record as it came.
  if (in.kind() == Kind::Object) {
    const auto members = in.members();
    bool renamed = false;
    // The two flags start afresh for each alias, so "batchSize" beside "retention_policy" is no
    // clash, while "batchSize" beside "batch_size" is, whichever comes first.
    for (const Alias& alias : aliases) {
      bool other = false;
      bool key = false;
      for (const auto& m : members) {
        other = other || m.key == alias.other;
        key = key || m.key == alias.key;
        // The scan stops at the member that completes the pair, so the failure carries the value
        // of the later of the two and names the field by its table key.
        if (other && key) detail::fail_duplicate(m.value, alias.key);
      }
      renamed = renamed || other;
    }
    // The copy is built only when a second key was seen; all other input is read in place without
    // converting its members.
    if (renamed) {
      boost::json::object copy;
      for (const auto& m : members) {
        // Members without an alias keep their key. Only this object's own keys are renamed; a
        // nested object is copied as it stands, so its second keys are left for its own reader.
        std::string_view key = m.key;
        for (const Alias& alias : aliases)
          if (key == alias.other) key = alias.key;
        copy[key] = m.value.to_value();
      }
      // The copy lives only until this block ends, so a record read this way must not keep
      // pointers into it.
      const boost::json::value value(std::move(copy));
      detail::read_record(Input(value), out, name, fields);
      return;
    }
  }
  detail::read_record(in, out, name, fields);
}

// A member missing from its table is neither read nor written, so a new member of a record needs
// an entry here as well as in the struct.
constexpr auto kWriteOptionsFields =
    std::make_tuple(field("precision", &WriteOptions::precision),
                    field("retention_policy", &WriteOptions::retention_policy),
                    field("consistency", &WriteOptions::consistency),
                    field("batch_size", &WriteOptions::batch_size));

constexpr auto kDataPointFields =
    std::make_tuple(field("measurement", &DataPoint::measurement), field("tags", &DataPoint::tags),
                    field("fields", &DataPoint::fields), field("timestamp", &DataPoint::timestamp));

constexpr auto kDataWriteRequestFields = std::make_tuple(
    field("connection_id", &DataWriteRequest::connection_id),
    field("database", &DataWriteRequest::database),
    field("measurement", &DataWriteRequest::measurement),
    field("format", &DataWriteRequest::format), field("data", &DataWriteRequest::data),
    field("options", &DataWriteRequest::options));

constexpr auto kBatchWriteRequestFields = std::make_tuple(
    field("connection_id", &BatchWriteRequest::connection_id),
    field("database", &BatchWriteRequest::database), field("points", &BatchWriteRequest::points),
    field("precision", &BatchWriteRequest::precision));

constexpr auto kDataWriteResultFields = std::make_tuple(
    field("success", &DataWriteResult::success), field("message", &DataWriteResult::message),
    field("points_written", &DataWriteResult::points_written),
    field("errors", &DataWriteResult::errors), field("duration", &DataWriteResult::duration),
    field("rows_at_import_time", &DataWriteResult::rows_at_import_time));

constexpr auto kPointWriteErrorFields =
    std::make_tuple(field("point", &PointWriteError::point),
                    field("error", &PointWriteError::error), field("line", &PointWriteError::line));

constexpr auto kBatchWriteResultFields = std::make_tuple(
    field("success", &BatchWriteResult::success),
    field("points_written", &BatchWriteResult::points_written),
    field("errors", &BatchWriteResult::errors), field("duration", &BatchWriteResult::duration),
    field("rows_at_import_time", &BatchWriteResult::rows_at_import_time));

constexpr auto kFieldMappingFields = std::make_tuple(
    field("source_field", &FieldMapping::source_field),
    field("target_field", &FieldMapping::target_field),
    field("field_type", &FieldMapping::field_type), field("data_type", &FieldMapping::data_type),
    field("time_unit", &FieldMapping::time_unit).def().omit_if_absent());

constexpr auto kImportOptionsFields =
    std::make_tuple(field("batch_size", &ImportOptions::batch_size),
                    field("skip_errors", &ImportOptions::skip_errors),
                    field("first_row", &ImportOptions::first_row).def().omit_if_absent());

constexpr auto kImportRequestFields = std::make_tuple(
    field("connection_id", &ImportRequest::connection_id),
    field("database", &ImportRequest::database), field("measurement", &ImportRequest::measurement),
    field("field_mappings", &ImportRequest::field_mappings), field("data", &ImportRequest::data),
    field("options", &ImportRequest::options));

constexpr auto kImportResultFields = std::make_tuple(
    field("imported", &ImportResult::imported), field("failed", &ImportResult::failed),
    field("rows_at_import_time", &ImportResult::rows_at_import_time));

constexpr auto kExportOptionsFields = std::make_tuple(
    field("include_headers", &ExportOptions::include_headers),
    field("delimiter", &ExportOptions::delimiter), field("encoding", &ExportOptions::encoding),
    field("compression", &ExportOptions::compression),
    field("chunk_size", &ExportOptions::chunk_size));

constexpr auto kDataExportRequestFields = std::make_tuple(
    field("connection_id", &DataExportRequest::connection_id),
    field("database", &DataExportRequest::database), field("query", &DataExportRequest::query),
    field("format", &DataExportRequest::format), field("file_path", &DataExportRequest::file_path),
    field("options", &DataExportRequest::options));

constexpr auto kDataExportResultFields = std::make_tuple(
    field("success", &DataExportResult::success), field("message", &DataExportResult::message),
    field("file_path", &DataExportResult::file_path),
    field("row_count", &DataExportResult::row_count),
    field("file_size", &DataExportResult::file_size),
    field("duration", &DataExportResult::duration), field("errors", &DataExportResult::errors));

}  // namespace

// WriteOptions, DataWriteRequest and BatchWriteRequest take a camelCase key beside one field each.
void quorvanta::json::Traits<WriteOptions>::write(Writer& w, const WriteOptions& v) {
  // Writing uses the table keys alone: a request read with "batchSize" is written with
  // "batch_size".
  detail::write_record(w, v, kWriteOptionsFields);
}
void quorvanta::json::Traits<WriteOptions>::read(const Input& in, WriteOptions& out) {
  read_aliased(in, out, "WriteOptions", kWriteOptionsFields,
               {{"retentionPolicy", "retention_policy"}, {"batchSize", "batch_size"}});
}
std::string quorvanta::json::Traits<WriteOptions>::expecting() {
  return "struct WriteOptions";
}

void quorvanta::json::Traits<DataWriteRequest>::write(Writer& w, const DataWriteRequest& v) {
  detail::write_record(w, v, kDataWriteRequestFields);
}
void quorvanta::json::Traits<DataWriteRequest>::read(const Input& in, DataWriteRequest& out) {
  read_aliased(in, out, "DataWriteRequest", kDataWriteRequestFields,
               {{"connectionId", "connection_id"}});
}
std::string quorvanta::json::Traits<DataWriteRequest>::expecting() {
  return "struct DataWriteRequest";
}

void quorvanta::json::Traits<BatchWriteRequest>::write(Writer& w, const BatchWriteRequest& v) {
  detail::write_record(w, v, kBatchWriteRequestFields);
}
void quorvanta::json::Traits<BatchWriteRequest>::read(const Input& in, BatchWriteRequest& out) {
  read_aliased(in, out, "BatchWriteRequest", kBatchWriteRequestFields,
               {{"connectionId", "connection_id"}});
}
std::string quorvanta::json::Traits<BatchWriteRequest>::expecting() {
  return "struct BatchWriteRequest";
}

namespace quorvanta::services::data_transfer {

// rows_ points into the array that owned_ keeps alive. Members are initialised in the order the
// class declares them, so owned_ has to be declared before rows_.
ImportRows::ImportRows(boost::json::array rows)
    : owned_(std::make_shared<const boost::json::array>(std::move(rows))), rows_(owned_.get()) {}

// Only text_ is set here. each() looks at text_ first, while all() looks at rows_ alone.
ImportRows ImportRows::of_text(std::string_view rows) {
  ImportRows out;
  out.text_ = rows;
  return out;
}

// The empty array is static because a reference is returned, which must stay valid when there are
// no rows to point to.
const boost::json::array& ImportRows::all() const {
  static const boost::json::array kNone;
  return rows_ ? *rows_ : kNone;
}

// One vector is refilled for every row, so the span given to the callback holds only during that
// call; a callback that needs the cells later has to copy them.
void ImportRows::each(const std::function<void(std::span<const json::Cell> row)>& row) const {
  std::vector<json::Cell> cells;
  if (!text_) {
    for (const auto& r : all()) {
      cells.clear();
      // get_array() does not check the kind, so every row must be an array. Rows that come through
      // the Traits reader have been checked for this.
      for (const auto& v : r.get_array()) cells.push_back(json::Cell::of(v));
      row(cells);
    }
    return;
  }
  // Text is taken one row at a time, without first building an array of all rows.
  json::RowText rows(*text_);
  while (rows.next(cells)) row(cells);
}

}  // namespace quorvanta::services::data_transfer

void quorvanta::json::Traits<ImportRows>::write(Writer& w, const ImportRows& v) {
  Traits<boost::json::array>::write(w, v.all());
}
void quorvanta::json::Traits<ImportRows>::read(const Input& in, ImportRows& out) {
  if (in.kind() != Kind::Array) fail_invalid_type(in, expecting());
  // Every row is checked before out is assigned, so [[1], 2] fails at its second item and leaves
  // out unchanged. The cells inside a row are not looked at.
  for (std::size_t i = 0; i < in.size(); ++i) {
    const Input row = in.item(i);
    if (row.kind() != Kind::Array) fail_invalid_type(row, expecting());
  }
  // When the input can give its value directly, the rows are passed by address and the to_value()
  // conversion is skipped; otherwise the converted array becomes owned by out.
  const boost::json::value* value = in.free_value();
  out = value ? ImportRows(&value->get_array()) : ImportRows(in.to_value().get_array());
}
std::string quorvanta::json::Traits<ImportRows>::expecting() {
  return "a sequence";
}

// An epoch that came as a JSON number goes out bare, and one that came in quotes goes out in
// quotes. The number check keeps text that is no number from being written unquoted. A parsed date
// is formatted anew from its instant, so its spelling may differ from the text received; a date
// without an instant goes out as its text.
void quorvanta::json::Traits<PointTime>::write(Writer& w, const PointTime& v) {
  if (v.epoch && !v.sent_as_text && quorvanta::json::read_number(v.text))
    w.raw(v.text);
  else if (v.instant)
    w.string(time::format_rfc3339(*v.instant));
  else
    w.string(v.text);
}
void quorvanta::json::Traits<PointTime>::read(const Input& in, PointTime& out) {
  switch (in.kind()) {
    // Integers become text directly and not by way of a double, which could not hold every digit
    // of 1700000000000000001.
    case Kind::Int:
      out = PointTime{std::nullopt, std::to_string(in.get_int()), true, false};
      return;
    case Kind::UInt:
      out = PointTime{std::nullopt, std::to_string(in.get_uint()), true, false};
      return;
    case Kind::Double:
      // The shortest text of the double: the digits that were sent when a double holds them.
      out = PointTime{std::nullopt, quorvanta::json::write_value(in.to_value()), true, false};
      return;
    case Kind::String:
      break;
    default:
      fail_invalid_type(in, expecting());
  }
  const std::string text(in.get_string());
  // The plus sign is dropped for the number test only: "+5" is tested as "5" but stored as "+5".
  // The empty check has to come first, since front() needs a character.
  const std::string_view digits = !text.empty() && text.front() == '+'
                                      ? std::string_view(text).substr(1)
                                      : std::string_view(text);
  // Numbers are tried before dates, so a string of digits counts as an epoch; the last flag
  // records that it came in quotes.
  if (quorvanta::json::read_number(digits)) {
    out = PointTime{std::nullopt, text, true, true};
    return;
  }
  try {
    out = PointTime{time::parse_rfc3339(text), text, false, false};
    return;
  } catch (const std::invalid_argument& e) {
    // A well-formed date and time whose year lies beyond 64-bit nanoseconds is kept as text:
    // the point it belongs to fails alone, the others are still written.
    if (text.size() > 4) {
      // Only the year is swapped, so the rest of the text still has to be valid:
      // "9999-12-31T23:59:59Z" is probed as "2000-12-31T23:59:59Z" and passes, while a month of 13
      // fails again. 2000 is a leap year, so 29 February in a far leap year is not refused.
      std::string probe = text;
      probe.replace(0, 4, "2000");
      try {
        // The parsed value is dropped; what counts is that it does not throw. The time is then
        // stored with its own text and no instant.
        time::parse_rfc3339(probe);
        out = PointTime{std::nullopt, text, false, false};
        return;
      } catch (const std::invalid_argument&) {
      }
    }
    // Reached when the probe fails too or the text is too short for one; the message is that of
    // the first parse, about the text as sent.
    fail(in, e.what());
  }
}
std::string quorvanta::json::Traits<PointTime>::expecting() {
  return "a formatted date and time string or a number since 1970";
}

// These records have no second keys, so the type, its name and its table are enough.
QV_JSON_RECORD_IMPL(quorvanta::services::data_transfer::DataPoint, "DataPoint", kDataPointFields)
QV_JSON_RECORD_IMPL(quorvanta::services::data_transfer::DataWriteResult, "DataWriteResult",
                    kDataWriteResultFields)
QV_JSON_RECORD_IMPL(quorvanta::services::data_transfer::PointWriteError, "PointWriteError",
                    kPointWriteErrorFields)
QV_JSON_RECORD_IMPL(quorvanta::services::data_transfer::BatchWriteResult, "BatchWriteResult",
                    kBatchWriteResultFields)
QV_JSON_RECORD_IMPL(quorvanta::services::data_transfer::FieldMapping, "FieldMapping",
                    kFieldMappingFields)
QV_JSON_RECORD_IMPL(quorvanta::services::data_transfer::ImportOptions, "ImportOptions",
                    kImportOptionsFields)
QV_JSON_RECORD_IMPL(quorvanta::services::data_transfer::ImportRequest, "ImportRequest",
                    kImportRequestFields)
QV_JSON_RECORD_IMPL(quorvanta::services::data_transfer::ImportResult, "ImportResult",
                    kImportResultFields)
QV_JSON_RECORD_IMPL(quorvanta::services::data_transfer::ExportOptions, "ExportOptions",
                    kExportOptionsFields)
QV_JSON_RECORD_IMPL(quorvanta::services::data_transfer::DataExportRequest, "DataExportRequest",
                    kDataExportRequestFields)
QV_JSON_RECORD_IMPL(quorvanta::services::data_transfer::DataExportResult, "DataExportResult",
                    kDataExportResultFields)

namespace quorvanta::services::data_transfer {

std::string_view format_name(DataFormat format) {
  return json::enum_name(format);
}

// Boost.JSON objects keep insertion order, so the keys of each entry come out in the order they
// are assigned below, and the entries in the order of the table.
boost::json::value export_format_list() {
  struct Row {
    const char* id;
    const char* name;
    const char* description;
    const char* extension;
    const char* mime;
  };
  static constexpr Row kRows[] = {
      {"csv", "CSV", "逗号分隔值文件", ".csv", "text/csv"},
      {"excel", "Excel", "Microsoft Excel 文件", ".xlsx",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"json", "JSON", "JavaScript 对象表示法", ".json", "application/json"},
      {"sql", "SQL", "SQL 插入语句", ".sql", "text/sql"},
  };
  boost::json::array list;
  for (const Row& row : kRows) {
    boost::json::object o;
    o["description"] = row.description;
    o["extension"] = row.extension;
    o["id"] = row.id;
    o["mimeType"] = row.mime;
    o["name"] = row.name;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace quorvanta::services::data_transfer
