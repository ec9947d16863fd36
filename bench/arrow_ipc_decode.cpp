// Our Arrow IPC decoder on a large stream: every record batch straight into QueryResult rows.
// The stream comes from a file (QV_ARROW_BENCH_FILE), written by apache-arrow in
// bench/arrow_ipc_node.js so that the Node reader measured in the same run reads the very same
// bytes; bench/run_arrow_ipc_decode.sh runs both and prints the ratio.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "database/influxdb/arrow_ipc.hpp"

namespace {

const std::string& stream() {
  static const std::string bytes = [] {
    const char* path = std::getenv("QV_ARROW_BENCH_FILE");
    if (path == nullptr) throw std::runtime_error("QV_ARROW_BENCH_FILE names no stream");
    std::ifstream in(path, std::ios::binary);
    std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (s.empty()) throw std::runtime_error(std::string("cannot read ") + path);
    return s;
  }();
  return bytes;
}

void BM_Decode(benchmark::State& state) {
  const std::string& s = stream();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()),
                                            s.size());
  std::uint64_t rows = 0;
  for (auto _ : state) {
    auto result = quorvanta::database::influxdb::decode_arrow_ipc_stream(bytes);
    rows = *result.row_count;
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
