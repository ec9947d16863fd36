#!/usr/bin/env bash
# import_data and write_data through the whole request path (the command channel as the
# interface calls it, the dispatcher, the connection's live client) against a local influxd,
# side by side with the server's own tools writing the same points:
#   import_data of N CSV rows (the rows as the interface sends them) ÷ `influx -import` of the
#   same points (which writes in batches of 5,000; the import uses the same batch size),
#   write_data of N line-protocol lines at the page's default batch size (1,000) ÷ one curl
#   POST of the whole text to /write.
# Each run is a pair of each: both sides back to back, their order alternating from run to run;
# the script prints every pair's ratio, then the median of the pairs, with the load average
# beside each. Each database is read back and counted. The channel process's resident memory is
# read from /proc before each request, its peak during it (VmHWM, reset first) and after it; its
# CPU time during the request is printed beside that of influx -import (time(1)), which tells
# what the core does that the tool does not, whatever the load.
#
#   bench/run_channel_write.sh
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/release), QV_BENCH_ROWS the number
# of rows (default 1000000), QV_BENCH_BATCH the import's batch size (default 5000, that of
# influx -import), QV_BENCH_WRITE_BATCH the write's (default 1000, the write dialog's),
# QV_BENCH_RUNS the pairs of each (default 5). QV_BENCH_PERF=PREFIX records each request of the
# channel process with `perf record -g` into PREFIX.<command>.<run>.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/release}"
n="${QV_BENCH_ROWS:-1000000}"
batch="${QV_BENCH_BATCH:-5000}"
write_batch="${QV_BENCH_WRITE_BATCH:-1000}"
runs="${QV_BENCH_RUNS:-5}"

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

