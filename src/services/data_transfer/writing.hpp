#pragma once
// Writing data to a connection in batches of lines: a text (line protocol, CSV or JSON), a list
// of data points, or the rows of an import through their field mappings.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "services/data_transfer/records.hpp"
#include "utils/json/request_text.hpp"

namespace quorvanta::services::data_transfer {

// Writes one batch of lines to a database; throws an exception whose what() is the client's
// error text.
using LineSink = std::function<void(const std::string& database, const std::string& lines)>;

// A write or import that ends with one error text (conversion, batch size, failed import).
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write or import that stopped part way: what() says why and ends with what was written and
// where it stopped ("；已导入 {} 行，停在第 {} 行" or "；已写入 {} 个数据点，停在第 {} 个").
// `written` is what the server holds of it (rows or points), `stopped_at` the first row or point
// (from 1) that is not (or not wholly) written; `caller_gone` that it stopped because its caller
// went away.
class StoppedPartWay : public TransferError {
 public:
  StoppedPartWay(std::string text, std::uint64_t written, std::uint64_t stopped_at,
                 bool caller_gone)
      : TransferError(text),
        written_(written),
        stopped_at_(stopped_at),
        caller_gone_(caller_gone) {}
  std::uint64_t written() const { return written_; }
  std::uint64_t stopped_at() const { return stopped_at_; }
  bool caller_gone() const { return caller_gone_; }

 private:
  std::uint64_t written_;
  std::uint64_t stopped_at_;
  bool caller_gone_;
};

// The text converted and written in batches; blank lines are neither sent nor counted. A
// failed batch is listed with its number, its points and the server's error, and the others
// still written; the points the server kept of a partly written batch are counted. Throws
// TransferError when the text cannot be converted or the batch size is 0, StoppedPartWay when
// the caller stops it.
DataWriteResult write_text(const DataWriteRequest& request, const LineSink& sink);
// The same with the text given apart from the request (whose own `data` is then not read).
DataWriteResult write_text(const DataWriteRequest& request, std::string_view data,
                           const LineSink& sink);
// The same with the text read a piece at a time from a JSON string where it stands: line
// protocol is cut into batches as it is decoded, never held whole.
DataWriteResult write_text(const DataWriteRequest& request, json::StringText& data,
                           const LineSink& sink);

// All points that convert written in one request; epoch numbers count the request's precision
// (absent: nanoseconds). Throws TransferError for an unknown precision.
BatchWriteResult write_points(const BatchWriteRequest& request, const LineSink& sink);

// The rows written in batches; with skip_errors a failed batch is written again line by line,
// so that the counts are exact. Throws TransferError for a missing time mapping, a batch size
// of 0 and an import in which nothing was written while rows or batches failed; StoppedPartWay
// for a bad row or failed batch without skip_errors, a row that is no JSON, and a stop.
ImportResult import_rows(const ImportRequest& request, const LineSink& sink);

// The text of a failed batch: its number, the rows or points it held (from 1), the server's
// error and what the server may have kept of it.
std::string batch_failure(std::uint64_t batch, std::uint64_t first, std::uint64_t last,
                          std::string_view unit, std::string_view error);

// The points of a batch the server refused in part that it did not keep, when its error says
// so exactly ("partial write: ... dropped=N" without lines it could not parse).
std::optional<std::uint64_t> dropped_points(std::string_view error);

}  // namespace quorvanta::services::data_transfer
