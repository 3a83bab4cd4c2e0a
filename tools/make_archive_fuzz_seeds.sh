#!/usr/bin/env bash
# Makes the seed inputs of the fuzz targets over the archive's own small files, the drive-health
# evidence and the extraction road, with the real tools and the program itself:
#   frame_index_fuzz         image.index of an archive the program made of a 4 MiB FAT volume
#                            (mkfs.fat, mcopy) in 1 MiB frames
#   archive_status_fuzz      that archive's ARCHIVE_STATUS.txt, and the one a failed repair left
#                            after a chunk file was deleted
#   drive_health_file_fuzz   drive-health.toml of the test helper (an NVMe log before, a SMART page
#                            after) and of the drive-health command on drive 0, when it can run
#   drive_health_pages_fuzz  the helper's SMART page and NVMe log as the target's input
#   file_extraction_fuzz     a 64 KiB FAT12 volume (mkfs.fat, mcopy) and a 64 KiB ext4 volume
#                            (mke2fs -d) holding folders, files and a symbolic link
# Usage: tools/make_archive_fuzz_seeds.sh <build-dir>   (run as root: the captures run as nobody)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
cli="$build/ostrandvale-cli"
corpus="$here/fuzz/corpus"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
export MTOOLS_SKIP_CHECK=1
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

tree="$work/tree"
mkdir -p "$tree/docs/deeper"
printf 'hello\n' >"$tree/readme.txt"
head -c 3000 /dev/urandom >"$tree/docs/data.bin"
printf 'inner\n' >"$tree/docs/deeper/inner.txt"
: >"$tree/docs/empty.txt"

# The capture's image: a FAT volume with the tree in it and 4 MiB of room.
mkfs.fat -C -F 12 "$work/card.img" 4096 >/dev/null
mcopy -s -i "$work/card.img" "$tree/readme.txt" "$tree/docs" ::/
chmod 644 "$work/card.img"
mkdir -m 777 "$work/out"
nobody "$cli" archive --from-image "$work/card.img" --out "$work/out" --zstd-level 1 --frame-span-mib 1 \
  --skip-par2 --skip-verify >/dev/null 2>&1
archive="$(find "$work/out" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
mkdir -p "$corpus/frame_index_fuzz" "$corpus/archive_status_fuzz"
cp "$archive/image.index" "$corpus/frame_index_fuzz/fat-4mib-1mib-frames.index"
cp "$archive/ARCHIVE_STATUS.txt" "$corpus/archive_status_fuzz/complete.txt"
rm "$archive/image.img.zst.part0001"
nobody "$cli" repair "$archive" >/dev/null 2>&1 || true
cp "$archive/ARCHIVE_STATUS.txt" "$corpus/archive_status_fuzz/failed-repair.txt"

mkdir -p "$corpus/drive_health_file_fuzz" "$corpus/drive_health_pages_fuzz"
"$build/tests/drive_health_fixture" write "$work/health"
cp "$work/health/drive-health.toml" "$corpus/drive_health_file_fuzz/helper-both-snapshots.toml"
if "$cli" drive-health --drive 0 --out "$work/drive0" >/dev/null 2>&1; then
  cp "$work/drive0/drive-health.toml" "$corpus/drive_health_file_fuzz/drive0.toml"
fi
python3 - "$work/health/drive-health.toml" "$corpus/drive_health_pages_fuzz/helper-pages.bin" <<'PY'
import sys, tomllib
doc = tomllib.load(open(sys.argv[1], "rb"))
smart = bytes.fromhex(doc["after"]["ata_smart_data_hex"])
nvme = bytes.fromhex(doc["before"]["nvme_health_log_hex"])
worse = bytearray(nvme)
worse[0] |= 0x04  # a critical-warning bit raised after the capture
open(sys.argv[2], "wb").write(smart + nvme + smart + bytes(worse))
PY

mkdir -p "$corpus/file_extraction_fuzz"
ln -s readme.txt "$tree/link"
mkfs.fat -C -F 12 "$work/small-fat.img" 64 >/dev/null
mcopy -s -i "$work/small-fat.img" "$tree/readme.txt" "$tree/docs" ::/
cp "$work/small-fat.img" "$corpus/file_extraction_fuzz/fat12-mtools.img"
truncate -s 64K "$work/small-ext4.img"
mke2fs -q -t ext4 -b 1024 -N 32 -O ^has_journal,^resize_inode -d "$tree" "$work/small-ext4.img"
cp "$work/small-ext4.img" "$corpus/file_extraction_fuzz/ext4-mke2fs.img"
