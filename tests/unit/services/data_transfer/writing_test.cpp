// Writing and importing in batches through a recording sink: failed and partial batches, stops,
// and the same batches from a request's text as from its tree.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "services/data_transfer/exporting.hpp"
#include "services/data_transfer/points.hpp"
#include "services/data_transfer/records.hpp"
#include "services/data_transfer/send_ahead.hpp"
#include "services/data_transfer/writing.hpp"
#include "unit/services/data_transfer/transfer_cases.hpp"
#include "unit/utils/refused_targets.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/cancellation.hpp"
#include "utils/json/error.hpp"
#include "utils/json/record.hpp"
#include "utils/json/request_text.hpp"
#include "utils/json/text_document.hpp"
#include "utils/line_protocol.hpp"
#include "utils/paths.hpp"

namespace quorvanta::services::data_transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using transfer_cases::error_of;
using transfer_cases::k2024;
using transfer_cases::read;
using transfer_cases::rows_of;

// ---- batching -------------------------------------------------------------------------------

// Records every batch; the batches named in `failing` (counted from 1) fail.
struct RecordingSink {
  std::vector<std::string> batches;
  std::set<std::size_t> failing;
  LineSink sink() {
    return [this](const std::string&, const std::string& lines) {
      batches.push_back(lines);
      if (failing.count(batches.size())) throw std::runtime_error("boom");
    };
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(split_lines(b).size());
    return out;
  }
};

DataWriteRequest text_request(DataFormat format, std::string data) {
  DataWriteRequest r;
  r.connection_id = "c";
  r.database = "d";
  r.measurement = "m";
  r.format = format;
  r.data = std::move(data);
  return r;
}

TEST(WriteText, BatchesAndFailedBatches) {
  std::string data;
  for (int i = 0; i < 2500; ++i) data += fmt::format("m v={}\n", i);
  data += "\n   \n";  // blank lines are neither sent nor counted

  RecordingSink ok;
  auto result = write_text(text_request(DataFormat::LineProtocol, data), ok.sink());
  EXPECT_THAT(ok.sizes(), ElementsAre(1000, 1000, 500));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.points_written, 2500u);
  EXPECT_EQ(result.message, "成功写入 2500 个数据点");

  RecordingSink second_fails;
  second_fails.failing = {2};
  result = write_text(text_request(DataFormat::LineProtocol, data), second_fails.sink());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.points_written, 1500u);
  EXPECT_THAT(result.errors, ElementsAre("批次写入失败: 第 2 批（第 1001 至 2000 个数据点）: boom；"
                                         "该批次的数据可能已部分写入"));
  EXPECT_EQ(result.message, "写入完成，但有 1 个错误");

  RecordingSink one_each;
  auto request = text_request(DataFormat::LineProtocol, "a v=1\nb v=2\n");
  request.options = WriteOptions{.batch_size = 1};
  write_text(request, one_each.sink());
  EXPECT_THAT(one_each.batches, ElementsAre("a v=1", "b v=2"));

  RecordingSink none;
  EXPECT_EQ(write_text(text_request(DataFormat::LineProtocol, ""), none.sink()).points_written, 0u);
  EXPECT_TRUE(none.batches.empty());
  request.options = WriteOptions{.batch_size = 0};
  EXPECT_THROW(write_text(request, none.sink()), TransferError);
  EXPECT_EQ(
      error_of([&] { write_text(text_request(DataFormat::Csv, "h,v\na,1\nb,2\nc"), none.sink()); }),
      "第 4 行列数不匹配");
  EXPECT_TRUE(none.batches.empty());
}

TEST(WritePoints, ConversionFailuresAndAFailedWrite) {
  auto request = read<BatchWriteRequest>(
      R"({"connection_id":"c","database":"d","precision":"s","points":[
          {"measurement":"m","tags":{},"fields":{"v":1},"timestamp":"2024-01-01T00:00:00Z"},
          {"measurement":"m","tags":{"h":"a"},"fields":{}},
          {"measurement":"m","tags":{},"fields":{"v":2}}]})");
  RecordingSink sink;
  auto result = write_points(request, sink.sink());
  ASSERT_EQ(sink.batches.size(), 1u);
  EXPECT_THAT(sink.batches[0], StartsWith(fmt::format("m v=1i {}\nm v=2i ", k2024)));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.points_written, 2u);
  EXPECT_EQ(result.rows_at_import_time, 1u);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].line, 2u);
  EXPECT_EQ(result.errors[0].error, "数据点 2 转换失败: 数据点必须包含至少一个字段");

  RecordingSink failing;
  failing.failing = {1};
  result = write_points(request, failing.sink());
  EXPECT_EQ(result.points_written, 0u);
  ASSERT_EQ(result.errors.size(), 3u);
  EXPECT_EQ(result.errors[1].error, "批量写入失败: boom");
  EXPECT_EQ(result.errors[1].line, 1u);
  EXPECT_EQ(result.errors[2].line, 3u);
  EXPECT_EQ(json::write(result.errors[1].point),
            R"({"measurement":"m","tags":{},"fields":{"v":1},"timestamp":"2024-01-01T00:00:00Z"})");

  request.points.erase(request.points.begin());
  request.points.erase(request.points.begin() + 1);
  RecordingSink untouched;
  result = write_points(request, untouched.sink());
  EXPECT_TRUE(untouched.batches.empty());
  EXPECT_EQ(result.errors.size(), 1u);
}

