#!/usr/bin/env bash
# Time to first byte and peak server memory for 16 parallel 1 MiB mid-file ranges of a 1 GiB
# sparse preview, against curl reading the same bytes through file:// in the same run.
# Usage: bench/run_video_range.sh [path to the quorvanta binary]
set -euo pipefail
BIN=${1:-build/bench-rel/quorvanta}
TMP=$(mktemp -d)
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$TMP"' EXIT
export HOME=$TMP XDG_CACHE_HOME=$TMP/cache XDG_CONFIG_HOME=$TMP/config XDG_DATA_HOME=$TMP/data
DIR=$XDG_CACHE_HOME/quorvanta/video_previews
mkdir -p "$DIR"
truncate -s 1G "$DIR/big.mp4"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
QUORVANTA_VIDEO_PORT_RANGE="$PORT-$PORT" QUORVANTA_PORT_RANGE="$((PORT + 1))-$((PORT + 1))" \
  "$BIN" --headless >"$TMP/log" 2>&1 &
PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done
rss0=$(awk '/VmRSS/ {print $2}' /proc/$PID/status)
START=$((512 * 1024 * 1024))
END=$((START + 1024 * 1024 - 1))
ENC=$(python3 -c "import urllib.parse,sys; print(urllib.parse.quote(sys.argv[1], safe=''))" "$DIR/big.mp4")
run() {  # $1: url, $2: extra curl args, $3: curl timing variable
  for i in $(seq 16); do
    curl -s -o /dev/null $2 -w "%{$3}\n" "$1" &
  done | sort -n | awk '{a[NR]=$1} END {printf "median %.2f ms, max %.2f ms\n", a[int((NR+1)/2)]*1000, a[NR]*1000}'
  wait
}
echo "server, first byte: $(run "http://127.0.0.1:$PORT/video/$ENC" "-H Range:bytes=$START-$END" time_starttransfer)"
echo "server, whole range: $(run "http://127.0.0.1:$PORT/video/$ENC" "-H Range:bytes=$START-$END" time_total)"
batch() {  # wall time of 16 parallel whole-range reads
  local t0 t1
  t0=$(date +%s%N)
  for i in $(seq 16); do curl -s -o /dev/null $2 "$1" & done
  wait
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000000)) ms"
}
echo "16 in parallel, wall time: server $(batch "http://127.0.0.1:$PORT/video/$ENC" "-H Range:bytes=$START-$END"), file:// $(batch "file://$DIR/big.mp4" "-r $START-$END")"
hwm=$(awk '/VmHWM/ {print $2}' /proc/$PID/status)
echo "server RSS before: ${rss0} KiB, peak after: ${hwm} KiB"
