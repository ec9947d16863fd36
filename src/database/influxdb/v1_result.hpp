#pragma once
// The statement results of an InfluxDB 1.x /query answer, each with every series.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "models/query_result.hpp"

namespace quorvanta::database::influxdb {

// Bodies of at least this size are parsed into one shared arena (see parse_v1_answer).
inline constexpr std::size_t kV1ArenaThreshold = std::size_t(1) << 20;

// Parses a /query answer body; text that is not JSON throws json::JsonError with the parser's
// message. The integer -0 is read as the double -0.0. The values of a body of kV1ArenaThreshold
// bytes or more live in one arena of large, huge-page-advised blocks that is shared by every
// value taken out of the answer and by their copies, and freed when the last of them goes;
// smaller bodies use the default heap.
boost::json::value parse_v1_answer(std::string_view body);

// A new arena of that kind, its first block about `expected_bytes` large: for other decoders
// that build a large answer all at once.
boost::json::storage_ptr make_answer_arena(std::size_t expected_bytes);

// How malformed parts of an answer are read.
enum class V1Reading {
  // The driver's: a series that is not an object or has no "columns" array throws "缺少 columns
  // 字段"; a column name that is not a text is empty; a row that is not an array is an empty row;
  // an "error" that is not a text is ignored.
  Driver,
  // The plain client's: such a series is passed over or has no columns, such column names and
  // rows are passed over, and an "error" that is not a text reads "Unknown error".
  Plain,
};

// One item per element of "results", in order, each with its "error" text and every series
// (name, tags, columns and values; rows are moved out of the answer, no cell is copied). An
// element without series (or with an empty list) gives an item without series. A malformed
// answer throws a query-kind models::DatabaseError holding the bare message: no "results"
// array ("响应格式错误：缺少 results 字段"; the plain reading gives no items instead), or, on the
// driver's reading, a bad series (above) or an answer of one statement result that carries an
// "error" text (the text).
std::vector<models::QueryResultItem> take_v1_statements(boost::json::value& answer,
                                                        V1Reading reading = V1Reading::Driver);

// Reads a /query answer piece by piece as it arrives, straight into the statement results:
// what finish() returns equals take_v1_statements(parse_v1_answer(whole body), reading), and it
// throws what those two throw, a syntax error before any malformed part. No value of the whole
// answer is built: only each row, which is moved into its series as it ends. Rows take the
// arena of parse_v1_answer once the answer reaches kV1ArenaThreshold bytes (from the start
// when expected_size says it will). With RowForm::Written every series' rows are written out
// cell by cell into its WrittenRows instead (the text the record writer gives for the same
// values), and no value of a row is built.
// What an answer says of each statement result beyond its series and error, as a chunked
// answer (chunked=true) carries it: one result of one statement per chunk, a statement's series
// spread over several chunks and a series' rows too.
struct V1StatementMarks {
  std::optional<std::uint64_t> id;   // "statement_id"
  bool partial = false;              // more chunks of the statement follow
  bool last_series_partial = false;  // its last series goes on in the next chunk
  bool error = false;                // its "error" is a text
};

class V1AnswerReader {
 public:
  explicit V1AnswerReader(V1Reading reading = V1Reading::Driver, std::size_t expected_size = 0,
                          models::RowForm form = models::RowForm::Values);
  ~V1AnswerReader();
  V1AnswerReader(const V1AnswerReader&) = delete;
  V1AnswerReader& operator=(const V1AnswerReader&) = delete;

  // The next piece of the body; once the text is known not to be JSON, later pieces are
  // passed over.
  void write(std::string_view piece);
  // The end of the body: the statements. Once only.
  std::vector<models::QueryResultItem> finish();
  // Before the first write(): of each row only the text in its first cell is kept (a row whose
  // first cell is not a text gives nothing), and the rows are not built; the statements
  // finish() returns then have series without rows. The names a SHOW statement lists.
  void keep_first_texts();
  // After finish(), with keep_first_texts(): those texts of the first series of the first
  // statement, in order, as the server sent them (escapes decoded).
  std::vector<std::string> take_first_texts();
  // One entry per statement result read so far, in order (also after finish() threw).
  std::vector<V1StatementMarks> marks() const;

  struct Handler;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole body through a V1AnswerReader on the driver's reading.
std::vector<models::QueryResultItem> decode_v1_query_answer(std::string_view body);

// The whole body through a V1AnswerReader on the driver's reading that keeps only the first
// texts: what finish() throws, or the texts.
std::vector<std::string> decode_v1_first_texts(std::string_view body);

}  // namespace quorvanta::database::influxdb