// Points without a time take the clock read once, one nanosecond more per point in order; a
// point with its own time keeps it and leaves its place in the count.
TEST(WritePoints, PointsWithoutATimeEachTakeTheirOwn) {
  auto request = read<BatchWriteRequest>(
      R"({"connection_id":"c","database":"d","points":[
          {"measurement":"m","tags":{},"fields":{"v":1}},
          {"measurement":"m","tags":{},"fields":{"v":2}},
          {"measurement":"m","tags":{},"fields":{"v":3},"timestamp":"2024-01-01T00:00:00Z"},
          {"measurement":"m","tags":{},"fields":{"v":4}}]})");
  RecordingSink sink;
  const auto before = time::now().time_since_epoch().count();
  const auto result = write_points(request, sink.sink());
  const auto after = time::now().time_since_epoch().count();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.points_written, 4u);
  EXPECT_EQ(result.rows_at_import_time, 3u);
  ASSERT_EQ(sink.batches.size(), 1u);
  const auto lines = split_lines(sink.batches[0]);
  ASSERT_EQ(lines.size(), 4u);
  const auto time_of = [](std::string_view line) {
    return std::stoll(std::string(line.substr(line.rfind(' ') + 1)));
  };
  const auto first = time_of(lines[0]);
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  EXPECT_EQ(time_of(lines[1]), first + 1);
  EXPECT_EQ(time_of(lines[2]), k2024);
  EXPECT_EQ(time_of(lines[3]), first + 3);
  EXPECT_THAT(json::write(result), HasSubstr(R"("rows_at_import_time":3)"));
}

ImportRequest import_request(std::size_t rows, std::optional<bool> skip = {}) {
  ImportRequest r;
  r.database = "d";
  r.measurement = "m";
  r.field_mappings = read<std::vector<FieldMapping>>(
      R"([{"source_field":"t","target_field":"t","field_type":"time"},
          {"source_field":"v","target_field":"v","field_type":"field","data_type":"number"}])");
  boost::json::array data;
  for (std::size_t i = 0; i < rows; ++i)
    data.push_back(boost::json::array{static_cast<std::int64_t>(i), 1.5});
  r.data = ImportRows(std::move(data));
  r.options.skip_errors = skip;
  return r;
}

// The request with cell `column` of the rows in `rows` set to `value`.
void set_cells(ImportRequest& r, std::initializer_list<std::size_t> rows, std::size_t column,
               const boost::json::value& value) {
  boost::json::array data = r.data.all();
  for (const std::size_t i : rows) data[i].as_array()[column] = value;
  r.data = ImportRows(std::move(data));
}

// The rows are read in place, refused with the texts of a list of lists; from text they are
// held by the request itself.
TEST(ImportRows, ReadInPlaceWithTheTextsOfAListOfLists) {
  const std::string head =
      R"({"connection_id":"c","database":"d","measurement":"m","field_mappings":[],)"
      R"("options":{},"data":)";
  for (const char* data : {R"({"a":1})", R"([[1],2])", R"([[1],{"x":1}])", "5"}) {
    const auto value = json::parse_value(head + data + "}");
    const std::string old = error_of(
        [&] { json::from_value<std::vector<std::vector<boost::json::value>>>(value.at("data")); });
    const std::string now = error_of([&] { json::from_value<ImportRequest>(value); });
    EXPECT_THAT(now, HasSubstr(old)) << data;
    EXPECT_THAT(now, HasSubstr("expected a sequence")) << data;
  }
  const auto value = json::parse_value(head + R"([[1,"a"],[2]]})");
  const auto in_place = json::from_value<ImportRequest>(value);
  ASSERT_EQ(in_place.data.size(), 2u);
  EXPECT_EQ(&in_place.data.all(), &value.at("data").as_array());
  const auto from_text = json::read<ImportRequest>(head + R"([[1,"a"],[2]]})");
  EXPECT_EQ(from_text.data.all(), value.at("data").as_array());
  EXPECT_EQ(json::write(from_text), json::write(in_place));
}

