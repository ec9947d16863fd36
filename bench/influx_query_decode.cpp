// The path of a large InfluxDB 1.x /query answer through the core: parse, take the table out,
// build the query result and write it for the interface, against a bare parse of the same text.
//
// Rows: --rows=N or QV_BENCH_ROWS (default 300000, about 24 MB of answer text).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "database/influxdb/v1_result.hpp"
#include "models/query_result.hpp"
#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace {

using quorvanta::database::influxdb::decode_v1_query_answer;
namespace json = quorvanta::json;
namespace models = quorvanta::models;
namespace time = quorvanta::time;

std::size_t g_rows = 300000;

// A fixed pseudo-random sequence, so every run decodes the same text.
class Sequence {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

void append_time(std::string& out, std::int64_t second, unsigned millis) {
  using namespace std::chrono;
  constexpr std::int64_t kStart = 1714521600;  // 2024-05-01T00:00:00Z
  time::Timestamp t{seconds(kStart + second) + milliseconds(millis)};
  out.push_back('"');
  out.append(time::format_rfc3339(t));
  out.push_back('"');
}

std::string make_answer(std::size_t rows) {
  static constexpr const char* kHosts[] = {"server-01",     "server-17",
                                           "edge-gw-3",     "db-primary.example.internal",
                                           "服务器-北京-2", "rack \"B\" node"};
  Sequence seq;
  std::string out;
  out.reserve(rows * 72 + 256);
  out.append(R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":)"
             R"(["time","host","usage_user","usage_system","count","ok"],"values":[)");
  char buf[64];
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    append_time(out, static_cast<std::int64_t>(i) * 10,
                seq.below(4) == 0 ? static_cast<unsigned>(seq.below(999) + 1) : 0);
    out.push_back(',');
    std::uint64_t host = seq.below(64);
    if (host == 0) {
      out.append("null");
    } else {
      out.push_back('"');
      std::string_view name = kHosts[host % 6];
      for (char c : name) {
        if (c == '"') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
    }
    out.push_back(',');
    // usage_user: hundredths; usage_system: shortest forms of arbitrary doubles.
    int n = std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(seq.below(10000)) / 100);
    out.append(buf, static_cast<std::size_t>(n));
    out.push_back(',');
    if (seq.below(50) == 0) {
      out.append("null");
    } else {
      n = std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(seq.below(1u << 30)) / 7e6);
      out.append(buf, static_cast<std::size_t>(n));
    }
    out.push_back(',');
    std::int64_t count = static_cast<std::int64_t>(seq.below(2000000)) - 1000;
    n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(count));
    out.append(buf, static_cast<std::size_t>(n));
    out.push_back(',');
    std::uint64_t ok = seq.below(20);
    out.append(ok == 0 ? "null" : ok % 3 ? "true" : "false");
    out.push_back(']');
  }
  out.append("]}]}]}");
  return out;
}

const std::string& answer() {
  static const std::string text = make_answer(g_rows);
  return text;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(answer().size()));
  state.counters["rows"] = static_cast<double>(g_rows);
}

// (a) The reference: Boost.JSON parsing the text into a DOM, nothing else.
void BM_Reference_Parse(benchmark::State& state) {
  const auto& text = answer();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state);
}

// (b) Parse and take out the statement results with their series.
void BM_Decode(benchmark::State& state) {
  const auto& text = answer();
  for (auto _ : state) {
    std::vector<models::QueryResultItem> statements = decode_v1_query_answer(text);
    benchmark::DoNotOptimize(statements);
  }
  set_bytes(state);
}

// (c) Wrap the statement results into the query result. They are decoded beforehand and the
// result dropped afterwards, untimed, so the allocator is in the state the whole path leaves it
// in.
void BM_Build(benchmark::State& state) {
  const auto& text = answer();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<models::QueryResultItem> statements = decode_v1_query_answer(text);
    state.ResumeTiming();
    models::QueryResult result = models::build_statements_result(std::move(statements), 1);
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    { auto gone = std::move(result); }
    state.ResumeTiming();
  }
  set_bytes(state);
}

// (d) Write the query result as the interface receives it.
void BM_Write(benchmark::State& state) {
  const models::QueryResult result =
      models::build_statements_result(decode_v1_query_answer(answer()), 1);
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out = json::write(result);
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
  state.counters["out_bytes"] = static_cast<double>(written);
}

// (e) The whole path from answer text to the written result.
void BM_Whole(benchmark::State& state) {
  const auto& text = answer();
  for (auto _ : state) {
    models::QueryResult result = models::build_statements_result(decode_v1_query_answer(text), 1);
    std::string out = json::write(result);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}

// The same road as execute_query takes it: the rows written cell by cell as they are read, the
// result built without a copy of the table, the answer written by serialize_query_result.
void BM_WholeWritten(benchmark::State& state) {
  const auto& text = answer();
  for (auto _ : state) {
    quorvanta::database::influxdb::V1AnswerReader reader(
        quorvanta::database::influxdb::V1Reading::Driver, text.size(), models::RowForm::Written);
    reader.write(text);
    models::QueryResult result = models::build_statements_result(reader.finish(), 1);
    std::string out;
    models::serialize_query_result(result, out);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}

// Milliseconds of wall time, with the fastest repetition next to the median: on a shared
// machine noise only ever adds time.
void configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
      });
}

BENCHMARK(BM_Reference_Parse)->Apply(configure);
BENCHMARK(BM_Decode)->Apply(configure);
BENCHMARK(BM_Build)->Apply(configure);
BENCHMARK(BM_Write)->Apply(configure);
BENCHMARK(BM_Whole)->Apply(configure);
BENCHMARK(BM_WholeWritten)->Apply(configure);

bool parse_rows(const char* text) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(text, &end, 10);
  if (!end || *end || n == 0) return false;
  g_rows = static_cast<std::size_t>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* env = std::getenv("QV_BENCH_ROWS"); env && *env && !parse_rows(env)) {
    std::fprintf(stderr, "QV_BENCH_ROWS must be a positive whole number\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kRows = "--rows=";
    std::string_view arg = argv[i];
    if (arg.substr(0, kRows.size()) == kRows && parse_rows(argv[i] + kRows.size())) continue;
    std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
    return 2;
  }
  benchmark::AddCustomContext("answer_bytes", std::to_string(answer().size()));
  benchmark::AddCustomContext("rows", std::to_string(g_rows));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
