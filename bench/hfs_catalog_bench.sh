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
build="${1:-$here/build}"
runs="${2:-5}"
cli="$build/ostrandvale-cli"
[ -x "$cli" ] || { echo "missing $cli" >&2; exit 1; }
for tool in xorriso fls; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-hfs-catalog-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
python3 "$here/tools/make_hfs_fixtures.py" "$work" --files 20000 --name hfsplus
image="$work/hfsplus.img"
chmod 644 "$image"

as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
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
time_runs "catalog-files <archive> (20,000 files)" 20000 "${cli_as_user[@]}" catalog-files "$archive"
time_runs "fls -r -p <raw image>" 20000 fls -r -p "$image"
echo "load after: $(uptime)"