python3 - "$work" "$n" "$batch" "$runs" "$write_batch" <<'PY'
import json, random, sys
work, n, batch, runs, write_batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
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
        "options": {"batch_size": write_batch}}))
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
# CPU time of the channel process so far (user + system), in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$channel_pid/stat"; }
tick_hz="$(getconf CLK_TCK)"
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
  local c0 c1
  c0="$(ticks)"
  t0="$(now_ms)"
  curl -s -o "$work/answer" -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data-binary "@$2" "http://127.0.0.1:$channel_port/ipc/$1"
  t1="$(now_ms)"
  c1="$(ticks)"
  echo "$(((c1 - c0) * 1000 / tick_hz))" >"$work/cpu_ms"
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
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "== $(date -u +%FT%TZ) $n rows, $runs pairs; import_data in batches of $batch, write_data in batches of $write_batch; bodies: import_data $((body_import / 1000)) kB, write_data $((body_write / 1000)) kB; load $(load)"
pairs="$work/pairs.txt"
: >"$pairs"
mkdir -p "$work/batches" && split -l "$write_batch" -d -a 6 "$work/points.lp" "$work/batches/"
for r in $(seq 0 $((runs - 1))); do
  for f in "$work"/batches/*; do printf 'url = "%s"\ndata-binary = "@%s"\nnext\n' "$base/write?db=wr_batches$r" "$f"; done | sed '$d' >"$work/batches-$r.curl"
done
for r in $(seq 0 $((runs - 1))); do
  for db in "imp_qv$r" "imp_ref$r" "wr_qv$r" "wr_ref$r"; do query "CREATE DATABASE $db"; done

  # import_data and influx -import, in turn (the reference first in odd runs)
  ours_import() { read -r t0 t1 before peak after < <(channel_call import_data "$work/import-$r.json" "$r"); import_answer="$(head -c 200 "$work/answer")"; cp "$work/cpu_ms" "$work/import_cpu_ms"; }
  ref_import() {
    t2="$(now_ms)"
    /usr/bin/time -f "%U %S" -o "$work/ref_cpu" influx -import -path="$work/import-ref-$r.txt" \
      -precision=ns -host 127.0.0.1 -port "$http_port" >"$work/influx-import.log" 2>&1
    t3="$(now_ms)"
  }
  if ((r % 2)); then ref_import; ours_import; else ours_import; ref_import; fi
  at_load="$(load)"
  python3 -c "import sys; a,b,c,d=map(float,sys.argv[1:5]); bi,pk,af,body=map(int,sys.argv[5:9]); print(f'import_data {b-a:8.0f} ms ({sys.argv[9]} stored)  influx -import {d-c:8.0f} ms ({sys.argv[10]} stored)  ratio {(b-a)/(d-c):.2f}  RSS before {bi/1024:.0f} MiB, peak growth {(pk-bi)/1024:.0f} MiB = {(pk-bi)*1024/body:.2f}x the body, after {af/1024:.0f} MiB = {af/bi:.2f}x before  load {sys.argv[11]}'); open(sys.argv[12],'a').write(f'import {(b-a)/(d-c):.4f} {(pk-bi)*1024/body:.4f} {sys.argv[11]}\n')" \
    "$t0" "$t1" "$t2" "$t3" "$before" "$peak" "$after" "$body_import" "$(count "imp_qv$r")" "$(count "imp_ref$r")" "$at_load" "$pairs"
  echo "   answer: $import_answer"
  echo "   CPU: import_data (the channel process) $(cat "$work/import_cpu_ms") ms, influx -import $(awk '{printf "%.0f", ($1 + $2) * 1000}' "$work/ref_cpu") ms"
  echo "   the same body to a command that ignores it: $(channel_only "$work/import-$r.json") s"

  # write_data and one curl POST, in turn
  ours_write() { read -r t0 t1 before peak after < <(channel_call write_data "$work/write-$r.json" "$r"); write_answer="$(head -c 200 "$work/answer")"; cp "$work/cpu_ms" "$work/write_cpu_ms"; }
  ref_write() {
    t2="$(now_ms)"
    curl -s -o /dev/null --data-binary "@$work/points.lp" "$base/write?db=wr_ref$r"
    t3="$(now_ms)"
  }
  if ((r % 2)); then ref_write; ours_write; else ours_write; ref_write; fi
  at_load="$(load)"
  python3 -c "import sys; a,b,c,d=map(float,sys.argv[1:5]); bi,pk,af,body=map(int,sys.argv[5:9]); print(f'write_data  {b-a:8.0f} ms ({sys.argv[9]} stored)  one curl POST {d-c:8.0f} ms ({sys.argv[10]} stored)  ratio {(b-a)/(d-c):.2f}  RSS before {bi/1024:.0f} MiB, peak growth {(pk-bi)/1024:.0f} MiB = {(pk-bi)*1024/body:.2f}x the body, after {af/1024:.0f} MiB = {af/bi:.2f}x before  load {sys.argv[11]}'); open(sys.argv[12],'a').write(f'write {(b-a)/(d-c):.4f} {(pk-bi)*1024/body:.4f} {sys.argv[11]}\n')" \
    "$t0" "$t1" "$t2" "$t3" "$before" "$peak" "$after" "$body_write" "$(count "wr_qv$r")" "$(count "wr_ref$r")" "$at_load" "$pairs"
  echo "   answer: $write_answer"
  echo "   CPU: write_data (the channel process) $(cat "$work/write_cpu_ms") ms"
  # The server's own share: the same batches, posted by curl one after another on one connection.
  query "CREATE DATABASE wr_batches$r"
  t4="$(now_ms)"
  curl -s -o /dev/null -K "$work/batches-$r.curl"
  t5="$(now_ms)"
  echo "   the same $write_batch-line batches as curl POSTs in turn on one connection: $(python3 -c "import sys; print(round(float(sys.argv[2]) - float(sys.argv[1])))" "$t4" "$t5") ms ($(count "wr_batches$r") stored)"
  python3 -c "import sys; a,b,c,d=map(float,sys.argv[1:5]); open(sys.argv[5],'a').write(f'batches {(b-a)/(d-c):.4f}\n')" "$t0" "$t1" "$t4" "$t5" "$pairs"
  query "DROP DATABASE wr_batches$r"
  echo "   the same body to a command that ignores it: $(channel_only "$work/write-$r.json") s"
  for db in "imp_qv$r" "imp_ref$r" "wr_qv$r" "wr_ref$r"; do query "DROP DATABASE $db"; done
done
python3 - "$pairs" <<'PY'
import statistics, sys
rows = [l.split(None, 3) for l in open(sys.argv[1]) if l.strip()]
batches = [float(r[1]) for r in rows if r[0] == "batches"]
for what, goal, peak_goal in (("import", "1.1", "2"), ("write", "1.1", "1.3")):
    mine = [r for r in rows if r[0] == what]
    if not mine:
        continue
    ratios = [float(r[1]) for r in mine]
    peaks = [float(r[2]) for r in mine]
    loads = ", ".join(r[3].split()[0] for r in mine)
    print(f"median of {len(mine)} pairs: {what}_data ÷ reference {statistics.median(ratios):.2f} (goal ≤ {goal}; pairs {' '.join(f'{x:.2f}' for x in ratios)}), "
          f"peak growth {statistics.median(peaks):.2f}x the body (goal ≤ {peak_goal}x), load (1 min) at each pair: {loads}")
if batches:
    print(f"median of {len(batches)} pairs: write_data ÷ the same batches posted by curl {statistics.median(batches):.2f} (pairs {' '.join(f'{x:.2f}' for x in batches)})")
PY
echo "== load $(load) at the end"
