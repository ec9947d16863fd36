#!/usr/bin/env bash
# Times the "_internal" metrics report (get_performance_metrics through the dispatcher) against
# curl sending the same statements (the probe and the two "_internal" statements) to the same
# influxd in the same run, and the local sampler's cost per reading.
#
#   bench/run_monitoring_report.sh
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench-influx), QV_BENCH_RUNS the
# runs per side (default 21, at least 2).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench-influx}"
runs="${QV_BENCH_RUNS:-21}"

# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target monitoring_report local_sampler >/dev/null
fi

echo "== local sampler"
"$build/bench/local_sampler" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  2>/dev/null | grep -E 'median|mean'

rows=10
fixture_monitor_interval=1s
source "$root/bench/influxd_fixture.sh"

# Requests and stored points for the counters to move: twelve points a second apart span two
# 10-second buckets, which the derivatives of the report compare.
for _ in $(seq 1 60); do
  curl -s -o /dev/null "$base/query" --data-urlencode 'q=SHOW DATABASES'
  n="$(curl -s "$base/query?db=_internal" --data-urlencode 'q=SELECT count("queryReq") FROM "monitor"."httpd"' |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["results"][0]; print(r["series"][0]["values"][0][1] if "series" in r else 0)')"
  [[ "$n" -ge 12 ]] && break
  sleep 0.5
done

statements=(
  'SHOW DATABASES'
  'SELECT non_negative_derivative(max("queryReq"), 10s) AS query_count, non_negative_derivative(max("queryReqDurationNs"), 10s) AS duration_ns FROM "_internal"."monitor"."httpd" WHERE time > now() - 1h GROUP BY time(10s) fill(none)'
  'SELECT non_negative_derivative(max("clientError"), 10s) AS client_errors, non_negative_derivative(max("serverError"), 10s) AS server_errors, non_negative_derivative(max("queryReq"), 10s) AS query_count, non_negative_derivative(max("writeReq"), 10s) AS write_count FROM "_internal"."monitor"."httpd" WHERE time > now() - 5m GROUP BY time(10s) fill(none)'
)
# One curl process sends the three statements over one connection; it prints its wall time
# and the sum of its requests' own times (without the process start, about 90 ms here).
curl_run() {
  local start end args=() first=1 requests
  for s in "${statements[@]}"; do
    [[ $first == 1 ]] || args+=(--next)
    first=0
    args+=(-s -o /dev/null -w '%{time_total}\n' -G "$base/query" --data-urlencode "q=$s"
      --data-urlencode 'db=_internal')
  done
  start="$(date +%s%N)"
  requests="$(curl "${args[@]}" | awk '{ t += $1 } END { printf "%.3f", t * 1000 }')"
  end="$(date +%s%N)"
  awk -v a="$start" -v b="$end" -v r="$requests" 'BEGIN { printf "%.3f %s\n", (b - a) / 1e6, r }'
}

echo "== get_performance_metrics against curl, $runs runs each, interleaved"
: >"$work/core.txt"
: >"$work/curl.txt"
for _ in $(seq 1 "$runs"); do
  HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data-home" \
    XDG_CACHE_HOME="$work/cache" "$build/bench/monitoring_report" "$http_port" 1 >>"$work/core.txt"
  curl_run >>"$work/curl.txt"
done
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data-home" \
  XDG_CACHE_HOME="$work/cache" "$build/bench/monitoring_report" "$http_port" "$runs" >"$work/warm.txt"

python3 - "$work/core.txt" "$work/curl.txt" "$work/warm.txt" <<'PY'
import statistics, sys
core = [float(l) for l in open(sys.argv[1]) if l.strip()]
curl = [l.split() for l in open(sys.argv[2]) if l.strip()]
warm = [float(l) for l in open(sys.argv[3]) if l.strip()]
c, w = statistics.median(core), statistics.median(warm[1:])
k_wall = statistics.median(float(x[0]) for x in curl)
k_req = statistics.median(float(x[1]) for x in curl)
print(f"get_performance_metrics, one process per call   median {c:7.2f} ms")
print(f"get_performance_metrics, warm in one process      median {w:7.2f} ms")
print(f"curl, the three statements in one process (wall) median {k_wall:7.2f} ms")
print(f"curl, the three requests' own time_total          median {k_req:7.2f} ms")
print(f"per call / curl wall = {c / k_wall:.2f}   warm / curl requests = {w / k_req:.2f}"
      f"   (target: under 1.5)")
PY
