#!/usr/bin/env bash
# Times `ostrandvale-cli extract` of an archive of a 4 GiB raw image against what a reader without
# the program would run: `cat parts | zstd -dc > out.img`, one after the other on the same
# archive, chunk files in the page cache for both; best of N rounds. extract also proves the
# image's SHA-256 and flushes the file before renaming it into place; the tools do neither, so a
# third line times `cat parts | zstd -dc | tee out.img | sha256sum; sync out.img` for the same
# assurance, and a fourth `cat parts | zstd -dc > out.img; sync out.img`, the plain pipeline made
# durable as extract makes its output. Target: extract takes no longer than the plain pipeline.
# With strace installed, one more extract under it reports the time of extract's own flush.
# Usage: bench/extract_vs_zstd.sh [build-folder] [rounds] [archive]
# Without an archive, one (four 1 GiB chunks of 256 MiB frames, no PAR2) is made by the tests'
# archive builder under $OVL_BENCH_DIR, else $TMPDIR, else /tmp, and removed afterwards.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-3}"
cli="$build/ostrandvale-cli"
builder="$build/tests/test_archive_builder"
for tool in "$cli" "$builder"; do [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }; done
for tool in zstd sha256sum tee python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${OVL_BENCH_DIR:-${TMPDIR:-/tmp}}/ovl-bench-extract.XXXXXX")"
trap 'rm -rf "$work"' EXIT
archive="${3:-}"
if [ -z "$archive" ]; then
    archive="$work/archive"
    echo "building the archive..." >&2
    "$builder" "$archive" --raw-size $((4 << 30)) --chunk-size $((1 << 30)) --frame-span $((256 << 20)) \
        --no-par2 >/dev/null
fi
cat "$archive"/image.img.zst.part[0-9][0-9][0-9][0-9] > /dev/null  # into the page cache

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }

best() { python3 -c "print(min($1, ${2:-$1}))"; }
best_pipe=""
best_synced=""
best_hashed=""
best_ours=""
for round in $(seq 1 "$rounds"); do
    rm -f "$work/out.img" "$work/zstd.img" "$work/hashed.img"
    t0=$(now)
    cat "$archive"/image.img.zst.part[0-9][0-9][0-9][0-9] | zstd -dc > "$work/zstd.img"
    t1=$(now)
    rm -f "$work/zstd.img"
    sync
    s0=$(now)
    cat "$archive"/image.img.zst.part[0-9][0-9][0-9][0-9] | zstd -dc > "$work/zstd.img"
    sync "$work/zstd.img"
    s1=$(now)
    rm -f "$work/zstd.img"
    t2=$(now)
    cat "$archive"/image.img.zst.part[0-9][0-9][0-9][0-9] | zstd -dc | tee "$work/hashed.img" | sha256sum >/dev/null
    sync "$work/hashed.img"
    t3=$(now)
    rm -f "$work/hashed.img"
    sync
    t4=$(now)
    "$cli" extract "$archive" "$work/out.img" 2>"$work/extract.err" || { cat "$work/extract.err" >&2; exit 1; }
    t5=$(now)
    rm -f "$work/out.img"
    sync
    pipe=$(elapsed "$t0" "$t1")
    synced=$(elapsed "$s0" "$s1")
    hashed=$(elapsed "$t2" "$t3")
    ours=$(elapsed "$t4" "$t5")
    echo "round $round: cat | zstd -dc > out ${pipe}s; with sync ${synced}s; with sha256sum and sync ${hashed}s;" \
        "extract ${ours}s"
    best_pipe=$(best "$pipe" "$best_pipe")
    best_synced=$(best "$synced" "$best_synced")
    best_hashed=$(best "$hashed" "$best_hashed")
    best_ours=$(best "$ours" "$best_ours")
done
python3 - "$best_pipe" "$best_synced" "$best_hashed" "$best_ours" <<'PY'
import sys
pipe, synced, hashed, ours = (float(a) for a in sys.argv[1:5])
print(f"best: cat | zstd -dc > out {pipe:.2f}s, with sync {synced:.2f}s, with sha256sum and sync {hashed:.2f}s, "
      f"extract {ours:.2f}s, ratio to the plain pipeline {ours / pipe:.2f} (target <= 1.00): "
      f"{'met' if ours <= pipe else 'NOT met'}; to the pipeline with sync {ours / synced:.2f}")
PY
if command -v strace >/dev/null; then
    sync
    strace -f -T -e trace=fsync -o "$work/fsync.trace" "$cli" extract "$archive" "$work/out.img" 2>/dev/null
    python3 - "$work/fsync.trace" <<'PY'
import re, sys
times = [float(t) for t in re.findall(r"fsync\(.*<([0-9.]+)>", open(sys.argv[1]).read())]
print(f"extract's flush of the image: {max(times):.2f}s (longest of {len(times)} fsync calls)" if times else
      "extract's flush: no fsync seen")
PY
    rm -f "$work/out.img"
fi
