// The cost of one reading of the local machine (/proc and statvfs), as the performance commands
// take it.

#include <benchmark/benchmark.h>

#include "services/monitoring/system_sampler.hpp"

namespace {

using quorvanta::services::monitoring::LocalSampler;

void BM_Sample(benchmark::State& state) {
  LocalSampler sampler;
  for (auto _ : state) benchmark::DoNotOptimize(sampler.sample());
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMicrosecond);

// A fresh sampler each time: the first reading of a process.
void BM_FirstSample(benchmark::State& state) {
  for (auto _ : state) {
    LocalSampler sampler;
    benchmark::DoNotOptimize(sampler.sample());
  }
}
BENCHMARK(BM_FirstSample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
