#!/usr/bin/env bash
# Start-up and idle memory of `quorvanta --headless` against influxd on the same machine, in one
# run: interleaved pairs of starts (the program to its interface line, influxd to its first
# answered /ping), each with the files an earlier start left (its home, influxd's data folder)
# and, for a few pairs, in empty folders as on a first run; the idle RSS of both a few seconds
# after they are up; and the time of `quorvanta --version`. Prints medians and the ratios of the
# pairs.
#
#   bench/run_startup.sh [pairs] [idle seconds]
#
# Builds the Release program in QV_BENCH_BUILD_DIR (default build/bench-influx) unless
# QV_BENCH_BINARY names a program to measure. Every process gets its files in a temporary folder.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pairs="${1:-15}"
idle="${2:-3}"
if [[ -n "${QV_BENCH_BINARY:-}" ]]; then
  program="$QV_BENCH_BINARY"
else
  build="${QV_BENCH_BUILD_DIR:-$root/build/bench-influx}"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target quorvanta >/dev/null
  program="$build/quorvanta"
fi
command -v influxd >/dev/null || { echo "influxd is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 - "$program" "$pairs" "$idle" "$work" <<'PY'
import os, shutil, socket, statistics, subprocess, sys, time

program, pairs, idle, work = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def home(name, fresh):
    h = os.path.join(work, name)
    if fresh:
        shutil.rmtree(h, ignore_errors=True)
    os.makedirs(h, exist_ok=True)
    env = dict(os.environ, HOME=h, XDG_CONFIG_HOME=h + "/config", XDG_DATA_HOME=h + "/data",
               XDG_CACHE_HOME=h + "/cache", XDG_STATE_HOME=h + "/state")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "QUORVANTA_BRIDGE_PORT", "QUORVANTA_BRIDGE_TOKEN"):
        env.pop(k, None)
    return h, env


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def start_quorvanta(keep, fresh=False):
    """Milliseconds from the start to the interface line; with `keep`, the running process."""
    _, env = home("quorvanta", fresh)
    t0 = time.monotonic()
    p = subprocess.Popen([program, "--headless"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    line = p.stdout.readline()
    took = (time.monotonic() - t0) * 1000
    if not line.startswith(b"Quorvanta interface: "):
        stop(p)
        sys.exit(f"quorvanta --headless printed {line!r}")
    if keep:
        return took, p
    stop(p)
    return took, None


def start_influxd(keep, fresh=False):
    """Milliseconds from the start to the first answered /ping."""
    h, env = home("influxd", fresh)
    port, rpc = free_port(), free_port()
    with open(h + "/influxdb.conf", "w") as f:
        f.write(f"""reporting-disabled = true
bind-address = "127.0.0.1:{rpc}"
[meta]
  dir = "{h}/meta"
[data]
  dir = "{h}/data"
  wal-dir = "{h}/wal"
  query-log-enabled = false
[http]
  bind-address = "127.0.0.1:{port}"
  log-enabled = false
[monitor]
  store-enabled = false
[continuous_queries]
  enabled = false
""")
    t0 = time.monotonic()
    p = subprocess.Popen(["influxd", "-config", h + "/influxdb.conf"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=env)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                if s.recv(64).startswith(b"HTTP/1.1 204"):
                    break
        except OSError:
            pass
        if p.poll() is not None:
            sys.exit("influxd ended before answering /ping")
        if time.monotonic() - t0 > 30:
            stop(p)
            sys.exit("influxd did not answer /ping within 30 s")
        time.sleep(0.001)
    took = (time.monotonic() - t0) * 1000
    if keep:
        return took, p
    stop(p)
    return took, None


def run_pairs(count, fresh):
    """Interleaved pairs whose order alternates: both times and their ratios."""
    ours, theirs, ratios = [], [], []
    for i in range(count):
        if i % 2 == 0:
            a, _ = start_quorvanta(False, fresh)
            b, _ = start_influxd(False, fresh)
        else:
            b, _ = start_influxd(False, fresh)
            a, _ = start_quorvanta(False, fresh)
        ours.append(a)
        theirs.append(b)
        ratios.append(a / b)
    return ours, theirs, ratios


first = run_pairs(max(1, min(5, pairs)), True)
ours, theirs, ratios = run_pairs(pairs, False)

# Idle memory: both up side by side, measured after the same wait.
rounds = max(1, min(3, pairs))
idle_ours, idle_theirs = [], []
for _ in range(rounds):
    _, q = start_quorvanta(True)
    _, d = start_influxd(True)
    time.sleep(idle)
    idle_ours.append(rss_mib(q.pid))
    idle_theirs.append(rss_mib(d.pid))
    stop(q)
    stop(d)

# --version, and a program that does nothing, for the cost of starting any process here.
def timed(argv, runs=max(10, pairs * 2)):
    ts = []
    for _ in range(runs):
        t0 = time.monotonic()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        ts.append((time.monotonic() - t0) * 1000)
    return statistics.median(ts)

version = timed([program, "--version"])
nothing = timed(["/bin/true"])

med = statistics.median
print(f"pairs: {pairs}, idle after {idle:g} s ({rounds} rounds), program: {program}")
print(f"start to interface line / first /ping: quorvanta {med(ours):.1f} ms, "
      f"influxd {med(theirs):.1f} ms, ratio {med(ratios):.2f} "
      f"(pairs {min(ratios):.2f} to {max(ratios):.2f}; target 0.5 or better)")
print(f"first run, empty folders ({len(first[0])} pairs): quorvanta {med(first[0]):.1f} ms, "
      f"influxd {med(first[1]):.1f} ms, ratio {med(first[2]):.2f}")
print(f"idle RSS: quorvanta {med(idle_ours):.1f} MiB, influxd {med(idle_theirs):.1f} MiB "
      f"(target under 20 MiB)")
print(f"--version: {version:.1f} ms (/bin/true {nothing:.1f} ms; target under 20 ms)")
PY
