#!/usr/bin/env bash
# Times browsing (listing) one folder of 10,000 entries of a FAT32 volume: `browse <archive>
# --volume 1 --path big` over an archive of the image (made by `archive --from-image`) against
# sleuthkit's `fls` of the same folder in the raw image, in one run. The image is made with
# mkfs.fat -F 32 (512-byte clusters, so the folder spans about 1,900 clusters of its chain) and
# filled by one mcopy of 10,000 small files with lower-case 8.3 names (mtools gives long names of
# one shape numeric tails one by one, which takes it many minutes for 10,000 of them).
# The archive's volume list alone is timed too: the difference is what the FAT reader's
# listing costs. A second FAT32 volume holds a tree like a user's (copies of this machine's /usr
# files of at most 64 KiB with their folders, 10,000 files and folders: bench/usr_tree.py copy):
# the first listing of its root walks the whole tree once, so that every command judges a
# cross-linked file alike; it is timed against `fls` of the root and `fls -r -p` of the whole
# volume. Goal: each listing takes under a second.
# Usage: bench/fat_list_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 5 "$@"
need_tools mkfs.fat mcopy fls

make_work fat-list-bench
image="$work/fat32.img"
truncate -s 64M "$image"
mkfs.fat -F 32 -s 1 -n BENCH "$image" >/dev/null
mkdir -p "$work/tree/big"
python3 - "$work/tree/big" <<'PY'
import os, sys
for i in range(10000):
    with open(os.path.join(sys.argv[1], f"d{i:07d}.txt"), "w") as f:
        f.write(f"entry {i}\n")
PY
MTOOLS_SKIP_CHECK=1 mcopy -s -i "$image" "$work/tree/big" ::/ </dev/null
rm -rf "$work/tree"

archive_image "$image" "$work/out"
inode="$(fls "$image" | awk -F'[ :\t]+' '$NF == "big" {print $2}')"

table_start
time_opening
time_runs "browse <archive> --volume 1 --path big (10,000 entries)" 10000 "${as_user[@]}" "$cli" browse "$archive" --volume 1 --path big
time_runs "fls <raw image> <folder inode>" 10000 fls "$image" "$inode"
table_end

# The tree like a user's, in a volume of its own.
tree_image="$work/fat32-tree.img"
truncate -s 512M "$tree_image"
mkfs.fat -F 32 -s 8 -n TREE "$tree_image" >/dev/null
echo "tree: $(python3 "$here/bench/usr_tree.py" copy "$work/tree" 10000)"
# Names that only differ in letter case clash on FAT: mcopy skips the second (-D s) and exits 1
# for it, so what landed is counted by fls's row below instead.
MTOOLS_SKIP_CHECK=1 mcopy -D s -s -i "$tree_image" "$work/tree"/* ::/ </dev/null || true
rm -rf "$work/tree"
archive_image "$tree_image" "$work/tree-out"

table_start
time_runs "browse <archive> --volume 1 (root of a 10,000-entry tree: walks the whole tree)" 1 "${as_user[@]}" "$cli" browse "$archive" --volume 1
time_runs "fls <raw image> (the root alone)" 1 fls "$tree_image"
time_runs "fls -r -p <raw image> (the whole tree)" 9000 fls -r -p "$tree_image"
table_end
