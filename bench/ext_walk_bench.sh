#!/usr/bin/env bash
# Times reading every folder of an ext4 volume: `catalog-files` of an archive of the image, and
# bench/fs/volume_walk_run (its reading path without the catalog: archive image source, volume
# discovery, the ext reader's list of every folder), against sleuthkit's `fls -r -p` of the raw
# image, in one run, for volumes of 10,000 and 98,000 files in 100 and 980 folders (to see that
# the cost grows linearly; the larger stays inside the catalog's 100,000 entries and the reader's
# 100,000 inodes). The volumes are made with mke2fs -d. Goal: at most twice fls's time.
# Usage: bench/ext_walk_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 3 "$@"
walker="$build/bench/volume_walk_run"
need_programs "$walker"
need_tools mke2fs fls

make_work ext-walk-bench

# make_volume <files> <folders>: an ext4 image of that many small files and its archive.
make_volume() {
    local files="$1" folders="$2" image="$work/ext4-$1.img"
    rm -rf "$work/tree"
    python3 - "$work/tree" "$files" "$folders" <<'PY'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(folders):
    os.makedirs(os.path.join(root, f"folder {d:04d}"))
for i in range(files):
    with open(os.path.join(root, f"folder {i % folders:04d}", f"file {i:06d}.txt"), "w") as f:
        f.write(f"entry {i}\n")
PY
    truncate -s 1G "$image"
    mke2fs -q -F -t ext4 -N $((files + folders + 64)) -E root_owner=0:0 -d "$work/tree" "$image"
    rm -rf "$work/tree"
    archive_image "$image" "$work/out-$files"
}

make_volume 10000 100
make_volume 98000 980
table_start
for files in 10000 98000; do
    archive="$(echo "$work/out-$files"/archive-*)"
    time_catalog "$files files" "$files"
    time_walk "$files files" "$files"
    time_runs "fls -r -p <raw image> ($files files)" "$files" fls -r -p "$work/ext4-$files.img"
done
table_end