TEST(ImportRows, BatchesSkipsAndFailures) {
  RecordingSink sink;
  import_rows(import_request(2500), sink.sink());
  EXPECT_THAT(sink.sizes(), ElementsAre(1000, 1000, 500));

  RecordingSink second_fails;
  second_fails.failing = {2};
  EXPECT_EQ(error_of([&] { import_rows(import_request(2500), second_fails.sink()); }),
            "写入数据失败: 第 2 批（第 1001 至 2000 行）: boom；该批次的数据可能已部分写入；"
            "已导入 1000 行，停在第 1001 行");
  EXPECT_EQ(second_fails.batches.size(), 2u);

  auto bad_row = import_request(3);
  set_cells(bad_row, {1}, 0, "01/02/2024");
  RecordingSink stops;
  EXPECT_EQ(error_of([&] { import_rows(bad_row, stops.sink()); }),
            "数据转换失败: 无法解析时间戳: 01/02/2024；已导入 0 行，停在第 2 行");
  EXPECT_TRUE(stops.batches.empty());
  bad_row.options.skip_errors = true;
  RecordingSink skips;
  import_rows(bad_row, skips.sink());
  EXPECT_THAT(skips.sizes(), ElementsAre(2));

  // Every row failing with skip_errors is no success.
  auto all_bad = import_request(2, true);
  set_cells(all_bad, {0, 1}, 1, "x");
  RecordingSink nothing;
  EXPECT_THAT(error_of([&] { import_rows(all_bad, nothing.sink()); }), StartsWith("数据导入失败"));
  RecordingSink all_batches_fail;
  all_batches_fail.failing = {1, 2, 3};  // the batch and both lines on their own
  EXPECT_THAT(error_of([&] { import_rows(import_request(2, true), all_batches_fail.sink()); }),
              StartsWith("数据导入失败"));

  auto no_time = import_request(0);
  no_time.field_mappings.erase(no_time.field_mappings.begin());
  EXPECT_EQ(error_of([&] { import_rows(no_time, nothing.sink()); }), "未找到时间字段映射");
  RecordingSink empty;
  import_rows(import_request(0), empty.sink());
  EXPECT_TRUE(empty.batches.empty());
}

// A sink like influxd: the lines holding "bad" are refused, the others of the batch stored, and
// the answer says how many it dropped.
// Stopped midway, an import or a write sends no batch after the stop and reports what the
// server has already taken as written: stopped between batches, or while a batch was on its
// way (the sink fails as a cancelled request does).
TEST(StoppedTransfers, WhatWasWrittenStaysReportedAsWritten) {
  struct Case {
    std::string name;
    bool in_flight;  // the stop comes while the third batch is being written
    std::string import_error, write_error;
  };
  for (const Case& c : std::vector<Case>{
           {"between batches", false, "导入已停止：已导入 2000 行，停在第 2001 行，此后的行未写入",
            "写入已停止：已写入 2000 个数据点，停在第 2001 个，此后的数据点未写入"},
           {"during a batch", true,
            "导入已停止：已导入 2000 行，停在第 2001 行；第 2001 至 2500 行在写入时停止，"
            "可能已部分写入",
            "写入已停止：已写入 2000 个数据点，停在第 2001 个；第 2001 至 2500 个在写入时停止，"
            "可能已部分写入"},
       }) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (int i = 0; i < 2500; ++i) text += fmt::format("m v={} {}\n", i, i);
    for (const bool import : {true, false}) {
      utils::CancelSource source;
      const utils::CancelScope scope(source.get_token());
      std::size_t calls = 0;
      const LineSink sink = [&](const std::string&, const std::string&) {
        ++calls;
        if (calls == 2 && !c.in_flight) source.request_stop();
        if (calls == 3 && c.in_flight) {
          source.request_stop();
          throw utils::Cancelled();
        }
      };
      const std::string error =
          import
              ? error_of([&] { import_rows(import_request(2500), sink); })
              : error_of([&] { write_text(text_request(DataFormat::LineProtocol, text), sink); });
      EXPECT_EQ(error, import ? c.import_error : c.write_error);
      EXPECT_EQ(calls, c.in_flight ? 3u : 2u);
    }
  }
}

