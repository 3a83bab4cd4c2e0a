#!/usr/bin/env bash
# Times reading every folder of an ext4 volume like a user's: `catalog-files` of an archive of the
# image against sleuthkit's `fls -r -p` of the raw image, interleaved in one run ($runs rounds of
# ours then fls), for volumes of 10,000 and 98,000 files and folders (to see that the cost grows
# linearly; the larger stays inside the catalog's 100,000 entries and the reader's 100,000
# inodes). Each volume is made with mke2fs -d from copies of this machine's /usr files of at most
# 64 KiB with their folders (bench/usr_tree.py copy), in a 2 GiB image captured at the default
# settings. With a baseline build folder, its catalog-files is timed in the same rounds too.
# Goal: catalog-files within 3 times fls in wall-clock and in processor time.
# Usage: bench/ext_walk_bench.sh [build-folder] [runs] [baseline-build-folder]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 5 "$@"
baseline="${3:-}"
need_tools mke2fs fls

make_work ext-walk-bench

# make_volume <entries>: an ext4 image of that many /usr files and folders, and its archive.
make_volume() {
    local image="$work/ext4-$1.img"
    rm -rf "$work/tree"
    echo "$1 entries: $(python3 "$here/bench/usr_tree.py" copy "$work/tree" "$1")"
    truncate -s 2G "$image"
    mke2fs -q -F -t ext4 -N $(($1 + 10000)) -E root_owner=0:0 -d "$work/tree" "$image"
    rm -rf "$work/tree"
    archive_image "$image" "$work/out-$1"
}

make_volume 10000
make_volume 98000
echo "load before: $(uptime)"
for entries in 10000 98000; do
    archive="$(echo "$work/out-$entries"/archive-*)"
    ours=("${as_user[@]}" "$cli" catalog-files "$archive")
    peer=(fls -r -p "$work/ext4-$entries.img")
    set -- "catalog-files <archive> ($entries entries)" ours "$entries" "fls -r -p <raw image>" peer "$entries"
    if [ -n "$baseline" ]; then
        before=("${as_user[@]}" "$baseline/ostrandvale-cli" catalog-files "$archive")
        set -- "$@" "catalog-files, baseline build" before "$entries"
    fi
    time_interleaved "$@"
done
echo "load after: $(uptime)"
