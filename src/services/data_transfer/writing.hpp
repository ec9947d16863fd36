#pragma once
// Writing data to a connection in batches of lines: a text (line protocol, CSV or JSON), a list
// of data points, or the rows of an import through their field mappings.

#include <functional>
#include <stdexcept>
#include <string>

#include "services/data_transfer/records.hpp"

namespace quorvanta::services::data_transfer {

// Writes one batch of lines to a database; throws an exception whose what() is the client's
// error text.
using LineSink = std::function<void(const std::string& database, const std::string& lines)>;

// A write or import that ends with one error text (conversion, batch size, failed import).
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text converted and written in batches; blank lines are neither sent nor counted. A
// failed batch is listed and the others still written. Throws TransferError when the text
// cannot be converted or the batch size is 0.
DataWriteResult write_text(const DataWriteRequest& request, const LineSink& sink);

// All points that convert written in one request.
BatchWriteResult write_points(const BatchWriteRequest& request, const LineSink& sink);

// The rows written in batches. Throws TransferError for a missing time mapping, a batch size of
// 0, a bad row or failed batch without skip_errors, and an import in which nothing was written
// while rows or batches failed.
void import_rows(const ImportRequest& request, const LineSink& sink);

}  // namespace quorvanta::services::data_transfer