struct PartialSink {
  std::vector<std::string> stored;
  std::size_t calls = 0;
  LineSink sink() {
    return [this](const std::string&, const std::string& lines) {
      ++calls;
      std::size_t dropped = 0;
      for (const auto line : split_lines(lines)) {
        if (line.find("bad") != std::string_view::npos)
          ++dropped;
        else
          stored.emplace_back(line);
      }
      if (dropped)
        throw std::runtime_error(fmt::format(
            R"(写入失败 (400 Bad Request): {{"error":"partial write: field type conflict dropped={}"}})",
            dropped));
    };
  }
};

// An import that stops part way says what the server holds of it and the row it stopped at,
// numbered as the file is (a file sent in parts says where its part starts): a bad value at
// row 15,001 of 20,000, in batches of 1,000, leaves 15,000 written.
TEST(ImportRows, AStopPartWayNamesWhatWasWrittenAndWhere) {
  auto bad = import_request(20000);
  set_cells(bad, {15000}, 1, "abc");
  for (const bool from_text : {false, true}) {
    SCOPED_TRACE(from_text ? "from text" : "from a tree");
    auto request = bad;
    std::string rows;
    if (from_text) {
      rows = json::write_value(boost::json::value(request.data.all()));
      request.data = ImportRows::of_text(rows);
    }
    RecordingSink sink;
    try {
      import_rows(request, sink.sink());
      ADD_FAILURE() << "imported";
    } catch (const StoppedPartWay& e) {
      EXPECT_STREQ(e.what(), "数据转换失败: 无效的数字值: abc；已导入 15000 行，停在第 15001 行");
      EXPECT_EQ(e.written(), 15000u);
      EXPECT_EQ(e.stopped_at(), 15001u);
      EXPECT_FALSE(e.caller_gone());
    }
    EXPECT_EQ(sink.batches.size(), 15u);
  }

  // The same part sent on its own from row 14,001 of the file.
  auto part = import_request(2000);
  set_cells(part, {1000}, 1, "abc");
  part.options.first_row = 14001;
  RecordingSink sink;
  EXPECT_EQ(error_of([&] { import_rows(part, sink.sink()); }),
            "数据转换失败: 无效的数字值: abc；已导入 1000 行，停在第 15001 行");
  // A failed batch names its rows the same way; what the server kept of it is written.
  PartialSink partial;
  auto conflict = import_request(6);
  conflict.field_mappings[1].data_type = std::nullopt;
  set_cells(conflict, {4}, 1, "bad");
  conflict.options.batch_size = 3;
  conflict.options.first_row = 101;
  EXPECT_THAT(error_of([&] { import_rows(conflict, partial.sink()); }),
              ::testing::AllOf(StartsWith("写入数据失败: 第 2 批（第 104 至 106 行）: "),
                               ::testing::EndsWith("；已导入 5 行，停在第 104 行")));
}

TEST(PartialBatches, CountedAsTheServerSaysAndRetriedOnlyWithSkipErrors) {
  EXPECT_EQ(dropped_points("partial write: field type conflict: x dropped=2"), 2u);
  EXPECT_EQ(dropped_points("partial write: unable to parse 'x': bad dropped=0"), std::nullopt);
  EXPECT_EQ(dropped_points("写入失败 (404 Not Found): database not found"), std::nullopt);

  auto request = text_request(DataFormat::LineProtocol, "m v=1 1\nm v=\"bad\" 2\nm v=3 3\n");
  PartialSink text;
  const auto result = write_text(request, text.sink());
  EXPECT_EQ(result.points_written, 2u);
  EXPECT_FALSE(result.success);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_THAT(result.errors[0], StartsWith("批次写入失败: 第 1 批（第 1 至 3 个数据点）: "));
  EXPECT_THAT(result.errors[0], HasSubstr("服务器已写入该批次中的部分数据"));

  auto rows = import_request(5);
  rows.field_mappings[1].data_type = std::nullopt;  // text fields
  set_cells(rows, {1, 3}, 1, "bad");
  rows.options.batch_size = 4;
  PartialSink strict;
  EXPECT_THAT(error_of([&] { import_rows(rows, strict.sink()); }),
              StartsWith("写入数据失败: 第 1 批（第 1 至 4 行）: "));
  EXPECT_EQ(strict.calls, 1u);
  rows.options.skip_errors = true;
  PartialSink skipping;
  const auto imported = import_rows(rows, skipping.sink());
  EXPECT_EQ(imported.imported, 3u);
  EXPECT_EQ(imported.failed, 2u);
  EXPECT_EQ(skipping.calls, 1u + 4u + 1u);  // the batch, its lines one by one, the last batch
}

