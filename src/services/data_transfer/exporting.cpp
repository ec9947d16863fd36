/*
 * Turns query rows into CSV, JSON, SQL or Excel files and estimates how large such a file would
 * be. An export goes through a row writer that takes the column names first, then the rows, then a
 * finish that moves the temporary file over the target. Rows reach it either straight from a
 * streamed answer or, when streaming is not possible, from a result read whole. Failures of the
 * query are thrown, while failures of the file are kept and answered in the result with the row
 * count. An estimate builds a count statement and scales the counted rows by figures for the
 * format.
 */
#include "services/data_transfer/exporting.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "database/influxdb/v1_driver.hpp"
#include "services/query/validation.hpp"
#include "utils/cancellation.hpp"
#include "utils/csv.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/paths_guard.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET(quorvanta::log_modules::kDataExport);

namespace quorvanta::services::data_transfer {
namespace {

using Clock = std::chrono::steady_clock;

// A threshold, not a cap: the buffer is written out once a finished row brings it to this size, so
// a single long row may grow it well beyond.
constexpr std::size_t kBufferSize = 8192;
constexpr mode_t kFileMode = 0644;

// An export stopped by its caller: the file it was writing is dropped, never left half written.
constexpr const char* kExportStopped = "导出已停止，未写入文件";

[[noreturn]] void fail(std::string text) {
  throw TransferError(std::move(text));
}

std::string file_error_text(const paths::FileError& e, const std::string& target) {
  return fmt::format("{}: {}", e.code().message(), text::quote_path(target));
}

// A file of the export: bytes gathered in a small buffer and written to the temporary file;
// commit() renames it over the target and gives its size.
class ExportFile {
 public:
  // The JSON file is written in one piece: a file that cannot be made is a failed write.
  ExportFile(const std::string& path, std::string_view write_phrase,
             std::string_view create_phrase = "创建文件失败")
      : path_(path), write_phrase_(write_phrase) {
    // Runs before the temporary file is made, so a refused target leaves nothing on disk.
    check_export_target(path, create_phrase);
    try {
      file_.emplace(path, kFileMode);
    } catch (const paths::FileError& e) {
      fail(fmt::format("{}: {}", create_phrase, file_error_text(e, path)));
    }
    // Up to 8191 bytes can be waiting when a row is added, so the doubled reserve lets a row of
    // about 8 KB join them without a reallocation.
    buffer_.reserve(kBufferSize * 2);
  }

  std::string& buffer() { return buffer_; }
  void maybe_flush() {
    if (buffer_.size() >= kBufferSize) flush(write_phrase_);
  }

  // The order matters: the remaining bytes are written first, then the file is renamed, and only
  // then does the target path name the new file whose size is read.
  std::uint64_t commit() {
    flush("刷新缓冲区失败");
    try {
      file_->commit();
    } catch (const paths::FileError& e) {
      // Only a failed rename is worded as a file that could not be created; a failure in another
      // step of the commit is worded as a failed flush.
      if (e.step() == paths::FileError::Step::Rename)
        fail(fmt::format("创建文件失败: {}", file_error_text(e, path_)));
      fail(fmt::format("刷新缓冲区失败: {}", file_error_text(e, path_)));
    }
    return file_size(path_);
  }

  static std::uint64_t file_size(const std::string& path) {
    std::error_code ec;
    // The error_code overload keeps a failure from leaving as a filesystem exception, so callers
    // have only TransferError to handle.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) fail(fmt::format("获取文件信息失败: {}", ec.message()));
    return size;
  }

 private:
  void flush(std::string_view phrase) {
    try {
      file_->write(buffer_);
    } catch (const paths::FileError& e) {
      fail(fmt::format("{}: {}", phrase, file_error_text(e, path_)));
    }
    buffer_.clear();
  }

