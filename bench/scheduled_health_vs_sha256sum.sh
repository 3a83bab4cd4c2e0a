#!/usr/bin/env bash
# Times `ostrandvale-cli scheduled-health` over a root of N archives (default 20) of a 256 MiB raw
# image each against `sha256sum -c` of every archive's MANIFEST.sha256, the check a keeper without
# the program would schedule, in one run and with the same files in the page cache as far as it
# holds them; best of N rounds. Goal: scheduled-health (without --full) within 1.5 times the time.
# Usage: bench/scheduled_health_vs_sha256sum.sh [build-folder] [rounds] [archives]
# The archives (one chunk, PAR2 at 100% as a capture makes them, about 512 MiB of files each) are
# made once by the tests' archive builder and copied, under $OVL_BENCH_DIR, else $TMPDIR, else
# /tmp, and removed afterwards.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-2}"
count="${3:-20}"
cli="$build/ostrandvale-cli"
builder="$build/tests/test_archive_builder"
for tool in "$cli" "$builder"; do [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }; done
for tool in sha256sum python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${OVL_BENCH_DIR:-${TMPDIR:-/tmp}}/ovl-bench-health.XXXXXX")"
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root"
echo "building $count archives..." >&2
"$builder" "$root/archive01" --raw-size $((256 << 20)) --chunk-size $((256 << 20)) --frame-span $((256 << 20)) \
    --redundancy 100 >/dev/null
for i in $(seq -w 2 "$count"); do cp -r "$root/archive01" "$root/archive$i"; done
bytes=$(du -sb "$root" | cut -f1)
cat "$root"/*/* > /dev/null  # into the page cache, as far as it holds them

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }

best_theirs=""
best_ours=""
for _ in $(seq "$rounds"); do
    t0=$(now)
    for archive in "$root"/*/; do (cd "$archive" && sha256sum -c --quiet MANIFEST.sha256); done
    t1=$(now)
    "$cli" scheduled-health --root "$root" --history "$work/history.jsonl" >/dev/null 2>&1
    t2=$(now)
    theirs=$(elapsed "$t0" "$t1")
    ours=$(elapsed "$t1" "$t2")
    echo "round: sha256sum -c ${theirs} s, scheduled-health ${ours} s" >&2
    best_theirs=$(python3 -c "print(min(float('$theirs'), float('${best_theirs:-$theirs}')))")
    best_ours=$(python3 -c "print(min(float('$ours'), float('${best_ours:-$ours}')))")
done
lines=$(wc -l < "$work/history.jsonl")
[ "$lines" = $((count * rounds)) ] || { echo "expected $((count * rounds)) history lines, found $lines" >&2; exit 1; }
grep -q '"outcome":"failed"' "$work/history.jsonl" && { echo "an archive failed its check" >&2; exit 1; }

python3 - "$best_theirs" "$best_ours" "$bytes" "$count" <<'PY'
import sys
theirs, ours, total, count = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ratio = ours / theirs
print(f"{count} archives, {total / 2**30:.1f} GiB of files")
print(f"sha256sum -c of every MANIFEST.sha256 (best): {theirs:7.2f} s  {total / theirs / 1e6:7.1f} MB/s")
print(f"scheduled-health (best):                      {ours:7.2f} s  {total / ours / 1e6:7.1f} MB/s")
print(f"ratio {ratio:.2f} (goal <= 1.5): {'met' if ratio <= 1.5 else 'NOT met'}")
PY