// ---- requests read from their text ----------------------------------------------------------

// Line protocol read a piece at a time from the JSON text of the request gives the batches of
// the same text decoded whole: points cut at line feeds outside string fields, wherever the
// pieces end (long texts, a point longer than a piece, escapes of every kind at the edges).
TEST(WriteText, FromTheRequestTextTheSameBatchesAsFromTheWholeText) {
  std::string many;
  for (int i = 0; i < 30000; ++i)
    many += fmt::format("m,h=a\\ b v={},s=\"line {}\\\"\nnext \u00fc\\\\\" {}\r\n", i, i, i);
  std::string one_long = "m s=\"" + std::string(700000, 'x') + "\n\" 1\nm v=2 2";
  const std::string texts[] = {many, one_long, "", "\n\n", "m v=1", "m v=1\n", "m s=\"a\\\\\"\n"};
  for (const auto& text : texts) {
    for (const std::uint64_t batch : {1000u, 7u}) {
      auto request = text_request(DataFormat::LineProtocol, text);
      request.options = WriteOptions{.batch_size = batch};
      RecordingSink whole;
      const auto expected = write_text(request, whole.sink());
      const std::string quoted = json::write_value(boost::json::value(text));
      json::StringText pieces(quoted);
      RecordingSink piecewise;
      const auto got = write_text(request, pieces, piecewise.sink());
      EXPECT_EQ(piecewise.batches, whole.batches) << text.substr(0, 40);
      EXPECT_EQ(got.points_written, expected.points_written);
      EXPECT_EQ(got.message, expected.message);
    }
  }
}

// Rows read from the request's text give the batches, counts and refusals of the same rows
// parsed whole, the next batch read while the one before is on the wire.
TEST(ImportRows, FromTextTheSameBatchesAndAnswersAsFromATree) {
  std::string many = "[";
  for (int i = 0; i < 2500; ++i) many += fmt::format("{}[{},1.5]", i ? "," : "", i);
  many += "]";
  struct Case {
    std::string rows;
    std::optional<bool> skip;
    std::set<std::size_t> failing;
  } cases[] = {
      {many, std::nullopt, {}},
      {many, std::nullopt, {2}},
      {many, true, {2, 5}},
      {R"([[0,1.5],["01/02/2024",1],[2,3]])", std::nullopt, {}},
      {R"([[0,1.5],["01/02/2024",1],[2,"x"]])", true, {}},
      {R"([[0,"x"],[1,"y"]])", true, {}},
      {"[]", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto tree = import_request(0, c.skip);
    tree.data = ImportRows(rows_of(c.rows));
    auto text = tree;
    text.data = ImportRows::of_text(c.rows);
    RecordingSink from_tree;
    RecordingSink from_text;
    from_tree.failing = from_text.failing = c.failing;
    std::string tree_answer;
    std::string text_answer;
    try {
      tree_answer = json::write(import_rows(tree, from_tree.sink()));
    } catch (const TransferError& e) {
      tree_answer = e.what();
    }
    try {
      text_answer = json::write(import_rows(text, from_text.sink()));
    } catch (const TransferError& e) {
      text_answer = e.what();
    }
    EXPECT_EQ(text_answer, tree_answer) << c.rows.substr(0, 60);
    EXPECT_EQ(from_text.batches, from_tree.batches) << c.rows.substr(0, 60);
  }

  // A row that is no JSON stops the import where it stands, after the batches before it.
  auto request = import_request(0);
  request.options.batch_size = 2;
  request.data = ImportRows::of_text(R"([[0,1],[1,2],[2,3],[3,01]])");
  RecordingSink sink;
  const std::string error = error_of([&] { import_rows(request, sink.sink()); });
  EXPECT_THAT(error, StartsWith("导入数据的第 4 行不是有效的 JSON: "));
  EXPECT_THAT(error, HasSubstr("；已导入 2 行，停在第 4 行"));
  EXPECT_THAT(sink.sizes(), ElementsAre(2));  // the third row, in the batch of the fourth, not
  // A failed batch before it is what is said.
  RecordingSink fails;
  fails.failing = {1};
  EXPECT_THAT(error_of([&] { import_rows(request, fails.sink()); }),
              StartsWith("写入数据失败: 第 1 批（第 1 至 2 行）: boom"));
}

}  // namespace
}  // namespace quorvanta::services::data_transfer
