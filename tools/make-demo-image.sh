#!/usr/bin/env bash
# Makes a small demo disk image: 64 MiB, sparse, GPT with a FAT32 partition and an ext4
# partition holding a few files. Built without mounting anything (sfdisk, mtools, mke2fs -d), so
# it needs no root. Identifiers and file times are fixed, so two runs give the same layout.
# Usage: tools/make-demo-image.sh <output.img>
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 <output.img>" >&2
  exit 2
fi
image="$1"
for tool in sfdisk mformat mcopy mke2fs truncate; do
  command -v "$tool" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin:/sbin"
  command -v "$tool" >/dev/null 2>&1 || { echo "$0: $tool is not installed (tools/install-deps.sh installs it)" >&2; exit 1; }
done
if [ -e "$image" ]; then
  echo "$0: $image already exists" >&2
  exit 1
fi

export TZ=UTC LC_ALL=C MTOOLS_SKIP_CHECK=1
export SOURCE_DATE_EPOCH=1714564800 E2FSPROGS_FAKE_TIME=1714564800  # 2024-05-01 12:00:00 UTC
stamp='2024-05-01 12:00:00 UTC'

sector=512
fat_start=2048      # 1 MiB
fat_sectors=73728   # 36 MiB: enough clusters of one sector for FAT32
ext_start=75776     # right after it
ext_sectors=53248   # 26 MiB, ending before the backup GPT
ext_block=4096

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-demo-image.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# What the two filesystems hold.
fat="$work/fat"
mkdir -p "$fat/PHOTOS"
printf 'Demo disk for Ostrandvale.\r\nThis FAT32 volume stands in for a camera card.\r\n' > "$fat/README.TXT"
printf 'Label: DEMO DISK 2024\r\n' > "$fat/PHOTOS/LABEL.TXT"
ext="$work/ext"
mkdir -p "$ext/notes" "$ext/data"
printf 'Hello from the ext4 partition of the demo disk.\n' > "$ext/notes/hello.txt"
printf 'The archive keeps every sector of this disk.\n' > "$ext/notes/why.txt"
awk 'BEGIN { for (i = 0; i < 4096; i++) printf "%08d demo line of the data file\n", i }' > "$ext/data/lines.txt"
find "$fat" "$ext" -exec touch -h -d "$stamp" {} +

rm -f "$image"
truncate -s 64M "$image"
sfdisk --quiet --no-reread --no-tell-kernel "$image" <<LAYOUT
label: gpt
label-id: 0D5E11A8-0000-4000-8000-000000000001
unit: sectors
first-lba: 2048

start=$fat_start, size=$fat_sectors, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=0D5E11A8-0000-4000-8000-000000000011, name="demo-fat32"
start=$ext_start, size=$ext_sectors, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=0D5E11A8-0000-4000-8000-000000000012, name="demo-ext4"
LAYOUT

fat_image="$image@@$((fat_start * sector))"
mformat -i "$fat_image" -T "$fat_sectors" -H "$fat_start" -h 64 -s 32 -F -c 1 -v DEMOFAT -N 0D5E11A8 ::
mcopy -i "$fat_image" -s -p -m "$fat/README.TXT" "$fat/PHOTOS" ::/

mke2fs -q -F -t ext4 -b "$ext_block" -L demo-ext4 -U 0d5e11a8-0000-4000-8000-000000000022 \
  -E "offset=$((ext_start * sector)),nodiscard,hash_seed=0d5e11a8-0000-4000-8000-000000000023,root_owner=0:0" \
  -d "$ext" "$image" "$((ext_sectors * sector / ext_block))"
# mke2fs -d copies each file's change time, which is when this script made it; pin those too.
if command -v debugfs >/dev/null 2>&1; then
  ( cd "$ext" && find . -mindepth 1 | sed 's|^\.||' ) | { echo /; echo /lost+found; cat; } |
    while read -r path; do
      echo "set_inode_field \"$path\" ctime 20240501120000"
      echo "set_inode_field \"$path\" ctime_extra 0"
    done > "$work/pin-times"
  debugfs -w -f "$work/pin-times" "$image?offset=$((ext_start * sector))" >/dev/null 2>&1
fi

echo "demo disk image: $image (64 MiB, GPT: FAT32 at sector $fat_start, ext4 at sector $ext_start)"
