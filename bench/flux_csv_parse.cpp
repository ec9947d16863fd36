// Reading a large InfluxDB 2.x Flux CSV answer: the driver's annotated-CSV table reader and the
// plain client's CSV reader, against bare record splitting of the same text.
//
// Size: --mb=N or QV_BENCH_MB (default 50 MB of answer text).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "database/influxdb/flux.hpp"
#include "database/influxdb/plain/v2_client.hpp"
#include "utils/csv.hpp"

namespace {

namespace influxdb = quorvanta::database::influxdb;
namespace utils = quorvanta::utils;

// Counted in decimal megabytes. main must set it before the benchmarks run, because each answer
// text is built once, at its first use, and keeps that size.
std::size_t g_megabytes = 50;

// A xorshift generator with a fixed start, so a given build makes the same text in every run. The
// state must not be zero: shifts and xors would keep it zero for good.
class Sequence {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1; n must not be zero.
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Blocks of 5,000 rows as a server writes them: CRLF, a blank line between blocks, each block
// with its annotations and header; _value cycles through double, long, string and boolean.
std::string make_answer(std::size_t bytes, bool annotated) {
  static constexpr const char* kTypes[] = {"double", "long", "string", "boolean"};
  static constexpr const char* kFields[] = {"usage_user", "count", "state", "ok"};
  Sequence seq;
  std::string out;
  // The text can pass the target by one row or one block header plus a blank line, which the extra
  // 4096 bytes hold without a reallocation.
  out.reserve(bytes + 4096);
  std::size_t table = 0;
  for (std::size_t block = 0; out.size() < bytes; ++block) {
    // Block 0 is double, 1 long, 2 string, 3 boolean, 4 double again. The two arrays above and the
    // switch below share this index, so their order must change together.
    const std::size_t kind = block % 4;
    if (annotated) {
      // Each line has eleven cells: the annotation cell and ten columns. A new column has to be
      // added to the annotations, the header and the row formatting alike.
      out += fmt::format(
          "#datatype,string,long,dateTime:RFC3339,dateTime:RFC3339,dateTime:RFC3339,{},string,"
          "string,string,string\r\n",
          kTypes[kind]);
      out += "#group,false,false,true,true,false,false,true,true,true,true\r\n";
      out += "#default,_result,,,,,,,,,\r\n";
    }
    out += ",result,table,_start,_stop,_time,_value,_field,_measurement,host,region\r\n";
    for (std::size_t row = 0; row < 5000 && out.size() < bytes; ++row) {
      // Ten tables per full block, numbered on across blocks: the first block holds 1 to 10, the
      // second starts at 11.
      if (row % 500 == 0) ++table;
      // Annotated rows leave the result cell empty, as #default supplies _result; plain rows have
      // no such line and spell it out.
      out += annotated ? ",," : ",_result,";
      // C++ leaves the order of these below calls open, so another compiler may put the same draws
      // in different places.
      out += fmt::format(
          "{},2024-05-01T00:00:00Z,2024-05-02T00:00:00Z,2024-05-01T{:02}:{:02}:{:02}.{:09}Z,",
          table, seq.below(24), seq.below(60), seq.below(60), seq.below(1000000000));
      switch (kind) {
        case 0:
          // From 0 to 9999.999: a draw of 1234567 is written as 1234.567000.
          out += fmt::format("{:.6f}", static_cast<double>(seq.below(10000000)) / 1000.0);
          break;
        case 1:
          // Cast to signed before subtracting, so values run from -536870912 to 536870911.
          out += std::to_string(static_cast<std::int64_t>(seq.below(1u << 30)) - (1 << 29));
          break;
        case 2:
          // About one row in eight has a quoted cell with a comma and doubled quotes, which reads
          // back as idle, waiting "io"; it makes the readers unescape and not just split.
          out += seq.below(8) == 0 ? "\"idle, waiting \"\"io\"\"\"" : "running";
          break;
        default:
          out += seq.below(2) ? "true" : "false";
          break;
      }
      out += fmt::format(",{},cpu,host-{:03},eu-west-{}\r\n", kFields[kind], seq.below(200),
                         seq.below(3));
    }
    out += "\r\n";
  }
  return out;
}

// Built on the first call and then shared. The benchmarks fetch it before their timed loop, so
// generation is not measured.
const std::string& annotated_answer() {
  static const std::string text = make_answer(g_megabytes * 1000 * 1000, true);
  return text;
}

const std::string& plain_answer() {
  static const std::string text = make_answer(g_megabytes * 1000 * 1000, false);
  return text;
}

// The fields vector lives outside the loop, so its storage can serve again in later passes.
// Summing the cells gives the loop a result that DoNotOptimize keeps alive.
void BM_Reference_CsvRecords(benchmark::State& state) {
  const std::string& text = annotated_answer();
  std::vector<std::string> fields;
  for (auto _ : state) {
    utils::CsvReader reader(text, utils::CsvOptions{',', false});
    std::size_t count = 0;
    while (reader.next(fields)) count += fields.size();
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The table is destroyed at the end of each pass, so freeing it is timed as well. The rows counter
// holds the count from the last pass.
void BM_DriverAnnotated(benchmark::State& state) {
  const std::string& text = annotated_answer();
  std::size_t rows = 0;
  for (auto _ : state) {
    influxdb::FluxTable table = influxdb::read_flux_csv(text);
    rows = table.rows.size();
    benchmark::DoNotOptimize(table);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Plain rows are seven bytes longer, so the same size holds fewer of them; compare with the
// annotated case by bytes per second.
void BM_DriverPlain(benchmark::State& state) {
  const std::string& text = plain_answer();
  for (auto _ : state) {
    influxdb::FluxTable table = influxdb::read_flux_csv(text);
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Reads the same text as BM_DriverPlain, so only the reader differs between the two.
void BM_PlainClient(benchmark::State& state) {
  const std::string& text = plain_answer();
  for (auto _ : state) {
    quorvanta::database::CsvTable table = quorvanta::database::read_flux_query_csv(text);
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// UseRealTime makes wall time, not CPU time, set the iteration count and the byte rates.
BENCHMARK(BM_Reference_CsvRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverAnnotated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainClient)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// --mb is taken out of the arguments before the library sees them, since
// ReportUnrecognizedArguments would reject it. The environment is read first, so --mb overrides
// it, and the last --mb wins.
int main(int argc, char** argv) {
  if (const char* env = std::getenv("QV_BENCH_MB")) g_megabytes = std::strtoull(env, nullptr, 10);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mb=", 5) == 0)
      g_megabytes = std::strtoull(argv[i] + 5, nullptr, 10);
    else
      rest.push_back(argv[i]);
  }
  // Text that is not a number also parses to zero, which would leave the answers empty.
  if (g_megabytes == 0) g_megabytes = 1;
  // Initialize removes the flags it knows and lowers count, so whatever remains after the program
  // name is reported as unknown.
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
