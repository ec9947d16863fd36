/*
 * Builds query answers and turns them into JSON or log text. Rows come in two forms: parsed cells
 * in Series::values, or finished JSON text behind Series::written. For the second form the
 * builders set data_from_series and leave "data" unfilled; serialize_query_result then copies or
 * rearranges the row text, while the pretty and value forms first parse it back through
 * with_values. Parsed and written rows share one grid layout, so several series give the same
 * columns either way. give_back_written_rows belongs after the last use, since it takes the rows
 * out of the result.
 */
#include "models/query_result.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "models/series_grid.hpp"
#include "utils/json/writer.hpp"
#include "utils/memory.hpp"
#include "utils/text.hpp"

namespace quorvanta::models {
namespace {

// show runs only when there is a value: an optional 5 gives "Some(5)", an empty one "None".
template <typename T, typename F>
std::string optional_text(const std::optional<T>& v, F&& show) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

std::string quoted(const std::string& s) {
  return text::debug_quote(s);
}

// Rows appear as a count, so a log line stays short and written rows need no parsing. Tag values
// and column names are shown in full.
std::string describe_series(const Series& s) {
  std::string columns;
  for (const auto& c : s.columns) columns += (columns.empty() ? "" : ", ") + quoted(c);
  return fmt::format("Series {{ name: {}, columns: [{}], values: {} rows, tags: {} }}",
                     quoted(s.name), columns, s.written ? s.written->rows : s.values.size(),
                     optional_text(s.tags, [](const auto& t) {
                       std::string out;
                       for (const auto& [k, v] : t)
                         out += (out.empty() ? "" : ", ") + quoted(k) + ": " + quoted(v);
                       return "{" + out + "}";
                     }));
}

std::string describe_item(const QueryResultItem& item) {
  return fmt::format("QueryResultItem {{ series: {}, error: {} }}",
                     optional_text(item.series,
                                   [](const auto& list) {
                                     std::string out;
                                     for (const auto& s : list)
                                       out += (out.empty() ? "" : ", ") + describe_series(s);
                                     return "[" + out + "]";
                                   }),
                     optional_text(item.error, quoted));
}

// The rows and cells of written rows, one row at a time. The text is the writer's own compact
// output, so a cell ends at the first comma or bracket outside a text or container.
class WrittenRowCursor {
 public:
  // Starts at 1 to step over the bracket that opens the list. The cells are views into the given
  // text, which must outlive them. For [[1,"a,b"],[2,null]] the first call gives 1 and "a,b", the
  // second 2 and null, and the third returns false.
  explicit WrittenRowCursor(std::string_view text) : text_(text), at_(1) {}

  // The cells of the next row; false after the last one.
  bool next(std::vector<std::string_view>& cells) {
    cells.clear();
    // After the last row the position is on the closing bracket of the list; for "[]" that is so
    // at once.
    if (at_ >= text_.size() || text_[at_] != '[') return false;
    ++at_;
    // An empty row counts as a row without cells. Without this branch skip_value would stop at
    // once and the row would gain one empty cell.
    if (text_[at_] == ']') {
      ++at_;
    } else {
      for (;;) {
        const std::size_t begin = at_;
        skip_value();
        cells.push_back(text_.substr(begin, at_ - begin));
        // The character after a cell is either a comma or the row's closing bracket; both are
        // stepped over, and the bracket ends the row.
        if (text_[at_++] == ']') break;
      }
    }
    if (at_ < text_.size() && text_[at_] == ',') ++at_;
    return true;
  }

