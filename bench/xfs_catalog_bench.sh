#!/usr/bin/env bash
# Times reading every folder of an XFS volume: `catalog-files` of an archive of the image, and
# bench/fs/volume_walk_run (its reading path without the catalog: archive image source, volume
# discovery, the XFS reader's list of every folder), against `find` on the kernel's read-only
# mount of the same image (mounted afresh for each run, so the kernel reads the metadata again),
# in one run, for volumes of 10,000 and 98,000 files in 100 and 980 folders (the cost should grow
# linearly; the larger stays inside the catalog's 100,000 entries). The volumes are made with
# mkfs.xfs -p from a protofile. Needs root and a loop device for the mount. Goal: at most twice
# find's time.
# Usage: bench/xfs_catalog_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-3}"
cli="$build/ostrandvale-cli"
walker="$build/bench/volume_walk_run"
for program in "$cli" "$walker"; do [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }; done
for tool in mkfs.xfs losetup mount find; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "the mount needs root" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-xfs-catalog-bench.XXXXXX")"
devices=()
cleanup() {
    mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
    for device in "${devices[@]}"; do losetup -d "$device"; done
    rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir "$work/mnt"
as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# make_volume <files> <folders>: an XFS image of that many small files, its archive and a loop device.
make_volume() {
    local files="$1" folders="$2" image="$work/xfs-$1.img"
    echo "entry" > "$work/content"
    python3 - "$work/proto" "$work/content" "$files" "$folders" <<'PY'
import sys
out, content, files, folders = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
lines = ["/dev/null", "0 0", "d--755 0 0"]
for d in range(folders):
    lines.append(f" folder_{d:04d} d--755 0 0")
    lines += [f"  file_{i:06d}.txt ---644 0 0 {content}" for i in range(d, files, folders)]
    lines.append(" $")
lines.append("$")
open(out, "w").write("\n".join(lines) + "\n")
PY
    truncate -s 1G "$image"
    mkfs.xfs -q -f -p "$work/proto" "$image"
    chmod 644 "$image"
    mkdir "$work/out-$files" && chmod 777 "$work/out-$files"
    "${as_user[@]}" "$cli" archive --from-image "$image" --out "$work/out-$files" --skip-par2 --skip-verify \
        </dev/null >/dev/null 2>"$work/capture.log" || { cat "$work/capture.log" >&2; exit 1; }
    local device
    device="$(losetup --find --show --read-only "$image")"
    devices+=("$device")
    echo "$device" > "$work/device-$files"
}

# Mounts read-only, lists every entry with its size, unmounts (a script: time runs programs).
find_mounted='mount -t xfs -o ro,norecovery "$1" "$2" && find "$2" -printf "%p %s\n"; umount "$2"'

source "$here/bench/time_runs.sh"

make_volume 10000 100
make_volume 98000 980
echo "load before: $(uptime)"
echo "| run | best s | median s | best CPU s | median CPU s |"
echo "|---|---|---|---|---|"
for files in 10000 98000; do
    archive="$(echo "$work/out-$files"/archive-*)"
    time_runs "catalog-files <archive> ($files files)" "$files" "${as_user[@]}" "$cli" catalog-files "$archive"
    time_runs "volume_walk_run <archive> 1 ($files files)" "$files" "${as_user[@]}" "$walker" "$archive" 1
    time_runs "find on the read-only mount ($files files)" "$files" bash -c "$find_mounted" - "$(cat "$work/device-$files")" "$work/mnt"
done
echo "load after: $(uptime)"
