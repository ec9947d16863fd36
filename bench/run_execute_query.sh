#!/usr/bin/env bash
# Times execute_query end to end for a 300,000-row SELECT and for the same rows as a 50-series
# GROUP BY (curl posting to the command channel, driver, QueryResult, compact answer read back by
# curl), each against curl fetching the same /query answer from the same influxd in the same run,
# run by run in turn; prints the medians of the per-run ratios and the peak memory of the core
# against the answer size.
#
#   bench/run_execute_query.sh
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench-influx), QV_BENCH_ROWS the
# number of rows (default 300000), QV_BENCH_RUNS the runs per side (default 7); with
# QV_BENCH_SELECT_ONLY set the GROUP BY is left out.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench-influx}"
rows="${QV_BENCH_ROWS:-300000}"
runs="${QV_BENCH_RUNS:-7}"
series=50

# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target execute_query >/dev/null
fi

# influxd on free loopback ports in a temporary folder, database "bench" with $rows points over
# $series hosts, so that GROUP BY host answers $series series.
fixture_hosts=$series
source "$root/bench/influxd_fixture.sh"

run() {
  local name="$1" statement="$2" expected_series="$3"
  echo "== $name: $statement"
  # The core's own folders stay inside the temporary one.
  HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data-home" \
    XDG_CACHE_HOME="$work/cache" \
    "$build/bench/execute_query" "$http_port" bench "$statement" "$runs" "$rows" \
    "$work/answer-$name.json" >"$work/runs-$name.txt"

  python3 - "$work/runs-$name.txt" "$rows" "$work/answer-$name.json" "$expected_series" <<'PY'
import json, statistics, sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
rows = int(sys.argv[2])
answer = json.load(open(sys.argv[3]))
expected_series = int(sys.argv[4])
series = answer["results"][0]["series"]
assert answer["rowCount"] == rows and answer["sqlType"].startswith("SELECT"), "unexpected answer"
assert len(series) == expected_series, f"{len(series)} series"
assert sum(len(s["values"]) for s in series) == rows and len(answer["data"]) == rows
if expected_series > 1:
    assert answer["columns"][:2] == ["name", "host"], answer["columns"]
runs = [[float(x) for x in l] for l in lines[:-1]]
before_kb, peak_kb = (int(x) for x in lines[-1])
cold, warm = runs[0], runs[1:]
command = statistics.median(r[0] for r in warm)
plain = statistics.median(r[1] for r in warm)
gzip = statistics.median(r[2] for r in warm)
influx = statistics.median(r[3] for r in warm)
command_bytes, query_bytes = cold[4], cold[5]
growth = (peak_kb - before_kb) * 1024
cold_growth = (int(cold[6]) - before_kb) * 1024
print(f"{rows} rows in {len(series)} series: /query answer {query_bytes / 1e6:.1f} MB, "
      f"execute_query answer {command_bytes / 1e6:.1f} MB; {len(warm)} runs per side after one "
      f"cold run")
print(f"execute_query via the channel median {command:8.1f} ms  (cold run {cold[0]:.1f} ms)")
print(f"curl /query to /dev/null          median {plain:8.1f} ms")
print(f"curl --compressed /query          median {gzip:8.1f} ms")
print(f"influx -format json               median {influx:8.1f} ms")
pair = lambda i: statistics.median(r[0] / r[i] for r in warm)
print(f"execute_query / curl = {pair(1):.2f} (target 1.3)   / curl --compressed = "
      f"{pair(2):.2f}   / influx = {pair(3):.2f} (target under 1)   (medians of the per-run "
      f"ratios; ratios of the medians {command / plain:.2f}, {command / gzip:.2f}, "
      f"{command / influx:.2f})")
print(f"per-run ratios to curl: " + " ".join(f"{r[0] / r[1]:.2f}" for r in warm))
fresh = statistics.median(r[8] for r in warm)
print(f"execute_query with no kept buffer median {fresh:8.1f} ms; / curl = "
      f"{statistics.median(r[8] / r[1] for r in warm):.2f}; kept / no kept = "
      f"{statistics.median(r[0] / r[8] for r in warm):.2f}")
command_first = statistics.median(r[9] for r in warm)
plain_first = statistics.median(r[10] for r in warm)
print(f"first byte of the answer: execute_query median {command_first:8.1f} ms of {command:.1f} "
      f"({command_first / command:.0%}); curl /query {plain_first:8.1f} ms of {plain:.1f} "
      f"({plain_first / plain:.0%})   (0 with QV_BENCH_DIRECT)")
print(f"peak RSS growth of the cold run {cold_growth / 1e6:.1f} MB = "
      f"{cold_growth / query_bytes:.2f}x the /query answer, {cold_growth / command_bytes:.2f}x "
      f"the execute_query answer   (target: under 3x)")
print(f"peak RSS growth after all runs {growth / 1e6:.1f} MB = {growth / query_bytes:.2f}x the "
      f"/query answer")
print(f"resident after the first run {runs[0][7] / 1024:.1f} MiB, after run {len(runs)} "
      f"{runs[-1][7] / 1024:.1f} MiB: {runs[-1][7] / runs[0][7]:.2f}x   (target: within 1.5x)")
PY
}

run select 'SELECT * FROM cpu' 1
if [[ -z "${QV_BENCH_SELECT_ONLY:-}" ]]; then
  run group 'SELECT * FROM cpu GROUP BY host' "$series"
fi
