#include "services/data_transfer/query_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "database/client.hpp"
#include "database/influxdb/http_api.hpp"
#include "models/series_grid.hpp"
#include "utils/http_client.hpp"
#include "utils/json/answer_parse.hpp"
#include "utils/json/error.hpp"
#include "utils/json/writer.hpp"
#include "utils/paths.hpp"

namespace quorvanta::services {
namespace {

[[noreturn]] void fail(const std::string& text) {
  throw ExportError(text);
}

std::string system_text(int error) {
  return std::system_category().message(error);
}

constexpr std::size_t kFlushAt = 1 << 20;

// The configuration and HTTP client of a client whose statements go to /query as InfluxQL.
using database::InfluxQLEndpoint;

std::optional<InfluxQLEndpoint> influxql_endpoint(const database::DatabaseClient& client) {
  return client.influxql_v1_endpoint();
}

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

  void append(std::string_view line) {
    buffer_.append(line);
    buffer_.push_back('\n');
    if (buffer_.size() >= kFlushAt) flush();
  }

  // Hands each line over in order until `f` gives false.
  template <typename F>
  void read_lines(F&& f) {
    flush();
    struct Reading {
      int fd;
      ~Reading() {
        if (fd >= 0) ::close(fd);
      }
    } reading{::open(file_->temp_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (reading.fd < 0) fail(fmt::format("读取临时文件失败: {}", system_text(errno)));
    std::string block(kFlushAt, '\0');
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
    boost::json::value name = series.contains("name") ? series.at("name") : nullptr;
    boost::json::value tags = series.contains("tags") ? series.at("tags") : nullptr;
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
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
      if (!line(std::string_view(pending_).substr(start, nl - start))) return false;
    pending_.erase(0, start);
    return true;
  }

  // The last line (without a line feed).
  void finish() {
    if (!pending_.empty()) line(pending_);
    pending_.clear();
  }

  // After a whole answer without error: with several series, their grid from the spool.
  void hand_over() {
    if (series_ < 2 || stopped_) return;
    close_series();
    layout_.finish();
    if (!visitor_.columns(layout_.columns())) return;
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
                          if (begun) ++index;
                          begun = true;
                        }
                        const auto* values = series.if_contains("values");
                        if (!values || !values->is_array()) return true;
                        for (const auto& row : values->get_array()) {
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
      doc_ = json::parse_answer(text);
    } catch (const json::JsonError&) {
      doc_ = nullptr;
    }
    const auto* top = doc_.if_object();
    if (!top) return nullptr;
    const auto* results = top->if_contains("results");
    return results ? results->if_array() : nullptr;
  }

  bool line(std::string_view text) {
    if (stopped_) return false;
    if (error_) return true;
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return true;
    try {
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
                      if (cursor_.begins(statement, series) && !begin_series(series))
                        return going = false;
                      const auto* values = series.if_contains("values");
                      if (!values || !values->is_array()) return true;
                      for (const auto& row : values->get_array()) {
                        const auto& cells = row_cells(row);
                        ++rows_;
                        width_ = std::max(width_, cells.size());
                        if (series_ == 1 && !visitor_.row(cells)) return going = false;
                      }
                      return true;
                    });
    return going || stop();
  }

  bool begin_series(const boost::json::object& series) {
    if (series_ > 0) close_series();
    ++series_;
    name_.clear();
    if (const auto* name = series.if_contains("name"); name && name->is_string())
      name_ = name->get_string();
    tags_.reset();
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
    if (series_ == 1) return visitor_.columns(columns_);
    return series_ > 2 || visitor_.restart();
  }

  void close_series() { layout_.add(name_, tags_, columns_, width_); }

  bool stop() {
    stopped_ = true;
    return false;
  }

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

}  // namespace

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
  request.on_body = [&reader](std::string_view bytes) { return reader.feed(bytes); };

  utils::HttpResponse response;
  try {
    response = endpoint->http.send(request);
  } catch (const utils::HttpError& e) {
    if (reader.failure()) fail(*reader.failure());
    if (reader.stopped()) return reader.rows();
    throw QueryStreamError(e.what());
  }
  reader.finish();
  if (reader.failure()) fail(*reader.failure());
  if (reader.stopped()) return reader.rows();
  if (response.status == 401)
    throw QueryStreamError("authentication error. No or incorrect credentials");
  if (response.status == 403) throw QueryStreamError("authorization error. User not authorized");
  if (reader.error()) throw QueryStreamError(*reader.error());
  if (response.status < 200 || response.status > 299)
    throw QueryStreamError(fmt::format("HTTP {}", utils::http_status_text(response.status)));
  reader.hand_over();
  return reader.rows();
}

}  // namespace quorvanta::services