  std::string path_;
  // A view, not a copy: the phrase must outlive the object. The writers below pass string
  // literals; a temporary string here would dangle.
  std::string_view write_phrase_;
  // Optional so that the constructor body can check the target first and turn a FileError into a
  // TransferError; it is set whenever construction succeeds.
  std::optional<paths::AtomicFileWriter> file_;
  std::string buffer_;
};

// How the writer of the format names a file it cannot make.
std::string_view create_phrase(ExportFormat format) {
  switch (format) {
    case ExportFormat::Json:
      return "写入文件失败";
    case ExportFormat::Excel:
      return "保存Excel文件失败";
    case ExportFormat::Csv:
    case ExportFormat::Sql:
      break;
  }
  return "创建文件失败";
}

// One cell of a query export's CSV: null empty, a text, number or boolean (as append_json_text
// writes it) between double quotes only when it holds the delimiter, a quote or a line break,
// arrays and objects as compact JSON always between double quotes.
void append_csv_cell_quoted_when_needed(std::string& out, const boost::json::value& v,
                                        std::string_view delimiter) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return;
    case boost::json::kind::string:
      utils::append_csv_field(out, v.get_string(), delimiter);
      return;
    case boost::json::kind::array:
    case boost::json::kind::object:
      utils::append_quoted_csv_field(out, json::write_value(v));
      return;
    // Booleans and numbers get here. They too can need quotes: with "." as the delimiter, 1.5
    // holds it and is written between double quotes.
    default: {
      std::string text;
      append_json_text(text, v);
      utils::append_csv_field(out, text, delimiter);
      return;
    }
  }
}

// A single quote inside the text is doubled so that it does not end the literal: it's becomes
// 'it''s'.
void append_sql_string(std::string& out, std::string_view text) {
  out.push_back('\'');
  for (const char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

void append_sql_value(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "NULL";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "TRUE" : "FALSE";
      return;
    case boost::json::kind::string:
      append_sql_string(out, v.get_string());
      return;
    case boost::json::kind::array:
    case boost::json::kind::object:
      // Encoded as JSON first and quoted for SQL second, so single quotes inside the JSON are
      // doubled as well: {"a":"it's"} becomes '{"a":"it''s"}'.
      append_sql_string(out, json::write_value(v));
      return;
    case boost::json::kind::double_:
      // SQL has no word for them: the text a float column reads them from.
      if (!std::isfinite(v.get_double())) {
        append_sql_string(out, non_finite_text(v.get_double()));
        return;
      }
      append_json_text(out, v);
      return;
    default:
      append_json_text(out, v);
      return;
  }
}

// Whether a word of the upper-cased statement, outside quotes, equals `word`.
bool has_word(std::string_view upper, std::string_view word) {
  // Holds the quote character that opened the current quoted part, or 0 outside quotes, so a
  // double quote inside single quotes does not close them.
  char quote = 0;
  std::size_t i = 0;
  auto is_word_char = [](char c) {
    // Bytes from 0x80 up belong to UTF-8 characters and count as part of a word, so INTO directly
    // beside such a letter is not taken for a word of its own.
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  while (i < upper.size()) {
    const char c = upper[i];
    if (quote) {
      // A backslash skips the character after it, so \' does not close the quote. At the very end
      // this can move i one past the size, which the loop condition tolerates.
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      ++i;
      continue;
    }
    if (is_word_char(c)) {
      const std::size_t start = i;
      while (i < upper.size() && is_word_char(upper[i])) ++i;
      // The whole run of word characters is compared, so INTO_OLD or INTO2 does not match INTO.
      if (upper.substr(start, i - start) == word) return true;
      continue;
    }
    ++i;
  }
  return false;
}

bool is_read_only_influxql(std::string_view statement) {
  const std::string kind = query::classify_statement(statement);
  const std::string upper = query::upper_statement(statement);
  // A SELECT with INTO stores its result in a measurement, so it counts as a write: SELECT * INTO
  // b FROM a is refused.
  if (kind.starts_with("SELECT")) return !has_word(upper, "INTO");
  return kind == "SHOW" || kind == "EXPLAIN";
}

// A Flux query that writes calls to() (also as experimental.to()).
bool is_read_only_flux(std::string_view query) {
  for (std::size_t at = query.find("to"); at != std::string_view::npos;
       at = query.find("to", at + 1)) {
    // The character before decides whether "to" starts a word: in experimental.to( the dot lets it
    // count, while in into( the letter before rules it out.
    const bool word_start = at == 0 || !(std::isalnum(static_cast<unsigned char>(query[at - 1])) ||
                                         query[at - 1] == '_');
    std::size_t k = at + 2;
    while (k < query.size() && (query[k] == ' ' || query[k] == '\t' || query[k] == '\n')) ++k;
    if (word_start && k < query.size() && query[k] == '(') return false;
  }
  return true;
}

bool is_flux(std::string_view query) {
  const std::string upper = query::upper_statement(query);
  return upper.find("|>") != std::string::npos || upper.starts_with("FROM(") ||
         upper.starts_with("IMPORT ");
}

// Logs the reason and throws, and being noreturn it lets callers carry on below without a return
// or an else branch.
[[noreturn]] void refuse(std::string_view reason) {
  const std::string text = fmt::format("查询验证失败: {}", reason);
  QLOG_ERROR("{}", text);
  fail(text);
}

// Looks only at the first statement's first series. The pointer leads into the result passed in,
// so it is valid only as long as that result is.
const models::Series* first_series(const models::QueryResult& result) {
  if (result.results.empty() || !result.results[0].series || result.results[0].series->empty())
    return nullptr;
  return &result.results[0].series->front();
}

}  // namespace

void append_json_text(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      // Integers are printed as integers, without a detour through double, so values beyond 2^53
      // keep every digit.
      fmt::format_to(std::back_inserter(out), "{}", v.get_int64());
      return;
    case boost::json::kind::uint64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_uint64());
      return;
    case boost::json::kind::double_:
      append_double_text(out, v.get_double());
      return;
    default:
      out += json::write_value(v);
      return;
  }
}

