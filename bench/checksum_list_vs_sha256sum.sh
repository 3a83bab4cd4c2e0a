#!/usr/bin/env bash
# Times hashing an archive folder through the program (building MANIFEST.sha256, and verifying
# it) against `sha256sum` over the same files, with the files in the page cache for both, and
# prints the ratio of the rates (target >= 0.9).
# Usage: bench/checksum_list_vs_sha256sum.sh [build-folder] [archive-folder]
# Without an archive folder, one of 1 GiB (four 250 MiB chunk-sized files and 24 small files) is
# made under $TMPDIR and removed afterwards.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
bench="$build/bench/checksum_list_bench"
[ -x "$bench" ] || { echo "missing $bench (build with OVL_BENCH=ON)" >&2; exit 1; }

folder="${2:-}"
made=""
if [ -z "$folder" ]; then
    folder="$(mktemp -d "${TMPDIR:-/tmp}/ovl-bench-archive.XXXXXX")"
    made="$folder"
    trap 'rm -rf "$made"' EXIT
    mkdir -p "$folder/provenance"
    for i in 1 2 3 4; do head -c $((250 << 20)) /dev/urandom > "$folder/image.img.zst.part000$i"; done
    for i in $(seq 0 23); do head -c $((1 << 20)) /dev/urandom > "$folder/provenance/photo$i.jpg"; done
fi

files() { find "$folder" -type f ! -path "$folder/MANIFEST.sha256" -print0; }
bytes=$(files | du -cb --files0-from=- | tail -1 | cut -f1)
files | xargs -0 cat > /dev/null  # into the page cache

best=""
for _ in 1 2 3; do
    start=$(date +%s.%N)
    files | xargs -0 sha256sum > /dev/null
    end=$(date +%s.%N)
    t=$(python3 -c "print($end - $start)")
    best=$(python3 -c "print(min(float('$t'), float('${best:-$t}')))")
done

json="$(OVL_BENCH_ARCHIVE_DIR="$folder" "$bench" --benchmark_format=json 2>/dev/null)"
python3 - "$json" "$best" "$bytes" <<'PY'
import json, sys
data, sha256sum_seconds, total = json.loads(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
theirs = total / sha256sum_seconds
print(f"folder: {total / 2**20:.0f} MiB")
print(f"sha256sum (best of 3):          {theirs / 1e6:8.1f} MB/s")
for b in data["benchmarks"]:
    ours = b["bytes_per_second"]
    ratio = ours / theirs
    name = b["name"].split("/")[0]
    print(f"{name:31s} {ours / 1e6:8.1f} MB/s  ratio {ratio:.3f} (target >= 0.9): {'met' if ratio >= 0.9 else 'NOT met'}")
PY
