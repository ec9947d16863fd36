#!/usr/bin/env bash
# The tree's children of a database with 10,000 measurements (get_tree_children through the
# command channel of `quorvanta --headless`, connected to a local influxd) against curl asking
# influxd itself for SHOW MEASUREMENTS of the same database, both timed the same way (curl's own
# time_total of one request on a fresh connection), the two in turn, and prints the median of the
# pairs' ratios with the load beside it, the answers' bytes per node, the date and the build.
#
#   bench/run_tree_children.sh
#
# QV_BENCH_BUILD_DIR names the build folder (default build/release), QV_BENCH_MEASUREMENTS the
# number of measurements (default 10000), QV_BENCH_RUNS the pairs (default 15).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/release}"
measurements="${QV_BENCH_MEASUREMENTS:-10000}"
runs="${QV_BENCH_RUNS:-15}"
# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake --build "$build" --target quorvanta >/dev/null
fi

rows=1
source "$root/bench/influxd_fixture.sh"
# One point in each of the measurements.
python3 - "$work/measurements.lp" "$measurements" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for i in range(n):
        f.write(f"m{i:05d},host=a value={i} {1714521600000000000 + i}\n")
PY
curl -sf -o /dev/null -XPOST "$base/write?db=bench" --data-binary "@$work/measurements.lp"

port="$(free_port)"
token=bench-token-0123456789
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data-home" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" QUORVANTA_BRIDGE_PORT="$port" \
  QUORVANTA_BRIDGE_TOKEN="$token" "$build/quorvanta" --headless >"$work/out.txt" 2>"$work/err.txt" &
program=$!
trap 'kill "$program" 2>/dev/null; wait "$program" 2>/dev/null; cleanup' EXIT
mkdir -p "$work/run" && chmod 700 "$work/run"
for _ in $(seq 100); do grep -q "Quorvanta interface" "$work/out.txt" && break; sleep 0.1; done

call() {
  curl -sf -XPOST "http://127.0.0.1:$port/ipc/$1" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "$2"
}
call create_connection "{\"config\":{\"id\":\"bench\",\"name\":\"bench\",\"dbType\":\"influxdb\",\"version\":\"1.x\",\"host\":\"127.0.0.1\",\"port\":$http_port,\"database\":\"bench\",\"ssl\":false,\"timeout\":120}}" >/dev/null
call connect_to_database '{"connectionId":"bench"}' >/dev/null
children='{"connectionId":"bench","parentNodeId":"bench/db_bench","nodeType":"database"}'

tree() {
  curl -sf -o "$work/tree.json" -w '%{time_total}\n' -XPOST "http://127.0.0.1:$port/ipc/get_tree_children" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$children"
}
show() {
  curl -sf -o "$work/show.json" -w '%{time_total}\n' -G "$base/query" \
    --data-urlencode db=bench --data-urlencode 'q=SHOW MEASUREMENTS'
}
tree >/dev/null
show >/dev/null
: >"$work/pairs.txt"
: >"$work/load.txt"
for _ in $(seq "$runs"); do
  cut -d' ' -f1 /proc/loadavg >>"$work/load.txt"
  echo "$(tree) $(show)" >>"$work/pairs.txt"
done

python3 - "$work" "$measurements" "$build" <<'PY'
import datetime, json, statistics, sys
work, n, build = sys.argv[1], int(sys.argv[2]), sys.argv[3]
pairs = [tuple(float(x) for x in l.split()) for l in open(f"{work}/pairs.txt") if l.strip()]
loads = [float(l) for l in open(f"{work}/load.txt") if l.strip()]
nodes = json.load(open(f"{work}/tree.json"))
# The database's retention policies come first, then one node per measurement: the bench's and
# the fixture's "cpu".
measured = [x for x in nodes if x["nodeType"].lower() == "measurement"]
assert len(measured) == n + 1, f"{len(measured)} measurement nodes for {n} + 1 measurements"
tree_bytes = len(open(f"{work}/tree.json", "rb").read())
show_bytes = len(open(f"{work}/show.json", "rb").read())
ratios = [t / s for t, s in pairs]
print(f"{datetime.date.today()}, build {build}, load average {min(loads):.1f}-{max(loads):.1f}")
print(f"{n} measurements, {len(pairs)} pairs in turn, each request timed by curl (time_total)")
print(f"get_tree_children median {statistics.median(t for t, _ in pairs) * 1000:8.1f} ms, "
      f"{tree_bytes / n:.0f} bytes per node")
print(f"SHOW MEASUREMENTS median {statistics.median(s for _, s in pairs) * 1000:8.1f} ms, "
      f"{show_bytes / n:.0f} bytes per name")
print(f"tree / SHOW MEASUREMENTS: median of pairs {statistics.median(ratios):.2f} (goal <= 1.2); "
      "pairs: " + " ".join(f"{r:.2f}" for r in ratios))
PY
