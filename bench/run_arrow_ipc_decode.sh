#!/usr/bin/env bash
# The Arrow IPC decode benchmark: one stream of QV_BENCH_ROWS rows (default 1,000,000) x 10
# columns written by apache-arrow, decoded by our decoder into a QueryResult and, in the same
# run, by apache-arrow's tableFromIPC plus a read of every cell in Node. Prints both and the
# ratio Node / ours (above 1: ours is faster).
#
#   bench/run_arrow_ipc_decode.sh [extra benchmark arguments]
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench}"
rows="${QV_BENCH_ROWS:-1000000}"

# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target arrow_ipc_decode
fi

stream="$build/arrow_ipc_bench.arrows"
node "$root/bench/arrow_ipc_node.js" write "$stream" "$rows"
out="$build/arrow_ipc_decode.json"
node_out="$build/arrow_ipc_node.json"
# Node and ours alternate, three times each, so a slow spell of the machine falls on both.
: > "$node_out"
for i in 1 2 3; do
  node "$root/bench/arrow_ipc_node.js" read "$stream" 1 >> "$node_out"
  QV_ARROW_BENCH_FILE="$stream" "$build/bench/arrow_ipc_decode" --benchmark_repetitions=1 \
    --benchmark_out="$out.$i" --benchmark_out_format=json "$@" >/dev/null
done

python3 - "$stream" "$node_out" "$out".1 "$out".2 "$out".3 <<'PY'
import json, os, statistics, sys
size = os.path.getsize(sys.argv[1])
node = [t for line in open(sys.argv[2]) for t in json.loads(line)["times"]]
ours, rows = [], 0
for path in sys.argv[3:]:
    for b in json.load(open(path))["benchmarks"]:
        if b["name"].startswith("BM_Decode"):
            ours.append(b["real_time"]); rows = int(b["rows"])
print(f"\n{rows} rows x 10 columns, {size / 1e6:.1f} MB of Arrow IPC")
for name, t in (("apache-arrow (Node)", node), ("ours", ours)):
    print(f"{name:<22} median {statistics.median(t):8.1f} ms  fastest {min(t):8.1f} ms")
print(f"\nNode / ours: {statistics.median(node) / statistics.median(ours):.2f} (medians), "
      f"{min(node) / min(ours):.2f} (fastest)  target: above 1")
PY
