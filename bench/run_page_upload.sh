#!/usr/bin/env bash
# Times the upload of one file (200 MiB by default) through the page in headless Chromium (its
# parts sent four at a time to the program's object transfer, each stored in a local s3rver as
# it comes) against boto3's upload_file of the same file to the same s3rver, alternating run by
# run, and prints the median of the pairs' ratios with the load, the date and the build, and the
# program's resident memory during the uploads above its idle size.
#
#   bench/run_page_upload.sh
#
# QV_BENCH_BUILD_DIR names the build folder (default build/dev), QV_BENCH_MIB the file's size in
# MiB (default 200), QV_BENCH_RUNS the runs per side (default 3).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/dev}"
mib="${QV_BENCH_MIB:-200}"
runs="${QV_BENCH_RUNS:-3}"
python=/usr/bin/python3
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake --build "$build" --target quorvanta >/dev/null
fi

work="$(mktemp -d)"
free_port() { $python -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
s3_port="$(free_port)"
node --openssl-legacy-provider "$root/tests/peers/node_modules/s3rver/bin/s3rver.js" -d "$work/data" -a 127.0.0.1 -p "$s3_port" -s \
  >"$work/s3rver.log" 2>&1 &
server=$!
port="$(free_port)"
token=bench-token-0123456789
HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
  XDG_RUNTIME_DIR="$work/run" QUORVANTA_BRIDGE_PORT="$port" QUORVANTA_BRIDGE_TOKEN="$token" \
  "$build/quorvanta" --headless >"$work/out.txt" 2>"$work/err.txt" &
program=$!
trap 'kill $program $server 2>/dev/null; wait $program $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/run" && chmod 700 "$work/run"
for _ in $(seq 100); do
  (echo >/dev/tcp/127.0.0.1/"$s3_port") 2>/dev/null && grep -q "Quorvanta interface" "$work/out.txt" && break
  sleep 0.1
done
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/object.bin"

"$python" - "http://127.0.0.1:$s3_port" "http://127.0.0.1:$port" "$token" "$work" "$runs" "$program" "$root" "$build" <<'PY'
import datetime, json, os, statistics, subprocess, sys, threading, time, urllib.request, hashlib, resource
import boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config

endpoint, core, token, work, runs, pid, root, build = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6], sys.argv[7], sys.argv[8]

def call(command, args):
    req = urllib.request.Request(f"{core}/ipc/{command}", data=json.dumps(args).encode(), method="POST",
                                 headers={"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read() or b"null")

s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
                  region_name="us-east-1", config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
for bucket in ("page", "boto"):
    s3.create_bucket(Bucket=bucket)
call("create_connection", {"config": {"id": "store", "name": "store", "dbType": "object-storage", "host": "127.0.0.1",
     "port": int(endpoint.rsplit(":", 1)[1]), "ssl": False, "timeout": 60,
     "driverConfig": {"s3": {"endpoint": endpoint, "region": "us-east-1", "accessKey": "S3RVER", "secretKey": "S3RVER",
                             "useSSL": False, "pathStyle": True}}}})
call("connect_to_database", {"connectionId": "store"})
source = f"{work}/object.bin"

def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

time.sleep(1)
idle = rss_kib()
peak = [idle]
sampling = [True]
def sample():
    while sampling[0]:
        peak[0] = max(peak[0], rss_kib())
        time.sleep(0.02)
threading.Thread(target=sample, daemon=True).start()

# boto3's upload_file as it comes (its multipart threshold and threads), the joining of its
# parts (CompleteMultipartUpload) timed apart through botocore's events.
joins = []
def join_began(**_):
    joins.append([time.perf_counter(), None])
def join_ended(**_):
    joins[-1][1] = time.perf_counter()
s3.meta.events.register("before-call.s3.CompleteMultipartUpload", join_began)
s3.meta.events.register("after-call.s3.CompleteMultipartUpload", join_ended)
def boto_run():
    start = time.perf_counter()
    s3.upload_file(source, "boto", "object.bin")
    return (time.perf_counter() - start) * 1000

def program_cpu_ms():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")
def children_cpu_ms():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r.ru_utime + r.ru_stime) * 1000
def own_cpu_ms():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime) * 1000

page, boto, sent, loads = [], [], [], []
program_cpu, browser_cpu, boto_cpu = [], [], []
address = f"{core}/?token={token}"
for _ in range(runs):
    loads.append(os.getloadavg()[0])
    before, browser_before = program_cpu_ms(), children_cpu_ms()
    out = subprocess.run(["node", f"{root}/bench/page_upload.mjs", address, source, "page", "1"],
                         capture_output=True, text=True, cwd=f"{root}/interface")
    program_cpu.append(program_cpu_ms() - before)
    browser_cpu.append(children_cpu_ms() - browser_before)
    if out.returncode != 0:
        sys.exit("the page upload failed: " + out.stderr[-2000:])
    out = out.stdout.split()
    page.append(float(out[-1]))
    sent.append(float(out[-2]))
    before = own_cpu_ms()
    boto.append(boto_run())
    boto_cpu.append(own_cpu_ms() - before)
sampling[0] = False

digest = hashlib.sha256(open(source, "rb").read()).hexdigest()
body = s3.get_object(Bucket="page", Key="object.bin")["Body"].read()
assert hashlib.sha256(body).hexdigest() == digest, "the object differs from the file"
p, b = statistics.median(page), statistics.median(boto)
print(f"{datetime.date.today()}, build {build}, load average {min(loads):.1f}-{max(loads):.1f}")
print(f"{(len(body)) >> 20} MiB file, {runs} runs per side, alternating; the object equals the file (SHA-256)")
print("pairs (page ms / boto3 ms):", ", ".join(f"{a:.0f}/{c:.0f} = {a / c:.2f}" for a, c in zip(page, boto)))
print("every part stored after (ms):", ", ".join(f"{v:.0f}" for v in sent))
boto_joins = [(e - b) * 1000 for b, e in joins if e is not None]
print("joining the parts (ms), page / boto3:", ", ".join(f"{a - s:.0f}" for a, s in zip(page, sent)), "/",
      ", ".join(f"{v:.0f}" for v in boto_joins))
print(f"through the page median {p:8.1f} ms   boto3 upload_file median {b:8.1f} ms")
print(f"page / boto3: median of pairs {statistics.median(a / c for a, c in zip(page, boto)):.2f} "
      f"(ratio of the medians {p / b:.2f}; goal <= 1.1)")
print(f"CPU per upload, medians: the program {statistics.median(program_cpu):.0f} ms, the browser "
      f"{statistics.median(browser_cpu):.0f} ms (with its start and node's), "
      f"boto3 {statistics.median(boto_cpu):.0f} ms")
print(f"program memory: idle {idle / 1024:.1f} MiB, peak during the uploads {peak[0] / 1024:.1f} MiB, above idle {(peak[0] - idle) / 1024:.1f} MiB")
PY
