#pragma once
// Our decoder of Arrow IPC data: a schema, then dictionary and record batch messages, turned
// straight into table rows of JSON values. Every flatbuffer is verified and every buffer range
// checked against its body; malformed input throws ArrowIpcError, it is never read past.
//
// Cell values: integers of every width, Bool, Utf8/LargeUtf8/Utf8View and dictionary-encoded
// text as themselves (text that is not UTF-8 throws); floats as numbers, NaN and infinities
// kept (the full answer text writes them null), a Float32 as the double of its shortest text;
// timestamps of every unit as integer nanoseconds since the epoch; Date32/Date64 as
// "YYYY-MM-DD", Time32/Time64 as "HH:MM:SS[.fraction]", Decimal128 as decimal text, Binary as
// Base64 text. A column of any other type is null throughout, with one warning for the column.

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/query_result.hpp"

namespace quorvanta::database::influxdb {

class ArrowIpcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The messages of one IPC stream, in stream order. Rows of every non-empty record batch are
// appended to the row list given at construction, or kept for the written rows given: every
// cell is checked as its batch arrives, and the rows are written out (models::WrittenRows::write,
// set by finish()) when the answer is made. Several decoders may keep rows for one WrittenRows in
// turn, each stream's rows after those of the one before.
class ArrowIpcDecoder {
 public:
  explicit ArrowIpcDecoder(std::vector<models::Row>& rows);
  explicit ArrowIpcDecoder(models::WrittenRows& rows);
  ~ArrowIpcDecoder();
  ArrowIpcDecoder(const ArrowIpcDecoder&) = delete;
  ArrowIpcDecoder& operator=(const ArrowIpcDecoder&) = delete;

  // One message as Flight carries it: the Message flatbuffer and its body. Kept rows point into
  // the body: `owner` keeps its bytes for as long as the written rows last (without one, a copy
  // of the body is kept).
  void add_message(std::span<const std::uint8_t> metadata, std::span<const std::uint8_t> body,
                   std::shared_ptr<const void> owner = nullptr);

  // Hands the kept rows to the written rows; nothing for a row list.
  void finish();
  // Appends the rows kept so far as the text of an array of rows and lets go of them; their
  // number (0, appending nothing, when none is kept or the decoder has a row list).
  std::size_t take_kept_rows(std::string& out);

  bool has_schema() const;
  // The field names of the schema, in order; empty before it.
  const std::vector<std::string>& column_names() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A whole IPC stream (each message framed as 0xFFFFFFFF, a 32-bit little-endian metadata length,
// the metadata, the body), up to its end marker or its last byte. The answer holds columns,
// data and rowCount; with RowForm::Written it is that of the written rows instead
// (models::build_written_result: one series "query_result" and data, executionTime 0), kept
// with `owner` holding the stream's bytes (without one, with a copy of each body).
models::QueryResult decode_arrow_ipc_stream(std::span<const std::uint8_t> stream,
                                            models::RowForm form = models::RowForm::Values,
                                            std::shared_ptr<const void> owner = nullptr);

}  // namespace quorvanta::database::influxdb
