#!/usr/bin/env bash
# Times execute_query's series form end to end (curl posting the request to the command channel
# and reading the chunked lines whole) against curl fetching the same /query answer straight
# from the same influxd (whole, and in the chunks the core asks for), run by run in turn, at 30,000, 300,000 and 3,000,000 rows (and
# 10,000,000 when asked: `bench/run_series_lines.sh 10m`); prints for each size the median of the
# per-run ratios and the ratio of the medians, the first byte of the lines against their whole
# call, the core's peak memory against the server's answer, and the load.
#
#   bench/run_series_lines.sh [10m]
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench-influx), QV_BENCH_SIZES the
# row counts (default "30000 300000 3000000"), QV_BENCH_RUNS the runs per side (default 5; 3 from
# 3,000,000 rows on).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench-influx}"
sizes="${QV_BENCH_SIZES:-30000 300000 3000000}"
if [[ "${1:-}" == "10m" ]]; then sizes="$sizes 10000000"; fi
runs="${QV_BENCH_RUNS:-5}"

if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target series_lines >/dev/null
fi

# One influxd holding the most rows asked for; each size reads its first rows (LIMIT).
rows=0
for n in $sizes; do (( n > rows )) && rows=$n; done
echo "load before writing $rows rows: $(cut -d' ' -f1-3 /proc/loadavg)"
source "$root/bench/influxd_fixture.sh"

for n in $sizes; do
  size_runs=$runs
  if [[ -z "${QV_BENCH_RUNS:-}" ]] && (( n >= 3000000 )); then size_runs=3; fi
  statement="SELECT * FROM cpu LIMIT $n"
  echo "== $n rows: $statement (load $(cut -d' ' -f1-3 /proc/loadavg))"
  HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data-home" \
    XDG_CACHE_HOME="$work/cache" \
    "$build/bench/series_lines" "$http_port" bench "$statement" "$size_runs" \
    "$work/lines-$n.ndjson" >"$work/runs-$n.txt"
  python3 - "$work/runs-$n.txt" "$n" "$work/lines-$n.ndjson" <<'PY'
import json, statistics, sys
runs_file, rows, lines_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
got, end = 0, None
with open(lines_file) as f:
    for line in f:
        line = json.loads(line)
        if "values" in line:
            got += len(line["values"])
        if "end" in line:
            end = line["end"]
assert end is not None, "the lines have no end"
assert end["rowCount"] == rows and got == rows, f"{got} rows, end {end}"
lines = [l.split() for l in open(runs_file) if l.strip()]
runs = [[float(x) for x in l] for l in lines[:-1]]
before_kb = int(lines[-1][0])
cold, warm = runs[0], runs[1:] or runs
command = statistics.median(r[0] for r in warm)
plain = statistics.median(r[1] for r in warm)
print(f"{rows} rows: lines {cold[2] / 1e6:.1f} MB, /query answer {cold[3] / 1e6:.1f} MB; "
      f"{len(warm)} pairs after one cold run")
chunked = statistics.median(r[7] for r in warm)
print(f"execute_query (series) median {command:9.1f} ms   curl /query median {plain:9.1f} ms   "
      f"curl /query chunked median {chunked:9.1f} ms")
print(f"execute_query / curl = {statistics.median(r[0] / r[1] for r in warm):.2f} "
      f"(median of the per-run ratios; ratio of the medians {command / plain:.2f}); "
      f"per run: " + " ".join(f"{r[0] / r[1]:.2f}" for r in warm))
print(f"execute_query / curl of the chunked /query = "
      f"{statistics.median(r[0] / r[7] for r in warm):.2f} (ratio of the medians "
      f"{command / chunked:.2f}); per run: " + " ".join(f"{r[0] / r[7]:.2f}" for r in warm))
first = statistics.median(r[4] for r in warm)
print(f"first byte of the lines {first:.1f} ms of {command:.1f} ms = "
      f"{statistics.median(r[4] / r[0] for r in warm):.1%}; curl /query's first byte "
      f"{statistics.median(r[5] / r[1] for r in warm):.1%} of its call")
growth = (cold[6] - before_kb) * 1024
print(f"peak RSS growth of the cold run {growth / 1e6:.1f} MB = {growth / cold[3]:.2f}x the "
      f"/query answer")
PY
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
