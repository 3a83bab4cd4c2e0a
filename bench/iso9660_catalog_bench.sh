#!/usr/bin/env bash
# Times cataloguing an ISO 9660 image of 50,000 files: `catalog-files <archive>` over an archive of
# the image (made by `archive --from-image`) against `isoinfo -R -l` of the raw image, in one run.
# The image is made with genisoimage -R from 50 folders of 1,000 small files each; its Rock Ridge
# tree is the one served. The archive's volume list alone is timed too: the difference is what
# the ISO 9660 reader's walk costs. Goal: at most twice isoinfo's time.
# Usage: bench/iso9660_catalog_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-5}"
cli="$build/ostrandvale-cli"
[ -x "$cli" ] || { echo "missing $cli" >&2; exit 1; }
for tool in genisoimage isoinfo; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-iso9660-catalog-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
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
chmod 644 "$image"

as_user=()
if [ "$(id -u)" = 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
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
time_runs "catalog-files <archive> (50,050 entries)" 50000 "${cli_as_user[@]}" catalog-files "$archive"
time_runs "isoinfo -R -l <raw image>" 50000 isoinfo -R -l -i "$image"
echo "load after: $(uptime)"
