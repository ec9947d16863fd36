#!/usr/bin/env bash
# Times the upload and the download of one large object (256 MiB by default) to a local s3rver
# through the S3 client registry against boto3 doing the same single-request transfers in the
# same run, alternating run by run, and prints the ratios of the medians and the registry
# process's peak memory.
#
#   bench/run_s3_transfer.sh
#
# QV_BENCH_BUILD_DIR overrides the build folder (default build/bench-s3), QV_BENCH_MIB the object
# size in MiB (default 256), QV_BENCH_RUNS the runs per side (default 4).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$root/build/bench-s3}"
mib="${QV_BENCH_MIB:-256}"
runs="${QV_BENCH_RUNS:-4}"
python=/usr/bin/python3

# QV_BENCH_NO_BUILD=1: the programs already built there, as the smoke runs in ctest use them.
if [[ -z "${QV_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" --target s3_transfer >/dev/null
fi

work="$(mktemp -d)"
port="$($python -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
node --openssl-legacy-provider "$root/tests/peers/node_modules/s3rver/bin/s3rver.js" -d "$work/data" -a 127.0.0.1 -p "$port" -s \
  >"$work/s3rver.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.1
done
endpoint="http://127.0.0.1:$port"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/object.bin"

"$python" - "$endpoint" "$work" "$runs" "$build/bench/s3_transfer" <<'PY'
import statistics, subprocess, sys, time
import boto3
from botocore.config import Config

endpoint, work, runs, ours_bin = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="S3RVER",
                  aws_secret_access_key="S3RVER", region_name="us-east-1",
                  config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
for bucket in ("ours", "boto"):
    s3.create_bucket(Bucket=bucket)
source = f"{work}/object.bin"

def boto_run():
    start = time.perf_counter()
    with open(source, "rb") as f:
        s3.put_object(Bucket="boto", Key="object.bin", Body=f, ContentType="application/octet-stream")
    uploaded = time.perf_counter()
    body = s3.get_object(Bucket="boto", Key="object.bin")["Body"]
    with open(f"{work}/boto.downloaded", "wb") as out:
        for chunk in iter(lambda: body.read(1 << 20), b""):
            out.write(chunk)
    done = time.perf_counter()
    return (uploaded - start) * 1000, (done - uploaded) * 1000

ours, boto, peaks = [], [], []
for _ in range(runs):
    lines = subprocess.run([ours_bin, endpoint, "S3RVER", "ours", source, "1"], check=True,
                           capture_output=True, text=True).stdout.split("\n")
    ours.append(tuple(float(x) for x in lines[0].split()))
    peaks.append(int(lines[1].split()[1]))
    boto.append(boto_run())

size = 0
import os
size = os.path.getsize(source)
up_ours = statistics.median(r[0] for r in ours)
down_ours = statistics.median(r[1] for r in ours)
up_boto = statistics.median(r[0] for r in boto)
down_boto = statistics.median(r[1] for r in boto)
print(f"{size >> 20} MiB object, {runs} runs per side, alternating")
print(f"upload    ours median {up_ours:8.1f} ms   boto3 median {up_boto:8.1f} ms   "
      f"ratio {up_ours / up_boto:.2f}")
print(f"download  ours median {down_ours:8.1f} ms   boto3 median {down_boto:8.1f} ms   "
      f"ratio {down_ours / down_boto:.2f}")
print(f"registry process peak RSS {max(peaks) / 1024:.1f} MiB (limit 64 MiB)")
PY
