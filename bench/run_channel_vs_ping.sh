#!/usr/bin/env bash
# Command-channel round trips on one connection and on 16 against influxd's own /ping on the
# same machine, with each server's context switches per round trip (bench/channel_vs_ping.cpp),
# and the threads an idle `quorvanta --headless` holds.
#
#   bench/run_channel_vs_ping.sh [seconds per side and round] [rounds]
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench-influx).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench-influx}"

# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target channel_vs_ping quorvanta >/dev/null
fi

rows=10
source "$root/bench/influxd_fixture.sh"

HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data-home" \
  XDG_CACHE_HOME="$work/cache" "$build/bench/channel_vs_ping" "$http_port" "${1:-1}" "${2:-5}" "$influxd_pid"

# The application itself, idle after start-up.
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data-home" \
  XDG_CACHE_HOME="$work/cache" "$build/quorvanta" --headless >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
for _ in $(seq 1 200); do
  grep -q "Quorvanta interface" "$work/app.out" 2>/dev/null && break
  sleep 0.05
done
sleep 2
echo "quorvanta --headless idle: $(ls /proc/$app_pid/task | wc -l) threads:" \
  "$(cat /proc/$app_pid/task/*/comm | sort | uniq -c | tr -s ' ' | tr '\n' ',')"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
