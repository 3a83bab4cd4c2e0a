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
build="${1:-$here/build}"
runs="${2:-5}"
cli="$build/ostrandvale-cli"
[ -x "$cli" ] || { echo "missing $cli" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run as root: the volume is filled through ntfs-3g" >&2; exit 1; }
for tool in mkntfs ntfs-3g fls; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-ntfs-catalog-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
image="$work/ntfs.img"
if [ -n "${NTFS_BENCH_IMAGE:-}" ]; then
    cp "$NTFS_BENCH_IMAGE" "$image"
else
    python3 "$here/tools/make_ntfs_fixtures.py" "$work" --files 50000 --name ntfs
fi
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
time_runs "catalog-files <archive> (50,000 entries)" 50000 "${cli_as_user[@]}" catalog-files "$archive"
time_runs "fls -r -p <raw image>" 50000 fls -r -p "$image"
echo "load after: $(uptime)"
