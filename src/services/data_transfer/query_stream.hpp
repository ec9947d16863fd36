#pragma once
// The rows of a chunked InfluxQL /query answer handed over as they arrive, so that memory does
// not grow with the row count.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "services/data_transfer/export_error.hpp"
#include "utils/error.hpp"

namespace quorvanta::database {
class DatabaseClient;
}

namespace quorvanta::services {

// A failed streamed query: what() is "查询数据失败: {}" with the cause, cause() the cause alone.
class QueryStreamError : public utils::CausedError<ExportError> {
 public:
  explicit QueryStreamError(const std::string& cause)
      : utils::CausedError<ExportError>("查询数据失败: " + cause, cause) {}
};

// Receives the rows of a streamed answer as the query path shows them: the columns once, then
// each row. Returning false stops the transfer.
class QueryRowVisitor {
 public:
  virtual ~QueryRowVisitor() = default;
  virtual bool columns(const std::vector<std::string>& names) = 0;
  virtual bool row(const boost::json::array& cells) = 0;
  // Everything handed over so far is void: the answer holds several series, and its rows come
  // again from the start, led by the name and tag columns, once the last series is known.
  virtual bool restart() = 0;
};

// Runs the text (one or more statements) on a client that speaks InfluxQL over /query (the 1.x
// client, or the unified client on a 1.x server) with the answer asked for in chunks, and hands
// every row of every series of every statement to the visitor, so memory does not grow with
// the row count. One series in all goes straight through with its own columns. Several give the
// grid of models::flatten_series: the visitor is restarted when the second series begins, the
// answer is kept in a temporary file in the folder of `spool_beside` (always removed before
// returning) and handed over from it after the last chunk. Gives the rows of all series (up to
// a stop by the visitor); nothing, and nothing sent, for any other client. A failed query or a
// failed statement throws QueryStreamError; a failing temporary file throws ExportError.
std::optional<std::uint64_t> stream_query_rows(const database::DatabaseClient& client,
                                               const std::string& database,
                                               const std::string& statement,
                                               const std::string& spool_beside,
                                               QueryRowVisitor& visitor);

}  // namespace quorvanta::services