void check_read_only(std::string_view query, const models::ControllerSettings& controller) {
  // The controller judges the text as a whole, before it is split into statements.
  if (auto refusal = query::validate_statement(query, controller)) refuse(*refusal);
  if (is_flux(query)) {
    if (!is_read_only_flux(query)) refuse("导出只接受只读查询，Flux 查询不能包含 to()");
    return;
  }
  const auto statements = query::split_statements(query);
  // Without this an empty list would run through the loop below without a single check and so be
  // accepted.
  if (statements.empty()) refuse("查询语句不能为空");
  for (const auto& s : statements)
    if (!is_read_only_influxql(s)) refuse("导出只接受只读查询语句（SELECT、SHOW、EXPLAIN）");
}

namespace {

class CsvRows final : public RowFileWriter {
 public:
  // Options left unset mean a comma as the delimiter and a header line.
  CsvRows(const std::string& path, const ExportOptions& options)
      : file_(path, "写入数据行失败"),
        delimiter_(options.delimiter.value_or(",")),
        headers_(options.include_headers.value_or(true)) {}

  void columns(const std::vector<std::string>& names) override {
    // Set before the early return because row() writes this many cells whether or not there is a
    // header line.
    columns_ = names.size();
    if (!headers_ || names.empty()) return;
    std::string& out = file_.buffer();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += delimiter_;
      utils::append_csv_field(out, names[i], delimiter_);
    }
    // Same rule as in row(): a single empty name would leave a blank line, so it is written as an
    // empty quoted field.
    if (names.size() == 1 && names[0].empty()) out += "\"\"";
    out.push_back('\n');
  }
  void row(const boost::json::array& cells) override {
    std::string& out = file_.buffer();
    // The buffer may still hold earlier rows, so an empty row is recognised by the size not having
    // grown rather than by an empty buffer.
    const std::size_t before = out.size();
    for (std::size_t i = 0; i < columns_; ++i) {
      if (i > 0) out += delimiter_;
      // Each line has exactly columns_ fields: with three columns the row [1, "a"] gives "1,a,",
      // and cells beyond the third are dropped.
      if (i < cells.size()) append_csv_cell_quoted_when_needed(out, cells[i], delimiter_);
    }
    // One empty cell would read back as a blank line.
    if (columns_ == 1 && out.size() == before) out += "\"\"";
    out.push_back('\n');
    file_.maybe_flush();
  }
  std::uint64_t finish() override { return file_.commit(); }

