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
[ -x "$cli" ] || { echo "missing $cli" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run as root: the volume is filled through exfat-fuse on a loop device" >&2; exit 1; }
for tool in mkfs.exfat mount.exfat-fuse fls; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-exfat-list-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
python3 "$here/tools/make_exfat_fixtures.py" "$work" --files 50000 --name exfat
image="$work/exfat.img"
chmod 644 "$image"

as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
mkdir "$work/out" && chmod 777 "$work/out"
"${as_user[@]}" "$cli" archive --from-image "$image" --out "$work/out" --skip-par2 --skip-verify \
    </dev/null >/dev/null 2>"$work/capture.log" || { cat "$work/capture.log" >&2; exit 1; }
archive="$(echo "$work"/out/archive-*)"

. "$here/bench/time_runs.sh"

echo "load before: $(uptime)"
echo "| run | best s | median s | best CPU s | median CPU s |"
echo "|---|---|---|---|---|"
cli_as_user=("${as_user[@]}" "$cli")
time_runs "browse <archive> (volume list only: opening the archive)" 1 "${cli_as_user[@]}" browse "$archive"
time_runs "browse <archive> --volume 1 --path big (50,000 entries)" 50000 "${cli_as_user[@]}" browse "$archive" --volume 1 --path big
time_runs "catalog-files <archive> (50,000 entries)" 50000 "${cli_as_user[@]}" catalog-files "$archive"
time_runs "fls -r -p <raw image>" 50000 fls -r -p "$image"
echo "load after: $(uptime)"
