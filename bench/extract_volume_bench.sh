#!/usr/bin/env bash
# Times `extract-files --path /` of a whole ext4 volume without links against `cp -a` of the same
# tree from the kernel's read-only mount of the raw image (through a loop device) followed by
# `sync -f`, since extract-files flushes its output before it clears its marker. Runs as root (the
# loop mount); extract-files runs as nobody. The volume (made with mke2fs -d) holds FILES files
# (default 6,000) in folders three levels deep: most under 64 KiB, some up to 1 MiB, a few of
# 8-32 MiB, of mixed content (log text, random bytes, zeros), about 1 GB in all, captured
# with `archive --from-image` at default settings. The two runs alternate (cp, then extract-files,
# PAIRS times, default 3), each after a sync; cp reads
# from a fresh mount (the image file and the chunk stay in the page cache: the page cache is not
# dropped, since other work on the machine relies on it); the table gives each pair and the
# medians with the load average.
# Goal: extract-files within 1.3 x cp -a plus sync -f.
# With BEFORE=<another build folder>, that build's extract-files runs in each pair too (after the
# others), for before-and-after figures from the same run.
# Usage: bench/extract_volume_bench.sh [build-folder]   PAIRS and FILES set the pairs and files.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 3 "$@"
pairs="${PAIRS:-3}"
files="${FILES:-6000}"
need_tools mke2fs python3 losetup mount
[ "$(id -u)" = 0 ] || { echo "needs root for the loop mount" >&2; exit 1; }

make_work extract-volume-bench
mnt="$work/mnt"
mkdir "$mnt"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT

python3 - "$work/tree" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(55)
text = b"".join(b"%08d 2024-05-%02d INFO service[%d]: request %d served in %d ms\n"
                % (i, i % 28 + 1, i % 97, i * 7, i % 300) for i in range(20000))
def content(size):
    kind = rng.random()
    if kind < 0.35:
        return os.urandom(size)
    if kind < 0.45:
        return bytes(size)
    start = rng.randrange(len(text) - 1)
    return ((text[start:] + text) * (size // len(text) + 2))[:size]
for i in range(count):
    folder = os.path.join(root, f"top{i % 8}", f"mid{i % 40:02d}", f"leaf{i % 200:03d}")
    os.makedirs(folder, exist_ok=True)
    pick = rng.random()
    if pick < 0.85:
        size = rng.randrange(1, 64 * 1024)
    elif pick < 0.997:
        size = rng.randrange(64 * 1024, 1 << 20)
    else:
        size = rng.randrange(8 << 20, 32 << 20)
    with open(os.path.join(folder, f"file {i:06d}.dat"), "wb") as f:
        f.write(content(size))
PY
image="$work/ext4.img"
tree_bytes=$(du -sb "$work/tree" | cut -f1)
truncate -s $((tree_bytes * 5 / 4 + (256 << 20))) "$image"
mke2fs -q -F -t ext4 -N $((files * 2 + 1024)) -E root_owner=0:0 -d "$work/tree" "$image"
rm -rf "$work/tree"
archive_image "$image" "$work/out"
mkdir "$work/x" && chmod 777 "$work/x"

seconds() { python3 -c 'import sys,time,subprocess; t=time.monotonic(); subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL); print("%.3f" % (time.monotonic()-t))' "$@"; }

echo "$(du -sh "$image" | cut -f1) image, $tree_bytes bytes in $files files; archive $(du -sh "$archive" | cut -f1)"
before="${BEFORE:+$BEFORE/ostrandvale-cli}"
echo "| pair | cp -a + sync -f s | extract-files s | ratio | load |${before:+ before s | before ratio |}"
echo "|---|---|---|---|---|${before:+---|---|}"
: > "$work/pairs"
# extract_run CLI NAME: seconds of one extract-files of the whole volume into x/NAME.
extract_run() {
    local s
    s=$(seconds "${as_user[@]}" "$1" extract-files "$archive" "$work/x/$2" --volume 1 --path /)
    [ "$(find "$work/x/$2/files" -type f | wc -l)" = "$files" ] || { echo "extraction incomplete" >&2; exit 1; }
    rm -rf "$work/x/$2"
    echo "$s"
}
for i in $(seq "$pairs"); do
    sync
    mount -o ro,loop,noload "$image" "$mnt"
    cp_s=$(seconds sh -c 'cp -a "$1" "$2" && sync -f "$2"' sh "$mnt" "$work/x/cp$i")
    umount "$mnt"
    rm -rf "$work/x/cp$i"
    sync
    sync
    ex_s=$(extract_run "$cli" "e$i")
    load=$(cut -d' ' -f1 /proc/loadavg)
    be_s=0
    if [ -n "$before" ]; then sync; be_s=$(extract_run "$before" "b$i"); fi
    echo "$i $cp_s $ex_s $load $be_s" >> "$work/pairs"
    python3 -c 'import sys; c,e,b=map(float,sys.argv[1:4]); print(f"| {sys.argv[4]} | {c:.2f} | {e:.2f} | {e/c:.2f} | {sys.argv[5]} |" + (f" {b:.2f} | {b/c:.2f} |" if b else ""))' "$cp_s" "$ex_s" "$be_s" "$i" "$load"
done
python3 - "$work/pairs" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
med = lambda values: statistics.median(list(values))
cp, ex, be = med(float(r[1]) for r in rows), med(float(r[2]) for r in rows), med(float(r[4]) for r in rows)
ratio = med(float(r[2]) / float(r[1]) for r in rows)
before = f" {be:.2f} | {med(float(r[4]) / float(r[1]) for r in rows):.2f} |" if be else ""
print(f"| median | {cp:.2f} | {ex:.2f} | {ratio:.2f} | {', '.join(r[3] for r in rows)} |{before}")
print(f"extract-files at {ratio:.2f} x cp -a + sync -f (goal: at most 1.3)")
PY
