#pragma once
// Query rows to files (CSV, JSON, Excel, SQL INSERT statements) and the size estimate of such a
// file. Only read-only statements are exported or counted. Every file is written under a
// temporary name beside its target and renamed over it when complete, so a failure leaves no
// partial file and an earlier file as it was.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/query_result.hpp"
#include "models/settings.hpp"
#include "services/data_transfer/query_stream.hpp"
#include "services/data_transfer/records.hpp"
#include "services/data_transfer/table_export.hpp"
#include "services/data_transfer/writing.hpp"

namespace quorvanta::services::data_transfer {

// Runs a statement in a database; throws with the client's error text.
using QueryRunner =
    std::function<models::QueryResult(const std::string& statement, const std::string& database)>;

// Streams the rows of a query's answer to the visitor as they arrive (see stream_query_rows;
// `spool_beside` is the export's target); nothing when the client cannot stream. Throws
// QueryStreamError when the query fails, ExportError when the temporary file fails.
using RowStreamer = std::function<std::optional<std::uint64_t>(
    const std::string& statement, const std::string& database, const std::string& spool_beside,
    QueryRowVisitor& visitor)>;

// An export file being written row by row under its temporary name. Each step throws
// TransferError with the failed step's text; a writer dropped before finish() leaves no file.
class RowFileWriter {
 public:
  virtual ~RowFileWriter() = default;
  // The column names; not called when the answer has no series.
  virtual void columns(const std::vector<std::string>& names) = 0;
  virtual void row(const boost::json::array& cells) = 0;
  // Renames the file over the target and gives its size.
  virtual std::uint64_t finish() = 0;
};

// paths::check_write_target on a file the export is to write, its refusal answered as
// TransferError "{phrase}: {reason}".
void check_export_target(const std::string& path, std::string_view phrase);

// Creates the file of the format (throws TransferError when it cannot be created, and for a
// target check_export_target refuses).
std::unique_ptr<RowFileWriter> open_row_writer(ExportFormat format, const std::string& path,
                                               const ExportOptions& options);
std::unique_ptr<RowFileWriter> open_excel_writer(const std::string& path);

// Throws TransferError "查询验证失败: {}" unless the text passes the statement controller and
// every statement in it only reads (SELECT without INTO, SHOW, EXPLAIN, a Flux query without
// to()).
void check_read_only(std::string_view query, const models::ControllerSettings& controller);

// The writers; each gives the size of the written file or throws TransferError with the
// failed step's text.
std::uint64_t write_csv_file(const std::vector<std::string>& columns,
                             const std::vector<models::Row>& rows, const std::string& path,
                             const ExportOptions& options);
std::uint64_t write_json_file(const std::vector<models::Row>& rows, const std::string& path);
std::uint64_t write_sql_file(const std::vector<std::string>& columns,
                             const std::vector<models::Row>& rows, const std::string& path);
// One worksheet: the column names in a bold white-on-blue first row, every value as text.
// Gives the number of data rows.
std::uint64_t write_excel_file(const std::vector<std::string>& columns,
                               const std::vector<models::Row>& rows, const std::string& path);

// Runs the query (throws TransferError "查询执行失败: {}", also when any of its statements
// failed) and writes the rows the query path shows for it (ResultTable; with several series the
// name and tag columns lead) with the request's format. A failure of the file is answered in the
// result. With a streamer that can serve the client, rows go to the file as they arrive and the
// answer is never held whole.
DataExportResult export_query_rows(const QueryRunner& run, const DataExportRequest& request,
                                   const RowStreamer& stream = {});

// The count statement of an estimate: one read-only SELECT counted as a subquery, any other
// text counted as a measurement name (quoted). Throws TransferError "查询验证失败: {}" for a
// SELECT that is not one read-only statement.
std::string count_statement(std::string_view query, const models::ControllerSettings& controller);
// The estimate of the counted rows: estimatedDuration, estimatedSize, estimatedSizeFormatted
// and rowCount.
boost::json::value estimate_answer(const models::QueryResult& count_result, ExportFormat format);
// "512.00 B", "1.50 KB", ... up to TB.
std::string format_size(std::uint64_t bytes);
// A cell as JSON text is written: null, true/false, integers and doubles as the JSON writer
// gives them (NaN and the infinities as NaN, Infinity, -Infinity), any other value (strings
// included) as its JSON encoding.
void append_json_text(std::string& out, const boost::json::value& v);

}  // namespace quorvanta::services::data_transfer