 private:
  // Leaves the position just after the closing quote. A backslash skips two characters, so the
  // quote in "a\"b" does not end the text. The end of the input is not tested here, so the text
  // must be complete JSON.
  void skip_string() {
    ++at_;
    while (text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    ++at_;
  }

  // Leaves the position on the comma or bracket that follows the value. A text or container is
  // passed as a whole; a number, true, false or null runs up to that character.
  void skip_value() {
    const char first = text_[at_];
    if (first == '"') return skip_string();
    if (first == '[' || first == '{') {
      std::size_t depth = 0;
      do {
        const char c = text_[at_];
        // Texts inside a container are skipped whole, so a bracket within quotes does not change
        // the depth. The continue goes to the loop's test, which still holds because the opening
        // bracket has already been counted. For {"a":[1,2]} the depth goes 1, 2, 1, 0.
        if (c == '"') {
          skip_string();
          continue;
        }
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        ++at_;
      } while (depth > 0);
      return;
    }
    while (text_[at_] != ',' && text_[at_] != ']') ++at_;
  }

  // A view, not a copy: the cursor owns no text.
  std::string_view text_;
  std::size_t at_;
};

// Every series of every item, in order.
std::vector<const Series*> all_series(const std::vector<QueryResultItem>& items) {
  // The pointers lead into the given items, so the items must stay in place and unchanged while
  // the list is used.
  std::vector<const Series*> all;
  for (const auto& item : items)
    if (item.series)
      for (const auto& series : *item.series) all.push_back(&series);
  return all;
}

// The grid layout of flatten_series over those series.
SeriesGridLayout grid_layout(const std::vector<const Series*>& all) {
  // The order of the add calls fixes the index by which a row later names its series. A series is
  // as wide as its longest row or its column list: two columns and a row of three cells give a
  // width of 3.
  SeriesGridLayout layout;
  for (const Series* series : all) {
    std::size_t width = series->columns.size();
    if (series->written) width = std::max(width, series->written->widest);
    for (const auto& row : series->values) width = std::max(width, row.size());
    layout.add(series->name, series->tags, series->columns, width);
  }
  // Comes after the last add and before the layout is asked for columns or places.
  layout.finish();
  return layout;
}

void write_rows(json::Writer& w, const Series& series) {
  if (series.written) {
    // The rows go straight into the buffer, past the writer, so the empty raw() stands for the
    // value that follows the key.
    w.raw("");
    series.written->append_to(w.buffer());
  } else {
    json::Traits<std::vector<Row>>::write(w, series.values);
  }
}

// Where the text of one series' rows lies in the answer, for "data" to repeat it.
struct RowsText {
  // Null when no series is to be repeated; write_series then records nothing.
  const Series* series = nullptr;
  // An offset into the buffer and not a pointer, since the buffer may move as it grows.
  std::size_t begin = 0;
  std::size_t length = 0;
};

// Written by hand with the members of kSeriesFields, because that table does not know written
// rows. The series to repeat is recognised by its address, so it must be the very object inside
// the result and not a copy.
void write_series(json::Writer& w, const Series& series, RowsText& repeated) {
  using json::Traits;
  w.begin_object();
  w.key("name");
  w.string(series.name);
  w.key("columns");
  Traits<std::vector<std::string>>::write(w, series.columns);
  w.key("values");
  // Right after a key the writer adds nothing before the value: the rows start here.
  if (&series == repeated.series) repeated.begin = w.buffer().size();
  write_rows(w, series);
  if (&series == repeated.series) repeated.length = w.buffer().size() - repeated.begin;
  w.key("tags");
  Traits<std::optional<std::map<std::string, std::string>>>::write(w, series.tags);
  w.end_object();
}

// An absent series list becomes null, while a present but empty one becomes [].
void write_item(json::Writer& w, const QueryResultItem& item, RowsText& repeated) {
  w.begin_object();
  w.key("series");
  if (item.series) {
    w.begin_array();
    for (const auto& series : *item.series) write_series(w, series, repeated);
    w.end_array();
  } else {
    w.null();
  }
  w.key("error");
  json::Traits<std::optional<std::string>>::write(w, item.error);
  w.end_object();
}

// The grid of several series, as flatten_series lays it out, appended to `out`.
void append_grid(const std::vector<const Series*>& all, std::string& out) {
  const SeriesGridLayout layout = grid_layout(all);
  std::vector<std::string_view> cells;
  // Owns the text of parsed cells, which the views in cells point to until the row is placed.
  std::vector<std::string> texts;
  bool first = true;
  out.push_back('[');
  for (std::size_t s = 0; s < all.size(); ++s) {
    const auto place = [&] {
      // One comma state serves all series, so their rows form a single JSON list.
      if (!first) out.push_back(',');
      first = false;
      layout.place_text(s, cells, out);
    };
    if (all[s]->written) {
      // Filled only when the rows have a write function to produce them; otherwise the cursor
      // reads the held text without a copy. It is declared outside the loop because the cells are
      // views into it.
      std::string kept;
      if (all[s]->written->write) all[s]->written->append_to(kept);
      WrittenRowCursor cursor(all[s]->written->write ? kept : all[s]->written->text);
      while (cursor.next(cells)) place();
      continue;
    }
    for (const auto& row : all[s]->values) {
      texts.clear();
      for (const auto& cell : row) texts.push_back(json::write_value(cell));
      // The views are made after the last push_back. Made earlier, they could dangle when texts
      // grows and moves its strings.
      cells.assign(texts.begin(), texts.end());
      place();
    }
  }
  out.push_back(']');
}

// The bytes a compact answer is expected to need, so that its buffer is made once: the rows
// twice, and for a grid the lead cells of every row. Room that is never written is never
// touched, so the guess errs on the large side.
std::size_t expected_size(const std::vector<const Series*>& all) {
  // One written series of 1,000,000 bytes gives 4096 + 2,000,000. With several series, a name of 3
  // characters and one tag value of 6 add 3 + 64 + 6 + 8 = 81 bytes for each row, so 1000 rows add
  // 81,000.
  std::size_t size = 4096;
  for (const Series* series : all) {
    if (!series->written) continue;
    size += series->written->size() * 2;
    if (all.size() == 1) continue;
    std::size_t lead = series->name.size() + 64;
    if (series->tags)
      for (const auto& [key, value] : *series->tags) lead += value.size() + 8;
    size += series->written->rows * lead;
  }
  return size;
}

// True when the flat table is the one series of the one item, as build_query_result makes it.
bool data_repeats_series(const QueryResult& r) {
  // An absent or empty table gives false, and such a result takes the record's own writer. The
  // tests run from cheap to costly: the cell by cell comparison comes last, and front() is reached
  // only on a list of one.
  if (!r.data || r.data->empty() || r.results.size() != 1) return false;
  const auto& series = r.results.front().series;
  return series && series->size() == 1 && !series->front().written &&
         series->front().values == *r.data;
}

}  // namespace

void serialize_query_result(const QueryResult& result, std::string& out) {
  using json::Traits;
  json::Writer w;
  // The writer takes over the caller's string with its room and any text in it, so the answer is
  // appended to what was there. Offsets into the buffer count that text too.
  w.buffer().swap(out);
  const bool written = result.data_from_series;
  // With no written rows and no repeated table there is nothing to save, and the record's own
  // writer does the whole job.
  if (!written && !data_repeats_series(result)) {
    Traits<QueryResult>::write(w, result);
    out = std::move(w).str();
    return;
  }
  std::string& text = w.buffer();
  const std::vector<const Series*> all = all_series(result.results);
  if (written) {
    const std::size_t wanted = text.size() + expected_size(all);
    // The advice is given for a new buffer before it is filled; one that is already large enough
    // is left alone.
    if (text.capacity() < wanted) {
      text.reserve(wanted);
      utils::advise_huge_pages(text.data(), text.capacity());
    }
  }
  // The members of the record's own writer. The rows of a series are written once; "data"
  // copies their text or lays them out in the grid.
  RowsText repeated;
  // front() exists in both cases: data_repeats_series has confirmed a single series, and the other
  // test counts one. For several series the pointer stays null and the grid is written instead.
  if (!written || all.size() == 1) repeated.series = all.front();
  w.begin_object();
  w.key("results");
  w.begin_array();
  for (const auto& item : result.results) write_item(w, item, repeated);
  w.end_array();
  w.key("executionTime");
  Traits<std::optional<std::uint64_t>>::write(w, result.execution_time);
  w.key("rowCount");
  Traits<std::optional<std::uint64_t>>::write(w, result.row_count);
  w.key("error");
  Traits<std::optional<std::string>>::write(w, result.error);
  // From here on an absent member is left out, as omit_if_absent does in kResultFields. The three
  // members above are written even when they are empty.
  if (result.messages) {
    w.key("messages");
    Traits<std::vector<ExecutionMessage>>::write(w, *result.messages);
  }
  if (result.statistics) {
    w.key("statistics");
    Traits<ExecutionStatistics>::write(w, *result.statistics);
  }
  if (result.execution_plan) {
    w.key("executionPlan");
    Traits<ExecutionPlan>::write(w, *result.execution_plan);
  }
  if (result.aggregations) {
    w.key("aggregations");
    Traits<AggregationInfo>::write(w, *result.aggregations);
  }
  if (result.sql_type) {
    w.key("sqlType");
    w.string(*result.sql_type);
  }
  // The table equals the rows of the one series, so their text is copied from earlier in the same
  // buffer. With begin 60 and length 500, bytes 60 to 559 are added again after the "data" key.
  if (repeated.series) {
    w.key("data");
    w.raw("");
    text.reserve(text.size() + repeated.length + 64);
    text.append(text, repeated.begin, repeated.length);
  } else if (all.size() > 1) {
    // Reached only for a result with data_from_series, since a repeated parsed table has taken the
    // branch above.
    w.key("data");
    w.raw("");
    append_grid(all, text);
  } else if (result.data) {
    w.key("data");
    Traits<std::vector<Row>>::write(w, *result.data);
  }
  if (result.columns) {
    w.key("columns");
    Traits<std::vector<std::string>>::write(w, *result.columns);
  }
  w.end_object();
  out = std::move(w).str();
}

void give_back_written_rows(QueryResult& result) {
  for (auto& item : result.results) {
    if (!item.series) continue;
    for (auto& series : *item.series) {
      // Rows that someone else still holds stay untouched, as do rows with a write function. A
      // series that is emptied here keeps its columns but has no rows left, so the answer must be
      // written before this call.
      if (!series.written || series.written.use_count() != 1 || series.written->write) continue;
      // The rows were made as a WrittenRows of their own (never const), and nothing else holds
      // them.
      auto& rows = const_cast<WrittenRows&>(*series.written);
      utils::give_back_text_buffer(std::move(rows.text));
      series.written.reset();
    }
  }
}

namespace {

// The same result with every written row read back into values and "data" filled.
QueryResult with_values(const QueryResult& result) {
  // The copy shares the written rows and later drops only its own pointers, so the caller's result
  // does not change.
  QueryResult copy = result;
  for (auto& item : copy.results) {
    if (!item.series) continue;
    for (auto& series : *item.series) {
      if (!series.written) continue;
      std::string text;
      series.written->append_to(text);
      // Parsing throws on text that is not valid JSON. The outer list holds one array for each
      // row, and each array is moved into values.
      boost::json::value rows = boost::json::parse(text);
      for (auto& row : rows.get_array()) series.values.push_back(std::move(row.get_array()));
      series.written.reset();
    }
  }
  // This has to follow the loop, because flatten_series places only parsed rows. A single series
  // gives its rows unchanged; several go through the grid, as in the compact answer.
  if (copy.data_from_series) {
    copy.data_from_series = false;
    const std::vector<const Series*> all = all_series(copy.results);
    if (all.size() == 1)
      copy.data = all.front()->values;
    else
      copy.data = flatten_series(copy.results).rows;
  }
  return copy;
}

}  // namespace

// Like the compact form this appends to the text already in out. Written rows are parsed first,
// since their stored text is compact and would not take the indentation.
void serialize_query_result_pretty(const QueryResult& result, std::string& out) {
  json::Writer w(json::Writer::Style::Pretty);
  w.buffer().swap(out);
  if (result.data_from_series)
    json::Traits<QueryResult>::write(w, with_values(result));
  else
    json::Traits<QueryResult>::write(w, result);
  out = std::move(w).str();
}

// Needs real cells, so written rows are parsed into a copy first.
boost::json::value query_result_to_value(const QueryResult& result) {
  return result.data_from_series ? json::to_value(with_values(result)) : json::to_value(result);
}

// Messages, data and columns appear as counts, while errors and the smaller records appear in
// full. For a result from build_written_result data reads "None", and the row count stands in the
// series.
std::string describe_query_result(const QueryResult& result) {
  std::string items;
  for (const auto& item : result.results)
    items += (items.empty() ? "" : ", ") + describe_item(item);
  const auto number = [](auto n) { return fmt::format("{}", n); };
  return fmt::format(
      "QueryResult {{ results: [{}], execution_time: {}, row_count: {}, error: {}, messages: {}, "
      "statistics: {}, execution_plan: {}, aggregations: {}, sql_type: {}, data: {}, "
      "columns: {} }}",
      items, optional_text(result.execution_time, number), optional_text(result.row_count, number),
      optional_text(result.error, quoted),
      optional_text(result.messages,
                    [](const auto& m) { return fmt::format("{} messages", m.size()); }),
      optional_text(result.statistics, [](const auto& s) { return json::write(s); }),
      optional_text(result.execution_plan, [](const auto& p) { return json::write(p); }),
      optional_text(result.aggregations, [](const auto& a) { return json::write(a); }),
      optional_text(result.sql_type, quoted),
      optional_text(result.data, [](const auto& d) { return fmt::format("{} rows", d.size()); }),
      optional_text(result.columns,
                    [](const auto& c) { return fmt::format("{} columns", c.size()); }));
}

// The columns and rows are copied into the series and then moved into the result, so the table is
// held twice; data_repeats_series looks for this shape. With neither columns nor rows the one item
// has no series, but data and columns are still present as empty lists.
QueryResult build_query_result(std::vector<std::string> columns, std::vector<Row> rows,
                               std::uint64_t execution_time) {
  QueryResultItem item;
  if (!columns.empty() || !rows.empty()) {
    Series series;
    series.name = "query_result";
    series.columns = columns;
    series.values = rows;
    item.series.emplace().push_back(std::move(series));
  }
  QueryResult result;
  result.results.push_back(std::move(item));
  result.execution_time = execution_time;
  // Read before the rows are moved away in the next step.
  result.row_count = rows.size();
  result.data = std::move(rows);
  result.columns = std::move(columns);
  return result;
}

QueryResult build_written_result(std::vector<std::string> columns,
                                 std::shared_ptr<const WrittenRows> rows,
                                 std::uint64_t execution_time) {
  // rows must not be null. Without any row the parsed form is used, so data is a present, empty
  // list and data_from_series stays false.
  if (rows->rows == 0)
    return build_query_result(std::move(columns), std::vector<Row>{}, execution_time);
  QueryResultItem item;
  Series series;
  series.name = "query_result";
  series.columns = columns;
  series.written = std::move(rows);
  QueryResult result;
  // Read through the series because rows is null after the move, and before the series itself is
  // moved on.
  result.row_count = series.written->rows;
  item.series.emplace().push_back(std::move(series));
  result.results.push_back(std::move(item));
  result.execution_time = execution_time;
  result.columns = std::move(columns);
  result.data_from_series = true;
  return result;
}

std::uint64_t count_series_rows(const std::vector<QueryResultItem>& items) {
  // A written series brings its own count, so no text is read.
  std::uint64_t rows = 0;
  for (const auto& item : items)
    if (item.series)
      for (const auto& series : *item.series)
        rows += series.written ? series.written->rows : series.values.size();
  return rows;
}

SeriesGrid flatten_series(const std::vector<QueryResultItem>& items) {
  // Only parsed rows are placed. A series still in written form shapes the columns but adds no
  // rows, so with_values converts such series before calling this.
  const std::vector<const Series*> all = all_series(items);
  const SeriesGridLayout layout = grid_layout(all);
  std::size_t total = 0;
  for (const Series* series : all) total += series->values.size();
  SeriesGrid grid;
  grid.columns = layout.columns();
  grid.rows.reserve(total);
  for (std::size_t s = 0; s < all.size(); ++s)
    for (const auto& row : all[s]->values) grid.rows.push_back(layout.place(s, row));
  return grid;
}

QueryResult build_statements_result(std::vector<QueryResultItem> statements,
                                    std::uint64_t execution_time) {
  QueryResult result;
  result.execution_time = execution_time;
  std::size_t series_count = 0;
  const Series* only = nullptr;
  for (const auto& item : statements) {
    // The first error becomes the error of the whole answer; later ones remain in their own items.
    if (item.error && !result.error) result.error = item.error;
    if (!item.series) continue;
    series_count += item.series->size();
    // With several series this ends as the first one of the last non-empty list, but it is used
    // only when the count is 1, where it is the only series.
    if (!item.series->empty()) only = &item.series->front();
  }
  result.row_count = count_series_rows(statements);
  const std::vector<const Series*> all = all_series(statements);
  // One written series is enough to leave the table to the answer's writer, whose grid takes
  // parsed and written series side by side.
  const bool written =
      std::any_of(all.begin(), all.end(), [](const Series* s) { return s->written != nullptr; });
  if (written) {
    // The rows stay in their series; the answer's writer lays them out for "data".
    result.data_from_series = true;
    // The column names are needed now, although the rows are laid out only on writing; both come
    // from the same layout.
    result.columns = series_count == 1 ? only->columns : grid_layout(all).columns();
  } else if (series_count == 1) {
    result.columns = only->columns;
    result.data = only->values;
  } else if (series_count > 1) {
    SeriesGrid grid = flatten_series(statements);
    result.columns = std::move(grid.columns);
    result.data = std::move(grid.rows);
  } else {
    // Present but empty, so the JSON has "columns": [] and "data": [] instead of lacking them.
    result.columns.emplace();
    result.data.emplace();
  }
  // Without statements the answer still has one item, with neither series nor error.
  if (statements.empty()) statements.emplace_back();
  // The move comes last, because the pointers and counts above read from statements.
  result.results = std::move(statements);
  return result;
}

}  // namespace quorvanta::models

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

// written has no entry, so the record's own writer would show such a series without its rows;
// with_values fills values first. write_series repeats these members by hand and must change along
// with this table.
constexpr auto kSeriesFields =
    std::make_tuple(field("name", &Series::name), field("columns", &Series::columns),
                    field("values", &Series::values), field("tags", &Series::tags));

// write_item writes the same two members by hand.
constexpr auto kItemFields = std::make_tuple(field("series", &QueryResultItem::series),
                                             field("error", &QueryResultItem::error));

// The field message_type is called "type" in the JSON.
constexpr auto kMessageFields = std::make_tuple(
    field("type", &ExecutionMessage::message_type),
    field("timestamp", &ExecutionMessage::timestamp), field("message", &ExecutionMessage::message),
    field("details", &ExecutionMessage::details).omit_if_absent(),
    field("sqlStatement", &ExecutionMessage::sql_statement).omit_if_absent());

// Each count is left out when absent, so a missing number differs from a 0.
constexpr auto kStatisticsFields =
    std::make_tuple(field("affectedRows", &ExecutionStatistics::affected_rows).omit_if_absent(),
                    field("insertedRows", &ExecutionStatistics::inserted_rows).omit_if_absent(),
                    field("updatedRows", &ExecutionStatistics::updated_rows).omit_if_absent(),
                    field("deletedRows", &ExecutionStatistics::deleted_rows).omit_if_absent(),
                    field("warnings", &ExecutionStatistics::warnings).omit_if_absent(),
                    field("errors", &ExecutionStatistics::errors).omit_if_absent());

constexpr auto kStepFields = std::make_tuple(
    field("operation", &ExecutionPlanStep::operation), field("cost", &ExecutionPlanStep::cost),
    field("rows", &ExecutionPlanStep::rows),
    field("details", &ExecutionPlanStep::details).omit_if_absent(),
    field("children", &ExecutionPlanStep::children).omit_if_absent());

constexpr auto kPlanFields =
    std::make_tuple(field("steps", &ExecutionPlan::steps),
                    field("totalCost", &ExecutionPlan::total_cost).omit_if_absent(),
                    field("estimatedRows", &ExecutionPlan::estimated_rows).omit_if_absent());

constexpr auto kAggregationFields =
    std::make_tuple(field("count", &AggregationInfo::count).omit_if_absent(),
                    field("sum", &AggregationInfo::sum).omit_if_absent(),
                    field("avg", &AggregationInfo::avg).omit_if_absent(),
                    field("max", &AggregationInfo::max).omit_if_absent(),
                    field("min", &AggregationInfo::min).omit_if_absent());

// serialize_query_result writes these members by hand in the same order, so a new, renamed or
// moved entry must be repeated there, or the compact and pretty answers will differ.
// data_from_series has no entry and stays out of the JSON.
constexpr auto kResultFields = std::make_tuple(
    field("results", &QueryResult::results), field("executionTime", &QueryResult::execution_time),
    field("rowCount", &QueryResult::row_count), field("error", &QueryResult::error),
    field("messages", &QueryResult::messages).omit_if_absent(),
    field("statistics", &QueryResult::statistics).omit_if_absent(),
    field("executionPlan", &QueryResult::execution_plan).omit_if_absent(),
    field("aggregations", &QueryResult::aggregations).omit_if_absent(),
    field("sqlType", &QueryResult::sql_type).omit_if_absent(),
    field("data", &QueryResult::data).omit_if_absent(),
    field("columns", &QueryResult::columns).omit_if_absent());

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::models::Series, "Series", kSeriesFields)
QV_JSON_RECORD_IMPL(quorvanta::models::QueryResultItem, "QueryResultItem", kItemFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ExecutionMessage, "ExecutionMessage", kMessageFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ExecutionStatistics, "ExecutionStatistics",
                    kStatisticsFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ExecutionPlanStep, "ExecutionPlanStep", kStepFields)
QV_JSON_RECORD_IMPL(quorvanta::models::ExecutionPlan, "ExecutionPlan", kPlanFields)
QV_JSON_RECORD_IMPL(quorvanta::models::AggregationInfo, "AggregationInfo", kAggregationFields)
QV_JSON_RECORD_IMPL(quorvanta::models::QueryResult, "QueryResult", kResultFields)
