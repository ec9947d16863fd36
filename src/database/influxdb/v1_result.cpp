/*
 * Turns the JSON answer of an InfluxDB 1.x query into statement results by two routes. One parses
 * the whole body into a JSON tree and then moves names, tags and rows out of it. The other passes
 * pieces of the body through V1AnswerReader, whose Handler builds the items straight from parser
 * events. There write() holds back a parse error until finish(), which also raises the driver
 * reading's own errors and may run once. The plain reading drops or tolerates malformed parts that
 * the driver reading reports or replaces with empty places. Large answers keep their values in an
 * arena shared by those values.
 */
#include "database/influxdb/v1_result.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value_stack.hpp>

#include "models/database_error.hpp"
#include "utils/json/answer_parse.hpp"
#include "utils/json/error.hpp"
#include "utils/json/number.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/memory.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::database::influxdb {
namespace {

// 2 MiB. It is both the alignment and the size unit of each block, because aligned_alloc wants a
// size that is a multiple of the alignment.
constexpr std::size_t kHugePage = std::size_t(2) << 20;
// 64 MiB, the ceiling for planned block sizes. A single request larger than this still gets a
// block big enough for it.
constexpr std::size_t kMaxBlock = std::size_t(64) << 20;

// Hands out memory by bumping a pointer through blocks of whole huge pages; frees nothing
// before it goes. First-touch page faults dominate building a large answer on fresh 4 KiB
// pages, and a large answer is dropped all at once anyway.
class AnswerArena final : public boost::json::memory_resource {
 public:
  // No memory is taken here. The first allocation finds current_ and end_ at 0 and so fetches the
  // first block.
  explicit AnswerArena(std::size_t first_block) : next_size_(round_up(first_block, kHugePage)) {}
  ~AnswerArena() override {
    for (void* block : blocks_) std::free(block);
  }
  AnswerArena(const AnswerArena&) = delete;
  AnswerArena& operator=(const AnswerArena&) = delete;

 private:
  // Works for any non-zero step, not just powers of two: 5 MiB rounded to 2 MiB steps gives 6 MiB.
  static std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

  void* do_allocate(std::size_t n, std::size_t align) override {
    utils::LockGuard lock(mutex_);
    std::uintptr_t at = round_up(current_, align);
    // A request that does not fit leaves the rest of the current block unused and moves on to a
    // new one. Adding align to n leaves room for padding even in a block made for one oversized
    // request.
    if (at + n > end_) {
      const std::size_t size = std::max(next_size_, round_up(n + align, kHugePage));
      void* block = std::aligned_alloc(kHugePage, size);
      if (block == nullptr) throw std::bad_alloc();
      utils::advise_huge_pages(block, size);
      blocks_.push_back(block);
      current_ = reinterpret_cast<std::uintptr_t>(block);
      end_ = current_ + size;
      // Blocks double in size, so a large answer needs few of them: a first block of 6 MiB is
      // followed by 12, 24, 48 and then 64 MiB.
      next_size_ = std::min(next_size_ * 2, kMaxBlock);
      at = round_up(current_, align);
    }
    current_ = at + n;
    return reinterpret_cast<void*>(at);
  }

  // Storage that a growing array or string leaves behind stays taken until the arena goes, so the
  // arena suits values that are built once and then read.
  void do_deallocate(void*, std::size_t, std::size_t) override {}

  // Two arenas are never interchangeable. Boost.JSON therefore copies, rather than steals, when a
  // value is moved into a container that uses another storage.
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  utils::Mutex mutex_;  // copies of the values may be made from several threads
  std::vector<void*> blocks_ QV_GUARDED_BY(mutex_);
  std::uintptr_t current_ QV_GUARDED_BY(mutex_) = 0;
  std::uintptr_t end_ QV_GUARDED_BY(mutex_) = 0;
  std::size_t next_size_ QV_GUARDED_BY(mutex_);
};

}  // namespace

// Below the threshold the default storage is used. Above it the first block is sized from the body
// but capped: a 10 MiB body asks for 30 MiB, a 30 MiB body gets 64 MiB and further blocks as
// needed. The values share ownership of the arena, so it outlives this call for as long as one of
// them remains.
boost::json::value parse_v1_answer(std::string_view body) {
  // The values of an answer take about three times its text.
  boost::json::storage_ptr storage =
      body.size() >= kV1ArenaThreshold
          ? boost::json::make_shared_resource<AnswerArena>(std::min(body.size() * 3, kMaxBlock))
          : boost::json::storage_ptr();
  return json::parse_answer(body, std::move(storage));
}

