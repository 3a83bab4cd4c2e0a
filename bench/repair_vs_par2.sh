#!/usr/bin/env bash
# Times the repair of one chunk of about 1 GiB with 5 % of its PAR2 slices damaged:
# `ostrandvale-cli repair --skip-verify` (the whole pass: chunk check, PAR2 repair, set check,
# frame index, checksum list) against Debian's `par2 repair` of the same set (verify, repair,
# re-verify). Both start from the same damaged bytes with the files in the page cache; best of N.
# Goal: the program's repair at least 5x faster than par2's.
# Usage: bench/repair_vs_par2.sh [build-folder] [rounds]
# The archive (one chunk, PAR2 at 10 %, about 1.1 GiB) and two working copies are made under
# $OVL_BENCH_DIR, else $TMPDIR, else /tmp, and removed afterwards.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-2}"
cli="$build/ostrandvale-cli"
builder="$build/tests/test_archive_builder"
for tool in "$cli" "$builder"; do [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }; done
for tool in par2 python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${OVL_BENCH_DIR:-${TMPDIR:-/tmp}}/ovl-bench-repair.XXXXXX")"
trap 'rm -rf "$work"' EXIT
pristine="$work/pristine"
raw=$((1900 << 20))  # the sample bytes compress to a little over half
echo "building the archive..." >&2
"$builder" "$pristine" --raw-size "$raw" --chunk-size "$raw" --frame-span $((256 << 20)) --redundancy 10 >/dev/null
chunk=image.img.zst.part0001
# One byte flipped in every 20th slice: 5 % of the slices, well within the 10 % of recovery data.
python3 - "$pristine/$chunk" <<'PY'
import os, sys
path = sys.argv[1]
size = os.path.getsize(path)
slice_size = -(-size // 2000)
slice_size = min(max(slice_size, 4096), 16 << 20)
slice_size = (slice_size + 3) // 4 * 4
slices = -(-size // slice_size)
with open(path, "r+b") as f:
    damaged = 0
    for index in range(0, slices, 20):
        f.seek(index * slice_size + 17)
        byte = f.read(1)
        f.seek(index * slice_size + 17)
        f.write(bytes([byte[0] ^ 0x40]))
        damaged += 1
print(f"chunk {size} bytes, {slices} slices of {slice_size}, {damaged} damaged", file=sys.stderr)
PY

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }
fresh() { rm -rf "$work/$1"; cp -a "$pristine" "$work/$1"; cat "$work/$1"/* >/dev/null; }

best_ovl=""
best_par2=""
for round in $(seq "$rounds"); do
    fresh ovl
    t0=$(now)
    "$cli" repair "$work/ovl" --skip-verify 2>/dev/null
    t1=$(now)
    fresh par2
    t2=$(now)
    (cd "$work/par2" && par2 repair -q "$chunk.par2" >/dev/null)
    t3=$(now)
    ovl=$(elapsed "$t0" "$t1")
    par=$(elapsed "$t2" "$t3")
    echo "round $round: ostrandvale-cli repair ${ovl}s, par2 repair ${par}s (load: $(cut -d' ' -f1-3 /proc/loadavg))"
    best_ovl=$(python3 -c "print(min(x for x in ($ovl, ${best_ovl:-1e9})))")
    best_par2=$(python3 -c "print(min(x for x in ($par, ${best_par2:-1e9})))")
done
cmp "$work/ovl/$chunk" "$work/par2/$chunk" && echo "both repairs give the same chunk bytes"
python3 -c "print(f'best: ostrandvale-cli {$best_ovl:.2f}s, par2 {$best_par2:.2f}s, ratio {$best_par2 / $best_ovl:.1f}x')"
