#!/usr/bin/env bash
# Times browsing (listing) one folder of 10,000 entries of a FAT32 volume: `browse <archive>
# --volume 1 --path big` over an archive of the image (made by `archive --from-image`) against
# sleuthkit's `fls` of the same folder in the raw image, in one run. The image is made with
# mkfs.fat -F 32 (512-byte clusters, so the folder spans about 1,900 clusters of its chain) and
# filled by one mcopy of 10,000 small files with lower-case 8.3 names (mtools gives long names of
# one shape numeric tails one by one, which takes it many minutes for 10,000 of them).
# The archive's volume list alone is timed too: the difference is what the FAT reader's
# listing costs. Goal: the listing takes under a second.
# Usage: bench/fat_list_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-5}"
cli="$build/ostrandvale-cli"
[ -x "$cli" ] || { echo "missing $cli" >&2; exit 1; }
for tool in mkfs.fat mcopy fls; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-fat-list-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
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
chmod 644 "$image"

as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
mkdir "$work/out" && chmod 777 "$work/out"
"${as_user[@]}" "$cli" archive --from-image "$image" --out "$work/out" --skip-par2 --skip-verify \
    </dev/null >/dev/null 2>"$work/capture.log" || { cat "$work/capture.log" >&2; exit 1; }
archive="$(echo "$work"/out/archive-*)"
inode="$(fls "$image" | awk -F'[ :\t]+' '$NF == "big" {print $2}')"

. "$here/bench/listing_timer.sh"

echo "load before: $(uptime)"
echo "| run | best s | median s | best CPU s | median CPU s |"
echo "|---|---|---|---|---|"
cli_as_user=("${as_user[@]}" "$cli")
time_runs "browse <archive> (volume list only: opening the archive)" 1 "${cli_as_user[@]}" browse "$archive"
time_runs "browse <archive> --volume 1 --path big (10,000 entries)" 10000 "${cli_as_user[@]}" browse "$archive" --volume 1 --path big
time_runs "fls <raw image> <folder inode>" 10000 fls "$image" "$inode"
echo "load after: $(uptime)"
