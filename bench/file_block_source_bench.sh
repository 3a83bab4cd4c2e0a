#!/usr/bin/env bash
# Compares sequential 16 MiB reads of a 1 GiB file through FileBlockSource with
# `dd if=FILE of=/dev/null bs=16M` on the same file and cache state, and fails when the program
# reaches less than 0.9 times dd's throughput.
#   bench/file_block_source_bench.sh [build-dir] [file]
# With COLD=1 (root only) the page cache is dropped before every run; otherwise the file is read
# once first and every run finds it cached. RUNS (default 5) runs of each; the medians count.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
bench="$build/bench/file_block_source_bench"
[ -x "$bench" ] || bench="$build/file_block_source_bench"
[ -x "$bench" ] || { echo "file_block_source_bench not built in $build" >&2; exit 2; }
runs="${RUNS:-5}"

file="${2:-}"
made=""
if [ -z "$file" ]; then
  file="$(mktemp "${TMPDIR:-/tmp}/ovl-bench-XXXXXX.img")"
  made="$file"
  head -c $((1024 * 1024 * 1024)) /dev/urandom > "$file"
fi
trap '[ -n "$made" ] && rm -f "$made"' EXIT

[ "${COLD:-0}" = 1 ] || cat "$file" > /dev/null

python3 - "$file" "$bench" "$runs" "${COLD:-0}" <<'PY'
import json, os, statistics, subprocess, sys, time
file, bench, runs, cold = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
size = os.path.getsize(file)

def prepare():
    if cold:
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")

dd = []
for _ in range(runs):
    prepare()
    start = time.perf_counter()
    subprocess.run(["dd", f"if={file}", "of=/dev/null", "bs=16M"], check=True, capture_output=True)
    dd.append(size / (time.perf_counter() - start))

ours = []
env = dict(os.environ, OVL_BENCH_FILE=file)
for _ in range(runs):
    prepare()
    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_min_time=0.01"],
                         check=True, capture_output=True, text=True, env=env).stdout
    ours.append(json.loads(out)["benchmarks"][0]["bytes_per_second"])

d, o = statistics.median(dd), statistics.median(ours)
mib = 1024 * 1024
print(f"file: {file} ({size} bytes), cache: {'cold' if cold else 'warm'}, runs: {runs}")
print(f"dd bs=16M:       {d / mib:10.1f} MiB/s  (runs: {', '.join(f'{x / mib:.0f}' for x in dd)})")
print(f"FileBlockSource: {o / mib:10.1f} MiB/s  (runs: {', '.join(f'{x / mib:.0f}' for x in ours)})")
print(f"ratio: {o / d:.3f} (required: 0.900)")
sys.exit(0 if o >= 0.9 * d else 1)
PY
