#!/usr/bin/env bash
# Times download_update of a 256 MiB package from a local server (the tests' fake release
# server, sending with sendfile) through the command channel, against curl -o of the same file
# in the same run, alternating; prints the ratio of the medians and the core's peak memory. Both
# sides replace the file of their previous run.
#
#   bench/run_update_download.sh
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench-rel), QV_BENCH_PACKAGE_MIB
# the package size (default 256), QV_BENCH_RUNS the runs per side (default 5).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QV_BENCH_BUILD_DIR:-$ROOT/build/bench-rel}
REPS=${QV_BENCH_RUNS:-5}
SIZE_MIB=${QV_BENCH_PACKAGE_MIB:-256}
# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
  cmake --build "$BUILD" --target quorvanta >/dev/null
fi
BIN=$BUILD/quorvanta
TMP=$(mktemp -d)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$TMP"' EXIT
export HOME=$TMP/home XDG_CACHE_HOME=$TMP/home/cache XDG_CONFIG_HOME=$TMP/home/config XDG_DATA_HOME=$TMP/home/data
mkdir -p "$HOME" "$TMP/served"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
PY=$(command -v /usr/bin/python3 || command -v python3)
free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

NAME=Quorvanta_9.0.0_amd64.deb
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$TMP/served/$NAME"
SUM=$(sha256sum "$TMP/served/$NAME" | cut -d' ' -f1)
BYTES=$(stat -c %s "$TMP/served/$NAME")

FEED_PORT=$(free_port)
"$PY" "$ROOT/tests/peers/updates/fake_release_server.py" --port "$FEED_PORT" --files "$TMP/served" >"$TMP/feed.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$FEED_PORT/__requests" && break; sleep 0.1; done
URL="http://127.0.0.1:$FEED_PORT/files/$NAME"
RELEASE="{\"tag_name\":\"v9.0.0\",\"name\":\"n\",\"body\":\"b\",\"html_url\":\"h\",\"published_at\":\"p\",\"prerelease\":false,\"draft\":false,\"assets\":[{\"name\":\"$NAME\",\"browser_download_url\":\"$URL\",\"content_type\":\"x\",\"size\":$BYTES,\"digest\":\"sha256:$SUM\"}]}"
curl -s -o /dev/null -X POST --data "{\"latest\":{\"status\":200,\"body\":$RELEASE},\"releases\":{\"status\":200,\"body\":[$RELEASE]}}" "http://127.0.0.1:$FEED_PORT/__control"

BRIDGE=$(free_port)
FRONT=$(free_port)
VIDEO=$(free_port)
TOKEN=bench-update-download-token-0123
QUORVANTA_BRIDGE_PORT=$BRIDGE QUORVANTA_BRIDGE_TOKEN=$TOKEN QUORVANTA_PORT_RANGE="$FRONT-$FRONT" \
  QUORVANTA_VIDEO_PORT_RANGE="$VIDEO-$VIDEO" QUORVANTA_UPDATE_FEED="http://127.0.0.1:$FEED_PORT/repos/qv/app/releases" \
  "$BIN" --headless >"$TMP/core.log" 2>&1 &
PID=$!
PIDS+=($PID)
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$BRIDGE/" && break; sleep 0.1; done
rss0=$(awk '/VmRSS/ {print $2}' /proc/$PID/status)

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# CPU milliseconds (user + system) the core has used so far.
core_cpu() { awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' /proc/$PID/stat; }
curl_times=()
core_times=()
curl_cpu=()
core_cpus=()
for i in $(seq "$REPS"); do
  t0=$(date +%s%N)
  cpu=$( { /usr/bin/time -f '%U %S' curl -s -f -o "$TMP/curl.out" -A Quorvanta-Updater/0.1 "$URL"; } 2>&1 )
  curl_times+=("$(ms "$t0")")
  curl_cpu+=("$(awk '{print int(($1 + $2) * 1000)}' <<<"$cpu")")
  c0=$(core_cpu)
  t0=$(date +%s%N)
  answer=$(curl -s -f -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    --data "{\"downloadUrl\":\"$URL\",\"version\":\"v9.0.0\"}" "http://127.0.0.1:$BRIDGE/ipc/download_update")
  core_times+=("$(ms "$t0")")
  core_cpus+=("$(( $(core_cpu) - c0 ))")
  [ "$(stat -c %s "$XDG_CACHE_HOME/quorvanta/quorvanta_updates/$NAME")" = "$BYTES" ] || { echo "bad download: $answer"; exit 1; }
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mc=$(median "${curl_times[@]}")
mq=$(median "${core_times[@]}")
hwm=$(awk '/VmHWM/ {print $2}' /proc/$PID/status)
echo "package: $SIZE_MIB MiB, $REPS runs each, interleaved"
echo "curl -o:          ${curl_times[*]} ms (median $mc ms)"
echo "download_update:  ${core_times[*]} ms (median $mq ms)"
awk -v q="$mq" -v c="$mc" 'BEGIN {printf "ratio download_update / curl: %.2f\n", q / c}'
echo "CPU ms, curl -o:         ${curl_cpu[*]} (median $(median "${curl_cpu[@]}"))"
echo "CPU ms, download_update: ${core_cpus[*]} (median $(median "${core_cpus[@]}"))"
echo "core RSS before: ${rss0} KiB, peak after: ${hwm} KiB, after: $(awk '/VmRSS/ {print $2}' /proc/$PID/status) KiB"
