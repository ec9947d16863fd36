/*
 * Puts a query's result into a CSV or JSON file, from a result held whole (write_table_export) or
 * row by row as a client delivers it (stream_csv_export). Each path writes through an ExportFile
 * and has to end in commit; an exception before that leaves the target alone and removes the
 * temporary file. Both CSV paths form cells with append_csv_cell_texts_quoted and flush at
 * kFlushAt, so a change to the layout of one belongs in the other too.
 */
#include "services/data_transfer/table_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "database/client.hpp"
#include "models/series_grid.hpp"
#include "services/data_transfer/query_stream.hpp"
#include "utils/csv.hpp"
#include "utils/json/writer.hpp"
#include "utils/paths.hpp"
#include "utils/paths_guard.hpp"

namespace quorvanta::services {
namespace {

[[noreturn]] void fail(const std::string& text) {
  throw ExportError(text);
}

std::string system_text(int error) {
  return std::system_category().message(error);
}

// A file written under a temporary name beside its target and renamed over it when complete;
// removed when abandoned. A target the write guard refuses is never opened.
class ExportFile {
 public:
  explicit ExportFile(const std::string& target) : target_(target) {
    try {
      paths::check_write_target(target);
    } catch (const paths::ReadRefused& e) {
      fail(fmt::format("创建文件失败: {}", e.what()));
    }
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path path(target);
    // The same directory keeps the later rename within one file system. For the target
    // /data/out.csv, process 42 and a first export, the name is /data/.out.csv.42-0.tmp; the
    // counter keeps exports of one process apart.
    temp_ = (path.parent_path() / fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(),
                                              counter.fetch_add(1)))
                .string();
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A throw from the constructor skips the destructor, so a file that already had this name
    // (O_EXCL refuses it) is not unlinked.
    if (fd_ < 0) fail(fmt::format("创建文件失败: {}", system_text(errno)));
  }
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  ~ExportFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }

  // Writes everything or gives the errno of the failure.
  int write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // A write may take fewer bytes than offered; the loop offers the rest again, and repeats a
      // call that a signal interrupted.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }

  // Empties the file to write it again from the start; gives the errno of a failure.
  int rewind() {
    // Truncating does not move the file offset. Without the seek the next write would land at the
    // old position and leave a gap of zero bytes before it.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) return errno;
    return 0;
  }

  // Closes, then renames, since close can still report a failed write. fd_ is given up first so
  // that the destructor does not close the descriptor a second time, and committed_ is set last so
  // that a failure in either step still removes the temporary file. The phrase is a runtime format
  // string and takes one argument, the system's text.
  void commit(const char* write_phrase) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(fmt::format(fmt::runtime(write_phrase), system_text(errno)));
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
      fail(fmt::format("创建文件失败: {}", system_text(errno)));
    committed_ = true;
  }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Buffered CSV goes to the file once it reaches 1 MiB, checked after a whole row; the 4096 bytes
// reserved on top leave room for the row that crosses the mark.
constexpr std::size_t kFlushAt = 1 << 20;

void write_csv(const models::QueryResult& result, const std::string& file_path) {
  const ResultTable table(result);
  ExportFile file(file_path);
  std::string buffer;
  buffer.reserve(kFlushAt + 4096);

  if (table.has_table()) {
    bool first = true;
    for (const auto& column : table.columns()) {
      if (!first) buffer.push_back(',');
      first = false;
      utils::append_csv_field(buffer, column);
    }
  }
  // Also reached without a table, so such an export is a file with one empty line. The header is
  // written on its own so that its failure gets its own text.
  buffer.push_back('\n');
  if (const int e = file.write_all(buffer)) fail(fmt::format("写入表头失败: {}", system_text(e)));
  buffer.clear();

  if (table.has_table()) {
    for (const auto& row : table.rows()) {
      bool first = true;
      for (const auto& c : row) {
        if (!first) buffer.push_back(',');
        first = false;
        append_csv_cell_texts_quoted(buffer, c);
      }
      buffer.push_back('\n');
      if (buffer.size() >= kFlushAt) {
        if (const int e = file.write_all(buffer))
          fail(fmt::format("写入数据行失败: {}", system_text(e)));
        buffer.clear();
      }
    }
  }
  if (const int e = file.write_all(buffer)) fail(fmt::format("写入数据行失败: {}", system_text(e)));
  file.commit("写入数据行失败: {}");
}

