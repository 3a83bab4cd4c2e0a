#!/usr/bin/env bash
# Times the copy of a --provenance-dir into a capture against `cp -r` of the same folder, in one
# run: a capture of a small image with a folder of 64 files of 16 MiB (1 GiB; the copy, its
# SHA-256 for the journal's record and the final list's hashing), with a peer of `cp -r`
# followed by `sha256sum` of the copies, and the same capture without the folder (what the copy
# adds is the difference). Reports wall and CPU seconds and peak memory.
# Usage: bench/provenance_copy_bench.sh [build-folder] [rounds] [folder]
# With a folder of real files (photos, scans, documents), that folder is copied instead of the
# made-up one; it must be readable by nobody.
# Run as root: the capture runs as nobody (image imports refuse root).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-3}"
cli="$build/ostrandvale-cli"
[ -x "$cli" ] || { echo "missing $cli" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
material="${3:-}"
if [ -z "$material" ]; then
    material="$work/material"
    mkdir -m 755 "$material"
    for i in $(seq -w 1 64); do head -c 16M /dev/urandom > "$material/photo-$i.jpg"; done
    chmod 644 "$material"/*
fi
head -c 16M /dev/urandom > "$work/disk.img"
chmod 644 "$work/disk.img"
measure() {  # label, command...
    local label="$1"; shift
    sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
    /usr/bin/time -a -o "$work/times" -f "$label wall=%e s cpu=%U+%S s peak=%M KiB" "$@" > /dev/null 2>&1
}
for r in $(seq 1 "$rounds"); do
    out="$work/out-$r"; mkdir -m 777 "$out"
    measure "capture" runuser -u nobody -- "$cli" archive --from-image "$work/disk.img" --out "$out" \
        --provenance-dir "$material" --skip-par2 --skip-verify --zstd-level 1
    bare="$work/bare-$r"; mkdir -m 777 "$bare"
    measure "capture without the folder" runuser -u nobody -- "$cli" archive --from-image "$work/disk.img" \
        --out "$bare" --skip-par2 --skip-verify --zstd-level 1
    peer="$work/peer-$r"
    measure "cp+sha256sum" sh -c "cp -r '$material' '$peer' && sync -f '$peer' && find '$peer' -type f -exec sha256sum {} +"
    rm -rf "$out" "$bare" "$peer"
done
cat "$work/times"
