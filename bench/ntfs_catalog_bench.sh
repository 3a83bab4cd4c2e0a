#!/usr/bin/env bash
# Times cataloguing a whole NTFS volume of 50,000 files: `catalog-files <archive>` over an
# archive of the image (made by `archive --from-image`) against sleuthkit's `fls -r -p` of the
# raw image, in one run. The image holds one folder "big" of 50,000 small files; it is made with
# mkntfs and filled through ntfs-3g by tools/make_ntfs_fixtures.py (/dev/fuse; filling takes
# minutes), or taken from NTFS_BENCH_IMAGE when that names one made before. The archive's volume
# list alone is timed too: the difference is what opening the volume and cataloguing cost.
# Goal: at most twice fls's time.
# Usage: bench/ntfs_catalog_bench.sh [build-folder] [runs]   (as root)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 5 "$@"
[ "$(id -u)" = 0 ] || { echo "run as root: the volume is filled through ntfs-3g" >&2; exit 1; }
need_tools mkntfs ntfs-3g fls

make_work ntfs-catalog-bench
image="$work/ntfs.img"
if [ -n "${NTFS_BENCH_IMAGE:-}" ]; then
    cp "$NTFS_BENCH_IMAGE" "$image"
else
    python3 "$here/tools/make_ntfs_fixtures.py" "$work" --files 50000 --name ntfs
fi

archive_image "$image" "$work/out"

table_start
time_opening
time_catalog "50,000 entries" 50000
time_runs "fls -r -p <raw image>" 50000 fls -r -p "$image"
table_end