 private:
  ExportFile file_;
  std::string delimiter_;
  bool headers_;
  std::size_t columns_ = 0;
};

class JsonRows final : public RowFileWriter {
 public:
  explicit JsonRows(const std::string& path) : file_(path, "写入文件失败", "写入文件失败") {}

  // Each row is written as a bare array of its cells, so the names have no place in the file.
  void columns(const std::vector<std::string>&) override {}
  void row(const boost::json::array& cells) override {
    std::string& out = file_.buffer();
    // The separator goes before a row, not after it, so no comma is left behind the last one. The
    // first row opens the outer array instead.
    out += rows_++ == 0 ? "[\n" : ",\n";
    // The row indented one level deeper; JSON text holds no raw line feed inside a string.
    // JSON has no number for NaN and the infinities: they are written as their texts.
    const std::optional<models::Row> texts = non_finite_as_text(cells);
    const std::string text = json::write_value_pretty(texts ? *texts : cells);
    out += "  ";
    for (const char c : text) {
      out.push_back(c);
      if (c == '\n') out += "  ";
    }
    file_.maybe_flush();
  }
  std::uint64_t finish() override {
    // Without rows nothing has been opened yet, so the whole array is written here; otherwise only
    // the bracket opened by the first row is closed.
    file_.buffer() += rows_ == 0 ? "[]" : "\n]";
    return file_.commit();
  }

 private:
  ExportFile file_;
  std::uint64_t rows_ = 0;
};

class SqlRows final : public RowFileWriter {
 public:
  explicit SqlRows(const std::string& path) : file_(path, "写入 SQL 语句失败") {}

  // The quoted name list is built once and reused by every INSERT. A double quote inside a name is
  // doubled: a"b becomes "a""b".
  void columns(const std::vector<std::string>& names) override {
    columns_ = names.size();
    names_.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) names_ += ", ";
      names_.push_back('"');
      for (const char c : names[i]) {
        if (c == '"') names_.push_back('"');
        names_.push_back(c);
      }
      names_.push_back('"');
    }
  }
  // Columns time and host with the row [1, "it's"] give INSERT INTO measurement ("time", "host")
  // VALUES (1, 'it''s'); the table name is fixed. A short row is filled up with NULL and surplus
  // cells are dropped, so names and values stay equal in number.
  void row(const boost::json::array& cells) override {
    std::string& out = file_.buffer();
    out += "INSERT INTO measurement (";
    out += names_;
    out += ") VALUES (";
    for (std::size_t i = 0; i < columns_; ++i) {
      if (i > 0) out += ", ";
      if (i < cells.size())
        append_sql_value(out, cells[i]);
      else
        out += "NULL";
    }
    out += ");\n";
    file_.maybe_flush();
  }
  std::uint64_t finish() override { return file_.commit(); }

 private:
  ExportFile file_;
  std::string names_;
  std::size_t columns_ = 0;
};

// Keeps the order the writers rely on: the names first, since they set how many cells a CSV or SQL
// row has, and finish last.
std::uint64_t write_all(RowFileWriter& writer, const std::vector<std::string>& columns,
                        const std::vector<models::Row>& rows) {
  writer.columns(columns);
  for (const auto& row : rows) writer.row(row);
  return writer.finish();
}

// Hands a streamed answer to the file; after a failed step it only counts the rows, so that
// the answer still carries the query's row count. A restart begins the file anew.
class StreamToFile final : public QueryRowVisitor {
 public:
  // The writer must not be null, as the steps use it unchecked. The reopen function is kept for
  // restart(), so whatever it captures has to outlive this object.
  StreamToFile(std::unique_ptr<RowFileWriter> writer,
               std::function<std::unique_ptr<RowFileWriter>()> reopen)
      : writer_(std::move(writer)), reopen_(std::move(reopen)) {}

