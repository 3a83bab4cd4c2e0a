#!/usr/bin/env bash
# Times `ostrandvale-cli verify --full` of an archive of a 1 GiB raw image against what a reader
# without the program would run for the same assurance, one after the other:
# `sha256sum -c MANIFEST.sha256`, `par2 verify` of each chunk's set, and
# `cat parts | zstd -dc | sha256sum`. Files are in the page cache for both; best of N rounds.
# Target: verify --full takes no longer than the three tools together.
# It also times the whole verify --full, and the full hash step alone (verify --full minus plain
# verify, which differ only in it), against `cat parts | zstd -dc | openssl dgst -sha256` run just
# before it in the same round. Target: verify --full at least 1.2 times faster than that pipe, by
# the median of the rounds' ratios (the load average is printed with each round).
# Usage: bench/verify_full_vs_tools.sh [build-folder] [rounds] [archive]
# Without an archive, one (four 256 MiB chunks, one frame each, PAR2 at 100%, about 2 GiB) is
# made by the tests' archive builder under $OVL_BENCH_DIR, else $TMPDIR, else /tmp, and removed
# afterwards. A given archive is only read: the realistic one is the capture that
# `OVL_BENCH_KEEP_ARCHIVE=folder bench/capture_run_bench.sh` keeps (the archive-* folder in it).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-3}"
cli="$build/ostrandvale-cli"
builder="$build/tests/test_archive_builder"
for tool in "$cli" "$builder"; do [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }; done
for tool in par2 zstd sha256sum python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

for tool in openssl; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${OVL_BENCH_DIR:-${TMPDIR:-/tmp}}/ovl-bench-verify.XXXXXX")"
trap 'rm -rf "$work"' EXIT
archive="${3:-}"
as_reader=()
[ "$(id -u)" = 0 ] && as_reader=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [ -z "$archive" ]; then
    archive="$work/archive"
    echo "building the archive..." >&2
    "$builder" "$archive" --raw-size $((1 << 30)) --chunk-size $((256 << 20)) --frame-span $((256 << 20)) \
        --redundancy 100 >/dev/null
    if [ "$(id -u)" = 0 ]; then
        chmod 755 "$work"
        chown -R 65534:65534 "$archive"
    fi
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
        cat image.img.zst.part???? | zstd -dc | openssl dgst -sha256 >/dev/null
        t4=$(now)
        echo "$(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2") $(elapsed "$t2" "$t3") $(elapsed "$t0" "$t3") $(elapsed "$t3" "$t4")"
    )
}

ours_round() {
    local t0 t1
    t0=$(now)
    if ! "${as_reader[@]}" "$cli" verify "$archive" "$@" >"$work/verify.out" 2>"$work/verify.err"; then
        cat "$work/verify.err" >&2
        exit 1
    fi
    t1=$(now)
    elapsed "$t0" "$t1"
}

best_tools=""
best_ours=""
best_step=""
best_pipe=""
whole_ratios=""
for round in $(seq 1 "$rounds"); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    read -r sha par zst total pipe < <(tools_round)
    ours=$(ours_round --full) || exit 1
    plain=$(ours_round) || exit 1
    step=$(python3 -c "print(f'{$ours - $plain:.2f}')")
    whole=$(python3 -c "print(f'{$pipe / $ours:.2f}')")
    whole_ratios="$whole_ratios $whole"
    echo "round $round (load $load): sha256sum -c ${sha}s, par2 verify ${par}s, zstd -dc | sha256sum ${zst}s, together ${total}s; verify --full ${ours}s"
    echo "  full hash step (verify --full ${ours}s - verify ${plain}s) ${step}s; zstd -dc | openssl dgst -sha256 ${pipe}s"
    echo "  verify --full ${ours}s against that pipe: ${whole} x faster"
    echo "  verify printed: $(cat "$work/verify.out")"
    best_tools=$(python3 -c "print(min($total, ${best_tools:-$total}))")
    best_ours=$(python3 -c "print(min($ours, ${best_ours:-$ours}))")
    best_step=$(python3 -c "print(min($step, ${best_step:-$step}))")
    best_pipe=$(python3 -c "print(min($pipe, ${best_pipe:-$pipe}))")
done
python3 - "$best_tools" "$best_ours" "$best_step" "$best_pipe" $whole_ratios <<'PY'
import statistics, sys
tools, ours, step, pipe = (float(a) for a in sys.argv[1:5])
whole = statistics.median(float(a) for a in sys.argv[5:])
print(f"median: verify --full {whole:.2f} x faster than zstd -dc | openssl dgst -sha256 "
      f"(target >= 1.20): {'met' if whole >= 1.2 else 'NOT met'}")
print(f"best: the three tools {tools:.2f}s, verify --full {ours:.2f}s, ratio {ours / tools:.2f} "
      f"(target <= 1.00): {'met' if ours <= tools else 'NOT met'}")
print(f"best: full hash step {step:.2f}s, zstd -dc | openssl dgst -sha256 {pipe:.2f}s, speed-up {pipe / step:.2f} "
      f"(target >= 1.20): {'met' if pipe >= 1.2 * step else 'NOT met'}")
PY
