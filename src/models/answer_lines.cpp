/*
 * Turns query results into lines of JSON and passes them on in blocks. write_result_lines walks
 * finished results and calls an AnswerLines; SeriesLineWriter implements that interface by
 * appending each line to held_ and handing the text to out_ once it reaches kFlushAt. Each
 * series() call must come before the values() calls for its rows. A run closes with end() or
 * failed(), which flush whatever is still held.
 */
#include "models/answer_lines.hpp"

#include <algorithm>
#include <utility>

#include "utils/json/writer.hpp"

namespace quorvanta::models {
namespace {

// The end of the JSON value that starts at `at` in the writer's own compact text.
std::size_t skip_value(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      // An escape counts as two characters, so an escaped quote does not end the string. Brackets
      // and commas inside strings never reach the depth count.
      ++at;
      while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
      ++at;
    } else if (c == '[' || c == '{') {
      ++depth;
      ++at;
    } else if (c == ']' || c == '}') {
      // A closing bracket at depth 0 belongs to the enclosing array and is left unread.
      if (depth == 0) return at;
      --depth;
      ++at;
    } else if (c == ',' && depth == 0) {
      return at;
    } else {
      ++at;
    }
    if (depth == 0 && (c == '"' || c == ']' || c == '}')) return at;
  }
  return at;
}

}  // namespace

// 25000 rows go out as 10000, 10000 and 5000. No rows means no call at all.
void write_value_rows(const std::vector<Row>& rows, AnswerLines& lines) {
  const std::size_t step = SeriesLineWriter::kBatchRows;
  for (std::size_t from = 0; from < rows.size(); from += step) {
    const std::size_t to = std::min(rows.size(), from + step);
    json::Writer w;
    w.begin_array();
    for (std::size_t i = from; i < to; ++i) {
      w.begin_array();
      for (const auto& cell : rows[i]) w.value(cell);
      w.end_array();
    }
    w.end_array();
    lines.values(w.str(), to - from);
  }
}

void write_result_lines(const std::vector<QueryResultItem>& items, AnswerLines& lines,
                        std::size_t first_statement) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const QueryResultItem& item = items[i];
    const std::size_t statement = first_statement + i;
    if (item.series) {
      for (const Series& series : *item.series) {
        lines.series(statement, series);
        if (series.written) {
          // The series line has already gone out, so an empty series still shows its name and
          // columns.
          if (series.written->rows == 0) continue;
          if (series.written->write) {
            std::string text;
            series.written->append_to(text);
            lines.values(text, series.written->rows);
          } else {
            lines.values(series.written->text, series.written->rows);
          }
        } else if (!series.values.empty()) {
          write_value_rows(series.values, lines);
        }
      }
    }
    if (item.error) lines.error(statement, *item.error);
  }
}

// The items themselves stay in results, because end() reports their number as the statement count.
QueryResult without_rows(QueryResult result) {
  for (auto& item : result.results) item.series.reset();
  result.data.reset();
  result.columns.reset();
  result.data_from_series = false;
  return result;
}

void SeriesLineWriter::series(std::size_t statement, const Series& head) {
  json::Writer w;
  // Lends held_ to the writer so the line is appended in place; it must be swapped back before the
  // size check and flush(), which read held_.
  w.buffer().swap(held_);
  w.raw("");
  w.buffer().append(R"({"series":{"statement":)");
  w.buffer().append(std::to_string(statement));
  w.buffer().append(R"(,"name":)");
  json::append_escaped(w.buffer(), head.name);
  w.buffer().append(R"(,"tags":)");
  json::Traits<std::optional<std::map<std::string, std::string>>>::write(w, head.tags);
  w.buffer().append(R"(,"columns":)");
  json::Traits<std::vector<std::string>>::write(w, head.columns);
  w.buffer().append("}}\n");
  w.buffer().swap(held_);
  if (held_.size() >= kFlushAt) flush();
}

void SeriesLineWriter::value_line(std::string_view rows_text) {
  // The rows go in as they stand, so a line break in rows_text would split the line in two.
  held_.append(R"({"values":)");
  held_.append(rows_text);
  held_.append("}\n");
  if (held_.size() >= kFlushAt) flush();
}

void SeriesLineWriter::values(std::string_view rows_text, std::size_t rows) {
  if (rows == 0) return;
  rows_ += rows;
  if (rows <= kBatchRows && rows_text.size() <= kBatchBytes) return value_line(rows_text);
  // Cut at row boundaries: the text is "[row,row,...]".
  std::size_t at = 1;
  while (at < rows_text.size() && rows_text[at] != ']') {
    const std::size_t begin = at;
    std::size_t count = 0;
    // Limits are tested before each row, so a row is never split and a line may pass kBatchBytes
    // by its last row. With a limit of two rows, "[[1],[2],[3]]" would become "[[1],[2]]" and
    // "[[3]]".
    while (at < rows_text.size() && rows_text[at] != ']' && count < kBatchRows &&
           at - begin < kBatchBytes) {
      at = skip_value(rows_text, at);
      ++count;
      if (at < rows_text.size() && rows_text[at] == ',') ++at;
    }
    std::size_t end = at;
    // The loop has stepped past the comma after the batch's last row; it must not end up before
    // the closing bracket.
    if (end > begin && rows_text[end - 1] == ',') --end;
    std::string line;
    line.reserve(end - begin + 2);
    line.push_back('[');
    line.append(rows_text.substr(begin, end - begin));
    line.push_back(']');
    value_line(line);
  }
}

// Does not flush: the line waits for the next call that does.
void SeriesLineWriter::error(std::size_t statement, std::string_view text) {
  held_.append(R"({"error":{"statement":)");
  held_.append(std::to_string(statement));
  held_.append(R"(,"text":)");
  json::append_escaped(held_, text);
  held_.append("}}\n");
}

void SeriesLineWriter::end(const QueryResult& summary) {
  json::Writer w;
  w.buffer().swap(held_);
  w.raw("");
  w.buffer().append(R"({"end":{"rowCount":)");
  // Without a row count in the summary, the rows counted by values() are reported.
  w.buffer().append(std::to_string(summary.row_count.value_or(rows_)));
  w.buffer().append(R"(,"executionTime":)");
  json::Traits<std::optional<std::uint64_t>>::write(w, summary.execution_time);
  w.buffer().append(R"(,"sqlType":)");
  json::Traits<std::optional<std::string>>::write(w, summary.sql_type);
  w.buffer().append(R"(,"statements":)");
  w.buffer().append(std::to_string(summary.results.size()));
  if (summary.messages) {
    w.buffer().append(R"(,"messages":)");
    json::Traits<std::vector<ExecutionMessage>>::write(w, *summary.messages);
  }
  w.buffer().append("}}\n");
  w.buffer().swap(held_);
  flush();
}

void SeriesLineWriter::failed(std::string_view text, bool stopped) {
  held_.append(R"({"failed":{"text":)");
  json::append_escaped(held_, text);
  held_.append(stopped ? R"(,"stopped":true}})" : R"(,"stopped":false}})");
  held_.push_back('\n');
  flush();
}

void SeriesLineWriter::flush() {
  if (held_.empty()) return;
  // Set before out_ runs, so started() is true even if out_ throws; the bytes have left held_ by
  // then and are not sent twice.
  started_ = true;
  std::string bytes;
  bytes.swap(held_);
  out_(std::move(bytes));
}

}  // namespace quorvanta::models
