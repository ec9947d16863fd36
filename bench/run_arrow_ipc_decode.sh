#!/usr/bin/env bash
# The Arrow IPC decode benchmark: one stream of QV_BENCH_ROWS rows (default 1,000,000) x 10
# columns written by apache-arrow, decoded by our decoder into a QueryResult and, in the same
# run, by apache-arrow's tableFromIPC plus a read of every cell in Node. Prints the times and
# peak resident memory of each, the ratio Node / ours (above 1: ours is faster) and our peak
# against Node's.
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
out="$build/arrow_ipc_decode"
node_out="$build/arrow_ipc_node.json"
# Node, ours as values and ours written alternate, three times each, each in a process of its
# own (so that each peak is its own), so a slow spell of the machine falls on all three.
: > "$node_out"
for i in 1 2 3; do
  node "$root/bench/arrow_ipc_node.js" read "$stream" 1 >> "$node_out"
  for form in Decode DecodeWritten DecodeAndWrite; do
    QV_ARROW_BENCH_FILE="$stream" "$build/bench/arrow_ipc_decode" --benchmark_repetitions=1 \
      --benchmark_filter="^BM_$form/" --benchmark_out="$out.$form.$i.json" \
      --benchmark_out_format=json "$@" >/dev/null
  done
done

python3 - "$stream" "$node_out" "$out" <<'PY'
import json, os, statistics, sys
size = os.path.getsize(sys.argv[1])
node = [json.loads(line) for line in open(sys.argv[2])]
runs = {}
for form in ("Decode", "DecodeWritten", "DecodeAndWrite"):
    runs[form] = [json.load(open(f"{sys.argv[3]}.{form}.{i}.json"))["benchmarks"][0]
                  for i in (1, 2, 3)]
rows = int(runs["Decode"][0]["rows"])
node_ms = [n["times"][0] for n in node]
print(f"\n{rows} rows x 10 columns, {size / 1e6:.1f} MB of Arrow IPC, 3 runs of each in turn")
print(f"{'reader':<36} {'median ms':>10} {'fastest ms':>10} {'peak MiB':>9} {'growth MiB':>10}")
def line(name, ms, peak, before):
    print(f"{name:<36} {statistics.median(ms):10.1f} {min(ms):10.1f} "
          f"{statistics.median(peak) / 1024:9.1f} {statistics.median(p - b for p, b in zip(peak, before)) / 1024:10.1f}")
line("apache-arrow (Node), every cell", node_ms, [n["peakKiB"] for n in node],
     [n["beforeKiB"] for n in node])
names = {"Decode": "ours, rows as values", "DecodeWritten": "ours, rows kept for the answer",
         "DecodeAndWrite": "ours, kept and written out"}
for form, name in names.items():
    b = runs[form]
    line(name, [x["real_time"] for x in b], [x["peak_kib"] for x in b], [x["before_kib"] for x in b])
text = runs["DecodeAndWrite"][0]["text_bytes"]
print(f"(the rows' answer text, written out: {text / 1e6:.1f} MB)")
node_peak = statistics.median(n["peakKiB"] for n in node)
for form, name in names.items():
    b = runs[form]
    speed = statistics.median(n / x["real_time"] for n, x in zip(node_ms, b))
    peak = statistics.median(x["peak_kib"] for x in b) / node_peak
    print(f"{name}: Node / ours = {speed:.2f} (median of the per-run ratios; target above 1), "
          f"peak / Node's peak = {peak:.2f} (target at most 1.5)")
PY
