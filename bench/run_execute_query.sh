#!/usr/bin/env bash
# Times execute_query end to end for a 300,000-row SELECT (curl posting to the command channel,
# driver, QueryResult, compact answer read back by curl) against curl fetching the same /query
# answer from the same influxd in the same run; prints the ratios of the medians and the peak
# memory of the core against the answer size.
#
#   bench/run_execute_query.sh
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
cmake --build "$build" --target execute_query >/dev/null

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

# The core's own folders stay inside the temporary one.
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data-home" \
  XDG_CACHE_HOME="$work/cache" \
  "$build/bench/execute_query" "$http_port" bench "$statement" "$runs" "$rows" "$work/answer.json" \
  >"$work/runs.txt"

python3 - "$work/runs.txt" "$rows" "$work/answer.json" <<'PY'
import json, statistics, sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
rows = int(sys.argv[2])
answer = json.load(open(sys.argv[3]))
assert answer["rowCount"] == rows and answer["sqlType"] == "SELECT", "unexpected answer"
assert len(answer["data"]) == rows and len(answer["results"][0]["series"][0]["values"]) == rows
runs = [[float(x) for x in l] for l in lines[:-1]]
before_kb, peak_kb = (int(x) for x in lines[-1])
cold, warm = runs[0], runs[1:]
command = statistics.median(r[0] for r in warm)
plain = statistics.median(r[1] for r in warm)
gzip = statistics.median(r[2] for r in warm)
command_bytes, query_bytes = cold[3], cold[4]
growth = (peak_kb - before_kb) * 1024
cold_growth = (int(cold[5]) - before_kb) * 1024
print(f"{rows} rows: /query answer {query_bytes / 1e6:.1f} MB, execute_query answer "
      f"{command_bytes / 1e6:.1f} MB; {len(warm)} runs per side after one cold run")
print(f"execute_query via the channel median {command:8.1f} ms  (cold run {cold[0]:.1f} ms)")
print(f"curl /query to /dev/null          median {plain:8.1f} ms")
print(f"curl --compressed /query          median {gzip:8.1f} ms")
print(f"execute_query / curl = {command / plain:.2f}   execute_query / curl --compressed = "
      f"{command / gzip:.2f}   (target: under 1.5)")
print(f"peak RSS growth {growth / 1e6:.1f} MB = {growth / command_bytes:.2f}x the execute_query "
      f"answer, {growth / query_bytes:.2f}x the /query answer   (target: under 4x)")
print(f"after the cold run alone {cold_growth / 1e6:.1f} MB = {cold_growth / command_bytes:.2f}x "
      f"the execute_query answer")
PY