// Gives an arena whatever the size, without the threshold test of parse_v1_answer(). The expected
// size only shapes the first block, so a wrong guess costs memory or extra blocks but does not
// limit what fits.
boost::json::storage_ptr make_answer_arena(std::size_t expected_bytes) {
  return boost::json::make_shared_resource<AnswerArena>(std::min(expected_bytes, kMaxBlock));
}

namespace {

// Missing tags, or tags that are not an object, give nothing, while an empty object gives an empty
// map. A value that is not a text is kept as its JSON text, so the number 5 becomes "5".
std::optional<std::map<std::string, std::string>> take_tags(const boost::json::value* tags) {
  const auto* object = tags ? tags->if_object() : nullptr;
  if (!object) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : *object)
    out.insert_or_assign(std::string(key), value.is_string() ? std::string(value.get_string())
                                                             : json::write_value(value));
  return out;
}

// One series object; nothing when the plain reading passes it over.
std::optional<models::Series> take_series(boost::json::value& value, V1Reading reading) {
  const bool driver = reading == V1Reading::Driver;
  auto* object = value.if_object();
  auto* columns = object ? object->if_contains("columns") : nullptr;
  // A "columns" member of the wrong kind counts as missing. The plain reading then keeps the
  // series with no column names, whereas the driver reading throws.
  if (columns && !columns->is_array()) columns = nullptr;
  if (!object || !columns) {
    if (driver) throw models::DatabaseError::query("缺少 columns 字段");
    if (!object) return std::nullopt;
  }
  models::Series series;
  if (const auto* name = object->if_contains("name"); name && name->is_string())
    series.name = name->get_string();
  series.tags = take_tags(object->if_contains("tags"));
  if (columns) {
    series.columns.reserve(columns->get_array().size());
    // The driver reading puts an empty name where a column is not a text, so that names and cells
    // keep the same index. For ["time", 5, "v"] it gives three names, the middle one empty; the
    // plain reading gives "time" and "v".
    for (const auto& c : columns->get_array()) {
      if (c.is_string())
        series.columns.emplace_back(c.get_string());
      else if (driver)
        series.columns.emplace_back();
    }
  }
  if (auto* values = object->if_contains("values"); values && values->is_array()) {
    auto& rows = values->get_array();
    series.values.reserve(rows.size());
    // The cells are moved out of the parsed answer, which is why the answer is taken by non-const
    // reference and must not be read for rows afterwards. A row that is not an array becomes an
    // empty row for the driver and is dropped in the plain reading.
    for (auto& row : rows) {
      if (auto* cells = row.if_array())
        series.values.push_back(std::move(*cells));
      else if (driver)
        series.values.emplace_back();
    }
  }
  return series;
}

models::QueryResultItem take_statement(boost::json::value& value, V1Reading reading) {
  models::QueryResultItem item;
  auto* statement = value.if_object();
  // An element that is not an object still yields an empty item, so the items stay in step with
  // the elements of "results".
  if (!statement) return item;
  // An error that is not a text, null included, becomes "Unknown error" in the plain reading and
  // is ignored by the driver reading.
  if (const auto* error = statement->if_contains("error")) {
    if (error->is_string())
      item.error = std::string(error->get_string());
    else if (reading == V1Reading::Plain)
      item.error = "Unknown error";
  }
  auto* series = statement->if_contains("series");
  if (!series || !series->is_array() || series->get_array().empty()) return item;
  auto& list = item.series.emplace();
  list.reserve(series->get_array().size());
  for (auto& s : series->get_array())
    if (auto taken = take_series(s, reading)) list.push_back(std::move(*taken));
  // Keeps the rule that a series list, when set, holds at least one series. Callers can treat an
  // unset list as "no series" without also testing for an empty one.
  if (list.empty()) item.series.reset();
  return item;
}

}  // namespace

// Consumes the answer: rows are moved out of it. Without a "results" array the plain reading
// returns an empty list and the driver reading throws.
std::vector<models::QueryResultItem> take_v1_statements(boost::json::value& answer,
                                                        V1Reading reading) {
  auto* top = answer.if_object();
  auto* results = top ? top->if_contains("results") : nullptr;
  if (!results || !results->is_array()) {
    if (reading == V1Reading::Plain) return {};
    throw models::DatabaseError::query("响应格式错误：缺少 results 字段");
  }
  auto& elements = results->get_array();
  // The error of a lone statement is the error of the whole query, so the driver reading throws
  // it. With two or more statements each error stays on its own item, and the results of the
  // others are still returned.
  if (reading == V1Reading::Driver && elements.size() == 1)
    if (const auto* object = elements[0].if_object())
      if (const auto* error = object->if_contains("error"); error && error->is_string())
        throw models::DatabaseError::query(std::string(error->get_string()));
  std::vector<models::QueryResultItem> items;
  items.reserve(elements.size());
  for (auto& element : elements) items.push_back(take_statement(element, reading));
  return items;
}