// The result with the cells JSON has no number for as their texts; nothing when it has none.
std::optional<models::QueryResult> non_finite_cells_as_text(const models::QueryResult& result) {
  // Looks first and copies the whole result only on a find, so an ordinary export pays for no
  // second copy. The flat data and the series are both searched and rewritten, as a result can
  // hold rows in either.
  std::optional<models::QueryResult> copy;
  const auto rewrite = [](std::vector<models::Row>& rows) {
    for (auto& row : rows)
      if (auto texts = non_finite_as_text(row)) row = std::move(*texts);
  };
  const auto any_in = [](const std::vector<models::Row>& rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const models::Row& r) { return non_finite_as_text(r).has_value(); });
  };
  bool found = result.data && any_in(*result.data);
  for (const auto& item : result.results)
    if (item.series)
      for (const auto& s : *item.series) found = found || any_in(s.values);
  if (!found) return copy;
  copy = result;
  if (copy->data) rewrite(*copy->data);
  for (auto& item : copy->results)
    if (item.series)
      for (auto& s : *item.series) rewrite(s.values);
  return copy;
}

void write_json(const models::QueryResult& given, const std::string& file_path) {
  // Owns the rewritten copy that `result` may refer to, so it has to live until the text is made.
  // Serializing comes before the file is opened: a failure there touches nothing on disk.
  const std::optional<models::QueryResult> texts = non_finite_cells_as_text(given);
  const models::QueryResult& result = texts ? *texts : given;
  std::string text;
  text.reserve(128);
  try {
    models::serialize_query_result_pretty(result, text);
  } catch (const std::exception& e) {
    fail(fmt::format("序列化JSON失败: {}", e.what()));
  }
  ExportFile file(file_path);
  if (const int e = file.write_all(text)) fail(fmt::format("写入文件失败: {}", system_text(e)));
  file.commit("写入文件失败: {}");
}

// The table export's CSV lines: the header from the columns, then the rows.
class CsvVisitor final : public QueryRowVisitor {
 public:
  explicit CsvVisitor(ExportFile& file) : file_(file) { out_.reserve(kFlushAt + 4096); }

  bool columns(const std::vector<std::string>& names) override { return write_header(names); }
  bool row(const boost::json::array& cells) override {
    bool first_cell = true;
    for (const auto& c : cells) {
      if (!first_cell) out_.push_back(',');
      first_cell = false;
      append_csv_cell_texts_quoted(out_, c);
    }
    out_.push_back('\n');
    // False reports a failed write, with its text kept in write_failure_.
    return out_.size() < kFlushAt || flush();
  }
  bool restart() override {
    // Drops the buffered rows, empties the file and counts the header as unwritten, so that what
    // follows starts a new file instead of adding to the earlier lines.
    out_.clear();
    header_written_ = false;
    if (const int e = file_.rewind()) {
      write_failure_ = fmt::format("写入数据行失败: {}", system_text(e));
      return false;
    }
    return true;
  }

  // A header line even when the answer held no series, and the rest of the buffer.
  void finish() {
    if (write_failure_) return;
    // With no columns this writes a lone line feed, the same file write_csv gives for a result
    // without a table.
    if (!header_written_ && !write_header({})) return;
    flush();
  }
  const std::optional<std::string>& write_failure() const { return write_failure_; }

 private:
  bool write_header(const std::vector<std::string>& columns) {
    header_written_ = true;
    bool first = true;
    for (const auto& column : columns) {
      if (!first) out_.push_back(',');
      first = false;
      utils::append_csv_field(out_, column);
    }
    out_.push_back('\n');
    // Written at once rather than left in the buffer, so that a failure here is told as the
    // header's and not as a row's.
    if (const int e = file_.write_all(out_)) {
      write_failure_ = fmt::format("写入表头失败: {}", system_text(e));
      return false;
    }
    out_.clear();
    return true;
  }

  bool flush() {
    // A failed write may have put part of the buffer in the file, so the buffer is not written
    // again and the failure already recorded stands.
    if (write_failure_) return false;
    if (const int e = file_.write_all(out_)) {
      write_failure_ = fmt::format("写入数据行失败: {}", system_text(e));
      return false;
    }
    out_.clear();
    return true;
  }

  ExportFile& file_;
  std::string out_;
  bool header_written_ = false;
  std::optional<std::string> write_failure_;
};

}  // namespace

