#!/usr/bin/env bash
# Runs 10,000 small statements through the command channel against a core that keeps the query
# history on disk and, block by block in turn, against one that keeps none; prints how often the
# history file was written whole (renames over query_history.jsonl) and appended to, against the
# seconds the run took, and the median of the per-block ratios of execute_query's round trip.
#
#   bench/run_history_writes.sh
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench-influx), QV_BENCH_QUERIES the
# number of statements per core (default 10000), QV_BENCH_BLOCK the calls per block (default 250).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench-influx}"
queries="${QV_BENCH_QUERIES:-10000}"
block="${QV_BENCH_BLOCK:-250}"
rows=100

if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target history_writes >/dev/null
fi

source "$root/bench/influxd_fixture.sh"

HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data-home" \
  XDG_CACHE_HOME="$work/cache" \
  "$build/bench/history_writes" "$http_port" bench 'SELECT * FROM cpu LIMIT 1' "$queries" \
  "$block" >"$work/runs.txt"

python3 - "$work/runs.txt" "$queries" "$block" <<'PY'
import math, statistics, sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
queries_wanted, block = int(sys.argv[2]), int(sys.argv[3])
blocks = [(float(a), float(b)) for a, b in lines[:-1]]
queries, seconds, renames, appends, entries, kept_ms = lines[-1]
queries, seconds = int(queries), float(seconds)
renames, appends, entries = int(renames), int(appends), int(entries)
assert queries == queries_wanted
# The warm block is kept too; the history holds at most 10,000 entries.
assert entries == min(queries + block, 10000), f"{entries} entries kept"
ratio = statistics.median(k / p for k, p in blocks)
allowed = math.ceil(seconds) + 1
# An append follows the first run of a quarter second, with the runs that came in it.
appends_allowed = 4 * math.ceil(seconds) + 1
print(f"{queries} execute_query calls per core in {seconds:.1f} s ({len(blocks)} blocks per core)")
print(f"history file written whole (renames): {renames}   (at most one a second: {allowed} allowed)")
print(f"appends to the history file: {appends}   (at most four a second: {appends_allowed} allowed)")
print(f"entries in query_history.jsonl after the stop: {entries}")
print(f"round trip kept / not kept: median of the per-block ratios {ratio:.3f} "
      f"(target: at most 1.02); per block: " + " ".join(f"{k / p:.2f}" for k, p in blocks[:12]) +
      (" …" if len(blocks) > 12 else ""))
assert renames <= allowed, "the history was written whole more than once a second"
assert appends <= appends_allowed, "the history was appended to more than four times a second"
PY