  bool columns(const std::vector<std::string>& names) override {
    return step([&] { writer_->columns(names); });
  }
  bool row(const boost::json::array& cells) override {
    return step([&] { writer_->row(cells); });
  }
  bool restart() override {
    return step([&] {
      // The old writer goes first, so its unfinished temporary file is dropped before a new one is
      // made for the same target. If reopening throws, writer_ stays null, and the recorded
      // failure keeps later steps from touching it.
      writer_.reset();
      writer_ = reopen_();
    });
  }
  // The size of the finished file, or the failure.
  std::uint64_t finish() {
    if (!failure_) {
      try {
        return writer_->finish();
      } catch (const TransferError& e) {
        failure_ = e.what();
      }
    }
    return 0;
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Runs one step on the writer and keeps the first TransferError, after which steps do nothing.
  // It answers true even then, so a broken file does not end the stream. Other exceptions pass
  // through to the caller of the stream.
  template <typename F>
  bool step(F&& f) {
    if (failure_) return true;
    try {
      f();
    } catch (const TransferError& e) {
      failure_ = e.what();
    }
    return true;
  }

  std::unique_ptr<RowFileWriter> writer_;
  std::function<std::unique_ptr<RowFileWriter>()> reopen_;
  std::optional<std::string> failure_;
};

}  // namespace

void check_export_target(const std::string& path, std::string_view phrase) {
  try {
    paths::check_write_target(path);
  } catch (const paths::ReadRefused& e) {
    fail(fmt::format("{}: {}", phrase, e.what()));
  }
}

std::unique_ptr<RowFileWriter> open_row_writer(ExportFormat format, const std::string& path,
                                               const ExportOptions& options) {
  switch (format) {
    case ExportFormat::Csv:
      return std::make_unique<CsvRows>(path, options);
    case ExportFormat::Json:
      return std::make_unique<JsonRows>(path);
    case ExportFormat::Sql:
      return std::make_unique<SqlRows>(path);
    case ExportFormat::Excel:
      break;
  }
  // Excel leaves the switch to arrive here, as its writer is opened by a function of its own.
  return open_excel_writer(path);
}

std::uint64_t write_csv_file(const std::vector<std::string>& columns,
                             const std::vector<models::Row>& rows, const std::string& path,
                             const ExportOptions& options) {
  CsvRows writer(path, options);
  return write_all(writer, columns, rows);
}

std::uint64_t write_json_file(const std::vector<models::Row>& rows, const std::string& path) {
  JsonRows writer(path);
  // JsonRows ignores the column names, so an empty list is enough.
  return write_all(writer, {}, rows);
}

std::uint64_t write_sql_file(const std::vector<std::string>& columns,
                             const std::vector<models::Row>& rows, const std::string& path) {
  SqlRows writer(path);
  return write_all(writer, columns, rows);
}

std::uint64_t write_excel_file(const std::vector<std::string>& columns,
                               const std::vector<models::Row>& rows, const std::string& path) {
  auto writer = open_excel_writer(path);
  write_all(*writer, columns, rows);
  return rows.size();
}

