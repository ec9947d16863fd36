// The cost of a log call below the filter level, against an empty loop body, and of a record
// that passes the filter and reaches a sink that drops it.

#include <benchmark/benchmark.h>

#include <memory>

#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::bench::log");

namespace {

using namespace quorvanta;

struct NullSink : log::Sink {
  void write(const log::Record& r) override { benchmark::DoNotOptimize(r.message.data()); }
};

void install_builtin() {
  log::install(log::Filter::builtin(), std::make_shared<NullSink>());
}

void BM_EmptyLoop(benchmark::State& state) {
  int value = 42;
  for (auto _ : state) benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_EmptyLoop);

void BM_DebugBelowFilter(benchmark::State& state) {
  install_builtin();
  int value = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    QLOG_DEBUG("查询完成: {} 行, 连接 {}", value, "c1");
  }
  log::reset();
}
BENCHMARK(BM_DebugBelowFilter);

void BM_WarnWritten(benchmark::State& state) {
  install_builtin();
  int value = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    QLOG_WARN("查询完成: {} 行, 连接 {}", value, "c1");
  }
  log::reset();
}
BENCHMARK(BM_WarnWritten);

}  // namespace

BENCHMARK_MAIN();
