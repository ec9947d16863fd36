// The write, import and export requests as the channel reads them.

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
#include "utils/json/text_document.hpp"
#include "utils/line_protocol.hpp"
#include "utils/paths.hpp"

namespace quorvanta::services::data_transfer {
namespace {

using ::testing::HasSubstr;
using transfer_cases::error_of;
using transfer_cases::read;

// ---- records --------------------------------------------------------------------------------

TEST(WriteRecords, ReadingRules) {
  // The reader takes keys in camelCase, as here, or in snake_case, as in most of the refused texts
  // below. A variant may come as plain text or as an object whose key names it and whose value is
  // null.
  const auto r = read<DataWriteRequest>(
      R"({"connectionId":"c","database":"d","measurement":"m","format":{"Json":null},"data":"",)"
      R"("options":{"batchSize":500,"retentionPolicy":"x"}})");
  EXPECT_EQ(r.connection_id, "c");
  EXPECT_EQ(r.format, DataFormat::Json);
  EXPECT_EQ(r.options->batch_size, 500u);

  // Each pair is a request and a part of its refusal. Both spellings of one key count as the same
  // field, reported by its snake_case name. Variant names are matched by case, so "csv" is not
  // "Csv". A negative size is a wrong value, while a fraction is already a wrong type.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"connectionId":"c","connection_id":"c","database":"d","measurement":"m","format":"Csv","data":""})",
       "duplicate field `connection_id`"},
      {R"({"connection_id":"c","database":"d","format":"LineProtocol","data":""})",
       "missing field `measurement`"},
      {R"({"connection_id":"c","database":"d","measurement":"m","format":"csv","data":""})",
       "unknown variant `csv`"},
      {R"({"connection_id":"c","database":"d","measurement":"m","format":{"Json":1},"data":""})",
       "invalid"},
      {R"({"connection_id":"c","database":"d","measurement":"m","format":"Csv","data":"","options":{"batch_size":-1}})",
       "invalid value"},
      {R"({"connection_id":"c","database":"d","measurement":"m","format":"Csv","data":"","options":{"batch_size":2.5}})",
       "invalid type"},
  };
  // The init capture hands the lambda a plain pointer, since a structured binding cannot itself be
  // captured before C++20.
  for (const auto& [text, error] : bad)
    EXPECT_THAT(error_of([t = text] { read<DataWriteRequest>(t); }), HasSubstr(error)) << text;

  // A point may also come as an array of its values in field order: measurement, tags, fields,
  // timestamp. The null here means no time, but its place must be filled: the three-element array
  // below is refused.
  const auto as_array = read<DataPoint>(R"(["m",{"h":"a"},{"v":1},null])");
  EXPECT_EQ(as_array.measurement, "m");
  EXPECT_FALSE(as_array.timestamp);
  // Also refused are a tag value that is not text, a time without a zone, a boolean time and a
  // number followed by a unit.
  for (const char* text :
       {R"(["m",{},{"v":1}])", R"({"measurement":"m","tags":{"h":1},"fields":{}})",
        R"({"measurement":"m","tags":{},"fields":{},"timestamp":"2024-01-01T00:00:00"})",
        R"({"measurement":"m","tags":{},"fields":{},"timestamp":true})",
        R"({"measurement":"m","tags":{},"fields":{},"timestamp":"1700000000s"})"})
    EXPECT_THROW(read<DataPoint>(text), json::JsonError) << text;
  // A time given as a number (or as a text that is wholly one) is an epoch number, kept with
  // its digits (a fraction as the double's shortest text) and echoed in the form it came.
  const std::pair<const char*, const char*> epochs[] = {
      {"1700000000", "1700000000"},
      {R"("1700000000.5")", R"("1700000000.5")"},
      {"-1", "-1"},
      {R"("+17")", R"("+17")"},
      {"1.5e9", "1500000000.0"},
      {"18446744073709551615", "18446744073709551615"},
  };
  // The time is inserted raw, so the quotes in the table decide whether it is a JSON number or a
  // text. The same template builds the expected output, which therefore has to match in key order
  // and spacing too.
  const auto point_text = [](const char* time) {
    return fmt::format(R"({{"measurement":"m","tags":{{}},"fields":{{}},"timestamp":{}}})", time);
  };
  for (const auto& [time, echoed] : epochs) {
    // 1.5e9 is read as a double and comes back as 1500000000.0, while 18446744073709551615, the
    // largest unsigned 64-bit value, must keep every digit, which a double could not hold.
    const auto point = read<DataPoint>(point_text(time));
    // Fatal on failure, because the checks after it look inside the timestamp.
    ASSERT_TRUE(point.timestamp) << time;
    EXPECT_TRUE(point.timestamp->epoch) << time;
    // No instant is worked out while reading, as the point's own text gives no unit for the
    // number.
    EXPECT_FALSE(point.timestamp->instant) << time;
    EXPECT_EQ(json::write(point), point_text(echoed)) << time;
  }
}

TEST(ExportRecords, FormatsOptionsAndTheList) {
  EXPECT_EQ(read<ExportFormat>(R"({"Sql":null})"), ExportFormat::Sql);
  // Refused in turn: a lower-case name, a value other than null, an object with no key, one with
  // two keys, and a bare number.
  for (const char* bad : {R"("csv")", R"({"Csv":1})", "{}", R"({"Csv":null,"Json":null})", "1"})
    EXPECT_THROW(read<ExportFormat>(bad), json::JsonError) << bad;
  EXPECT_THAT(error_of([] {
                read<DataExportRequest>(R"({"connection_id":"c","database":"d","format":"Csv"})");
              }),
              HasSubstr("missing field `query`"));
  EXPECT_THROW(read<ExportOptions>(R"({"chunk_size":-1})"), json::JsonError);
  const auto list = export_format_list().as_array();
  // The size is checked fatally before elements 0 and 3 are touched.
  ASSERT_EQ(list.size(), 4u);
  // Comparing the written text pins the key order along with the values.
  EXPECT_EQ(
      json::write_value(list[0]),
      R"({"description":"逗号分隔值文件","extension":".csv","id":"csv","mimeType":"text/csv","name":"CSV"})");
  EXPECT_EQ(list[3].at("id"), "sql");
}

}  // namespace
}  // namespace quorvanta::services::data_transfer