namespace {

using boost::json::error_code;
using boost::json::string_view;

// The same texts that take_v1_statements() and take_series() throw, so a caller sees the same
// message by either route.
constexpr const char* kMissingResults = "响应格式错误：缺少 results 字段";
constexpr const char* kMissingColumns = "缺少 columns 字段";

// What an open container of the answer is.
enum class Frame : std::uint8_t {
  Top,         // the answer object
  Results,     // its "results" array
  Statement,   // an object in "results"
  SeriesList,  // a statement's "series" array
  Series,      // an object in "series"
  Tags,        // a series' "tags" object
  Columns,     // a series' "columns" array
  Values,      // a series' "values" array
  Written,     // a row of it, written out as it is read
  TextRow,     // a row of it of which only the first cell's text is kept
  Skip,        // anything else
};

// The member a key of a known object names.
enum class Member : std::uint8_t {
  Other,
  Results,
  Error,
  Series,
  Name,
  Tags,
  Columns,
  Values,
  StatementId,
  Partial,
};

// Keys are told apart by the container they stand in: "partial" is known in a statement and in a
// series, while "name" means something only in a series. Any other key maps to Other, and its
// value is passed over.
Member member_of(Frame frame, std::string_view key) {
  switch (frame) {
    case Frame::Top:
      return key == "results" ? Member::Results : Member::Other;
    case Frame::Statement:
      if (key == "error") return Member::Error;
      if (key == "statement_id") return Member::StatementId;
      if (key == "partial") return Member::Partial;
      return key == "series" ? Member::Series : Member::Other;
    case Frame::Series:
      if (key == "name") return Member::Name;
      if (key == "tags") return Member::Tags;
      if (key == "columns") return Member::Columns;
      if (key == "partial") return Member::Partial;
      return key == "values" ? Member::Values : Member::Other;
    default:
      return Member::Other;
  }
}

// What the next value of the answer is, from the container it is in and its key.
enum class Slot : std::uint8_t {
  Root,
  Ignored,
  Results,
  Statement,
  Error,
  SeriesList,
  Series,
  Name,
  Tags,
  Tag,
  Columns,
  Column,
  Values,
  Row,
  Cell,      // a cell of a written row
  TextCell,  // a cell of a row of which only the first text is kept
  StatementId,
  StatementPartial,
  SeriesPartial,
};

// A scalar as it arrived.
struct Scalar {
  enum class Kind : std::uint8_t { String, Other } kind;
  // Points into the parser's input or into Handler::scratch, so it holds only during the call and
  // has to be copied to be kept.
  std::string_view text;       // String
  boost::json::value value{};  // Other
};

// What is known of a statement beyond its result item. The entries run parallel to Handler::items:
// both lists grow in start_statement() and are cleared together.
struct StatementState {
  bool error_text = false;                // the statement object's "error" is a text
  // Noted here instead of thrown at once, because a later duplicate "series" or "results" key
  // replaces the faulty list and the note with it. finish() throws what is left.
  std::optional<std::string> bad_series;  // the driver's reading: the first malformed series
  V1StatementMarks marks;
};

}  // namespace

// Receives the parser's events. Each container opened outside a capture pushes one Frame, and
// slot() derives from the innermost frame and the latest key what the next value is. Containers
// wanted as whole values push no frame: while capture_depth is above 0, events go to the value
// stack and the frames stand still.
struct V1AnswerReader::Handler {
  // basic_parser reads these limits from its handler and ends the parse with an error when a size
  // passes them.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  Handler(V1Reading r, models::RowForm form, unsigned char* buffer, std::size_t size)
      : reading(r),
        driver(r == V1Reading::Driver),
        write_rows(form == models::RowForm::Written),
        stack(boost::json::storage_ptr(), buffer, size) {}

