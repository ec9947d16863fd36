#!/usr/bin/env bash
# A 3,000,000-row answer read by the interface as it comes, in headless Chromium against the
# program of a build tree (default build/dev; QV_BENCH_BUILD_DIR overrides it) and a local
# influxd: Run to first rows drawn against curl's whole transfer of the same /query from influxd,
# and the tab's heap against influxd's answer. QV_BENCH_ROWS changes the row count, QV_BENCH_RUNS
# the runs per side (default 3).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/dev}"
rows="${QV_BENCH_ROWS:-3000000}"
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake --build "$build" --target quorvanta >/dev/null
fi

source "$root/bench/influxd_fixture.sh"

port="$(free_port)"
token=bench-token-0123456789
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data-home" \
  XDG_CACHE_HOME="$work/cache" QUORVANTA_BRIDGE_PORT="$port" QUORVANTA_BRIDGE_TOKEN="$token" \
  "$build/quorvanta" --headless >"$work/out.txt" 2>"$work/err.txt" &
program=$!
trap 'kill "$program" 2>/dev/null; wait "$program" 2>/dev/null; cleanup' EXIT
for _ in $(seq 100); do grep -q "Quorvanta interface" "$work/out.txt" && break; sleep 0.1; done

call() {
  curl -sf -XPOST "http://127.0.0.1:$port/ipc/$1" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "$2" >/dev/null
}
call save_language_preference '{"language":"en-US"}'
call create_connection "{\"config\":{\"id\":\"bench\",\"name\":\"bench\",\"dbType\":\"influxdb\",\"version\":\"1.x\",\"host\":\"127.0.0.1\",\"port\":$http_port,\"database\":\"bench\",\"ssl\":false,\"timeout\":600,\"queryTimeout\":600}}"
call connect_to_database '{"connectionId":"bench"}'
node "$root/bench/interface_stream.mjs" "http://127.0.0.1:$port/?token=$token" bench bench \
  "SELECT * FROM cpu" "$base" "${QV_BENCH_RUNS:-3}"
