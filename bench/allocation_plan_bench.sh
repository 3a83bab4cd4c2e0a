#!/usr/bin/env bash
# Times allocation-priority planning of a 4 GiB disk image against the capture of the same image,
# in one run. The image is a GPT (sgdisk) whose one partition holds a FAT32 volume (mkfs.fat,
# 4 KiB clusters) with 20,000 small files in 20 folders (mcopy, short 8.3 names: mtools is slow
# with many long names). Planning runs as a capture runs it: the program itself started as the
# unelevated worker, each 64 KiB read request answered from the image (bench program
# allocation_plan_run). The capture is `archive --from-image` without --allocation-priority
# (zstd level 1, no PAR2, no verify). Reports requests, bytes served, planning seconds and the
# share of the capture's time. Goal: planning under 5 % of the capture's own time.
# Usage: bench/allocation_plan_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-3}"
cli="$build/ostrandvale-cli"
planner="$build/bench/allocation_plan_run"
for program in "$cli" "$planner"; do [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }; done
for tool in sgdisk mkfs.fat mcopy; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-allocation-plan-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
image="$work/disk.img"
truncate -s 4G "$image"
sgdisk -n 1:2048:0 -t 1:0700 "$image" >/dev/null
start=2048
end_sector=$(sgdisk -i 1 "$image" | awk '/^Last sector/ {print $3}')
kib=$(( (end_sector - start + 1) / 2 ))
mkfs.fat -F 32 -s 8 --offset "$start" "$image" "$kib" >/dev/null
python3 - "$work/tree" <<'PY'
import os, random, sys
rng = random.Random(20000)
for d in range(20):
    folder = os.path.join(sys.argv[1], f"d{d:02d}")
    os.makedirs(folder)
    for i in range(1000):
        with open(os.path.join(folder, f"f{i:05d}.bin"), "wb") as f:
            f.write(rng.randbytes(rng.randrange(1, 20000)))
PY
MTOOLS_SKIP_CHECK=1 mcopy -s -i "$image@@$((start * 512))" "$work"/tree/* ::/ </dev/null
rm -rf "$work/tree"
chmod 644 "$image"

as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

echo "load before: $(uptime)"
echo "| run | requests | bytes served | planned bytes | planning s |"
echo "|---|---|---|---|---|"
: > "$work/plan-seconds"
for run in $(seq "$runs"); do
    mkdir "$work/plan$run" && chmod 777 "$work/plan$run"
    "${as_user[@]}" "$planner" "$cli" "$image" "$work/plan$run" > "$work/plan.out"
    read -r _ requests _ served _ planned _ _ _ notes _ seconds < "$work/plan.out"
    [ "$notes" = 0 ] || { cat "$work/plan.out" >&2; exit 1; }
    echo "| plan $run | $requests | $served | $planned | $seconds |"
    echo "$seconds" >> "$work/plan-seconds"
done

: > "$work/capture-seconds"
for run in $(seq "$runs"); do
    mkdir "$work/out$run" && chmod 777 "$work/out$run"
    /usr/bin/time -f "%e" -o "$work/time" "${as_user[@]}" "$cli" archive --from-image "$image" --out "$work/out$run" \
        --zstd-level 1 --skip-par2 --skip-verify </dev/null >/dev/null 2>"$work/capture.log" ||
        { cat "$work/capture.log" >&2; exit 1; }
    tail -1 "$work/time" >> "$work/capture-seconds"
    rm -rf "$work/out$run"
done
python3 - "$work/plan-seconds" "$work/capture-seconds" <<'PY'
import statistics, sys
plan = [float(x) for x in open(sys.argv[1]) if x.strip()]
capture = [float(x) for x in open(sys.argv[2]) if x.strip()]
print(f"| capture without the option (median of {len(capture)}) | | | | {statistics.median(capture):.3f} |")
print(f"planning / capture (medians): {100 * statistics.median(plan) / statistics.median(capture):.2f} %")
PY
echo "load after: $(uptime)"