  V1Reading reading;
  bool driver;
  bool write_rows;  // rows are written out cell by cell instead of built as values
  // Only the text in the first cell of each row is kept (keep_first_texts()), no row is built.
  bool texts_only = false;
  std::vector<std::string> series_texts;  // of the series being read
  std::vector<std::string> first_texts;   // of the first series of the first statement
  std::size_t text_cell = 0;              // cells of the current row seen so far
  // Storage for captured rows: the default one until Impl::use_arena() replaces it. Rows built
  // earlier hold on to the storage they were built in.
  boost::json::storage_ptr row_storage;

  std::vector<Frame> frames;
  Member member = Member::Other;  // of the latest key in the innermost known object
  // Kept apart from `member` because a tag's value may be a container, and its key is needed again
  // when captured() stores it.
  std::string tag_key;
  std::string scratch;  // a key or text that arrives in parts

  // A value built whole (a row, or a tag value that is not a scalar).
  boost::json::value_stack stack;
  // Containers open inside the captured value, itself included; 0 means nothing is being captured.
  std::size_t capture_depth = 0;
  Slot capture_slot = Slot::Row;

  // Whether the latest "results" value was an array. finish() relies on it to tell an empty result
  // list from a missing one.
  bool results_ok = false;
  std::vector<models::QueryResultItem> items;
  std::vector<StatementState> states;
  // The series being read. end_series() moves it into the current item and starts a fresh one.
  models::Series series;
  bool series_columns = false;
  bool series_partial = false;

  // The written rows of the series' "values" while it is read.
  json::Writer rows_writer;
  std::size_t rows_written = 0;
  // The highest cell count among the written rows, kept because rows may differ in length.
  std::size_t widest = 0;
  std::size_t cells = 0;

  bool in_number = false;
  bool negative = false;
  json::NumberParts number_parts;  // doubles are read from their text (see json::read_number)

  models::QueryResultItem& item() { return items.back(); }

  // In arrays the frame alone decides. In objects `member` decides too, so it must be reset
  // whenever a container is opened or closed, or a stale key would name the next value.
  Slot slot() const {
    if (frames.empty()) return Slot::Root;
    switch (frames.back()) {
      case Frame::Top:
        return member == Member::Results ? Slot::Results : Slot::Ignored;
      case Frame::Results:
        return Slot::Statement;
      case Frame::Statement:
        if (member == Member::Error) return Slot::Error;
        if (member == Member::StatementId) return Slot::StatementId;
        if (member == Member::Partial) return Slot::StatementPartial;
        return member == Member::Series ? Slot::SeriesList : Slot::Ignored;
      case Frame::SeriesList:
        return Slot::Series;
      case Frame::Series:
        switch (member) {
          case Member::Name:
            return Slot::Name;
          case Member::Tags:
            return Slot::Tags;
          case Member::Columns:
            return Slot::Columns;
          case Member::Values:
            return Slot::Values;
          case Member::Partial:
            return Slot::SeriesPartial;
          default:
            return Slot::Ignored;
        }
      case Frame::Tags:
        return Slot::Tag;
      case Frame::Columns:
        return Slot::Column;
      case Frame::Values:
        return Slot::Row;
      case Frame::Written:
        return Slot::Cell;
      case Frame::TextRow:
        return Slot::TextCell;
      case Frame::Skip:
        return Slot::Ignored;
    }
    return Slot::Ignored;
  }

  void bad_series() {
    auto& state = states.back().bad_series;
    if (!state) state = kMissingColumns;
  }

  void start_statement() {
    items.emplace_back();
    states.emplace_back();
  }

  void end_series() {
    if (!series_columns && driver) bad_series();
    // Overwritten by each series in turn, so at the end it tells about the last one. The flag is
    // then cleared so that the next series starts without it.
    states.back().marks.last_series_partial = series_partial;
    series_partial = false;
    // The list is tested before the push below, so this holds just for the first series of the
    // first statement. Moving this step after the push would mean the texts are never kept.
    if (texts_only && items.size() == 1 && item().series->empty())
      first_texts = std::move(series_texts);
    series_texts.clear();
    item().series->push_back(std::move(series));
    series = models::Series();
  }

