/*
 * Writes query answers to CSV or JSON files and gathers statistics and metadata of databases and
 * tables. An export either streams a chunked InfluxQL answer row by row through a visitor or
 * writes a result already held in memory. Both ways fill a temporary file that commit() renames
 * over the target, and a file that is not committed is removed. Statistics and metadata run
 * several statements, worded by the client's kind; depending on the statement, a failure ends the
 * call with an ExportError or leaves a zero, null or empty value.
 */
#include "services/admin/database_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "database/client.hpp"
#include "database/influxdb/v1_driver.hpp"
#include "database/iotdb/answer_columns.hpp"
#include "database/iotdb/path_grammar.hpp"
#include "models/series_grid.hpp"
#include "utils/csv.hpp"
#include "utils/http_client.hpp"
#include "utils/json/answer_parse.hpp"
#include "utils/json/error.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/paths_guard.hpp"

QLOG_TARGET(quorvanta::log_modules::kDatabase);

namespace {

using namespace quorvanta::services;
using quorvanta::json::field;

// "size" carries a number of points, as the counting functions below fill it, not a number of
// bytes.
constexpr auto kDatabaseStatsFields =
    std::make_tuple(field("name", &DatabaseStats::name), field("size", &DatabaseStats::size),
                    field("series_count", &DatabaseStats::series_count),
                    field("measurement_count", &DatabaseStats::measurement_count),
                    field("retention_policies", &DatabaseStats::retention_policies),
                    field("last_write", &DatabaseStats::last_write));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::DatabaseStats, "DatabaseStats", kDatabaseStatsFields)

namespace quorvanta::services {
namespace {

using database::influxdb::quote_identifier;

// Being [[noreturn]], it may stand at the end of a function that returns a value, as in
// table_query_statement.
[[noreturn]] void fail(const std::string& text) {
  throw ExportError(text);
}

constexpr std::string_view kBadGroupPath = "无效的存储组路径: {}";
constexpr std::string_view kBadDevicePath = "无效的设备路径: {}";

// IoTDB statements carry their paths as they are, wildcards standing as patterns.
void check_iotdb_path(std::string_view path, std::string_view refusal) {
  // The refusal is one of the two phrases above, chosen at run time, hence fmt::runtime; its
  // single "{}" takes the path.
  if (!database::iotdb::is_iotdb_path(path, true))
    throw IoTDBPathError(fmt::format(fmt::runtime(refusal), path));
}

// The path of a table below a database: the table itself when it begins with the database.
std::string iotdb_table_path(const std::string& database, const std::string& table) {
  check_iotdb_path(database, kBadGroupPath);
  // With the database "root.sg", the table "d1" becomes "root.sg.d1", while "root.sg.d1" stays as
  // it is. The database is checked before the joined path, so a bad database is refused with the
  // storage group's phrase and not the device's.
  std::string path = table.starts_with(database) ? table : database + "." + table;
  check_iotdb_path(path, kBadDevicePath);
  return path;
}

bool is_iotdb(const database::DatabaseClient& client) {
  return client.db_type() == models::DbType::IoTDB;
}
bool is_object_storage(const database::DatabaseClient& client) {
  return client.db_type() == models::DbType::ObjectStorage;
}

// Digits with at most one leading "+", within 64 bits.
std::optional<std::uint64_t> decimal_text(std::string_view text) {
  // std::from_chars takes no leading "+", so one is removed first: "+12" gives 12. "+" alone,
  // "++1", "-1", "12a" and a number beyond 64 bits give nothing, the last two through the end
  // pointer and the error code.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string system_text(int error) {
  return std::system_category().message(error);
}

std::vector<models::Row> rows_or_empty(const database::DatabaseClient& client,
                                       const std::string& statement,
                                       const std::optional<std::string>& database) {
  try {
    return first_series_rows(client.execute_client_query(statement, database));
  } catch (const std::exception&) {
    return {};
  }
}

// The first cell when it is a text ("" otherwise), and the others by position.
const boost::json::value* cell(const models::Row& row, std::size_t i) {
  return i < row.size() ? &row[i] : nullptr;
}
std::string text_or_empty(const models::Row& row, std::size_t i) {
  const auto* c = cell(row, i);
  return c && c->is_string() ? std::string(c->get_string()) : std::string();
}
// Rows of the metadata answers carry their name in the first cell; the callers skip a row whose
// first cell is missing or not a text.
bool counted(const models::Row& row) {
  return !row.empty() && row[0].is_string();
}

// The text under "time" of the first row of the first series, when there is one.
boost::json::value first_time_cell(const models::QueryResult& result) {
  if (result.results.empty() || !result.results[0].series || result.results[0].series->empty())
    return nullptr;
  const models::Series& series = result.results[0].series->front();
  if (series.values.empty()) return nullptr;
  // The first column named "time" decides: a cell there that is missing or not a text gives null,
  // and no later column is tried.
  for (std::size_t i = 0; i < series.columns.size(); ++i) {
    if (series.columns[i] != "time") continue;
    const auto* c = cell(series.values.front(), i);
    if (c && c->is_string()) return *c;
    return nullptr;
  }
  return nullptr;
}

boost::json::value time_or_null(const database::DatabaseClient& client,
                                const std::string& statement, const std::string& database) {
  try {
    return first_time_cell(client.execute_client_query(statement, database));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ---- export file ----------------------------------------------------------------------------

// A file written under a temporary name beside its target and renamed over it when complete;
// removed when abandoned. A target the write guard refuses is never opened.
class ExportFile {
 public:
  explicit ExportFile(const std::string& target) : target_(target) {
    try {
      // The guard is asked before the temporary name is even built, and its refusal becomes an
      // ExportError like the other failures to create the file.
      paths::check_write_target(target);
    } catch (const paths::ReadRefused& e) {
      fail(fmt::format("创建文件失败: {}", e.what()));
    }
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path path(target);
    // For the target "/data/out.csv", process 42 and counter 0 this gives
    // "/data/.out.csv.42-0.tmp". The same directory keeps the later rename within one file system,
    // and the process id and the counter keep exports to the same target apart.
    temp_ = (path.parent_path() / fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(),
                                              counter.fetch_add(1)))
                .string();
    // O_EXCL makes the call fail when the name already exists, so an existing file is neither
    // overwritten nor shared.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) fail(fmt::format("创建文件失败: {}", system_text(errno)));
  }
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  // Runs on every way out once the file is open, also when an exception passes through; without a
  // successful commit() the temporary file goes and the target keeps what it had.
  ~ExportFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }

  // Writes everything or gives the errno of the failure.
  int write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // A write may take fewer bytes than offered; the loop goes on with the rest. A call
      // interrupted by a signal is repeated and does not count as a failure.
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
    // Both steps are needed: truncating does not move the file position, so without the seek the
    // next write would leave a gap of zero bytes at the start.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) return errno;
    return 0;
  }

