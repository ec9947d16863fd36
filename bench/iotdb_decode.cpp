// Decoding of IoTDB column-layout batches into rows, at two sizes, to show the cost per row
// stays flat: four columns (INT64, DOUBLE, TEXT, BOOLEAN), every eighth row null in each.
//
//   iotdb_decode --benchmark_filter=Decode

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "database/iotdb/result_decoder.hpp"

namespace iotdb = quorvanta::database::iotdb;

namespace {

// Appends v with its most significant byte first, whatever the host's byte order: 258 goes out as
// 00 00 01 02.
void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

// Builds one batch in which a null row adds its time but no bytes to the value buffers, so the
// position of a value depends on how many earlier rows were not null.
iotdb::StatementReply make_reply(std::size_t rows) {
  iotdb::StatementReply reply;
  reply.columns = std::vector<std::string>{"root.b.d.i", "root.b.d.d", "root.b.d.t", "root.b.d.b"};
  reply.data_types = {"INT64", "DOUBLE", "TEXT", "BOOLEAN"};
  iotdb::DataSetBatch batch;
  batch.values.resize(4);
  // One bit per row, rounded up to whole bytes, so 10 rows take 2. All bits start at zero, which
  // leaves a row null until its bit is set.
  batch.bitmaps.assign(4, std::string((rows + 7) / 8, '\0'));
  for (std::size_t k = 0; k < rows; ++k) {
    put64(batch.time, k);
    if (k % 8 == 7) continue;
    // The first row of a byte has the highest bit: k = 10 sets 0x20 in byte 1.
    for (auto& bitmap : batch.bitmaps) bitmap[k / 8] |= static_cast<char>(0x80 >> (k % 8));
    put64(batch.values[0], k);
    put64(batch.values[1], std::bit_cast<std::uint64_t>(k * 0.5));
    const std::string text = "value-" + std::to_string(k % 1000);
    put32(batch.values[2], static_cast<std::uint32_t>(text.size()));
    batch.values[2] += text;
    batch.values[3].push_back(static_cast<char>(k % 2));
  }
  reply.rows.data_set = std::move(batch);
  return reply;
}

// The reply and its layout are made once, outside the timing. The row vector starts empty in each
// iteration, so its growth and release are timed along with the decoding.
void BM_Decode(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const iotdb::StatementReply reply = make_reply(rows);
  const iotdb::ResultLayout layout = iotdb::plan_result_layout(reply);
  for (auto _ : state) {
    std::vector<quorvanta::models::Row> out;
    iotdb::decode_data_set(layout, *reply.rows.data_set, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_Decode)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