  // What every value means where it is, whatever its kind; true when it is read as a whole
  // value (a container to capture).
  bool begin_value(Slot where) {
    // Drops what an earlier value under the same key left behind, so the last duplicate wins, as
    // it does in a parsed JSON object. With "results" given first as an array and then as null, no
    // items remain and results_ok is false.
    switch (where) {
      case Slot::Results:
        items.clear();
        states.clear();
        first_texts.clear();
        results_ok = false;
        break;
      case Slot::Statement:
        start_statement();
        break;
      case Slot::Error:
        // Sets the outcome for an error that is not a text. scalar() runs this first and then
        // overwrites it when a text did arrive.
        states.back().error_text = false;
        if (reading == V1Reading::Plain)
          item().error = "Unknown error";
        else
          item().error.reset();
        break;
      case Slot::SeriesList:
        item().series.reset();
        states.back().bad_series.reset();
        if (items.size() == 1) first_texts.clear();
        break;
      case Slot::Series:
        break;
      case Slot::Name:
        series.name.clear();
        break;
      case Slot::Tags:
        series.tags.reset();
        break;
      case Slot::Columns:
        series.columns.clear();
        series_columns = false;
        break;
      case Slot::Values:
        series.values.clear();
        series.written.reset();
        series_texts.clear();
        break;
      default:
        break;
    }
    return false;
  }

  // Each path either pushes exactly one frame or starts a capture and pushes none; close() depends
  // on this when it pops one. A container in an unexpected place gets a Skip frame, under which
  // all nested values are ignored.
  void open(bool object) {
    const Slot where = slot();
    begin_value(where);
    Frame frame = Frame::Skip;
    switch (where) {
      case Slot::Root:
        if (object) frame = Frame::Top;
        break;
      case Slot::Results:
        if (!object) {
          results_ok = true;
          frame = Frame::Results;
        }
        break;
      case Slot::Statement:
        if (object) frame = Frame::Statement;
        break;
      case Slot::SeriesList:
        if (!object) {
          item().series.emplace();
          frame = Frame::SeriesList;
        }
        break;
      case Slot::Series:
        if (object) {
          // This flag lives outside `series`, so it is cleared here; otherwise a series without
          // columns would inherit the answer of the one before.
          series_columns = false;
          frame = Frame::Series;
        } else if (driver) {
          bad_series();
        }
        break;
      case Slot::Tags:
        if (object) {
          series.tags.emplace();
          frame = Frame::Tags;
        }
        break;
      case Slot::Columns:
        if (!object) {
          series_columns = true;
          frame = Frame::Columns;
        }
        break;
      case Slot::Column:
        if (driver) series.columns.emplace_back();
        break;
      case Slot::Values:
        if (!object) {
          frame = Frame::Values;
          if (write_rows) start_written();
        }
        break;
      case Slot::Row:
        // Tested before write_rows, so when only first texts are wanted no row is written or
        // built.
        if (texts_only) {
          if (!object) {
            text_cell = 0;
            frame = Frame::TextRow;
          }
          break;
        }
        if (write_rows) {
          if (!object) {
            rows_writer.begin_array();
            cells = 0;
            frame = Frame::Written;
          } else if (driver) {
            empty_written_row();
          }
          break;
        }
        // Returns without pushing a frame: from here on the events build the row on the value
        // stack, in the arena if there is one.
        if (!object) return capture(Slot::Row, row_storage);
        if (driver) series.values.emplace_back();
        break;
      case Slot::Tag:
        // Default storage is enough here, and for a nested cell below, since the value is turned
        // into text at once and dropped.
        return capture(Slot::Tag, {});
      case Slot::Cell:
        return capture(Slot::Cell, {});
      case Slot::TextCell:
        // A nested container counts as a cell though it holds no usable text. Without this, a text
        // in the second cell would be taken for the first.
        ++text_cell;
        break;
      default:
        break;
    }
    frames.push_back(frame);
    member = Member::Other;
  }

  void start_written() {
    // A buffer an earlier answer left, so that the rows need no fresh pages.
    if (rows_writer.buffer().capacity() < utils::kKeepTextFrom)
      rows_writer.buffer() = utils::take_text_buffer();
    rows_writer.buffer().clear();
    rows_writer.begin_array();
    rows_written = 0;
    widest = 0;
  }

  void end_written_row() {
    rows_writer.end_array();
    ++rows_written;
    widest = std::max(widest, cells);
  }

  // Stands in for something that is not an array, so the driver's row count matches the answer. It
  // appears as [] in the text and counts as a row of zero cells.
  void empty_written_row() {
    rows_writer.begin_array();
    cells = 0;
    end_written_row();
  }

