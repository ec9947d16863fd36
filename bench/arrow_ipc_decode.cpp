// Our Arrow IPC decoder on a large stream: every record batch straight into QueryResult rows,
// as values or written into the answer text.
// The stream comes from a file (QV_ARROW_BENCH_FILE), written by apache-arrow in
// bench/arrow_ipc_node.js so that the Node reader measured in the same run reads the very same
// bytes; bench/run_arrow_ipc_decode.sh runs both and prints the ratio.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "database/influxdb/arrow_ipc.hpp"

namespace {

// The stream's bytes, which written rows keep (as a Flight body is kept) instead of copying.
const std::shared_ptr<const std::string>& stream() {
  static const std::shared_ptr<const std::string> bytes = [] {
    const char* path = std::getenv("QV_ARROW_BENCH_FILE");
    if (path == nullptr) throw std::runtime_error("QV_ARROW_BENCH_FILE names no stream");
    std::ifstream in(path, std::ios::binary);
    std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (s.empty()) throw std::runtime_error(std::string("cannot read ") + path);
    return std::make_shared<const std::string>(std::move(s));
  }();
  return bytes;
}

// Resident memory of the process in KiB: its peak so far, or its size now.
double peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

double resident_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The decode of the whole stream into a QueryResult: BM_Decode with every row built as values,
// BM_DecodeWritten with every row kept for the answer text (the form execute_query takes: every
// cell checked, the batches kept over the stream's bytes) and BM_DecodeAndWrite with those rows
// then written out, as the answer writes them.
// Counters: the rows, the resident size with the stream read and before the first decode, and
// the peak. Run one benchmark per process for a peak of its own.
void decode(benchmark::State& state, quorvanta::models::RowForm form, bool write = false) {
  const std::string& s = *stream();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()),
                                            s.size());
  const double before = resident_kib();
  std::uint64_t rows = 0;
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    auto result = quorvanta::database::influxdb::decode_arrow_ipc_stream(bytes, form, stream());
    rows = *result.row_count;
    if (write && result.data_from_series) {
      std::string text;
      result.results.front().series->front().written->append_to(text);
      text_bytes = text.size();
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["before_kib"] = before;
  state.counters["peak_kib"] = peak_kib();
  if (write) state.counters["text_bytes"] = static_cast<double>(text_bytes);
}

void BM_Decode(benchmark::State& state) {
  decode(state, quorvanta::models::RowForm::Values);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeWritten(benchmark::State& state) {
  decode(state, quorvanta::models::RowForm::Written);
}
BENCHMARK(BM_DecodeWritten)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeAndWrite(benchmark::State& state) {
  decode(state, quorvanta::models::RowForm::Written, true);
}
BENCHMARK(BM_DecodeAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
