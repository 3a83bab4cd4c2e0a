#!/usr/bin/env bash
# Compares SHA-256 through the program's Sha256 (1 GiB in memory, bench/sha256_bench.cpp) with
# `openssl speed -evp sha256 -bytes 16384` on this machine and prints the ratio (target >= 0.9).
# Usage: bench/sha256_vs_openssl.sh [build-folder]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
bench="$build/bench/sha256_bench"
[ -x "$bench" ] || { echo "missing $bench (build with OVL_BENCH=ON)" >&2; exit 1; }

ours_json="$("$bench" --benchmark_filter='BM_Sha256OneGiB/16777216' --benchmark_format=json 2>/dev/null)"
ours=$(python3 -c 'import json,sys; d=json.loads(sys.stdin.read()); print(d["benchmarks"][0]["bytes_per_second"])' <<<"$ours_json")

# The last column of the "sha256" line is thousands of bytes per second, for example "2064567.30k".
openssl_line="$(openssl speed -evp sha256 -bytes 16384 2>/dev/null | grep -E '^(sha256|SHA256)' | tail -1)"
theirs=$(awk '{v=$NF; sub(/k$/,"",v); print v*1000}' <<<"$openssl_line")

python3 - "$ours" "$theirs" <<'PY'
import sys
ours, theirs = float(sys.argv[1]), float(sys.argv[2])
print(f"Sha256 (1 GiB, 16 MiB pieces): {ours / 1e6:10.1f} MB/s")
print(f"openssl speed -evp sha256 (16 KiB): {theirs / 1e6:10.1f} MB/s")
ratio = ours / theirs
print(f"ratio: {ratio:.3f} (target >= 0.9): {'met' if ratio >= 0.9 else 'NOT met'}")
PY
