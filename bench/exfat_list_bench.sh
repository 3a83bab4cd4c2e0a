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
build="${1:-$here/build}"
runs="${2:-5}"
cli="$build/ostrandvale-cli"
. "$here/bench/reader_bench_support.sh"
need_programs "$cli"
[ "$(id -u)" = 0 ] || { echo "run as root: the volume is filled through exfat-fuse on a loop device" >&2; exit 1; }
need_tools mkfs.exfat mount.exfat-fuse fls

make_work exfat-list-bench
python3 "$here/tools/make_exfat_fixtures.py" "$work" --files 50000 --name exfat
image="$work/exfat.img"

archive_image "$image" "$work/out"

table_start
cli_as_user=("${as_user[@]}" "$cli")
time_runs "browse <archive> (volume list only: opening the archive)" 1 "${cli_as_user[@]}" browse "$archive"
time_runs "browse <archive> --volume 1 --path big (50,000 entries)" 50000 "${cli_as_user[@]}" browse "$archive" --volume 1 --path big
time_runs "catalog-files <archive> (50,000 entries)" 50000 "${cli_as_user[@]}" catalog-files "$archive"
time_runs "fls -r -p <raw image>" 50000 fls -r -p "$image"
table_end