  void commit(const char* write_phrase) {
    // The descriptor leaves the object before it is closed, so the destructor cannot close it a
    // second time. Closing is checked because a delayed write error can show up there. When the
    // close or the rename fails, committed_ stays false and the destructor removes the temporary
    // file.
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

// Buffers are written out once they reach 1 MiB (1,048,576 bytes). They reserve 4096 bytes more,
// so that the row that crosses the mark often fits without a new allocation.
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
  // Stands outside the condition: a result without a table gives a file of one line feed. The
  // header is written apart from the rows, so its failure gets its own phrase.
  buffer.push_back('\n');
  if (const int e = file.write_all(buffer)) fail(fmt::format("写入表头失败: {}", system_text(e)));
  buffer.clear();

  if (table.has_table()) {
    for (const auto& row : table.rows()) {
      bool first = true;
      for (const auto& c : row) {
        if (!first) buffer.push_back(',');
        first = false;
        append_csv_cell(buffer, c);
      }
      buffer.push_back('\n');
      if (buffer.size() >= kFlushAt) {
        if (const int e = file.write_all(buffer))
          fail(fmt::format("写入数据行失败: {}", system_text(e)));
        buffer.clear();
      }
    }
  }
  // The rest below the flush mark; for a small result this is the write that carries all of its
  // rows.
  if (const int e = file.write_all(buffer)) fail(fmt::format("写入数据行失败: {}", system_text(e)));
  file.commit("写入数据行失败: {}");
}

// The result with the cells JSON has no number for as their texts; nothing when it has none.
std::optional<models::QueryResult> non_finite_cells_as_text(const models::QueryResult& result) {
  std::optional<models::QueryResult> copy;
  const auto rewrite = [](std::vector<models::Row>& rows) {
    for (auto& row : rows)
      if (auto texts = non_finite_as_text(row)) row = std::move(*texts);
  };
  const auto any_in = [](const std::vector<models::Row>& rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const models::Row& r) { return non_finite_as_text(r).has_value(); });
  };
  // Looks through both places that can hold rows, the flat data and every series, before anything
  // is copied. A result without such cells costs only this pass, and the caller goes on with the
  // original.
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
  // `texts` owns the rewritten copy that `result` may refer to, so it has to live until the text
  // is written.
  const std::optional<models::QueryResult> texts = non_finite_cells_as_text(given);
  const models::QueryResult& result = texts ? *texts : given;
  std::string text;
  text.reserve(128);
  // Serialising comes before the file is created, so a failure here leaves nothing on disk to
  // remove.
  try {
    models::serialize_query_result_pretty(result, text);
  } catch (const std::exception& e) {
    fail(fmt::format("序列化JSON失败: {}", e.what()));
  }
  ExportFile file(file_path);
  if (const int e = file.write_all(text)) fail(fmt::format("写入文件失败: {}", system_text(e)));
  file.commit("写入文件失败: {}");
}

// The configuration and HTTP client of a client whose statements go to /query as InfluxQL.
using database::InfluxQLEndpoint;

std::optional<InfluxQLEndpoint> influxql_endpoint(const database::DatabaseClient& client) {
  return client.influxql_v1_endpoint();
}

// The rows asked for per chunk of a streamed answer, sent as chunk_size.
constexpr std::size_t kChunkRows = 10000;

// The lines of an answer kept in a temporary file beside the export's target until they are
// read back: one of the atomic writer's temporary files, never committed, so it goes with the
// spool.
class Spool {
 public:
  explicit Spool(const std::string& beside) {
    try {
      file_.emplace(beside, 0600);
    } catch (const paths::FileError& e) {
      fail(fmt::format("创建临时文件失败: {}", e.code().message()));
    }
    buffer_.reserve(kFlushAt + 4096);
  }

  // The line feed added here is what read_lines splits on, so a line must not contain one itself;
  // ChunkedRows hands over lines already cut at line feeds.
  void append(std::string_view line) {
    buffer_.append(line);
    buffer_.push_back('\n');
    if (buffer_.size() >= kFlushAt) flush();
  }

