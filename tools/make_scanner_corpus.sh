#!/usr/bin/env bash
# Makes the seed inputs of fuzz/drive_scanners_fuzz from disks made by the real tools: an MBR with
# an extended partition (sfdisk), the head of a GPT disk (sgdisk) and a FAT32 boot sector
# (mkfs.fat). The first byte of each seed is the fuzzer's option byte.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="$here/fuzz/corpus/drive_scanners_fuzz"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

seed() {  # option byte, image, byte count, name
  { printf "\\x$1"; head -c "$3" "$2"; } > "$out/$4"
}

truncate -s 16M "$work/mbr.img"
printf 'label: dos\n2048,4096,83\n6144,20480,5\n8192,4096,83\n14336,4096,7\n' | sfdisk -q "$work/mbr.img"
seed 02 "$work/mbr.img" 512 mbr-extended.bin

truncate -s 16M "$work/gpt.img"
sgdisk -n 1:2048:+1M -t 1:ef00 -c 1:EFI -n 2:0:+2M -t 2:8300 "$work/gpt.img" >/dev/null
seed 00 "$work/gpt.img" 17408 gpt.bin

truncate -s 40M "$work/fat.img"
mkfs.fat -F 32 "$work/fat.img" >/dev/null
seed 00 "$work/fat.img" 512 fat32.bin
