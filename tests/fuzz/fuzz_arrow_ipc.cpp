// Arbitrary bytes through the Arrow IPC decoder, as a whole stream and as Flight messages (the
// input split into metadata and body). The decoder may refuse them with ArrowIpcError; it must
// never read out of bounds, and what it decodes is a table of whole rows, whose rows kept for an
// answer write out as the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "database/influxdb/arrow_ipc.hpp"
#include "utils/json/record.hpp"

namespace influxdb = quorvanta::database::influxdb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  try {
    const auto result = influxdb::decode_arrow_ipc_stream(input);
    if (*result.row_count != result.data->size()) std::abort();
    for (const auto& row : *result.data) {
      if (row.size() != result.columns->size()) std::abort();
    }
  } catch (const influxdb::ArrowIpcError&) {
  }
  // Rows kept for an answer: written out, they are the same text as the rows as values.
  std::string values_text;
  try {
    values_text = quorvanta::json::write(*influxdb::decode_arrow_ipc_stream(input).data);
  } catch (const influxdb::ArrowIpcError&) {
  }
  try {
    const auto kept = influxdb::decode_arrow_ipc_stream(input, quorvanta::models::RowForm::Written);
    std::string text = "[]";
    if (kept.data_from_series) {
      text.clear();
      kept.results.front().series->front().written->append_to(text);
    }
    if (text != values_text) std::abort();
  } catch (const influxdb::ArrowIpcError&) {
    if (!values_text.empty()) std::abort();
  }
  // The first byte picks where the metadata ends and the body begins.
  if (size > 1) {
    const std::size_t split = 1 + data[0] * (size - 1) / 256;
    std::vector<quorvanta::models::Row> rows;
    influxdb::ArrowIpcDecoder decoder(rows);
    try {
      decoder.add_message(input.subspan(1, split - 1), input.subspan(split));
    } catch (const influxdb::ArrowIpcError&) {
    }
  }
  return 0;
}