  // Hands each line over in order until `f` gives false.
  template <typename F>
  void read_lines(F&& f) {
    // Up to 1 MiB of lines may still be in the buffer; without this the reading would miss the
    // last ones.
    flush();
    // A second descriptor of the same file starts reading at its beginning and leaves the writer's
    // position alone. The small struct closes it on every way out, also when `f` throws.
    struct Reading {
      int fd;
      ~Reading() {
        if (fd >= 0) ::close(fd);
      }
    } reading{::open(file_->temp_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (reading.fd < 0) fail(fmt::format("读取临时文件失败: {}", system_text(errno)));
    std::string block(kFlushAt, '\0');
    // Holds the start of a line that goes on in the next block. A line of 1.5 MiB fills the first
    // block without a line feed, is kept here and is joined with its rest from the second block. A
    // line that lies within one block is handed over as a view into it, so `f` must not keep the
    // view.
    std::string partial;
    bool going = true;
    while (going) {
      const ssize_t n = ::read(reading.fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(fmt::format("读取临时文件失败: {}", system_text(errno)));
      if (n == 0) break;
      std::string_view bytes(block.data(), static_cast<std::size_t>(n));
      for (std::size_t nl; going && (nl = bytes.find('\n')) != std::string_view::npos;
           bytes.remove_prefix(nl + 1)) {
        if (partial.empty()) {
          going = f(bytes.substr(0, nl));
        } else {
          partial.append(bytes.substr(0, nl));
          going = f(std::string_view(partial));
          partial.clear();
        }
      }
      // Every spooled line ends with a line feed, so nothing is left in `partial` when the file
      // ends.
      if (going) partial.append(bytes);
    }
  }

 private:
  void flush() {
    try {
      file_->write(buffer_);
    } catch (const paths::FileError& e) {
      fail(fmt::format("写入临时文件失败: {}", e.code().message()));
    }
    buffer_.clear();
  }

  std::optional<paths::AtomicFileWriter> file_;
  std::string buffer_;
};

// Tells where one series of an answer ends and the next begins: a series goes on across chunks
// under the same statement, name and tags.
class SeriesCursor {
 public:
  // Whether the series object begins a new series.
  bool begins(const boost::json::value& statement, const boost::json::object& series) {
    // A missing name or missing tags count as null, so two chunks that both lack them still belong
    // to one series.
    boost::json::value name = series.contains("name") ? series.at("name") : nullptr;
    boost::json::value tags = series.contains("tags") ? series.at("tags") : nullptr;
    // started_ makes the very first series count as new even if its key, name and tags are all
    // null and equal the initial members.
    if (started_ && statement == statement_ && name == name_ && tags == tags_) return false;
    started_ = true;
    statement_ = statement;
    name_ = std::move(name);
    tags_ = std::move(tags);
    return true;
  }

 private:
  bool started_ = false;
  boost::json::value statement_;
  boost::json::value name_;
  boost::json::value tags_;
};

// Calls on_series(statement key, series object) for every series object of one line of a
// chunked answer, in order. A statement without a "statement_id" is keyed by its place.
template <typename F>
void for_each_series(const boost::json::array& results, F&& on_series) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto* statement = results[i].if_object();
    // A skipped element still takes up its position: the key of a later statement without an id is
    // its index in the array, counted from 0.
    if (!statement) continue;
    const auto* series = statement->if_contains("series");
    if (!series || !series->is_array()) continue;
    const boost::json::value key = statement->contains("statement_id")
                                       ? statement->at("statement_id")
                                       : boost::json::value(static_cast<std::uint64_t>(i));
    for (const auto& s : series->get_array())
      if (const auto* object = s.if_object())
        if (!on_series(key, *object)) return;
  }
}

const boost::json::array& row_cells(const boost::json::value& row) {
  // Static, so that the returned reference stays valid; a row that is not an array counts as a row
  // without cells.
  static const boost::json::array kNoCells;
  const auto* cells = row.if_array();
  return cells ? *cells : kNoCells;
}

// Reads a chunked /query answer (one JSON document per line). While it holds one series, its
// columns and rows go to the visitor as they arrive; every line is also spooled, and when a
// second series begins the visitor is restarted and only the layout of the series is kept, so
// that hand_over() can give the grid of every series from the spool once the answer is whole.
class ChunkedRows {
 public:
  ChunkedRows(QueryRowVisitor& visitor, const std::string& spool_beside)
      : visitor_(visitor), spool_beside_(spool_beside) {}

  // False stops the transfer: the visitor gave up or the spool failed.
  bool feed(std::string_view bytes) {
    // The transfer may cut the bytes anywhere: after "A\nB" arrives, line A is handled and "B"
    // waits for its line feed in the next piece. The handled part is erased once after the loop,
    // not line by line.
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
      if (!line(std::string_view(pending_).substr(start, nl - start))) return false;
    pending_.erase(0, start);
    return true;
  }

  // The last line (without a line feed).
  void finish() {
    // After a stop, line() refuses the leftover text at once, so calling this is harmless then.
    if (!pending_.empty()) line(pending_);
    pending_.clear();
  }

  // After a whole answer without error: with several series, their grid from the spool.
  void hand_over() {
    // A single series has already gone to the visitor row by row, and a visitor that gave up gets
    // nothing more.
    if (series_ < 2 || stopped_) return;
    // A series is added to the layout when the next one begins; the last has no successor, so it
    // is added here. The layout must be finished before its columns are asked for.
    close_series();
    layout_.finish();
    if (!visitor_.columns(layout_.columns())) return;
    // A fresh cursor repeats the decisions of the first reading over the same lines, so `index`
    // counts the series in the order in which close_series() added them.
    SeriesCursor cursor;
    std::size_t index = 0;
    bool begun = false;
    spool_->read_lines([&](std::string_view text) {
      const boost::json::array* results = results_of(text);
      if (!results) return true;
      bool going = true;
      for_each_series(*results,
                      [&](const boost::json::value& statement, const boost::json::object& series) {
                        if (cursor.begins(statement, series)) {
                          // The first series keeps index 0; each later one moves it up by one.
                          if (begun) ++index;
                          begun = true;
                        }
                        const auto* values = series.if_contains("values");
                        if (!values || !values->is_array()) return true;
                        for (const auto& row : values->get_array()) {
                          // A refusal must leave three loops: the return ends the rows, its false
                          // value ends for_each_series, and `going` ends read_lines.
                          if (!visitor_.row(layout_.place(index, row_cells(row))))
                            return going = false;
                        }
                        return true;
                      });
      return going;
    });
  }

