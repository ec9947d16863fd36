#!/usr/bin/env bash
# Times a 300,000-row SELECT from a local influxd through the 1.x driver into a QueryResult,
# against curl fetching the same /query answer to /dev/null in the same run, and prints the
# ratio of the medians.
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

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
cmake --build "$build" --target influx_v1_select >/dev/null

work="$(mktemp -d)"
influxd_pid=""
cleanup() {
  if [[ -n "$influxd_pid" ]]; then kill "$influxd_pid" 2>/dev/null || true; wait "$influxd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
http_port="$(free_port)"
rpc_port="$(free_port)"
cat >"$work/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$rpc_port"
[meta]
  dir = "$work/meta"
[data]
  dir = "$work/data"
  wal-dir = "$work/wal"
  query-log-enabled = false
[http]
  enabled = true
  bind-address = "127.0.0.1:$http_port"
  auth-enabled = false
  log-enabled = false
  max-body-size = 0
[monitor]
  store-enabled = false
[continuous_queries]
  enabled = false
CONF
HOME="$work" influxd -config "$work/influxdb.conf" >"$work/influxd.log" 2>&1 &
influxd_pid=$!
base="http://127.0.0.1:$http_port"
for _ in $(seq 1 200); do
  curl -sf -o /dev/null "$base/ping" && break
  sleep 0.05
done
curl -sf -o /dev/null -XPOST "$base/query" --data-urlencode 'q=CREATE DATABASE bench'

# The rows: two tags, four fields, one point per second, written in batches of 50,000 lines.
python3 - "$work" "$rows" <<'PY'
import random, sys
work, rows = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
hosts = [f"server-{i:02d}" for i in range(20)]
regions = ["eu-west", "us-east", "ap-south"]
start = 1714521600
batch, n = [], 0
for i in range(rows):
    batch.append(f"cpu,host={hosts[i % 20]},region={regions[i % 3]} "
                 f"usage={rnd.random() * 100:.4f},idle={rnd.random() * 100:.4f},"
                 f"count={rnd.randrange(100000)}i,ok={'true' if i % 2 else 'false'} "
                 f"{(start + i) * 1000000000}")
    if len(batch) == 50000 or i == rows - 1:
        open(f"{work}/batch-{n:03d}.lp", "w").write("\n".join(batch) + "\n")
        batch, n = [], n + 1
PY
for f in "$work"/batch-*.lp; do
  curl -sf -o /dev/null -XPOST "$base/write?db=bench" --data-binary "@$f"
done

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
print(f"curl --compressed /dev/null  median {gzip:8.1f} ms  (the driver's client asks for gzip too)")
print(f"driver / curl --compressed = {driver / gzip:.2f}   driver / curl = {driver / plain:.2f}"
      "   (target: under 1.3)")
PY
