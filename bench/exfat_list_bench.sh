#!/usr/bin/env bash
# Times listing a whole exFAT volume of 50,000 files: `browse <archive> --volume 1 --path big`
# over an archive of the image (made by `archive --from-image`) against sleuthkit's `fls -r -p`
# of the raw image, in one run. The image (4 KiB clusters) holds one folder "big" of 50,000 small
# files, so the folder's listing is the volume's whole tree; it is made with mkfs.exfat and
# filled through exfat-fuse by tools/make_exfat_fixtures.py (root, /dev/fuse and a loop device;
# filling takes minutes). The archive's volume list alone is timed too: the difference is what
# the exFAT reader's listing costs; `catalog-files` of the archive is timed beside them.
# Goal: at most twice fls's time.
# Usage: bench/exfat_list_bench.sh [build-folder] [runs]   (as root)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 5 "$@"
[ "$(id -u)" = 0 ] || { echo "run as root: the volume is filled through exfat-fuse on a loop device" >&2; exit 1; }
need_tools mkfs.exfat mount.exfat-fuse fls

make_work exfat-list-bench
python3 "$here/tools/make_exfat_fixtures.py" "$work" --files 50000 --name exfat
image="$work/exfat.img"

archive_image "$image" "$work/out"

table_start
time_opening
time_runs "browse <archive> --volume 1 --path big (50,000 entries)" 50000 "${as_user[@]}" "$cli" browse "$archive" --volume 1 --path big
time_catalog "50,000 entries" 50000
time_runs "fls -r -p <raw image>" 50000 fls -r -p "$image"
table_end
