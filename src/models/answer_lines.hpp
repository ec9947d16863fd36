#pragma once
// The series form of a statement answer: one JSON object a line, written while the server's
// answer still arrives. A series line starts a series of a statement, values lines carry its
// rows a batch at a time, an error line is a statement's own error, and the last line says how
// the run ended (end) or that it failed after the first line went out (failed).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/query_result.hpp"

namespace quorvanta::models {

// Where a reader hands the series of an answer as it reads them. Calls come in answer order;
// values() belongs to the series started last.
class AnswerLines {
 public:
  virtual ~AnswerLines() = default;
  // A series of statement `statement` (0-based) starts: its name, tags and columns; its rows
  // are not read here.
  virtual void series(std::size_t statement, const Series& head) = 0;
  // Rows of the current series: `rows_text` is the compact text of a JSON array of rows, cells
  // as the full answer writes them.
  virtual void values(std::string_view rows_text, std::size_t rows) = 0;
  // The statement's own error text.
  virtual void error(std::size_t statement, std::string_view text) = 0;
};

// Every statement of `items` to `lines`, statement i numbered first_statement + i: each of
// its series with its rows (written or values), then its error.
void write_result_lines(const std::vector<QueryResultItem>& items, AnswerLines& lines,
                        std::size_t first_statement = 0);

// Rows held as values to `lines`, kBatchRows at a time, cells as the full answer writes them.
void write_value_rows(const std::vector<Row>& rows, AnswerLines& lines);

// The result without its rows: each statement keeps its error, the flat table goes. What a
// run that sent its rows as lines returns.
QueryResult without_rows(QueryResult result);

// The lines as text, handed to `out` a few hundred KiB at a time (and at end() or failed()).
// Rows are cut into lines of at most kBatchRows rows or about kBatchBytes of text.
class SeriesLineWriter final : public AnswerLines {
 public:
  using Out = std::function<void(std::string bytes)>;
  static constexpr std::size_t kBatchRows = 10000;
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  static constexpr std::size_t kFlushAt = 256 * 1024;

  explicit SeriesLineWriter(Out out) : out_(std::move(out)) {}

  void series(std::size_t statement, const Series& head) override;
  void values(std::string_view rows_text, std::size_t rows) override;
  void error(std::size_t statement, std::string_view text) override;

  // The end line of a run that succeeded, from its result without rows, and every line held.
  void end(const QueryResult& summary);
  // The failed line, and every line held.
  void failed(std::string_view text, bool stopped);

  // True once any text went to `out`.
  bool started() const { return started_; }
  std::uint64_t rows() const { return rows_; }

 private:
  void value_line(std::string_view rows_text);
  void flush();

  Out out_;
  std::string held_;
  bool started_ = false;
  std::uint64_t rows_ = 0;
};

}  // namespace quorvanta::models
