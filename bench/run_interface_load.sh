#!/usr/bin/env bash
# The interface's size in the program and its load time in headless Chromium, measured in one
# run against the program of a build tree (default build/dev; QV_BENCH_BUILD_DIR overrides it).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QV_BENCH_BUILD_DIR:-build/dev}"
# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake --build "$build" --target quorvanta >/dev/null
fi
home="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
token=bench-token-0123456789
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  QUORVANTA_BRIDGE_PORT="$port" QUORVANTA_BRIDGE_TOKEN="$token" \
  "$build/quorvanta" --headless >"$home/out.txt" 2>"$home/err.txt" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do grep -q "Quorvanta interface" "$home/out.txt" && break; sleep 0.1; done
node bench/interface_load.mjs "$build/interface-dist" "http://127.0.0.1:$port/?token=$token" "${QV_BENCH_LOADS:-7}"