DataExportResult export_query_rows(const QueryRunner& run, const DataExportRequest& request,
                                   const RowStreamer& stream) {
  QLOG_DEBUG("开始导出数据: {} -> {}", request.query, request.file_path);
  const auto start = Clock::now();
  const ExportOptions options = request.options.value_or(ExportOptions{});
  DataExportResult out;
  // Holds a failure of the file, which is answered in the result. Failures of the query never land
  // here: they leave through fail() as exceptions.
  std::optional<std::string> failure;

  // Streaming needs the file before the query runs; when it cannot be created the answer is
  // still read whole, so that the result carries the row count.
  const auto open = [&] { return open_row_writer(request.format, request.file_path, options); };
  // A target the guard refuses fails the export before the query runs.
  try {
    check_export_target(request.file_path, create_phrase(request.format));
  } catch (const TransferError& e) {
    failure = e.what();
  }
  std::unique_ptr<RowFileWriter> writer;
  if (stream && !failure) {
    try {
      // A failure here is not reported yet: writer stays null, the query takes the path that reads
      // the answer whole, and opening the file again there reports the failure together with the
      // row count.
      writer = open();
    } catch (const TransferError&) {
    }
  }
  // Stays empty when nothing was streamed, which sends the query down the second path; a streamed
  // answer of no rows holds 0 and does not.
  std::optional<std::uint64_t> streamed;
  if (writer) {
    StreamToFile visitor(std::move(writer), open);
    try {
      // ExportError is a runtime_error, so its handler has to stand before the one for
      // std::exception, or a failed temporary file would be reported as a failed query.
      streamed = stream(request.query, request.database, request.file_path, visitor);
    } catch (const QueryStreamError& e) {
      // Stopping the export can surface as an error of the query too, so the cancellation flag is
      // asked first and decides which text the user sees.
      if (utils::cancellation_requested()) fail(kExportStopped);
      QLOG_ERROR("查询执行失败: {}", e.cause());
      fail(fmt::format("查询执行失败: {}", e.cause()));
    } catch (const ExportError& e) {
      // The temporary file of the answer failed: the export did, the query did not.
      failure = e.what();
      streamed = 0;
    } catch (const std::exception& e) {
      if (utils::cancellation_requested()) fail(kExportStopped);
      QLOG_ERROR("查询执行失败: {}", e.what());
      fail(fmt::format("查询执行失败: {}", e.what()));
    }
    if (streamed && !failure) {
      // Taken before the file is finished, so the count survives a failure of the file.
      out.row_count = *streamed;
      out.file_size = visitor.finish();
      failure = visitor.failure();
    }
  }

  // Reached without a streamer, when the file could not be opened in advance, or when the streamer
  // declined. In the last case the visitor is already destroyed and its unfinished file with it,
  // so open() starts afresh.
  if (!streamed && !failure) {
    models::QueryResult result;
    try {
      result = run(request.query, request.database);
    } catch (const std::exception& e) {
      if (utils::cancellation_requested()) fail(kExportStopped);
      QLOG_ERROR("查询执行失败: {}", e.what());
      fail(fmt::format("查询执行失败: {}", e.what()));
    }
    // Several statements answer together; one that failed fails the export.
    if (result.error) {
      QLOG_ERROR("查询执行失败: {}", *result.error);
      fail(fmt::format("查询执行失败: {}", *result.error));
    }
    const ResultTable table(result);
    // Set before the file is opened, so that a failed write still reports how many rows the query
    // gave.
    out.row_count = table.has_table() ? table.rows().size() : 0;
    try {
      auto file = open();
      if (table.has_table()) {
        file->columns(table.columns());
        for (const auto& row : table.rows()) {
          // This throw is caught just below, so a stop while rows are being written is answered in
          // the result, and the unfinished file is dropped with its writer.
          if (utils::cancellation_requested()) fail(kExportStopped);
          file->row(row);
        }
      }
      out.file_size = file->finish();
    } catch (const TransferError& e) {
      failure = e.what();
    }
  }

  if (failure) {
    QLOG_ERROR("导出失败: {}", *failure);
    // Only the size is reset; row_count keeps the query's count, and file_path is set on success
    // alone.
    out.success = false;
    out.file_size = 0;
    out.errors.push_back(*failure);
    out.message = fmt::format("导出失败: {}", *failure);
  } else {
    out.success = true;
    out.message = fmt::format("成功导出 {} 行数据到 {}", out.row_count, request.file_path);
    out.file_path = request.file_path;
  }
  out.duration = time::elapsed_ms(start);
  QLOG_INFO("数据导出完成: {} 行，耗时 {}ms", out.row_count, out.duration);
  return out;
}

// ---- estimate -------------------------------------------------------------------------------

std::string count_statement(std::string_view query, const models::ControllerSettings& controller) {
  if (query::upper_statement(query).starts_with("SELECT")) {
    check_read_only(query, controller);
    const auto statements = query::split_statements(query);
    if (statements.size() != 1) refuse("预估只接受一条 SELECT 语句");
    return fmt::format("SELECT COUNT(*) FROM ({})", statements.front());
  }
  return fmt::format("SELECT COUNT(*) FROM {}", database::influxdb::quote_identifier(query));
}

