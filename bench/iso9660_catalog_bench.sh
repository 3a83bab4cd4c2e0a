#!/usr/bin/env bash
# Times cataloguing an ISO 9660 image like a user's: `catalog-files <archive>` over an archive of
# the image (made by `archive --from-image`) against `isoinfo -R -l` of the raw image, interleaved
# in one run ($runs rounds of ours then isoinfo). The image is made with xorriso (Rock Ridge) from
# copies of this machine's /usr files of at most 64 KiB with their folders, 50,000 files and
# folders (bench/usr_tree.py copy). With a baseline build folder, its catalog-files is timed in
# the same rounds too. Goal: within 3 times isoinfo in wall-clock and in processor time.
# Usage: bench/iso9660_catalog_bench.sh [build-folder] [runs] [baseline-build-folder]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 5 "$@"
baseline="${3:-}"
need_tools xorriso isoinfo

make_work iso9660-catalog-bench
echo "tree: $(python3 "$here/bench/usr_tree.py" copy "$work/tree" 50000)"
image="$work/iso.img"
xorriso -as mkisofs -quiet -R -o "$image" "$work/tree" 2>/dev/null
rm -rf "$work/tree"

archive_image "$image" "$work/out"

echo "load before: $(uptime)"
ours=("${as_user[@]}" "$cli" catalog-files "$archive")
peer=(isoinfo -R -l -i "$image")
set -- "catalog-files <archive> (50,000 entries)" ours 50000 "isoinfo -R -l <raw image>" peer 50000
if [ -n "$baseline" ]; then
    before=("${as_user[@]}" "$baseline/ostrandvale-cli" catalog-files "$archive")
    set -- "$@" "catalog-files, baseline build" before 50000
fi
time_interleaved "$@"
echo "load after: $(uptime)"
