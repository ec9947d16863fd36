#!/usr/bin/env bash
# Builds the benchmarks in Release and runs the InfluxDB 1.x /query decode benchmark, then
# prints each step's throughput and the ratio of the whole path to the bare parse.
#
#   bench/run_influx_query_decode.sh [extra benchmark arguments]
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench), QV_BENCH_ROWS the
# number of rows (default 300000).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench}"

# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target influx_query_decode
fi

out="$build/influx_query_decode.json"
# Repetitions of the five steps run in random order, so a slow spell of the machine does not
# land on one step only.
"$build/bench/influx_query_decode" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"

python3 - "$out" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
stats = {}
for b in report["benchmarks"]:
    if b.get("run_type") == "aggregate":
        stats.setdefault(b["run_name"].split("/")[0], {})[b["aggregate_name"]] = b
ctx = report["context"]
size = int(ctx["answer_bytes"])
print(f"\n{ctx['rows']} rows, {size / 1e6:.1f} MB of answer; MB/s of answer text")
print(f"{'step':<20}{'median ms':>10}{'MB/s':>8}{'fastest ms':>12}{'MB/s':>8}")
order = ["BM_Reference_Parse", "BM_Decode", "BM_Build", "BM_Write", "BM_Whole", "BM_WholeWritten"]
for name in sorted(stats, key=lambda n: order.index(n) if n in order else len(order)):
    med, low = stats[name]["median"]["real_time"], stats[name]["min"]["real_time"]
    print(f"{name:<20}{med:>10.1f}{size / med / 1e3:>8.0f}{low:>12.1f}{size / low / 1e3:>8.0f}")
ref, whole = stats.get("BM_Reference_Parse"), stats.get("BM_Whole")
if ref and whole:
    by = lambda k: whole[k]["real_time"] / ref[k]["real_time"]
    print(f"\nwhole / reference: {by('median'):.2f} (medians), {by('min'):.2f} (fastest)"
          "  target: under 3")
written = stats.get("BM_WholeWritten")
if ref and written:
    by = lambda k: written[k]["real_time"] / ref[k]["real_time"]
    print(f"whole written / reference: {by('median'):.2f} (medians), {by('min'):.2f} (fastest)")
PY
