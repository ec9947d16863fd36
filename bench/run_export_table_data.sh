#!/usr/bin/env bash
# Times export_table_data to CSV of a 1,000,000-point measurement from a local influxd against
# curl fetching the same /query answer to /dev/null (the floor) and the influx command-line
# client writing the same rows with -format csv, alternating run by run, and prints the ratios
# of the medians and the exporting process's peak memory.
#
#   bench/run_export_table_data.sh
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench-influx), QV_BENCH_ROWS the
# number of rows (default 1000000), QV_BENCH_RUNS the runs per side (default 5).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench-influx}"
rows="${QV_BENCH_ROWS:-1000000}"
runs="${QV_BENCH_RUNS:-5}"

# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target export_table_data >/dev/null
fi

# influxd on free loopback ports in a temporary folder, database "bench" with $rows points.
source "$root/bench/influxd_fixture.sh"

bytes="$(curl -sf "$base/query?db=bench&q=SELECT%20*%20FROM%20%22cpu%22%20ORDER%20BY%20time%20DESC" | wc -c)"

"$build/bench/export_table_data" "$http_port" bench cpu "$runs" "$rows" "$work/cpu.csv" >"$work/runs.txt"
csv_bytes="$(wc -c <"$work/cpu.csv")"

python3 - "$work/runs.txt" "$rows" "$bytes" "$csv_bytes" <<'PY'
import statistics, sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
peak = next(int(l[1]) for l in lines if l[0] == "peak_rss_kb")
runs = [[float(x) for x in l] for l in lines if l[0] != "peak_rss_kb"]
rows, size, csv = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
cold, warm = runs[0], runs[1:]
export = statistics.median(l[0] for l in warm)
curl = statistics.median(l[1] for l in warm)
whole = statistics.median(l[2] for l in warm)
influx = statistics.median(l[3] for l in warm)
print(f"{rows} rows, {size / 1e6:.1f} MB of answer, {csv / 1e6:.1f} MB of CSV, "
      f"{len(warm)} runs per side after one cold run")
print(f"export_table_data to CSV     median {export:8.1f} ms  (cold run {cold[0]:.1f} ms)")
print(f"curl, same request           median {curl:8.1f} ms  (chunked, uncompressed, to /dev/null)")
print(f"curl, one unchunked answer   median {whole:8.1f} ms")
print(f"influx -format csv           median {influx:8.1f} ms")
print(f"export / curl = {export / curl:.2f} (target 1.2)   export / influx = {export / influx:.2f}"
      " (target 1.0)")
print(f"exporting process peak RSS   {peak / 1024:.0f} MiB")
PY
