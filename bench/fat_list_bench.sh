#!/usr/bin/env bash
# Times browsing (listing) one folder of 10,000 entries of a FAT32 volume: `browse <archive>
# --volume 1 --path big` over an archive of the image (made by `archive --from-image`) against
# sleuthkit's `fls` of the same folder in the raw image, in one run. The image is made with
# mkfs.fat -F 32 (512-byte clusters, so the folder spans about 1,900 clusters of its chain) and
# filled by one mcopy of 10,000 small files with long names.
# Goal: the listing takes under a second.
# Usage: bench/fat_list_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-5}"
cli="$build/ostrandvale-cli"
[ -x "$cli" ] || { echo "missing $cli" >&2; exit 1; }
for tool in mkfs.fat mcopy fls; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-fat-list-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
image="$work/fat32.img"
truncate -s 64M "$image"
mkfs.fat -F 32 -s 1 -n BENCH "$image" >/dev/null
mkdir -p "$work/tree/big"
python3 - "$work/tree/big" <<'PY'
import os, sys
for i in range(10000):
    with open(os.path.join(sys.argv[1], f"document number {i:05d}.txt"), "w") as f:
        f.write(f"entry {i}\n")
PY
MTOOLS_SKIP_CHECK=1 mcopy -s -i "$image" "$work/tree/big" ::/ </dev/null
rm -rf "$work/tree"
chmod 644 "$image"

as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
mkdir "$work/out" && chmod 777 "$work/out"
"${as_user[@]}" "$cli" archive --from-image "$image" --out "$work/out" --skip-par2 --skip-verify \
    </dev/null >/dev/null 2>"$work/capture.log" || { cat "$work/capture.log" >&2; exit 1; }
archive="$(echo "$work"/out/archive-*)"
inode="$(fls "$image" | awk -F'[ :\t]+' '$NF == "big" {print $2}')"

# Best and median of `runs` wall-clock times of a command, with its output line count checked.
time_runs() {
    local label="$1"; shift
    local times=()
    for _ in $(seq "$runs"); do
        local start end lines
        start=$(date +%s.%N)
        lines=$("$@" 2>/dev/null | wc -l)
        end=$(date +%s.%N)
        [ "$lines" -ge 10000 ] || { echo "$label listed $lines lines" >&2; exit 1; }
        times+=("$(echo "$end - $start" | bc)")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk -v label="$label" -v n="$runs" \
        '{ t[NR] = $1 } END { printf "| %s | %.3f | %.3f |\n", label, t[1], t[int((n + 1) / 2)] }'
}

echo "load before: $(uptime)"
echo "| listing of 10,000 entries | best s | median s |"
echo "|---|---|---|"
time_runs "ostrandvale-cli browse --volume 1 --path big (archive)" "${as_user[@]}" "$cli" browse "$archive" --volume 1 --path big
time_runs "fls (raw image)" fls "$image" "$inode"
echo "load after: $(uptime)"