std::string format_size(std::uint64_t bytes) {
  // Whole bytes need no rounding, so the two decimals are simply appended.
  if (bytes < 1024) return fmt::format("{}.00 B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stopping at index 3 keeps the lookup inside kUnits: sizes beyond TB stay in TB, so 5 * 2^50
  // bytes give "5120.00 TB".
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

namespace {

// A count as a server gives it: a non-negative whole number, exact (an integer, a double below
// 2^53 without a fraction, or a text of digits); nothing for anything else.
std::optional<std::uint64_t> count_value(const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    if (v.get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.get_int64());
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // The negated comparison also turns away NaN, for which d >= 0 is false. From 2^53 on a double
    // can no longer tell neighbouring whole numbers apart, so such a count would not be exact.
    if (!(d >= 0) || d >= 9007199254740992.0 || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  if (v.is_string()) {
    const std::string_view text = v.get_string();
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that is no digit, so the end has to be compared:
    // "12a" is refused. A number too large for 64 bits is refused through ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

boost::json::value estimate_answer(const models::QueryResult& count_result, ExportFormat format) {
  // The rows the statement returns: its count column (InfluxQL's COUNT(*) gives one per field,
  // and the largest is the rows that hold any); no series is no rows. An answer without such a
  // count is refused rather than guessed.
  std::uint64_t count = 0;
  // An error in any statement's result ends the estimate, even if the first one delivered a count.
  for (const auto& item : count_result.results)
    if (item.error) throw TransferError(fmt::format("统计查询失败: {}", *item.error));
  if (const models::Series* series = first_series(count_result)) {
    bool found = false;
    if (!series->values.empty()) {
      const auto& row = series->values.front();
      // Bounded by both sizes, as a row may have fewer cells than there are columns. For the
      // columns time, count_a, count_b and the row 0, 120, 80 the time is passed over and the
      // count becomes 120.
      for (std::size_t i = 0; i < series->columns.size() && i < row.size(); ++i) {
        std::string name = series->columns[i];
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (name.find("count") == std::string::npos) continue;
        const auto value = count_value(row[i]);
        // A cell that is no exact count, such as null, is passed over; only if no column yields
        // one does the estimate fail below.
        if (!value) continue;
        found = true;
        count = std::max(count, *value);
      }
    }
    // A series without rows is accepted and counts as 0; a row that holds no usable count is
    // refused.
    if (!found && !series->values.empty())
      throw TransferError("无法预估导出大小：统计查询的结果中没有行数");
  }
  // The enumerator's numeric value indexes kRowsPerUnit and sets the bytes per row, so it must
  // stay within 0 to 3, and reordering ExportFormat would change the estimates.
  const auto ordinal = static_cast<std::uint64_t>(format);
  static constexpr std::uint64_t kRowsPerUnit[] = {10000, 5000, 8000, 3000};
  // Gives 100, 150, 200 and 250 bytes for the ordinals 0 to 3. With ordinal 1, 12000 rows give a
  // size of 1800000, shown as "1.72 MB", and a duration of 12000 / 5000 = 2.
  const std::uint64_t bytes_per_row = 100 + 50 * ordinal;
  // Dividing first detects an overflow before it can happen; a product too large for 64 bits is
  // held at the maximum instead of wrapping round to a small size.
  const std::uint64_t size = count > std::numeric_limits<std::uint64_t>::max() / bytes_per_row
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : count * bytes_per_row;
  // The division rounds down, so small counts would give 0; the duration is kept at 1 or more,
  // even for no rows.
  const std::uint64_t duration = std::max<std::uint64_t>(1, count / kRowsPerUnit[ordinal]);
  boost::json::object answer;
  answer["estimatedDuration"] = duration;
  answer["estimatedSize"] = size;
  answer["estimatedSizeFormatted"] = format_size(size);
  answer["rowCount"] = count;
  return answer;
}

}  // namespace quorvanta::services::data_transfer