  std::uint64_t rows() const { return rows_; }
  bool stopped() const { return stopped_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // The "results" of a line that parses; the parse is the one the first reading accepted.
  const boost::json::array* results_of(std::string_view text) {
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return nullptr;
    try {
      // The document is kept in a member because the returned pointer leads into it; the next call
      // makes that pointer invalid.
      doc_ = json::parse_answer(text);
    } catch (const json::JsonError&) {
      doc_ = nullptr;
    }
    const auto* top = doc_.if_object();
    if (!top) return nullptr;
    const auto* results = top->if_contains("results");
    return results ? results->if_array() : nullptr;
  }

  // Handles one line of the answer. False stops the transfer and is kept in stopped_; an error
  // reported by the server gives true, so the rest of the answer is still received while its lines
  // are dropped.
  bool line(std::string_view text) {
    if (stopped_) return false;
    if (error_) return true;
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return true;
    try {
      // Every line is spooled, also while there is one series, because a later chunk may begin a
      // second one and the grid then needs the rows from the start. A spool failure is kept as
      // text in failure_, which stream_query_rows throws.
      if (!spool_) spool_.emplace(spool_beside_);
      spool_->append(text);
    } catch (const ExportError& e) {
      failure_ = e.what();
      return stop();
    }
    boost::json::value doc;
    try {
      doc = json::parse_answer(text);
    } catch (const json::JsonError&) {
    }
    // A line that failed to parse left `doc` null, so it ends here with the same message as a line
    // that is JSON but not an object.
    if (!doc.is_object()) {
      error_ = "无法解析查询结果";
      return true;
    }
    const auto& top = doc.get_object();
    if (const auto* e = top.if_contains("error"); e && e->is_string()) {
      error_ = std::string(e->get_string());
      return true;
    }
    const auto* results = top.if_contains("results");
    if (!results || !results->is_array()) return true;
    // All statements of the line are searched for an error before any of its rows is passed on;
    // rows of earlier lines may already have reached the visitor.
    for (const auto& statement : results->get_array()) {
      const auto* object = statement.if_object();
      if (!object) continue;
      if (const auto* e = object->if_contains("error"); e && e->is_string()) {
        error_ = std::string(e->get_string());
        return true;
      }
    }
    bool going = true;
    for_each_series(results->get_array(),
                    [&](const boost::json::value& statement, const boost::json::object& series) {
                      // begin_series runs only when the cursor reports a new series; its false
                      // means that the visitor refused the columns or the restart.
                      if (cursor_.begins(statement, series) && !begin_series(series))
                        return going = false;
                      const auto* values = series.if_contains("values");
                      if (!values || !values->is_array()) return true;
                      for (const auto& row : values->get_array()) {
                        const auto& cells = row_cells(row);
                        // Counts the rows of every series, also those that only go to the spool;
                        // hand_over() does not count them again.
                        ++rows_;
                        // The widest row is kept for the layout, since a row may hold more cells
                        // than the series names columns.
                        width_ = std::max(width_, cells.size());
                        // From the second series on, rows are only counted and measured here;
                        // hand_over() gives them to the visitor later.
                        if (series_ == 1 && !visitor_.row(cells)) return going = false;
                      }
                      return true;
                    });
    return going || stop();
  }

  bool begin_series(const boost::json::object& series) {
    // The layout entry of the previous series is made from the members below, so it has to be
    // added before they are overwritten.
    if (series_ > 0) close_series();
    ++series_;
    name_.clear();
    if (const auto* name = series.if_contains("name"); name && name->is_string())
      name_ = name->get_string();
    tags_.reset();
    // A tag value that is not a text is kept as its JSON text, so the number 5 becomes "5".
    // Without a tags object tags_ stays empty, which differs from an empty map.
    if (const auto* tags = series.if_contains("tags"); tags && tags->is_object()) {
      auto& out = tags_.emplace();
      for (const auto& [key, value] : tags->get_object())
        out.insert_or_assign(std::string(key), value.is_string() ? std::string(value.get_string())
                                                                 : json::write_value(value));
    }
    columns_.clear();
    if (const auto* c = series.if_contains("columns"); c && c->is_array())
      for (const auto& column : c->get_array())
        columns_.emplace_back(column.is_string() ? std::string(column.get_string()) : "");
    width_ = 0;
    // The first series gives its columns to the visitor at once. The second makes the visitor
    // start over, because what it holds has the first series' columns; from the third on there is
    // nothing left to undo.
    if (series_ == 1) return visitor_.columns(columns_);
    return series_ > 2 || visitor_.restart();
  }

  void close_series() { layout_.add(name_, tags_, columns_, width_); }

  bool stop() {
    stopped_ = true;
    return false;
  }

  // The visitor and the path are held by reference, so both must outlive the reader.
  QueryRowVisitor& visitor_;
  const std::string& spool_beside_;
  std::optional<Spool> spool_;
  std::string pending_;
  SeriesCursor cursor_;
  std::size_t series_ = 0;
  // The series being read.
  std::string name_;
  std::optional<std::map<std::string, std::string>> tags_;
  std::vector<std::string> columns_;
  std::size_t width_ = 0;
  models::SeriesGridLayout layout_;
  boost::json::value doc_;
  bool stopped_ = false;
  std::uint64_t rows_ = 0;
  std::optional<std::string> error_;
  std::optional<std::string> failure_;
};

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
      append_csv_cell(out_, c);
    }
    out_.push_back('\n');
    // Below the flush mark a row only joins the buffer. Once it is full, the result of the flush
    // is the answer, so a failed write stops the reader.
    return out_.size() < kFlushAt || flush();
  }
  bool restart() override {
    // Buffered and written rows both go, as they stand under the first series' header.
    // header_written_ is reset along with them; the columns of the whole grid come through
    // columns() later.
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
    // An answer without series never calls columns(), so the header line is then a bare line feed.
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
    // The header goes out at once and not with the first rows, which keeps its failure apart from
    // theirs. The buffer is empty when columns() comes, at the start as after restart().
    if (const int e = file_.write_all(out_)) {
      write_failure_ = fmt::format("写入表头失败: {}", system_text(e));
      return false;
    }
    out_.clear();
    return true;
  }

  bool flush() {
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

// Nothing is returned when the client has no InfluxQL endpoint. Spool failures are thrown as
// ExportError, failures of the request or the server as QueryStreamError. When the visitor gives
// up, the count so far is returned without an exception, so the caller has to ask the visitor why
// it stopped.
std::optional<std::uint64_t> stream_query_rows(const database::DatabaseClient& client,
                                               const std::string& database,
                                               const std::string& statement,
                                               const std::string& spool_beside,
                                               QueryRowVisitor& visitor) {
  const auto endpoint = influxql_endpoint(client);
  if (!endpoint) return std::nullopt;
  const models::ConnectionConfig* config = &endpoint->config;

  ChunkedRows reader(visitor, spool_beside);
  utils::HttpRequest request;
  request.url = database::influxdb::build_v1_query_url(database::influxdb::influx_base_url(*config),
                                                       statement, database) +
                fmt::format("&chunked=true&chunk_size={}", kChunkRows);
  if (config->username && config->password)
    request.basic_auth.emplace(*config->username, *config->password);
  // Compressing a large answer costs the server more time than the bytes it saves on a local
  // network.
  request.headers.emplace_back("Accept-Encoding", "identity");
  // The body goes to the reader as it arrives, whatever the status; the status is looked at only
  // after the transfer.
  request.on_body = [&reader](std::string_view bytes) { return reader.feed(bytes); };

  utils::HttpResponse response;
  try {
    response = endpoint->http.send(request);
  } catch (const utils::HttpError& e) {
    // A transfer the reader stopped may end as an HttpError too. The reader's own state is
    // therefore asked first, or a failed spool write would be reported as a failed request.
    if (reader.failure()) fail(*reader.failure());
    if (reader.stopped()) return reader.rows();
    throw QueryStreamError(e.what());
  }
  // The last line may have no line feed and is handled only now. It can fail or stop like any
  // other, so the same two questions are asked again.
  reader.finish();
  if (reader.failure()) fail(*reader.failure());
  if (reader.stopped()) return reader.rows();
  // The order decides the message: 401 and 403 have fixed texts, then comes the error found in the
  // body, then the bare status. A 400 with {"error":"x"} reports x, a 500 with an empty body
  // reports its status.
  if (response.status == 401)
    throw QueryStreamError("authentication error. No or incorrect credentials");
  if (response.status == 403) throw QueryStreamError("authorization error. User not authorized");
  if (reader.error()) throw QueryStreamError(*reader.error());
  if (response.status < 200 || response.status > 299)
    throw QueryStreamError(fmt::format("HTTP {}", utils::http_status_text(response.status)));
  // Reached only by a complete answer without error, so the grid is never built from part of one.
  reader.hand_over();
  return reader.rows();
}

std::optional<std::string> stream_csv_export(const database::DatabaseClient& client,
                                             const std::string& database,
                                             const std::string& statement,
                                             const std::string& file_path) {
  // Asked before the file is created, so a client that cannot stream causes no temporary file.
  if (!influxql_endpoint(client)) return std::nullopt;
  ExportFile file(file_path);
  CsvVisitor csv(file);
  std::optional<std::uint64_t> rows;
  try {
    rows = stream_query_rows(client, database, statement, file_path, csv);
  } catch (const ExportError&) {
    // The writer's own failure takes precedence over the reader's.
    if (csv.write_failure()) fail(*csv.write_failure());
    throw;
  }
  // A failed write ends the stream without an exception, so it is looked up after finish(), which
  // does nothing once a write has failed. Throwing before commit() leaves the target as it was.
  csv.finish();
  if (csv.write_failure()) fail(*csv.write_failure());
  file.commit("写入数据行失败: {}");
  return fmt::format("成功导出 {} 行数据到 {}", rows.value_or(0), file_path);
}

std::string_view non_finite_text(double v) {
  // NaN has to be tested first: it compares false with everything, so the next line would call it
  // "Infinity".
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-Infinity" : "Infinity";
}

void append_double_text(std::string& out, double v) {
  if (std::isfinite(v))
    json::append_double(out, v);
  else
    out += non_finite_text(v);
}

std::optional<models::Row> non_finite_as_text(const models::Row& cells) {
  // The row is copied at the first such cell, and an empty result tells the caller to use the row
  // as it is. [1.5, infinity, "a"] becomes [1.5, "Infinity", "a"].
  std::optional<models::Row> out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i].is_double() || std::isfinite(cells[i].get_double())) continue;
    if (!out) out = cells;
    (*out)[i] = boost::json::string(non_finite_text(cells[i].get_double()));
  }
  return out;
}