  void end_written() {
    rows_writer.end_array();
    auto rows = std::make_shared<models::WrittenRows>();
    std::string& text = rows_writer.buffer();
    // The copy pays off when less than a quarter of a large buffer is used: 6 MiB of text in a 40
    // MiB buffer is copied and the buffer given back, while 12 MiB is moved out together with its
    // buffer.
    if (text.capacity() >= utils::kKeepTextFrom && text.size() < text.capacity() / 4) {
      // Rows far smaller than the buffer they were written into: they keep a text of their
      // own size and the buffer is kept for the next answer.
      rows->text.assign(text);
      utils::give_back_text_buffer(std::move(text));
    } else {
      rows->text = std::move(text);
    }
    rows->rows = rows_written;
    rows->widest = widest;
    // The string may have been moved from, which leaves its content unspecified, so the writer
    // gets a definite empty buffer.
    rows_writer.buffer() = std::string();
    series.written = std::move(rows);
  }

  void capture(Slot what, boost::json::storage_ptr storage) {
    capture_slot = what;
    // Starts at 1 for the container whose opening event led here. For the row [1,[2]] the depth
    // goes 1, 2, 1, 0, and at 0 captured() takes the value.
    capture_depth = 1;
    stack.reset(std::move(storage));
  }

  void close() {
    const Frame frame = frames.back();
    frames.pop_back();
    switch (frame) {
      case Frame::SeriesList:
        // Undoes the list set in open() when no series was added, matching what take_statement()
        // returns.
        if (item().series->empty()) item().series.reset();
        break;
      case Frame::Series:
        end_series();
        break;
      case Frame::Values:
        if (write_rows) end_written();
        break;
      case Frame::Written:
        end_written_row();
        break;
      default:
        break;
    }
    // Back in the object that holds it, the next key says what comes.
    member = Member::Other;
  }

  // Runs once the capture depth is back at 0, when the stack holds one complete value. get_array()
  // holds for a row because open() captures a row only when it is an array.
  void captured() {
    boost::json::value value = stack.release();
    if (capture_slot == Slot::Row) {
      series.values.push_back(std::move(value.get_array()));
    } else if (capture_slot == Slot::Cell) {
      rows_writer.value(value);
      ++cells;
    } else
      series.tags->insert_or_assign(tag_key, json::write_value(value));
  }

  void scalar(const Scalar& s) {
    const Slot where = slot();
    // Must come first: it clears the old value and sets the fallback that the cases below replace
    // when the kind fits.
    begin_value(where);
    const bool text = s.kind == Scalar::Kind::String;
    switch (where) {
      case Slot::Error:
        if (text) {
          item().error = std::string(s.text);
          states.back().error_text = true;
        }
        break;
      case Slot::Statement:
        break;
      case Slot::StatementId:
        // The parser reports small whole numbers as signed and uses unsigned for those beyond the
        // signed range, so both kinds are accepted. A negative or non-integer id leaves the mark
        // as it was.
        if (s.value.is_uint64())
          states.back().marks.id = s.value.get_uint64();
        else if (s.value.is_int64() && s.value.get_int64() >= 0)
          states.back().marks.id = static_cast<std::uint64_t>(s.value.get_int64());
        break;
      case Slot::StatementPartial:
        // Anything but a literal true, such as 1 or "true", counts as not partial.
        states.back().marks.partial = s.value.is_bool() && s.value.get_bool();
        break;
      case Slot::SeriesPartial:
        series_partial = s.value.is_bool() && s.value.get_bool();
        break;
      case Slot::Series:
        if (driver) bad_series();
        break;
      case Slot::Name:
        if (text) series.name = s.text;
        break;
      case Slot::Tag:
        series.tags->insert_or_assign(tag_key,
                                      text ? std::string(s.text) : json::write_value(s.value));
        break;
      case Slot::Column:
        if (text)
          series.columns.emplace_back(s.text);
        else if (driver)
          series.columns.emplace_back();
        break;
      case Slot::Row:
        if (driver && !texts_only) {
          if (write_rows)
            empty_written_row();
          else
            series.values.emplace_back();
        }
        break;
      case Slot::Cell:
        if (text)
          rows_writer.string(s.text);
        else
          rows_writer.value(s.value);
        ++cells;
        break;
      case Slot::TextCell:
        // The counter goes up for every scalar cell, but only a text in cell 0 is kept. The rows
        // ["cpu"], [null], ["mem"] give "cpu" and "mem", so there can be fewer texts than rows.
        if (text_cell++ == 0 && text) series_texts.emplace_back(s.text);
        break;
      default:
        break;
    }
  }

