#!/usr/bin/env bash
# Times the query export (CSV, JSON, Excel) of a 1,000,000-point measurement from a local
# influxd against curl fetching the same chunked /query answer to /dev/null, with the exporting
# process's peak memory at a tenth of the rows and at all of them; then write_data of the same
# points from a line-protocol file against the Debian python3-influxdb client writing the same
# file in batches of 5,000 (the Debian /usr/bin/python3, which has the package).
#
#   bench/run_data_transfer.sh
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench-influx), QV_BENCH_ROWS the
# number of rows (default 1000000), QV_BENCH_RUNS the export runs per format (default 3),
# QV_BENCH_PARTS which parts run (default "export write").
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench-influx}"
rows="${QV_BENCH_ROWS:-1000000}"
runs="${QV_BENCH_RUNS:-3}"
parts="${QV_BENCH_PARTS:-export write}"

# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target data_transfer >/dev/null
fi
bin="$build/bench/data_transfer"

source "$root/bench/influxd_fixture.sh"
statement='SELECT * FROM "cpu"'
tenth=$((rows / 10))

if [[ " $parts " == *" export "* ]]; then
echo "== export, $rows rows (median of $runs runs after one cold run)"
for format in csv json excel; do
  "$bin" export "$http_port" bench "$statement" "$format" "$runs" "$work/out.$format" >"$work/$format.txt"
  "$bin" export "$http_port" bench "$statement LIMIT $tenth" "$format" 0 "$work/small.$format" \
    >"$work/$format-small.txt"
  python3 - "$format" "$work/$format.txt" "$work/$format-small.txt" "$(wc -c <"$work/out.$format")" <<'PY'
import statistics, sys
fmt, big, small, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def read(path):
    lines = [l.split() for l in open(path) if l.strip()]
    kv = {l[0]: int(l[1]) for l in lines if l[0] in ("rows", "peak_rss_kb")}
    runs = [[float(x) for x in l] for l in lines if l[0] not in kv]
    return runs, kv
runs, kv = read(big)
_, small_kv = read(small)
warm = runs[1:] or runs
export = statistics.median(r[0] for r in warm)
curl = statistics.median(r[1] for r in warm)
print(f"{fmt:5}  export {export:8.1f} ms  curl {curl:7.1f} ms  ratio {export / curl:5.2f}  "
      f"{kv['rows'] / export * 1000:9.0f} rows/s  file {size / 1e6:6.1f} MB  "
      f"peak RSS {small_kv['peak_rss_kb'] / 1024:.0f} MiB at {small_kv['rows']} rows, "
      f"{kv['peak_rss_kb'] / 1024:.0f} MiB at {kv['rows']} rows")
PY
done
fi

[[ " $parts " == *" write "* ]] || exit 0
echo "== write_data of $rows points from a line-protocol file, batches of 5000"
cat "$work"/batch-*.lp >"$work/all.lp"
for db in qv py; do curl -sf -o /dev/null -XPOST "$base/query" --data-urlencode "q=CREATE DATABASE $db"; done
qv_ms="$("$bin" write "$http_port" qv "$work/all.lp" 5000 | awk '{print $1}')"
py_ms="$(/usr/bin/python3 - "$http_port" "$work/all.lp" <<'PY'
import sys, time
from influxdb import InfluxDBClient
client = InfluxDBClient("127.0.0.1", int(sys.argv[1]), database="py", timeout=600)
lines = open(sys.argv[2]).read().splitlines()
start = time.monotonic()
client.write_points(lines, protocol="line", batch_size=5000)
print(f"{(time.monotonic() - start) * 1000:.1f}")
PY
)"
count() { curl -sf "$base/query?db=$1" --data-urlencode 'q=SELECT COUNT(usage) FROM cpu' | python3 -c 'import json,sys; print(json.load(sys.stdin)["results"][0]["series"][0]["values"][0][1])'; }
python3 -c "import sys; q,p=float(sys.argv[1]),float(sys.argv[2]); print(f'write_data {q:8.1f} ms ({sys.argv[3]} points stored)  python3-influxdb {p:8.1f} ms ({sys.argv[4]} stored)  ratio {q / p:.2f}')" \
  "$qv_ms" "$py_ms" "$(count qv)" "$(count py)"