// Picks the one table that stands for a result. Except for the flattened grid, columns_ and rows_
// point into the result, so it must outlive this object.
ResultTable::ResultTable(const models::QueryResult& result) {
  std::size_t count = 0;
  const models::Series* only = nullptr;
  for (const auto& item : result.results) {
    if (!item.series) continue;
    count += item.series->size();
    // Remembers the first series found in any item. The total is taken over all items, so two
    // items with one series each count as several.
    if (!only && !item.series->empty()) only = &item.series->front();
  }
  static const std::vector<std::string> kNoColumns;
  // One series is shown as it is, even when the result has flat data too. Several use the flat
  // data when it is there and are flattened into grid_ otherwise. With no series, flat data counts
  // only when it has rows; if not, no table is set.
  if (count == 1) {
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

// ---- counts ---------------------------------------------------------------------------------

std::vector<models::Row> first_series_rows(const models::QueryResult& result) {
  if (result.results.empty() || !result.results[0].series || result.results[0].series->empty())
    return {};
  // A copy, so that callers may pass the answer of a query directly as a temporary.
  return result.results[0].series->front().values;
}

std::uint64_t point_count_cell(const std::vector<models::Row>& rows) {
  // InfluxQL's COUNT(*) counts each field apart; every point holds at least one field, so the
  // points are the largest of them.
  std::uint64_t points = 0;
  if (rows.empty()) return 0;
  // Starts at 1 because the first cell of a COUNT answer is its time. The row [0, 120, 95] gives
  // 120. Negative numbers, floating-point numbers and texts that are not plain digits count as 0.
  for (std::size_t i = 1; i < rows.front().size(); ++i) {
    const boost::json::value* c = &rows.front()[i];
    std::uint64_t n = 0;
    if (c->is_int64()) n = c->get_int64() >= 0 ? static_cast<std::uint64_t>(c->get_int64()) : 0;
    else if (c->is_uint64()) n = c->get_uint64();
    else if (c->is_string()) n = decimal_text(c->get_string()).value_or(0);
    points = std::max(points, n);
  }
  return points;
}

std::int64_t signed_count_cell(const std::vector<models::Row>& rows) {
  // The largest per-field count, as for the database's points: the first field may be missing
  // from some of the measurement's points.
  std::optional<std::int64_t> records;
  // Unlike point_count_cell, this takes no texts and keeps negative numbers: [0, -3] gives -3,
  // since the first number found is taken whatever its sign. An unsigned number beyond the signed
  // range is passed over.
  if (rows.empty()) return 0;
  for (std::size_t i = 1; i < rows.front().size(); ++i) {
    const boost::json::value& c = rows.front()[i];
    std::optional<std::int64_t> n;
    if (c.is_int64()) n = c.get_int64();
    else if (c.is_uint64() &&
             c.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      n = static_cast<std::int64_t>(c.get_uint64());
    if (n && (!records || *n > *records)) records = n;
  }
  return records.value_or(0);
}

// ---- database statistics --------------------------------------------------------------------

namespace {

// Each measurement or device costs a statement of its own, so only the first ten are counted. With
// 25 measurements, the reported size covers 10 of them.
constexpr std::size_t kCountedMeasurements = 10;

void count_influxql_database(const database::DatabaseClient& client, const std::string& database,
                             DatabaseStats& stats) {
  try {
    // The list is required: its failure ends the whole call. The later steps only log theirs and
    // leave the number at 0 or at what was summed so far.
    stats.measurement_count = client.list_client_measurements(database).size();
  } catch (const std::exception& e) {
    fail(fmt::format("获取测量列表失败: {}", e.what()));
  }

  try {
    const auto result = client.execute_client_query(
        fmt::format("SHOW SERIES ON {}", quote_identifier(database)), database);
    // The answer has one row per series, so the row count is their number; a missing count is
    // taken as 0.
    stats.series_count = result.row_count.value_or(0);
  } catch (const std::exception& e) {
    QLOG_DEBUG("获取序列数量失败: {}", fmt::format("获取序列数量失败: {}", e.what()));
  }

  try {
    std::vector<std::string> names;
    try {
      names = client.list_client_measurements(database);
    } catch (const std::exception& e) {
      // Caught by the outer handler below, so here a failing list resets the size to 0 and does
      // not end the call.
      throw ExportError(fmt::format("获取测量列表失败: {}", e.what()));
    }
    // The comparison matters: resize() on a shorter list would fill it up with empty names.
    if (names.size() > kCountedMeasurements) names.resize(kCountedMeasurements);
    for (const auto& name : names) {
      try {
        const auto result = client.execute_client_query(
            fmt::format("SELECT COUNT(*) FROM {}", quote_identifier(name)), database);
        stats.size += point_count_cell(result.data.value_or(std::vector<models::Row>{}));
      } catch (const std::exception& e) {
        // One failing measurement is left out of the sum and the others are still counted.
        QLOG_DEBUG("获取测量 {} 的数据点数量失败: {}", name, e.what());
      }
    }
  } catch (const ExportError& e) {
    QLOG_DEBUG("获取数据点数量失败: {}", e.what());
    stats.size = 0;
  }
}

std::uint64_t first_count(const models::QueryResult& result) {
  const auto counts = iotdb_counts(result);
  return counts.empty() ? 0 : counts.front();
}

// The device paths of a SHOW DEVICES answer.
std::vector<std::string> device_paths(const models::QueryResult& result) {
  std::vector<std::string> out;
  if (result.results.empty() || !result.results[0].series || result.results[0].series->empty())
    return out;
  const models::Series& series = result.results[0].series->front();
  // The heading may be either of the two names; without such a column the list is empty.
  const auto column = database::iotdb::find_answer_column(series.columns, {"device", "devices"});
  if (!column) return out;
  for (const auto& row : series.values)
    if (const auto* c = cell(row, *column); c && c->is_string()) out.emplace_back(c->get_string());
  return out;
}

// The server counts the devices (the measurements of a storage group) and the timeseries below
// the storage group; the points are those of the first devices it lists.
void count_iotdb_database(const database::DatabaseClient& client, const std::string& database,
                          DatabaseStats& stats) {
  std::string below;
  try {
    // A bad path is reported with the phrase of the first count, which is the required one here.
    below = iotdb_descendants(database);
  } catch (const IoTDBPathError& e) {
    fail(fmt::format("获取测量列表失败: {}", e.what()));
  }
  try {
    stats.measurement_count =
        first_count(client.execute_client_query("COUNT DEVICES " + below, database));
  } catch (const std::exception& e) {
    fail(fmt::format("获取测量列表失败: {}", e.what()));
  }

  try {
    stats.series_count =
        first_count(client.execute_client_query("COUNT TIMESERIES " + below, database));
  } catch (const std::exception& e) {
    QLOG_DEBUG("获取序列数量失败: {}", fmt::format("获取序列数量失败: {}", e.what()));
  }

  std::vector<std::string> devices;
  try {
    // The limit is part of the statement, and the list is cut again below in case the answer is
    // longer.
    devices = device_paths(client.execute_client_query(
        fmt::format("SHOW DEVICES {} LIMIT {}", below, kCountedMeasurements), database));
  } catch (const std::exception& e) {
    QLOG_DEBUG("获取数据点数量失败: {}", fmt::format("获取测量列表失败: {}", e.what()));
    return;
  }
  if (devices.size() > kCountedMeasurements) devices.resize(kCountedMeasurements);
  for (const auto& device : devices) {
    // The names come from the server and go into the next statement unquoted, so each has to pass
    // as a path first; one that does not is logged and skipped.
    if (!database::iotdb::is_iotdb_path(device, false)) {
      QLOG_DEBUG("获取测量 {} 的数据点数量失败: {}", device,
                 fmt::format(fmt::runtime(kBadDevicePath), device));
      continue;
    }
    try {
      // All count columns are added up, where the InfluxQL side takes the largest: counts of 100
      // and 80 add 180 here.
      for (const std::uint64_t n :
           iotdb_counts(client.execute_client_query("SELECT COUNT(*) FROM " + device, database)))
        stats.size += n;
    } catch (const std::exception& e) {
      QLOG_DEBUG("获取测量 {} 的数据点数量失败: {}", device, e.what());
    }
  }
}

}  // namespace

std::string iotdb_descendants(std::string_view database) {
  check_iotdb_path(database, kBadGroupPath);
  // "root.sg" becomes "root.sg.**", while a path that already ends in "**" is returned unchanged.
  // The check above comes first, so only an accepted path is split.
  if (database::iotdb::split_iotdb_path(database).back() == "**") return std::string(database);
  return fmt::format("{}.**", database);
}

std::vector<std::uint64_t> iotdb_counts(const models::QueryResult& result) {
  std::vector<std::uint64_t> out;
  if (result.results.empty() || !result.results[0].series || result.results[0].series->empty())
    return out;
  const models::Series& series = result.results[0].series->front();
  if (series.values.empty()) return out;
  const models::Row& first = series.values.front();
  for (std::size_t i = 0; i < series.columns.size(); ++i) {
    // Other columns are passed over. Each count column gives one entry, also when its cell is
    // missing, negative or unreadable, which counts as 0.
    if (!database::iotdb::folded_column_name(series.columns[i]).starts_with("count")) continue;
    const auto* c = cell(first, i);
    std::uint64_t n = 0;
    if (c && c->is_int64() && c->get_int64() > 0)
      n = static_cast<std::uint64_t>(c->get_int64());
    else if (c && c->is_uint64())
      n = c->get_uint64();
    else if (c && c->is_string())
      n = decimal_text(c->get_string()).value_or(0);
    out.push_back(n);
  }
  return out;
}

// Fills the record in steps. The retention policies are required; after them an IoTDB client is
// counted by its own statements and any other kind by the InfluxQL ones.
DatabaseStats collect_database_stats(const database::DatabaseClient& client,
                                     const std::string& database) {
  DatabaseStats stats;
  stats.name = database;
  try {
    stats.retention_policies = client.list_client_retention_policies(database);
  } catch (const std::exception& e) {
    fail(fmt::format("获取保留策略失败: {}", e.what()));
  }
  if (is_iotdb(client))
    count_iotdb_database(client, database, stats);
  else
    count_influxql_database(client, database, stats);

  QLOG_INFO("数据库统计信息获取成功: {} (测量: {}, 序列: {}, 数据点: {})", database,
            stats.measurement_count, stats.series_count, stats.size);
  return stats;
}

// ---- table queries --------------------------------------------------------------------------

std::string table_query_statement(bool iotdb, const std::string& database, const std::string& table,
                                  const std::string& query_type,
                                  std::optional<std::uint32_t> limit) {
  // The path is built first, so a bad IoTDB path is refused before an unknown query type. The
  // limit applies to SELECT alone: "cpu" with a limit of 5 gives SELECT * FROM "cpu" ORDER BY time
  // DESC LIMIT 5 on the InfluxQL side.
  const std::string path = iotdb ? iotdb_table_path(database, table) : quote_identifier(table);
  const std::string limit_clause = limit ? fmt::format(" LIMIT {}", *limit) : std::string();
  if (query_type == "SELECT")
    return iotdb ? fmt::format("SELECT * FROM {}{}", path, limit_clause)
                 : fmt::format("SELECT * FROM {} ORDER BY time DESC{}", path, limit_clause);
  if (query_type == "COUNT") return fmt::format("SELECT COUNT(*) FROM {}", path);
  if (query_type == "FIRST")
    return iotdb ? fmt::format("SELECT * FROM {} LIMIT 1", path)
                 : fmt::format("SELECT FIRST(*) FROM {}", path);
  if (query_type == "LAST")
    return iotdb ? fmt::format("SELECT * FROM {} ORDER BY time DESC LIMIT 1", path)
                 : fmt::format("SELECT LAST(*) FROM {}", path);
  fail(fmt::format("不支持的查询类型: {}", query_type));
}

std::string preview_statement(bool iotdb, const std::string& table, std::int64_t limit) {
  if (!iotdb) return fmt::format("SELECT * FROM {} LIMIT {}", quote_identifier(table), limit);
  // Here the table is taken as the full path, with no database put before it, and goes into the
  // statement unquoted, so it is checked first.
  check_iotdb_path(table, kBadDevicePath);
  return fmt::format("SELECT * FROM {} LIMIT {}", table, limit);
}

boost::json::value collect_table_statistics(const database::DatabaseClient& client,
                                            const std::string& database, const std::string& table) {
  boost::json::object out;
  if (is_object_storage(client)) {
    out["message"] = "Statistics not yet implemented";
    out["object"] = table;
    out["type"] = "ObjectStorage";
    return out;
  }
  if (is_iotdb(client)) {
    check_iotdb_path(table, kBadDevicePath);
    out["timeseries"] = table;
    std::uint64_t total = 0;
    // A failing count is not reported; the total stays 0 and the object is still complete.
    try {
      total = first_count(
          client.execute_client_query(fmt::format("SELECT COUNT(*) FROM {}", table), std::nullopt));
    } catch (const std::exception&) {
    }
    // The member is a signed number, so a total beyond the signed range is written as 0.
    out["totalRecords"] =
        total <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? static_cast<std::int64_t>(total)
            : 0;
    out["type"] = "IoTDB";
    return out;
  }

  const std::string quoted = quote_identifier(table);
  out["database"] = database;
  out["measurement"] = table;
  // From here on each statement stands alone: a failure gives 0 for a count or null for a time,
  // and the remaining members are still filled.
  out["totalRecords"] = signed_count_cell(
      rows_or_empty(client, fmt::format("SELECT COUNT(*) FROM {}", quoted), database));
  out["firstTimestamp"] = time_or_null(
      client, fmt::format("SELECT * FROM {} ORDER BY time ASC LIMIT 1", quoted), database);
  out["lastTimestamp"] = time_or_null(
      client, fmt::format("SELECT * FROM {} ORDER BY time DESC LIMIT 1", quoted), database);
  // The answer has one row per key, so the number of rows is the number of fields; the tags below
  // are counted the same way.
  out["fieldCount"] =
      rows_or_empty(
          client, fmt::format("SHOW FIELD KEYS ON {} FROM {}", quote_identifier(database), quoted),
          database)
          .size();
  out["tagCount"] =
      rows_or_empty(client,
                    fmt::format("SHOW TAG KEYS ON {} FROM {}", quote_identifier(database), quoted),
                    database)
          .size();
  out["type"] = "InfluxDB";
  return out;
}

// ---- table export ---------------------------------------------------------------------------

std::string export_statement(bool iotdb, const std::string& database, const std::string& table,
                             std::optional<std::uint32_t> limit) {
  // Newest rows come first, so a limit of 100 exports the latest 100.
  return fmt::format("SELECT * FROM {} ORDER BY time DESC{}",
                     iotdb ? iotdb_table_path(database, table) : quote_identifier(table),
                     limit ? fmt::format(" LIMIT {}", *limit) : std::string());
}

void append_csv_cell(std::string& out, const boost::json::value& cell) {
  // A null writes nothing, so its field is empty, while an empty text writes two quotes. Texts are
  // always quoted and inner quotes doubled: a"b becomes "a""b".
  switch (cell.kind()) {
    case boost::json::kind::null:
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
  // An unknown format is refused before any file is created.
  if (format == "csv")
    write_csv(result, file_path);
  else if (format == "json")
    write_json(result, file_path);
  else
    fail(fmt::format("不支持的导出格式: {}", format));
  return fmt::format("成功导出 {} 行数据到 {}", result.row_count.value_or(0), file_path);
}

// ---- metadata export ------------------------------------------------------------------------

boost::json::value collect_database_metadata(const database::DatabaseClient& client,
                                             const std::string& database,
                                             time::Timestamp exported_at) {
  const std::string stamp = time::format_rfc3339(exported_at, time::Offset::PlusZero);
  boost::json::object out;
  out["exportedAt"] = stamp;

  if (is_object_storage(client)) {
    out["bucket"] = database;
    out["message"] = "Object storage metadata export not yet implemented";
    out["type"] = "ObjectStorage";
    return out;
  }

  if (is_iotdb(client)) {
    std::string below;
    try {
      below = iotdb_descendants(database);
    } catch (const IoTDBPathError& e) {
      fail(fmt::format("获取时间序列失败: {}", e.what()));
    }
    std::vector<models::Row> rows;
    try {
      rows =
          first_series_rows(client.execute_client_query("SHOW TIMESERIES " + below, std::nullopt));
    } catch (const std::exception& e) {
      fail(fmt::format("获取时间序列失败: {}", e.what()));
    }
    boost::json::array timeseries;
    for (const auto& row : rows) {
      // A series without a name is left out. The cells are taken by position: alias 1, database 2,
      // data type 3, encoding 4; one that is missing or not a text becomes "".
      if (!counted(row)) continue;
      boost::json::object ts;
      ts["alias"] = text_or_empty(row, 1);
      ts["dataType"] = text_or_empty(row, 3);
      ts["database"] = text_or_empty(row, 2);
      ts["encoding"] = text_or_empty(row, 4);
      ts["name"] = row[0];
      timeseries.push_back(std::move(ts));
    }
    out["storageGroup"] = database;
    out["timeseries"] = std::move(timeseries);
    out["type"] = "IoTDB";
    return out;
  }

  const std::string quoted_db = quote_identifier(database);
  std::vector<models::Row> measurement_rows;
  try {
    measurement_rows = first_series_rows(
        client.execute_client_query(fmt::format("SHOW MEASUREMENTS ON {}", quoted_db), database));
  } catch (const std::exception& e) {
    fail(fmt::format("获取测量值失败: {}", e.what()));
  }

  boost::json::array measurements;
  // Each measurement costs two more statements, so three of them make eight in all with the
  // measurement list and the policies. Only the measurement list is required; the others give
  // empty arrays when they fail.
  for (const auto& row : measurement_rows) {
    if (!counted(row)) continue;
    const std::string name(row[0].get_string());
    const std::string quoted = quote_identifier(name);
    boost::json::array fields;
    for (const auto& f : rows_or_empty(
             client, fmt::format("SHOW FIELD KEYS ON {} FROM {}", quoted_db, quoted), database)) {
      if (!counted(f)) continue;
      const auto* type = cell(f, 1);
      boost::json::object field_object;
      field_object["name"] = f[0];
      field_object["type"] = type && type->is_string() ? *type : boost::json::value("unknown");
      fields.push_back(std::move(field_object));
    }
    boost::json::array tags;
    for (const auto& t : rows_or_empty(
             client, fmt::format("SHOW TAG KEYS ON {} FROM {}", quoted_db, quoted), database))
      if (counted(t)) tags.push_back(t[0]);
    boost::json::object m;
    m["fields"] = std::move(fields);
    m["name"] = name;
    m["tags"] = std::move(tags);
    measurements.push_back(std::move(m));
  }

  boost::json::array policies;
  for (const auto& row :
       rows_or_empty(client, fmt::format("SHOW RETENTION POLICIES ON {}", quoted_db), database)) {
    if (!counted(row)) continue;
    boost::json::object p;
    // The cells of a policy row by position: name 0, duration 1, shard group duration 2, replicas
    // 3, default 4. Anything but a true in the last counts as not the default.
    const auto* is_default = cell(row, 4);
    p["default"] = is_default && is_default->is_bool() && is_default->get_bool();
    p["duration"] = text_or_empty(row, 1);
    p["name"] = row[0];
    // Stays 0 when the cell is missing, not an integer or beyond the signed range.
    std::int64_t replicas = 0;
    if (const auto* r = cell(row, 3)) {
      if (r->is_int64())
        replicas = r->get_int64();
      else if (r->is_uint64() && r->get_uint64() <= static_cast<std::uint64_t>(
                                                        std::numeric_limits<std::int64_t>::max()))
        replicas = static_cast<std::int64_t>(r->get_uint64());
    }
    p["replicaN"] = replicas;
    p["shardGroupDuration"] = text_or_empty(row, 2);
    policies.push_back(std::move(p));
  }

  out["database"] = database;
  out["measurements"] = std::move(measurements);
  out["retentionPolicies"] = std::move(policies);
  out["type"] = "InfluxDB";
  return out;
}

}  // namespace quorvanta::services
