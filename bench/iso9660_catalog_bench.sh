#!/usr/bin/env bash
# Times cataloguing an ISO 9660 image of 50,000 files: `catalog-files <archive>` over an archive of
# the image (made by `archive --from-image`) against `isoinfo -R -l` of the raw image, in one run.
# The image is made with genisoimage -R from 50 folders of 1,000 small files each; its Rock Ridge
# tree is the one served. The archive's volume list alone is timed too: the difference is what
# the ISO 9660 reader's walk costs. Goal: at most twice isoinfo's time.
# Usage: bench/iso9660_catalog_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 5 "$@"
need_tools genisoimage isoinfo

make_work iso9660-catalog-bench
python3 - "$work/tree" <<'PY'
import os, sys
for folder in range(50):
    path = os.path.join(sys.argv[1], "folder %02d" % folder)
    os.makedirs(path)
    for i in range(1000):
        with open(os.path.join(path, "file number %04d.txt" % i), "w") as f:
            f.write("%d/%d\n" % (folder, i))
PY
image="$work/iso.img"
genisoimage -quiet -R -o "$image" "$work/tree"
rm -rf "$work/tree"

archive_image "$image" "$work/out"

table_start
time_opening
time_catalog "50,050 entries" 50000
time_runs "isoinfo -R -l <raw image>" 50000 isoinfo -R -l -i "$image"
table_end