std::optional<std::string> stream_csv_export(const database::DatabaseClient& client,
                                             const std::string& database,
                                             const std::string& statement,
                                             const std::string& file_path) {
  // Checked before the ExportFile exists, so a client of another kind leaves no temporary file.
  if (!client.influxql_v1_endpoint()) return std::nullopt;
  ExportFile file(file_path);
  CsvVisitor csv(file);
  std::optional<std::uint64_t> rows;
  try {
    rows = stream_query_rows(client, database, statement, file_path, csv);
  } catch (const ExportError&) {
    // A failed file write is the cause when there is one, so its text replaces that of the
    // exception; otherwise the exception goes on unchanged.
    if (csv.write_failure()) fail(*csv.write_failure());
    throw;
  }
  csv.finish();
  // finish writes the last buffer and reports through write_failure_ alone; without this check a
  // file missing its last rows would be committed.
  if (csv.write_failure()) fail(*csv.write_failure());
  file.commit("写入数据行失败: {}");
  return fmt::format("成功导出 {} 行数据到 {}", rows.value_or(0), file_path);
}

// Meant for values that are not finite: 1.5 would come out as "Infinity". NaN is tested first
// because it compares false with 0 and would otherwise get that text too.
std::string_view non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-Infinity" : "Infinity";
}

void append_double_text(std::string& out, double v) {
  if (std::isfinite(v))
    json::append_double(out, v);
  else
    out += non_finite_text(v);
}

// Copies the cells at the first hit and replaces later ones in that copy: [1, NaN, 2.5] gives [1,
// "NaN", 2.5]. The kind is tested before get_double, which is for doubles alone.
std::optional<models::Row> non_finite_as_text(const models::Row& cells) {
  std::optional<models::Row> out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i].is_double() || std::isfinite(cells[i].get_double())) continue;
    if (!out) out = cells;
    (*out)[i] = boost::json::string(non_finite_text(cells[i].get_double()));
  }
  return out;
}

// columns_ and rows_ point into `result` or into grid_, so the result has to outlive the table.
// Series are counted over all statements: a single one is shown itself even when flat data is
// there, and several use the flat data if present, with the grid built only when it is absent.
ResultTable::ResultTable(const models::QueryResult& result) {
  std::size_t count = 0;
  const models::Series* only = nullptr;
  for (const auto& item : result.results) {
    if (!item.series) continue;
    count += item.series->size();
    if (!only && !item.series->empty()) only = &item.series->front();
  }
  // Static because columns_ may still point to it after the constructor returns.
  static const std::vector<std::string> kNoColumns;
  if (count == 1) {
    // A count of 1 means some series list was not empty, so `only` is set.
    columns_ = &only->columns;
    rows_ = &only->values;
  } else if (count > 1 && result.data) {
    columns_ = result.columns ? &*result.columns : &kNoColumns;
    rows_ = &*result.data;
  } else if (count > 1) {
    grid_ = models::flatten_series(result.results);
    columns_ = &grid_.columns;
    rows_ = &grid_.rows;
  } else if (result.data && !result.data->empty()) {
    columns_ = result.columns ? &*result.columns : &kNoColumns;
    rows_ = &*result.data;
  }
}

void append_csv_cell_texts_quoted(std::string& out, const boost::json::value& cell) {
  switch (cell.kind()) {
    case boost::json::kind::null:
      // Appends nothing, while an empty string gives two quotes, so the file keeps null and empty
      // text apart.
      return;
    case boost::json::kind::bool_:
      out += cell.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      fmt::format_to(std::back_inserter(out), "{}", cell.get_int64());
      return;
    case boost::json::kind::uint64:
      fmt::format_to(std::back_inserter(out), "{}", cell.get_uint64());
      return;
    case boost::json::kind::double_:
      append_double_text(out, cell.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = cell.get_string();
      out.push_back('"');
      for (const char ch : s) {
        // Doubles an inner quote: the text a"b becomes "a""b".
        if (ch == '"') out.push_back('"');
        out.push_back(ch);
      }
      out.push_back('"');
      return;
    }
    case boost::json::kind::array:
    case boost::json::kind::object:
      out += json::write_value(cell);
      return;
  }
}

std::string write_table_export(const models::QueryResult& result, const std::string& format,
                               const std::string& file_path) {
  // The names match exactly, so "CSV" is refused, and before any file is made.
  if (format == "csv")
    write_csv(result, file_path);
  else if (format == "json")
    write_json(result, file_path);
  else
    fail(fmt::format("不支持的导出格式: {}", format));
  // The count is the result's own row_count, 0 when absent, not a count of the lines written.
  return fmt::format("成功导出 {} 行数据到 {}", result.row_count.value_or(0), file_path);
}

}  // namespace quorvanta::services
