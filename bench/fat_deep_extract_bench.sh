#!/usr/bin/env bash
# Times `extract-files --path /` of a whole FAT32 volume of long paths, over an archive of its
# image (made by `archive --from-image`), against mtools' `mcopy -s` of the raw image, in one run,
# with the peak resident memory of each. The volume (tools/make_fat_large_fixtures.py
# --deep-volume: 64 MiB, 512-byte clusters) holds TOP.TXT and 42 nested folders with
# 255-character names, the last of them 45,000 files of 8 to 400 bytes: each file's path is about
# 10.8 KB long. Host paths that long pass PATH_MAX (4,096 bytes), past which mcopy cannot make its
# output ("File name too long" at the 16th folder), so mcopy is run as far down as it can go: its
# run makes the 41 folders above the last one on the host (mkdir, chdir), copies TOP.TXT, then
# `mcopy -s` of the last folder with its 45,000 files into the host's 41st. extract-files flushes
# its output before it clears its marker, so mcopy is also timed with `sync -f` after it.
# Goal: extract-files within 3x of mcopy's time and under 512 MiB.
# With BEFORE=<another build folder>, that build's extract-files is timed too.
# Making the image takes mtools 10 to 30 minutes; IMAGE=<a copy of one made before> skips that.
# The run needs about 1.5 GiB of scratch space.
# Usage: bench/fat_deep_extract_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 1 "$@"
need_tools mkfs.fat mcopy mmd mdir python3
export MTOOLS_SKIP_CHECK=1

make_work fat-deep-extract-bench
image="$work/deep.img"
if [ -n "${IMAGE:-}" ]; then
    cp "$IMAGE" "$image"
else
    python3 "$here/tools/make_fat_large_fixtures.py" --deep-volume "$image"
fi
archive_image "$image" "$work/deep-out"
mkdir "$work/x" && chmod 777 "$work/x"

# Each run writes into a new folder below x; the run prints "extracted" when it succeeds.
fresh='o=$(mktemp -u "$0/e.XXXXXX") && "$@" "$o" --volume 1 --path / && echo extracted'
extract=(sh -c "$fresh" "$work/x" "${as_user[@]}" "$cli" extract-files "$archive")
before=()
if [ -n "${BEFORE:-}" ]; then
    need_programs "$BEFORE/ostrandvale-cli"
    before=(sh -c "$fresh" "$work/x" "${as_user[@]}" "$BEFORE/ostrandvale-cli" extract-files "$archive")
fi
# mcopy TARGET_FOLDER [sync]: the host twin of the folders, TOP.TXT, then the last folder with
# mcopy -s; prints "copied".
cat > "$work/mcopy.py" <<'PY'
import os, subprocess, sys
sys.path.insert(0, sys.argv[1])
from make_fat_large_fixtures import DEEP_FOLDERS, long_name
image, target = sys.argv[2], sys.argv[3]
os.makedirs(target)
os.chdir(target)
env = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")
subprocess.run(["mcopy", "-i", image, "::/TOP.TXT", "."], check=True, env=env, stdin=subprocess.DEVNULL)
chain = ""
for level in range(1, DEEP_FOLDERS):
    name = long_name(level)
    chain += "/" + name
    os.mkdir(name)
    os.chdir(name)  # relative: the absolute path passes PATH_MAX
subprocess.run(["mcopy", "-s", "-i", image, "::" + chain + "/" + long_name(DEEP_FOLDERS), "."], check=True,
               env=env, stdin=subprocess.DEVNULL)
if len(sys.argv) > 4:
    subprocess.run(["sync", "-f", "."], check=True)
print("copied")
PY
copy='exec python3 "$0" "$1" "$2" "$(mktemp -u "$3/m.XXXXXX")" $4'
mcopy_s=(sh -c "$copy" "$work/mcopy.py" "$here/tools" "$image" "$work/x")
mcopy_sync=(sh -c "$copy" "$work/mcopy.py" "$here/tools" "$image" "$work/x" sync)

# count FOLDER...: the files below each folder, walked by descriptor (the paths pass PATH_MAX).
count() {
    python3 -c 'import os, sys
for top in sys.argv[1:]:
    print(sum(len(files) for _, _, files, _ in os.fwalk(top)))' "$@"
}

echo "$(du -sh "$image" | cut -f1) image (45,000 files 42 folders down); archive $(du -sh "$archive" | cut -f1)"
echo "load before: $(uptime)"
rows=("extract-files <archive> --path / (as nobody)" extract 1)
[ ${#before[@]} = 0 ] || rows+=("extract-files before (BEFORE build)" before 1)
time_interleaved "${rows[@]}" "mcopy -s <raw image>" mcopy_s 1 "mcopy -s <raw image>; sync -f" mcopy_sync 1
echo "load after: $(uptime)"
for out in "$work"/x/e.*; do
    [ "$(count "$out/files")" = 45001 ] || { echo "extract-files wrote $(count "$out/files") files" >&2; exit 1; }
done
for out in "$work"/x/m.*; do
    [ "$(count "$out")" = 45001 ] || { echo "mcopy wrote $(count "$out") files" >&2; exit 1; }
done
echo "every run wrote the 45,001 files"

# The same comparison over real files: a FAT32 volume holding this machine's /usr as a user's
# tree (bench/usr_tree.py copy: real names, depths and contents, 10,000 files and folders of at
# most 64 KiB), copied in by one `mcopy -s`, extracted whole against `mcopy -s` of its root.
tree_image="$work/tree.img"
truncate -s 512M "$tree_image"
mkfs.fat -F 32 -s 8 -n TREE "$tree_image" >/dev/null
echo "tree: $(python3 "$here/bench/usr_tree.py" copy "$work/tree" 10000)"
# Names that differ only in letter case clash on FAT: mcopy skips the second (-D s) and exits 1.
mcopy -D s -s -i "$tree_image" "$work/tree"/* ::/ </dev/null || true
rm -rf "$work/tree"
archive_image "$tree_image" "$work/tree-out"
tree_extract=(sh -c "$fresh" "$work/x" "${as_user[@]}" "$cli" extract-files "$archive")
tree_copy=(sh -c 'd=$(mktemp -d "$1/t.XXXXXX") && mcopy -s -i "$0" ::/ "$d" && sync -f "$d" && echo copied' \
    "$tree_image" "$work/x")
echo "load before: $(uptime)"
time_interleaved "extract-files <archive> --path / (a /usr tree)" tree_extract 1 \
    "mcopy -s <raw image> ::/; sync -f" tree_copy 1
echo "load after: $(uptime)"
