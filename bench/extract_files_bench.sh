#!/usr/bin/env bash
# Times extract-files against `zstd -dc` of the same chunk, in one run:
#   - a FAT32 volume (mkfs.fat, 1.2 GiB sparse image) holding one 1 GiB file of mixed content
#     (random blocks, zeros, log text) copied in with mcopy, captured with `archive --from-image`
#     at default settings;
#   - `zstd -dc` of the chunk into a file in the same folder (best of REPEAT runs), and the same
#     followed by `sync -f`, since extract-files flushes its output before it clears its marker;
#   - `extract-files --path big.bin` of that file (best of REPEAT runs, each into a new folder;
#     its time includes the first-use SHA-256 check of the chunk and the flush);
#   - `browse --volume 1` of the same archive: what opening costs before any file byte is
#     copied (volume discovery, the filesystem probes, the chunk check), shown apart.
# Goal: extract-files runs at least at 0.8 x the speed of zstd -dc. (Browsing a folder of 10,000
# entries is timed by bench/fat_list_bench.sh.)
# Usage: bench/extract_files_bench.sh [build-folder]   REPEAT sets the repeats (default 3).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
repeat="${REPEAT:-3}"
cli="$build/ostrandvale-cli"
[ -x "$cli" ] || { echo "missing $cli" >&2; exit 1; }
for tool in zstd mkfs.fat mcopy python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
export MTOOLS_SKIP_CHECK=1

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-extract-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

python3 - "$work/big.bin" <<'PY'
import os, random, sys
rng = random.Random(26)
MiB = 1 << 20
text = b"".join(b"%08d 2024-05-%02d INFO service[%d]: request %d served in %d ms\n"
                % (i, i % 28 + 1, i % 97, i * 7, i % 300) for i in range(100000))
with open(sys.argv[1], "wb") as f:
    written = 0
    while written < 1024 * MiB:
        size = min(rng.randrange(1, 17) * MiB, 1024 * MiB - written)
        kind = rng.random()
        if kind < 0.30:
            block = os.urandom(size)
        elif kind < 0.55:
            block = bytes(size)
        else:
            start = rng.randrange(len(text) - 1)
            block = ((text[start:] + text) * (size // len(text) + 2))[:size]
        f.write(block)
        written += size
PY
image="$work/big-fat32.img"
truncate -s 1200M "$image"
mkfs.fat -F 32 "$image" >/dev/null
mcopy -i "$image" "$work/big.bin" ::big.bin
expected="$(sha256sum "$work/big.bin" | cut -d' ' -f1)"
rm "$work/big.bin"

chmod 644 "$image"

capture() {
    mkdir "$work/$2" && chmod 777 "$work/$2"
    "${as_user[@]}" "$cli" archive --from-image "$1" --out "$work/$2" --skip-par2 --skip-verify \
        </dev/null >/dev/null 2>"$work/capture.log" || { cat "$work/capture.log" >&2; exit 1; }
    echo "$work/$2"/archive-*
}
archive="$(capture "$image" out-big)"
rm -f "$image"
parts=("$archive"/image.img.zst.part[0-9][0-9][0-9][0-9])
[ "${#parts[@]}" = 1 ] || { echo "expected one chunk, found ${#parts[@]}" >&2; exit 1; }
cat "${parts[@]}" >/dev/null
mkdir "$work/x" && chmod 777 "$work/x"

seconds() { python3 -c 'import sys,time; t=time.monotonic(); import subprocess; subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL); print("%.3f" % (time.monotonic()-t))' "$@"; }
best() { sort -n | head -1; }

for i in $(seq "$repeat"); do
    sync
    seconds sh -c 'zstd -dc "$1" > "$2"' sh "${parts[0]}" "$work/x/zstd.out"
    rm -f "$work/x/zstd.out"
done | best > "$work/zstd.s"
for i in $(seq "$repeat"); do
    sync
    seconds sh -c 'zstd -dc "$1" > "$2" && sync -f "$2"' sh "${parts[0]}" "$work/x/zstd.out"
    rm -f "$work/x/zstd.out"
done | best > "$work/zstd-sync.s"
for i in $(seq "$repeat"); do
    sync
    seconds "${as_user[@]}" "$cli" extract-files "$archive" "$work/x/e$i" --volume 1 --path big.bin
    got="$(sha256sum "$work/x/e$i/files/big.bin" | cut -d' ' -f1)"
    [ "$got" = "$expected" ] || { echo "extracted file differs" >&2; exit 1; }
    rm -rf "$work/x/e$i"
done | best > "$work/extract.s"
for i in $(seq "$repeat"); do
    seconds "${as_user[@]}" "$cli" browse "$archive" --volume 1
done | best > "$work/open.s"

python3 - "$work" "$(uptime)" <<'PY'
import sys
work, load = sys.argv[1], sys.argv[2]
read = lambda name: float(open(f"{work}/{name}.s").read())
zstd, zstd_sync, extract, opening = read("zstd"), read("zstd-sync"), read("extract"), read("open")
MiB = 1 << 20
print(f"load at the end: {load.strip()}")
print("| run | seconds | MiB/s | ratio to zstd -dc |")
print("|---|---|---|---|")
for name, s in (("zstd -dc > file", zstd), ("zstd -dc > file; sync -f", zstd_sync), ("extract-files", extract),
                ("browse --volume 1 (opening only)", opening),
                ("extract-files less opening", max(extract - opening, 0.001))):
    print(f"| {name} | {s:.2f} | {1024 / s:.0f} | {zstd / s:.2f} |")
print(f"extract-files at {zstd / extract:.2f} x zstd -dc (goal: at least 0.8), "
      f"{zstd_sync / extract:.2f} x zstd -dc with its flush")
sys.exit(0 if zstd / extract >= 0.8 else 1)
PY
