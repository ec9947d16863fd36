#!/usr/bin/env bash
# import_data and write_data through the whole request path (the command channel as the
# interface calls it, the dispatcher, the connection's live client) against a local influxd,
# side by side with the server's own tools writing the same points:
#   import_data of N CSV rows (the rows as the interface sends them) ÷ `influx -import` (which
#   writes in batches of 5,000),
#   write_data of N line-protocol lines ÷ one curl POST of the whole text to /write.
# Each database is read back and counted. The channel process's resident memory is read from
# /proc before each request, its peak during it (VmHWM, reset first) and after it.
#
#   bench/run_channel_write.sh
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/release), QV_BENCH_ROWS the number
# of rows (default 1000000), QV_BENCH_BATCH the batch size (default 5000, that of influx
# -import), QV_BENCH_RUNS the runs of each pair (default 2). QV_BENCH_PERF=PREFIX records each
# request of the channel process with `perf record -g` into PREFIX.<command>.<run>.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/release}"
n="${QV_BENCH_ROWS:-1000000}"
batch="${QV_BENCH_BATCH:-5000}"
runs="${QV_BENCH_RUNS:-2}"

# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target channel_write >/dev/null
fi
bin="$build/bench/channel_write"

rows=10
source "$root/bench/influxd_fixture.sh"
channel_pid=""
stop_channel() {
  if [[ -n "$channel_pid" ]]; then kill "$channel_pid" 2>/dev/null || true; wait "$channel_pid" 2>/dev/null || true; fi
  cleanup
}
trap stop_channel EXIT

python3 - "$work" "$n" "$batch" "$runs" <<'PY'
import json, random, sys
work, n, batch, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(11)
start = 1714521600 * 1000000000
hosts = [f"server-{i:02d}" for i in range(20)]
rows, lines = [], []
for i in range(n):
    t, h, u = str(start + i * 1000000000), hosts[i % 20], f"{rnd.random() * 100:.4f}"
    rows.append([t, h, u])
    lines.append(f"cpu,host={h} usage={float(u)!r} {t}")
lp = "\n".join(lines) + "\n"
open(f"{work}/points.lp", "w").write(lp)
def request(db, body):
    return json.dumps({"request": dict({"connection_id": "bench", "database": db}, **body)},
                      separators=(",", ":"), ensure_ascii=False)
mappings = [{"source_field": "time", "target_field": "time", "field_type": "time"},
            {"source_field": "host", "target_field": "host", "field_type": "tag"},
            {"source_field": "usage", "target_field": "usage", "field_type": "field",
             "data_type": "number"}]
for r in range(runs):
    open(f"{work}/import-{r}.json", "w").write(request(f"imp_qv{r}", {
        "measurement": "cpu", "field_mappings": mappings, "data": rows,
        "options": {"batch_size": batch}}))
    open(f"{work}/write-{r}.json", "w").write(request(f"wr_qv{r}", {
        "measurement": "cpu", "format": "LineProtocol", "data": lp,
        "options": {"batch_size": batch}}))
    with open(f"{work}/import-ref-{r}.txt", "w") as f:
        f.write(f"# DML\n# CONTEXT-DATABASE: imp_ref{r}\n")
        f.write(lp)
PY

mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state" \
  GLIBC_TUNABLES="${QV_BENCH_TUNABLES:-}" "$bin" "$http_port" >"$work/channel.txt" 2>"$work/channel.log" &
channel_pid=$!
for _ in $(seq 1 200); do [[ -s "$work/channel.txt" ]] && break; sleep 0.05; done
read -r channel_port token <"$work/channel.txt"

kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$channel_pid/status"; }
now_ms() { python3 -c 'import time; print(time.monotonic() * 1000)'; }
query() { curl -sf -XPOST "$base/query" --data-urlencode "q=$1" >/dev/null; }
count() {
  curl -sf "$base/query?db=$1" --data-urlencode 'q=SELECT COUNT(usage) FROM cpu' |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["results"][0]; print(r["series"][0]["values"][0][1] if "series" in r else 0)'
}
# One request through the channel: "ms before_kb peak_kb after_kb", the answer in $work/answer.
channel_call() {
  local before peak after t0 t1
  before="$(kb VmRSS)"
  echo 5 >"/proc/$channel_pid/clear_refs"
  local perf_pid=""
  if [[ -n "${QV_BENCH_PERF:-}" ]]; then
    perf record -q -g -p "$channel_pid" -o "$QV_BENCH_PERF.$1.$3" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.5
  fi
  t0="$(now_ms)"
  curl -s -o "$work/answer" -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data-binary "@$2" "http://127.0.0.1:$channel_port/ipc/$1"
  t1="$(now_ms)"
  if [[ -n "$perf_pid" ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
  peak="$(kb VmHWM)"
  sleep 2
  after="$(kb VmRSS)"
  echo "$t0 $t1 $before $peak $after"
}

# The channel alone: the same body read and parsed by a command that ignores it.
channel_only() {
  curl -s -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $token" \
    -H "Content-Type: application/json" --data-binary "@$1" \
    "http://127.0.0.1:$channel_port/ipc/get_platform_info"
  sleep 1  # the memory goes back after the answer
}
body_import="$(wc -c <"$work/import-0.json")"
body_write="$(wc -c <"$work/write-0.json")"
echo "== $n rows, batches of $batch, $runs runs; bodies: import_data $((body_import / 1000)) kB, write_data $((body_write / 1000)) kB"
for r in $(seq 0 $((runs - 1))); do
  for db in "imp_qv$r" "imp_ref$r" "wr_qv$r" "wr_ref$r"; do query "CREATE DATABASE $db"; done

  read -r t0 t1 before peak after < <(channel_call import_data "$work/import-$r.json" "$r")
  import_answer="$(head -c 200 "$work/answer")"
  t2="$(now_ms)"
  influx -import -path="$work/import-ref-$r.txt" -precision=ns -host 127.0.0.1 -port "$http_port" \
    >"$work/influx-import.log" 2>&1
  t3="$(now_ms)"
  python3 -c "import sys; a,b,c,d=map(float,sys.argv[1:5]); bi,pk,af,body=map(int,sys.argv[5:9]); print(f'import_data {b-a:8.0f} ms ({sys.argv[9]} stored)  influx -import {d-c:8.0f} ms ({sys.argv[10]} stored)  ratio {(b-a)/(d-c):.2f}  RSS before {bi/1024:.0f} MiB, peak growth {(pk-bi)/1024:.0f} MiB = {(pk-bi)*1024/body:.2f}x the body, after {af/1024:.0f} MiB = {af/bi:.2f}x before')" \
    "$t0" "$t1" "$t2" "$t3" "$before" "$peak" "$after" "$body_import" "$(count "imp_qv$r")" "$(count "imp_ref$r")"
  echo "   answer: $import_answer"
  echo "   the same body to a command that ignores it: $(channel_only "$work/import-$r.json") s"

  read -r t0 t1 before peak after < <(channel_call write_data "$work/write-$r.json" "$r")
  write_answer="$(head -c 200 "$work/answer")"
  t2="$(now_ms)"
  curl -s -o /dev/null --data-binary "@$work/points.lp" "$base/write?db=wr_ref$r"
  t3="$(now_ms)"
  python3 -c "import sys; a,b,c,d=map(float,sys.argv[1:5]); bi,pk,af,body=map(int,sys.argv[5:9]); print(f'write_data  {b-a:8.0f} ms ({sys.argv[9]} stored)  one curl POST {d-c:8.0f} ms ({sys.argv[10]} stored)  ratio {(b-a)/(d-c):.2f}  RSS before {bi/1024:.0f} MiB, peak growth {(pk-bi)/1024:.0f} MiB = {(pk-bi)*1024/body:.2f}x the body, after {af/1024:.0f} MiB = {af/bi:.2f}x before')" \
    "$t0" "$t1" "$t2" "$t3" "$before" "$peak" "$after" "$body_write" "$(count "wr_qv$r")" "$(count "wr_ref$r")"
  echo "   answer: $write_answer"
  echo "   the same body to a command that ignores it: $(channel_only "$work/write-$r.json") s"
  for db in "imp_qv$r" "imp_ref$r" "wr_qv$r" "wr_ref$r"; do query "DROP DATABASE $db"; done
done
