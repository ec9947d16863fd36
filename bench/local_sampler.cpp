// The cost of one reading of the local machine (/proc and statvfs), as the performance commands
// take it.

#include <benchmark/benchmark.h>

#include "services/monitoring/system_sampler.hpp"

namespace {

using quorvanta::services::monitoring::LocalSampler;

// Readings back to back: after the first, each answers the sampler's last completed CPU window.
void BM_Sample(benchmark::State& state) {
  LocalSampler sampler;
  for (auto _ : state) benchmark::DoNotOptimize(sampler.sample());
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMicrosecond);

// A fresh sampler each time: the first reading of a process, which waits for a CPU window of its
// own (LocalSampler::kMinWindow) rather than answer the average since boot.
void BM_FirstSample(benchmark::State& state) {
  for (auto _ : state) {
    LocalSampler sampler;
    benchmark::DoNotOptimize(sampler.sample());
  }
}
BENCHMARK(BM_FirstSample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
