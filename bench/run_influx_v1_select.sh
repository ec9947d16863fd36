#!/usr/bin/env bash
# Times a 300,000-row SELECT from a local influxd through the 1.x driver into a QueryResult,
# against curl fetching the same /query answer to /dev/null in the same run, run by run in turn,
# and prints the median of the per-run ratios.
#
#   bench/run_influx_v1_select.sh
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench-influx), QV_BENCH_ROWS the
# number of rows (default 300000), QV_BENCH_RUNS the runs per side (default 7).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench-influx}"
rows="${QV_BENCH_ROWS:-300000}"
runs="${QV_BENCH_RUNS:-7}"

# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target influx_v1_select >/dev/null
fi

# influxd on free loopback ports in a temporary folder, database "bench" with $rows points.
source "$root/bench/influxd_fixture.sh"

statement='SELECT * FROM cpu'
url="$base/query?db=bench&q=$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$statement")"
bytes="$(curl -sf "$url" | wc -c)"

# The program alternates the driver with curl run by run; its first line is the cold run.
"$build/bench/influx_v1_select" "$http_port" bench "$statement" "$runs" "$rows" >"$work/runs.txt"

python3 - "$work/runs.txt" "$rows" "$bytes" <<'PY'
import statistics, sys
lines = [[float(x) for x in l.split()] for l in open(sys.argv[1]) if l.strip()]
rows, size = int(sys.argv[2]), int(sys.argv[3])
cold, warm = lines[0], lines[1:]
driver = statistics.median(l[0] for l in warm)
plain = statistics.median(l[1] for l in warm)
gzip = statistics.median(l[2] for l in warm)
print(f"{rows} rows, {size / 1e6:.1f} MB of answer, {len(warm)} runs per side after one cold run")
print(f"driver to QueryResult        median {driver:8.1f} ms  (cold run {cold[0]:.1f} ms)")
print(f"curl to /dev/null            median {plain:8.1f} ms")
print(f"curl --compressed /dev/null  median {gzip:8.1f} ms")
pair = lambda i: statistics.median(l[0] / l[i] for l in warm)
print(f"driver / curl = {pair(1):.2f}   driver / curl --compressed = {pair(2):.2f}   (target: under "
      f"1.3; medians of the per-run ratios; ratios of the medians {driver / plain:.2f}, "
      f"{driver / gzip:.2f})")
print("per-run ratios to curl: " + " ".join(f"{l[0] / l[1]:.2f}" for l in warm))
PY