  void other(boost::json::value v) { scalar(Scalar{Scalar::Kind::Other, {}, std::move(v)}); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    if (capture_depth > 0)
      ++capture_depth;
    else
      open(true);
    return true;
  }
  // n is the number of members; push_object() folds that many key and value pairs from the stack
  // into one object.
  bool on_object_end(std::size_t n, error_code&) {
    if (capture_depth > 0) {
      stack.push_object(n);
      if (--capture_depth == 0) captured();
    } else {
      close();
    }
    return true;
  }
  bool on_array_begin(error_code&) {
    if (capture_depth > 0)
      ++capture_depth;
    else
      open(false);
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    if (capture_depth > 0) {
      stack.push_array(n);
      if (--capture_depth == 0) captured();
    } else {
      close();
    }
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (capture_depth > 0)
      stack.push_chars(s);
    else
      scratch.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (capture_depth > 0) {
      stack.push_key(s);
      return true;
    }
    std::string_view key(s.data(), s.size());
    // The parser hands over a long or split key in parts, and this event carries just the last
    // one. The view then points into scratch, which is why scratch is cleared only after the key
    // has been used.
    if (!scratch.empty()) {
      scratch.append(key);
      key = scratch;
    }
    // There is a frame here because a key arrives inside an open object, and outside a capture
    // each open object has one. Under a Skip frame `member` stays Other.
    const Frame frame = frames.back();
    if (frame == Frame::Tags)
      tag_key.assign(key);
    else if (frame != Frame::Skip)
      member = member_of(frame, key);
    scratch.clear();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (capture_depth > 0)
      stack.push_chars(s);
    else
      scratch.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (capture_depth > 0) {
      stack.push_string(s);
      return true;
    }
    std::string_view text(s.data(), s.size());
    if (!scratch.empty()) {
      scratch.append(text);
      text = scratch;
    }
    // Must run before scratch is cleared, since text may point into it.
    scalar(Scalar{Scalar::Kind::String, text});
    scratch.clear();
    return true;
  }
  // A number split over several parts: the first part carries its sign.
  bool on_number_part(string_view s, error_code&) {
    if (!in_number) {
      in_number = true;
      negative = !s.empty() && s.front() == '-';
    }
    number_parts.part(s);
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    // For a split number, s is just the last part. If "-0" arrives as "-" and "0", the sign is
    // known only from the flag set in on_number_part(), so it is read before in_number is reset.
    const bool minus = in_number ? negative : !s.empty() && s.front() == '-';
    in_number = false;
    number_parts.done();
    // The integer text -0 is the double -0.0, so that its sign survives.
    if (capture_depth > 0) {
      if (i == 0 && minus)
        stack.push_double(-0.0);
      else
        stack.push_int64(i);
    } else {
      other(i == 0 && minus ? boost::json::value(-0.0) : boost::json::value(i));
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    in_number = false;
    number_parts.done();
    if (capture_depth > 0)
      stack.push_uint64(u);
    else
      other(u);
    return true;
  }
  bool on_double(double, string_view s, error_code&) {
    in_number = false;
    // The double computed by the parser is ignored and the number is read again from its full
    // text. done() follows afterwards because whole() needs the parts collected so far.
    const double d = json::number_value(number_parts.whole({s.data(), s.size()}));
    number_parts.done();
    if (capture_depth > 0)
      stack.push_double(d);
    else
      other(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    if (capture_depth > 0)
      stack.push_bool(b);
    else
      other(b);
    return true;
  }
  bool on_null(error_code&) {
    if (capture_depth > 0)
      stack.push_null();
    else
      other(nullptr);
    return true;
  }
  // basic_parser requires these two members of its handler. options() leaves comments disabled, so
  // a comment in the answer is a syntax error.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

struct V1AnswerReader::Impl {
  static boost::json::parse_options options() {
    boost::json::parse_options o;
    // Nesting beyond this ends the parse with an error, which also bounds how far the frames can
    // grow.
    o.max_depth = json::kMaxDepth;
    return o;
  }

  Impl(V1Reading reading, std::size_t expected, models::RowForm form)
      : parser(options(), reading, form, buffer, sizeof buffer),
        arena(form == models::RowForm::Written) {
    // With a known large size the arena is there before the first row. Otherwise write() adds it
    // once enough bytes have come in.
    if (!arena && expected >= kV1ArenaThreshold) use_arena(expected * 3);
  }

  void use_arena(std::size_t first_block) {
    parser.handler().row_storage =
        boost::json::make_shared_resource<AnswerArena>(std::min(first_block, kMaxBlock));
    arena = true;
  }

  // Declared before the parser because the handler's value stack works in it: members are
  // destroyed in reverse order, so the buffer outlives its user.
  unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
  boost::json::basic_parser<Handler> parser;
  // The first failure stays here: later pieces are ignored and finish() throws it.
  error_code ec;
  std::size_t fed = 0;
  bool arena = false;  // or none wanted: written rows build no values
  bool finished = false;
};

V1AnswerReader::V1AnswerReader(V1Reading reading, std::size_t expected_size, models::RowForm form)
    : impl_(std::make_unique<Impl>(reading, expected_size, form)) {}

V1AnswerReader::~V1AnswerReader() = default;

void V1AnswerReader::write(std::string_view piece) {
  Impl& d = *impl_;
  // An error is not reported here, so a caller may go on feeding pieces and learns of it from
  // finish().
  if (d.ec || d.finished || piece.empty()) return;
  d.fed += piece.size();
  // Rows that start from here on take the arena; those already built stay where they are.
  if (!d.arena && d.fed >= kV1ArenaThreshold) d.use_arena(std::size_t(8) << 20);
  // Once the top value is complete, only white space may follow. Anything else makes the whole
  // answer invalid.
  if (d.parser.done()) {
    if (piece.find_first_not_of(" \t\r\n") != std::string_view::npos)
      d.ec = boost::json::error::extra_data;
    return;
  }
  // The first argument says that more input may follow, so a piece may end in the middle of a key,
  // text or number; the handler's part events join the halves.
  const std::size_t used = d.parser.write_some(true, piece.data(), piece.size(), d.ec);
  // Fewer bytes used without an error means that the value ended inside this piece. The rest gets
  // the same white space test as a later piece would.
  if (!d.ec && used < piece.size() &&
      piece.substr(used).find_first_not_of(" \t\r\n") != std::string_view::npos)
    d.ec = boost::json::error::extra_data;
}

std::vector<models::QueryResultItem> V1AnswerReader::finish() {
  Impl& d = *impl_;
  if (d.finished) throw std::logic_error("V1AnswerReader::finish called twice");
  d.finished = true;
  // Tells the parser that the input is over, which completes a pending value or reports a cut-off
  // one. An empty body also ends up as a JsonError.
  if (!d.ec && !d.parser.done()) d.parser.write_some(false, nullptr, 0, d.ec);
  if (d.ec) throw json::JsonError(d.ec.message());
  Handler& h = d.parser.handler();
  // The checks run from general to specific: broken JSON, missing results, the error of a lone
  // statement, and last the first malformed series. A statement's own error is thus preferred over
  // a complaint about its series.
  if (!h.results_ok) {
    if (!h.driver) return {};
    throw models::DatabaseError::query(kMissingResults);
  }
  if (h.driver) {
    if (h.items.size() == 1 && h.states[0].error_text)
      throw models::DatabaseError::query(*h.items[0].error);
    for (const auto& state : h.states)
      if (state.bad_series) throw models::DatabaseError::query(*state.bad_series);
  }
  // Only the items are moved out; the states stay, so marks() still works after this call.
  return std::move(h.items);
}

// Call it before the first write(): rows read earlier have already been built and left no texts
// behind.
void V1AnswerReader::keep_first_texts() {
  impl_->parser.handler().texts_only = true;
}

// Moves the texts out, so a second call returns an empty list. They are complete once the first
// series of the first statement has been closed.
std::vector<std::string> V1AnswerReader::take_first_texts() {
  return std::move(impl_->parser.handler().first_texts);
}

// One entry for each element of "results", in order. The error mark is filled in here because the
// handler keeps it beside the marks, where a duplicate "error" key can still reset it.
std::vector<V1StatementMarks> V1AnswerReader::marks() const {
  std::vector<V1StatementMarks> out;
  for (const auto& state : impl_->parser.handler().states) {
    out.push_back(state.marks);
    out.back().error = state.error_text;
  }
  return out;
}

std::vector<models::QueryResultItem> decode_v1_query_answer(std::string_view body) {
  V1AnswerReader reader(V1Reading::Driver, body.size());
  reader.write(body);
  return reader.finish();
}

std::vector<std::string> decode_v1_first_texts(std::string_view body) {
  V1AnswerReader reader(V1Reading::Driver, body.size());
  reader.keep_first_texts();
  reader.write(body);
  // The returned items are not needed, but the call is: it completes the parse and throws on
  // broken JSON, missing results or a failed lone statement. Without it such answers would look
  // like empty lists.
  reader.finish();
  return reader.take_first_texts();
}

}  // namespace quorvanta::database::influxdb
