#!/usr/bin/env bash
# Times the Btrfs reader against the kernel's, in one run (needs root and loop devices for the
# kernel mounts):
#  - extracting a 512 MiB zstd-compressed file (`extract-files` of an archive of the image)
#    against reading the same file through a fresh read-only kernel mount (sha256sum, as
#    extract-files hashes what it writes);
#  - `catalog-files` of a volume of 50,000 files in 500 folders (made with mkfs.btrfs --rootdir)
#    against `find` on its read-only mount.
# Usage: bench/btrfs_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 3 "$@"
need_tools mkfs.btrfs losetup mount
[ "$(id -u)" = 0 ] || { echo "the kernel mounts need root" >&2; exit 1; }

make_work btrfs-bench
mnt="$work/mnt"
loops=()
cleanup() {
    mountpoint -q "$mnt" && umount "$mnt"
    for loop in "${loops[@]}"; do losetup -d "$loop" || true; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$mnt"

# The compressed file: text-like words, about 3:1 under zstd.
truncate -s 1G "$work/zstd.img"
mkfs.btrfs -q -f "$work/zstd.img"
zloop="$(losetup --find --show "$work/zstd.img")"
loops+=("$zloop")
mount -o compress=zstd "$zloop" "$mnt"
python3 - "$mnt/big.txt" <<'PY'
import random, sys
words = [b"alpha ", b"beta ", b"gamma ", b"delta ", b"epsilon ", b"zeta ", b"eta ", b"theta "]
r = random.Random(1)
block = b"".join(r.choice(words) for _ in range(200000))[:1 << 20]
with open(sys.argv[1], "wb") as f:
    for i in range(512):
        f.write(block[i:] + block[:i])
PY
umount "$mnt"
archive_image "$work/zstd.img" "$work/out-zstd"
zarchive="$archive"

# The 50,000-file volume.
python3 - "$work/tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(500):
    os.makedirs(os.path.join(root, f"folder {d:03d}"))
for i in range(50000):
    with open(os.path.join(root, f"folder {i % 500:03d}", f"file {i:06d}.txt"), "w") as f:
        f.write(f"entry {i}\n")
PY
truncate -s 0 "$work/many.img"
mkfs.btrfs -q -f --rootdir "$work/tree" --shrink "$work/many.img"
rm -rf "$work/tree"
archive_image "$work/many.img" "$work/out-many"
marchive="$archive"
mloop="$(losetup --find --show "$work/many.img")"
loops+=("$mloop")

extract() { rm -rf "$work/x"; "${as_user[@]}" "$cli" extract-files "$zarchive" "$work/x" --volume 1 --path big.txt; echo done; }
kernel_read() { mount -o ro "$zloop" "$mnt"; sha256sum "$mnt/big.txt"; umount "$mnt"; }
kernel_find() { mount -o ro "$mloop" "$mnt"; find "$mnt"; umount "$mnt"; }
chmod 777 "$work"
table_start
time_runs "extract-files <archive> big.txt (512 MiB, zstd)" 1 bash -c "$(declare -f extract); work=$work zarchive=$zarchive cli=$cli; as_user=(${as_user[*]}); extract"
time_runs "sha256sum through a fresh kernel mount" 1 bash -c "$(declare -f kernel_read); zloop=$zloop mnt=$mnt; kernel_read"
time_runs "catalog-files <archive> (50,000 files)" 50000 "${as_user[@]}" "$cli" catalog-files "$marchive"
time_runs "find on a fresh kernel mount (50,000 files)" 50000 bash -c "$(declare -f kernel_find); mloop=$mloop mnt=$mnt; kernel_find"
table_end
