#!/usr/bin/env bash
# Times PAR2 creation of one 4 GiB incompressible chunk (2000 slices of 2147484 bytes) at 100 %
# and 10 % redundancy, with the default memory budget and with an unlimited one, against
# `par2 create -t<threads>` of the same slices, and reports each run's wall time and peak
# resident memory (/usr/bin/time -v). Targets: ours at least 8 times faster than par2 at equal
# threads in every row; the peak of the default budget well under 1.5 GiB.
#
# Usage: bench/integrity/par2_create_vs_par2.sh [build-folder] [baseline-par2_create_run]
# OVL_BENCH_PAR2_PERCENTS lists the redundancies par2 runs at (default "10 100"; its 100 % run
# takes long: more than 10 times its 10 % run).
# A baseline is another build's bench/par2_create_run (for example one made before a change);
# its rows are added beside ours. The chunk lives in $OVL_BENCH_DIR, else $TMPDIR, else /tmp, and
# is removed afterwards. par2cmdline gets OMP_WAIT_POLICY=PASSIVE (its idle threads otherwise
# spin), -m3000 (3000 MB of memory) and -T1 (no extra hashing thread beside the -t ones).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$here/build}"
baseline="${2:-}"
run="$build/bench/par2_create_run"
[ -x "$run" ] || { echo "missing $run" >&2; exit 1; }
for tool in par2 /usr/bin/time; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
threads="${OVL_BENCH_THREADS:-$(nproc)}"

work="$(mktemp -d "${OVL_BENCH_DIR:-${TMPDIR:-/tmp}}/ovl-par2-create-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chunk="$work/image.img.zst.part0001"
size=$((4 << 30))
head -c "$size" /dev/urandom > "$chunk"
slice=$(( ((size + 1999) / 2000 + 3) / 4 * 4 ))
cat "$chunk" > /dev/null  # into the page cache for every contender

declare -A seconds peak
# measure <row> <command...>: wall seconds, processor seconds (user + system, which a machine
# shared with other work changes less than the wall time) and peak resident MiB of one run.
measure() {
    local row="$1"; shift
    rm -rf "$work/out" && mkdir -p "$work/out"
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -v -o "$work/time.txt" "$@" > "$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }
    end=$(date +%s.%N)
    seconds[$row]=$(echo "$end - $start" | bc -l)
    peak[$row]=$(awk -F: '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$work/time.txt")
    local cpu
    cpu=$(awk -F: '/User time|System time/ { total += $2 } END { printf "%.1f", total }' "$work/time.txt")
    printf '%-28s %9.2f s wall %9s s processor %8s MiB peak   (load %s)\n' "$row" "${seconds[$row]}" "$cpu" \
        "${peak[$row]}" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

par2_create() {
    local percent="$1"
    local count=$(( (2000 * percent + 99) / 100 ))
    ln "$chunk" "$work/out/chunk"
    (cd "$work/out" && OMP_WAIT_POLICY=PASSIVE exec par2 create -q -m3000 -t"$threads" -T1 -s"$slice" \
        -c"$count" -f0 set.par2 chunk)
}
export -f par2_create
export work chunk slice threads

echo "PAR2 creation of a 4 GiB incompressible chunk, $threads threads, $(uptime)"
for percent in 100 10; do
    measure "ours $percent% default budget" env -u OSTRANDVALE_PAR2_MEMORY_BUDGET "$run" "$work/out" "$chunk" "$percent" "$threads"
    measure "ours $percent% unlimited" env OSTRANDVALE_PAR2_MEMORY_BUDGET=18446744073709551615 "$run" "$work/out" "$chunk" "$percent" "$threads"
    if [ -n "$baseline" ]; then
        measure "baseline $percent%" "$baseline" "$work/out" "$chunk" "$percent" "$threads"
    fi
done
for percent in ${OVL_BENCH_PAR2_PERCENTS-10 100}; do
    measure "par2 $percent%" bash -c "par2_create $percent"
done

echo
echo "par2 / ours (target >= 8):"
for percent in 100 10; do
    [ -n "${seconds[par2 $percent%]:-}" ] || continue
    for budget in "default budget" unlimited; do
        printf '  %3d%% %-15s %6.1fx\n' "$percent" "$budget" \
            "$(echo "${seconds[par2 $percent%]} / ${seconds[ours $percent% $budget]}" | bc -l)"
    done
done
if [ -n "$baseline" ]; then
    echo "ours / baseline (target <= 1.15):"
    for percent in 100 10; do
        for budget in "default budget" unlimited; do
            printf '  %3d%% %-15s %6.2f\n' "$percent" "$budget" \
                "$(echo "${seconds[ours $percent% $budget]} / ${seconds[baseline $percent%]}" | bc -l)"
        done
    done
fi
