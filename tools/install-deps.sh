#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and the machine lacks.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache python3 clang clang-format
  libzstd-dev zstd libssl-dev openssl libcurl4-openssl-dev
  libgtest-dev libbenchmark-dev zlib1g-dev
  util-linux fdisk coreutils
  mtools dosfstools e2fsprogs qemu-utils par2 ewf-tools gddrescue
  gdisk parted cryptsetup-bin sleuthkit xorriso exfatprogs exfat-fuse
  libfuse3-dev fuse3
  ntfs-3g fusefat
  genisoimage udftools hfsutils libfshfs-utils apfsprogs libfsapfs-utils 7zip
  btrfs-progs xfsprogs qpdf
  strace
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or install them first)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
