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
. "$here/bench/reader_bench_support.sh"
bench_args 3 "$@"
walker="$build/bench/volume_walk_run"
need_programs "$walker"
need_tools mkfs.xfs losetup mount find
[ "$(id -u)" = 0 ] || { echo "the mount needs root" >&2; exit 1; }

make_work xfs-catalog-bench
devices=()
cleanup() {
    mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
    for device in "${devices[@]}"; do losetup -d "$device"; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/mnt"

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
    archive_image "$image" "$work/out-$files"
    local device
    device="$(losetup --find --show --read-only "$image")"
    devices+=("$device")
    echo "$device" > "$work/device-$files"
}

# Mounts read-only, lists every entry with its size, unmounts (a script: time runs programs).
find_mounted='mount -t xfs -o ro,norecovery "$1" "$2" && find "$2" -printf "%p %s\n"; umount "$2"'

make_volume 10000 100
make_volume 98000 980
table_start
for files in 10000 98000; do
    archive="$(echo "$work/out-$files"/archive-*)"
    time_catalog "$files files" "$files"
    time_walk "$files files" "$files"
    time_runs "find on the read-only mount ($files files)" "$files" bash -c "$find_mounted" - "$(cat "$work/device-$files")" "$work/mnt"
done
table_end
