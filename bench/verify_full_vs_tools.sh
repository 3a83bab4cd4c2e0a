#!/usr/bin/env bash
# Times `ostrandvale-cli verify --full` of an archive of a 1 GiB raw image against what a reader
# without the program would run for the same assurance, one after the other:
# `sha256sum -c MANIFEST.sha256`, `par2 verify` of each chunk's set, and
# `cat parts | zstd -dc | sha256sum`. Files are in the page cache for both; best of N rounds.
# Target: verify --full takes no longer than the three tools together.
# Usage: bench/verify_full_vs_tools.sh [build-folder] [rounds]
# The archive (four 256 MiB chunks, one frame each, PAR2 at 100%, about 2 GiB) is made by the
# tests' archive builder under $OVL_BENCH_DIR, else $TMPDIR, else /tmp, and removed afterwards.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-2}"
cli="$build/ostrandvale-cli"
builder="$build/tests/test_archive_builder"
for tool in "$cli" "$builder"; do [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }; done
for tool in par2 zstd sha256sum python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${OVL_BENCH_DIR:-${TMPDIR:-/tmp}}/ovl-bench-verify.XXXXXX")"
trap 'rm -rf "$work"' EXIT
archive="$work/archive"
echo "building the archive..." >&2
"$builder" "$archive" --raw-size $((1 << 30)) --chunk-size $((256 << 20)) --frame-span $((256 << 20)) \
    --redundancy 100 >/dev/null
as_reader=()
if [ "$(id -u)" = 0 ]; then
    chmod 755 "$work"
    chown -R 65534:65534 "$archive"
    as_reader=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
cat "$archive"/* > /dev/null  # into the page cache
[ "$(id -u)" = 0 ] && chmod 777 "$work"  # the verify output files

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }

tools_round() {
    (
        cd "$archive"
        local t0 t1 t2 t3
        t0=$(now)
        sha256sum -c --quiet MANIFEST.sha256
        t1=$(now)
        for set in image.img.zst.part????.par2; do par2 verify -q "$set" >/dev/null; done
        t2=$(now)
        cat image.img.zst.part???? | zstd -dc | sha256sum >/dev/null
        t3=$(now)
        echo "$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2") $(elapsed "$t2" "$t3") $(elapsed "$t0" "$t3")"
    )
}

ours_round() {
    local t0 t1
    t0=$(now)
    if ! "${as_reader[@]}" "$cli" verify "$archive" --full >"$work/verify.out" 2>"$work/verify.err"; then
        cat "$work/verify.err" >&2
        exit 1
    fi
    t1=$(now)
    elapsed "$t0" "$t1"
}

best_tools=""
best_ours=""
for round in $(seq 1 "$rounds"); do
    read -r sha par zst total < <(tools_round)
    ours=$(ours_round) || exit 1
    echo "round $round: sha256sum -c ${sha}s, par2 verify ${par}s, zstd -dc | sha256sum ${zst}s, together ${total}s; verify --full ${ours}s"
    echo "  verify printed: $(cat "$work/verify.out")"
    best_tools=$(python3 -c "print(min($total, ${best_tools:-$total}))")
    best_ours=$(python3 -c "print(min($ours, ${best_ours:-$ours}))")
done
python3 - "$best_tools" "$best_ours" <<'PY'
import sys
tools, ours = float(sys.argv[1]), float(sys.argv[2])
print(f"best: the three tools {tools:.2f}s, verify --full {ours:.2f}s, ratio {ours / tools:.2f} "
      f"(target <= 1.00): {'met' if ours <= tools else 'NOT met'}")
PY
