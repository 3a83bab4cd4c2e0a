#!/usr/bin/env bash
# Times cataloguing a whole HFS+ volume of 20,000 files: `catalog-files <archive>` of an archive
# of the image (made by `archive --from-image`) against sleuthkit's `fls -r -p` of the raw image,
# in one run. The volume holds one folder "big" of 20,000 small files; it is the HFS+ side of an
# xorriso -hfsplus hybrid, carved out of the hybrid's Apple partition map by
# tools/make_hfs_fixtures.py. The archive's volume list alone is timed too: the difference is what
# opening the volume (the whole catalog is read at open) and listing it cost.
# Goal: at most twice fls's time.
# Usage: bench/hfs_catalog_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 5 "$@"
need_tools xorriso fls

make_work hfs-catalog-bench
python3 "$here/tools/make_hfs_fixtures.py" "$work" --files 20000 --name hfsplus
image="$work/hfsplus.img"

archive_image "$image" "$work/out"

table_start
time_opening
time_catalog "20,000 files" 20000
time_runs "fls -r -p <raw image>" 20000 fls -r -p "$image"
table_end
