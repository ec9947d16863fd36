// Arbitrary bytes through the Arrow IPC decoder, as a whole stream and as Flight messages (the
// input split into metadata and body). The decoder may refuse them with ArrowIpcError; it must
// never read out of bounds, and what it decodes is a table of whole rows.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "database/influxdb/arrow_ipc.hpp"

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
