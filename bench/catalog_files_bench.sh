#!/usr/bin/env bash
# Times cataloguing every file of a FAT32 volume: `catalog-files <archive>` over an archive of the
# image (made by `archive --from-image`) against sleuthkit's `fls -r -p` of the raw image, in one
# run, for volumes of 10,000 and 50,000 files (in folders of 1,000) so that the growth with the
# number of files shows. Each image is made with mkfs.fat -F 32 (512-byte clusters) and filled by
# one mcopy of a folder tree with lower-case 8.3 names (quick for mtools). `browse <archive>`
# (opening the archive and probing its volumes, which every reading command pays) is timed too:
# the difference is what the catalog's walk costs. Goal: catalog-files takes at most twice as
# long as fls, and its time grows linearly with the number of files.
# Usage: bench/catalog_files_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 5 "$@"
need_tools mkfs.fat mcopy fls

make_work catalog-bench

# make_archive <files>: the image $work/<files>.img and its archive under $work/out-<files>.
make_archive() {
    local files="$1" image="$work/$1.img"
    truncate -s 160M "$image"
    mkfs.fat -F 32 -s 1 -n BENCH "$image" >/dev/null
    python3 - "$work/tree-$files" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, f"d{i // 1000:04d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{i:07d}.txt"), "w") as f:
        f.write(f"entry {i}\n")
PY
    MTOOLS_SKIP_CHECK=1 mcopy -s -i "$image" "$work/tree-$files"/* ::/ </dev/null
    rm -rf "$work/tree-$files"
    archive_image "$image" "$work/out-$files"
}

# The timing rows carry the peak resident memory too.
with_rss=1

for files in 10000 50000; do make_archive "$files"; done
table_start
for files in 10000 50000; do
    archive="$(echo "$work/out-$files"/archive-*)"
    time_runs "browse <archive> (opening only, $files files)" 1 "${as_user[@]}" "$cli" browse "$archive"
    time_catalog "$files files" "$files"
    time_runs "fls -r -p <raw image> ($files files)" "$files" fls -r -p "$work/$files.img"
done
table_end
