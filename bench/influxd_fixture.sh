# Sourced by the benchmark scripts: starts influxd on free loopback ports with its files in a
# temporary folder (removed on exit, with influxd stopped) and writes $rows points of "cpu" into
# the database "bench", spread over $fixture_hosts hosts (default 20); with
# $fixture_monitor_interval ("10s") the server keeps its own statistics in "_internal". Sets work,
# base (the server's address) and http_port.
work="$(mktemp -d)"
influxd_pid=""
cleanup() {
  if [[ -n "$influxd_pid" ]]; then kill "$influxd_pid" 2>/dev/null || true; wait "$influxd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
http_port="$(free_port)"
rpc_port="$(free_port)"
cat >"$work/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$rpc_port"
[meta]
  dir = "$work/meta"
[data]
  dir = "$work/data"
  wal-dir = "$work/wal"
  query-log-enabled = false
[http]
  enabled = true
  bind-address = "127.0.0.1:$http_port"
  auth-enabled = false
  log-enabled = false
  max-body-size = 0
[monitor]
$(if [[ -n "${fixture_monitor_interval:-}" ]]; then
  printf '  store-enabled = true\n  store-interval = "%s"\n' "$fixture_monitor_interval"
else
  echo '  store-enabled = false'
fi)
[continuous_queries]
  enabled = false
CONF
HOME="$work" influxd -config "$work/influxdb.conf" >"$work/influxd.log" 2>&1 &
influxd_pid=$!
base="http://127.0.0.1:$http_port"
for _ in $(seq 1 200); do
  curl -sf -o /dev/null "$base/ping" && break
  sleep 0.05
done
curl -sf -o /dev/null -XPOST "$base/query" --data-urlencode 'q=CREATE DATABASE bench'

# The rows: two tags, four fields, one point per second, written in batches of 50,000 lines.
python3 - "$work" "$rows" "${fixture_hosts:-20}" <<'PY'
import random, sys
work, rows, host_count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(7)
hosts = [f"server-{i:02d}" for i in range(host_count)]
regions = ["eu-west", "us-east", "ap-south"]
start = 1714521600
batch, n = [], 0
for i in range(rows):
    batch.append(f"cpu,host={hosts[i % host_count]},region={regions[i % 3]} "
                 f"usage={rnd.random() * 100:.4f},idle={rnd.random() * 100:.4f},"
                 f"count={rnd.randrange(100000)}i,ok={'true' if i % 2 else 'false'} "
                 f"{(start + i) * 1000000000}")
    if len(batch) == 50000 or i == rows - 1:
        open(f"{work}/batch-{n:03d}.lp", "w").write("\n".join(batch) + "\n")
        batch, n = [], n + 1
PY
for f in "$work"/batch-*.lp; do
  curl -sf -o /dev/null -XPOST "$base/write?db=bench" --data-binary "@$f"
done
