#!/usr/bin/env bash
# Times captures of an ext4 image full of ordinary files, as a user's drive holds them: copies of
# /usr/share, /usr/lib/x86_64-linux-gnu and /usr/bin (up to OVL_BENCH_FILE_BYTES, 1.4 GB by
# default) plus twenty random 20 MiB files (media), made into a 2 GiB volume by `mke2fs -d`.
# Each round runs, back to back on the same image:
#   - `openssl dgst -sha256` and `zstd -1 -T7` of the image (the peers of the fast setting),
#   - `archive --zstd-level 1 --zstd-long off --skip-par2 --skip-verify`,
#   - `archive --skip-par2 --skip-verify` at the default level,
# for each build given, and reports per round and as medians the imaging phase, the time from
# the end of imaging to the end of the run (nearly all of it the image catalog), its share of
# imaging, and the capture's peak resident memory.
# Targets: imaging at level 1 without long matching within 0.9 x the slower peer (imaging time at
# most the slower peer's time / 0.9); after imaging at most 25 % of imaging at level 1 without
# long matching and 10 % at the default level; peak memory under 1.5 GiB.
# Usage: bench/capture_real_fs_bench.sh [build-folder] [image] [rounds] [other-build-folder]
# Without an image (or with "-"), one is made under $TMPDIR and removed afterwards; with
# OVL_BENCH_KEEP_IMAGE=PATH the image made is kept there. A second build folder (such as the
# build before a change) is timed in the same rounds, after the first.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_builds "${1:-}" "${4:-}"
image="${2:--}"
rounds="${3:-3}"
need_tools zstd openssl mke2fs python3

make_work capture-fs-bench
if [ "$image" = - ]; then
    image="$work/disk.img"
    python3 "$here/bench/usr_tree.py" bytes "$work/tree" "${OVL_BENCH_FILE_BYTES:-1400000000}" \
        /usr/share /usr/lib/x86_64-linux-gnu /usr/bin
    for i in $(seq -w 0 19); do head -c $((20 << 20)) /dev/urandom > "$work/tree/media-$i.bin"; done
    mke2fs -q -F -t ext4 -E root_owner=0:0 -d "$work/tree" "$image" 2G
    rm -rf "$work/tree"
    [ -z "${OVL_BENCH_KEEP_IMAGE:-}" ] || { cp "$image" "$OVL_BENCH_KEEP_IMAGE"; image="$OVL_BENCH_KEEP_IMAGE"; }
fi
chmod 644 "$image"  # readable by the unprivileged capture
bytes=$(stat -c %s "$image")
cat "$image" > /dev/null  # into the page cache for every contender



# peer NAME COMMAND...: one timed run of a peer over the image, as "NAME seconds".
peer() {
    local name="$1"; shift
    local t0 t1
    t0=$(date +%s.%N)
    "$@" < "$image" > /dev/null
    t1=$(date +%s.%N)
    echo "peer $name $(python3 -c "print(f'{$t1 - $t0:.3f}')")" >> "$work/results"
}

# capture LABEL BUILD ARGS...: one capture, as "LABEL imaging after peak-MiB".
capture() {
    local label="$1" build="$2"; shift 2
    rm -rf "$work/out"
    mkdir -m 777 "$work/out"
    /usr/bin/time -f "%M" -o "$work/usage" "${as_user[@]}" "$build/ostrandvale-cli" --porcelain archive \
        --from-image "$image" --out "$work/out" --skip-par2 --skip-verify "$@" < /dev/null 2> "$work/log" |
        python3 "$here/bench/phase_stamp.py" > "$work/phases"
    python3 - "$work/phases" "$work/usage" "$label" >> "$work/results" <<'PY'
import sys
marks = [line.split() for line in open(sys.argv[1])]
if not marks or marks[-1][1] != "done" or marks[-1][2] != "0":
    sys.exit("the capture did not finish: " + repr(marks[-1:] if marks else "no events"))
start = [i for i, m in enumerate(marks) if m[1] == "imaging"][-1]
imaging = float(marks[start + 1][0]) - float(marks[start][0])
after = float(marks[-1][0]) - float(marks[start + 1][0])
peak = int(open(sys.argv[2]).read().split()[-1]) / 1024
print(f"{sys.argv[3]} {imaging:.3f} {after:.3f} {peak:.0f}")
PY
    rm -rf "$work/out"
}

echo "image: $((bytes >> 20)) MiB ext4; load before: $(uptime)"
: > "$work/results"
for round in $(seq "$rounds"); do
    peer openssl openssl dgst -sha256
    peer zstd zstd -q -1 -T7 -c
    for i in "${!builds[@]}"; do
        capture "build$i-level1-longoff" "${builds[$i]}" --zstd-level 1 --zstd-long off
        capture "build$i-default" "${builds[$i]}"
    done
    echo "round $round done; load: $(uptime | sed 's/.*average: //')"
done

python3 - "$work/results" "${builds[@]}" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
builds = sys.argv[2:]
peers = {name: [float(r[2]) for r in rows if r[0] == "peer" and r[1] == name] for name in ("openssl", "zstd")}
for name, times in peers.items():
    print(f"{name:8s} {', '.join(f'{t:.2f}' for t in times)} s (median {statistics.median(times):.2f})")
slower = [max(a, b) for a, b in zip(peers["openssl"], peers["zstd"])]
for i, build in enumerate(builds):
    print(f"build {build}:")
    for setting, goal in (("level1-longoff", 25), ("default", 10)):
        got = [r for r in rows if r[0] == f"build{i}-{setting}"]
        imaging = [float(r[1]) for r in got]
        after = [float(r[2]) for r in got]
        share = [a * 100 / m for a, m in zip(after, imaging)]
        peak = [int(r[3]) for r in got]
        print(f"  {setting:15s} imaging {', '.join(f'{t:.2f}' for t in imaging)} s (median {statistics.median(imaging):.2f});"
              f" after imaging {', '.join(f'{t:.2f}' for t in after)} s (median {statistics.median(after):.2f},"
              f" {statistics.median(share):.0f} % of imaging, goal <= {goal} %); peak {max(peak)} MiB")
        if setting == "level1-longoff":
            ratio = [s / m for s, m in zip(slower, imaging)]
            print(f"  {'':15s} slower peer / imaging per round {', '.join(f'{r:.2f}' for r in ratio)}"
                  f" (median {statistics.median(ratio):.2f}, goal >= 0.9)")
PY
