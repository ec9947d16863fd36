#!/usr/bin/env bash
# Times a 1,000,000-row, 4-column SELECT from the fake IoTDB server (several fetches) through the
# IoTDB client into a QueryResult, against a plain Python client that sends the same calls and
# reads the same replies as raw frames, the two in turn run by run, and prints the median of the
# per-run ratios together with the fake's own time to encode the replies.
#
#   bench/run_iotdb_select.sh
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench-iotdb), QV_BENCH_ROWS the
# number of rows (default 1000000), QV_BENCH_BATCH the rows per fetch (default 100000),
# QV_BENCH_RUNS the runs per side (default 5).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench-iotdb}"
rows="${QV_BENCH_ROWS:-1000000}"
batch="${QV_BENCH_BATCH:-100000}"
runs="${QV_BENCH_RUNS:-5}"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" -j3 --target iotdb_select >/dev/null
fi

work="$(mktemp -d)"
port="$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
"$python" "$root/tests/peers/iotdb/fake_iotdb.py" --port "$port" --record "$work/record.jsonl" \
  --bench-rows "$rows" --batch-rows "$batch" >"$work/fake.log" 2>&1 &
fake=$!
trap 'kill $fake 2>/dev/null; wait $fake 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 300); do
  "$python" -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
  sleep 0.1
done

statement='SELECT i, d, t, b FROM root.bench.d1'
batches=$(( (rows + batch - 1) / batch ))
# The client and the raw client take turns, run by run; each raw run is a fresh process whose
# one query is timed from its statement on (its start-up is not).
reference="$python '$root/bench/iotdb_raw_client.py' $port '$statement' 0 $batches"
"$build/bench/iotdb_select" "$port" "$statement" "$runs" "$rows" "$reference" >"$work/runs.txt"

"$python" - "$work" "$rows" "$batches" <<'PY'
import json, statistics, sys
work, rows, batches = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
runs = [[float(x) for x in l.split()] for l in open(work + "/runs.txt") if l.strip()]
notes = [json.loads(l)["value"] for l in open(work + "/record.jsonl") if '"note"' in l]
encode = [1000 * (b - a) for a, b in zip([0.0] + notes, notes)]
# The fake notes its encoding time once per query: the client's, then the raw client's.
client_encode, raw_encode = encode[2::2], encode[3::2]
warm = runs[1:]
c = statistics.median(r[0] for r in warm)
r = statistics.median(r[1] for r in warm)
e = statistics.median(raw_encode)
ratio = statistics.median(x[0] / x[1] for x in warm)
print(f"{rows} rows x 4 columns in {batches} batches, {len(warm)} runs per side after one cold "
      f"run, the two sides in turn")
print(f"IoTDB client to QueryResult   median {c:8.1f} ms  (cold run {runs[0][0]:.1f} ms)")
print(f"raw-frame Python client       median {r:8.1f} ms  (of which the fake encodes {e:.1f} ms)")
print(f"fake encoding alone           median {e:8.1f} ms  (during the client's runs "
      f"{statistics.median(client_encode):.1f} ms)")
print(f"client / (encode + transfer) = {ratio:.2f} (median of the per-run ratios; "
      f"{' '.join(f'{x[0] / x[1]:.2f}' for x in warm)})   client time beyond the raw side: "
      f"{c - r:.1f} ms ({(c - r) * 1e6 / rows:.0f} ns per row)")
PY
