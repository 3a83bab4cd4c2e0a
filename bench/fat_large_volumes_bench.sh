#!/usr/bin/env bash
# Times the FAT reader on two large volumes, over archives of their images (made by `archive
# --from-image`), against sleuthkit's `fls -r` of the same raw images, in one run, with the peak
# resident memory of each command:
# - a FAT32 volume of 999,922 entries whose every name is 255 characters long: 22 folders at the
#   root, each holding 450 folders of 100 empty files. mtools writes a long name after looking at
#   every entry of its folder, which takes it hours for folders of 45,000 long names, so the files
#   are spread over folders of 100: one folder of them is copied from the host by mcopy, then
#   copied 21 times inside the volume. `browse <archive> --volume 1`, the first listing of its root,
#   walks every folder of the volume once.
# - a FAT32 volume whose 45,000 empty files (8.3 names) lie in the last of 60 nested folders with
#   255-character names (made by mmd, the last copied from the host by mcopy): each file's path is
#   about 15 KB long, so the catalog's text passes its 32 MiB after about 2,100 of them.
#   `catalog-files <archive>` stops there, with "image catalog exceeds 32 MiB" (exit 2). fls -r
#   goes no deeper than its path buffer of 4 KiB (16 of the folders), so mtools' `mdir -/ -b`,
#   which lists every path of the volume, is timed beside it.
# Goal: each command within 3x of fls -r's time and under 512 MiB.
# Making the images takes mtools a few minutes; the run needs about 2 GiB of scratch space.
# Usage: bench/fat_large_volumes_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 1 "$@"
need_tools mkfs.fat mcopy mmd mdir fls python3
export MTOOLS_SKIP_CHECK=1

make_work fat-large-bench

# long_name INDEX KIND: a name of 255 characters, the most a long name holds.
long_name() {
    python3 -c 'import sys; print((f"{int(sys.argv[1]):06d} {sys.argv[2]} with a name as long as FAT allows, " * 5)[:254]
    + "z")' "$1" "$2"
}

# The wide volume.
wide="$work/wide.img"
truncate -s 1G "$wide"
mkfs.fat -F 32 -s 8 -n WIDE "$wide" >/dev/null
top="$(long_name 0 "top folder")"
python3 - "$work/wide-tree/$top" <<'PY'
import os, sys
def name(i, kind):
    return (f"{i:06d} {kind} with a name as long as FAT allows, " * 5)[:254] + "z"
for f in range(450):
    folder = os.path.join(sys.argv[1], name(f, "folder"))
    os.makedirs(folder)
    for i in range(100):
        open(os.path.join(folder, name(i, "file")), "w").close()
PY
mcopy -s -i "$wide" "$work/wide-tree/$top" ::/ </dev/null
rm -rf "$work/wide-tree"
for i in $(seq 1 21); do mcopy -s -i "$wide" "::/$top" "::/$(long_name "$i" "top folder")" </dev/null; done
archive_image "$wide" "$work/wide-out"
wide_archive="$archive"

# The long-path volume.
long="$work/long.img"
truncate -s 256M "$long"
mkfs.fat -F 32 -s 1 -n LONG "$long" >/dev/null
chain=()
path="::"
for level in $(seq 1 59); do
    path="$path/$(long_name "$level" "level of a folder tree")"
    chain+=("$path")
done
mmd -i "$long" "${chain[@]}"
last="$(long_name 60 "level of a folder tree")"
python3 - "$work/long-tree/$last" <<'PY'
import os, sys
os.makedirs(sys.argv[1])
for i in range(45000):
    open(os.path.join(sys.argv[1], f"F{i:07d}.TXT"), "w").close()
PY
mcopy -s -i "$long" "$work/long-tree/$last" "${chain[-1]}/" </dev/null
rm -rf "$work/long-tree"
archive_image "$long" "$work/long-out"
long_archive="$archive"

# catalog-files must stop at the catalog's limit: a run that does prints one line, "stopped".
browse_root=("${as_user[@]}" "$cli" browse "$wide_archive" --volume 1)
fls_wide=(fls -r "$wide")
stopped='"$@" >/dev/null 2>"$0"; [ $? = 2 ] && grep -q "image catalog exceeds 32 MiB" "$0" && echo stopped'
catalog_long=(bash -c "$stopped" "$work/catalog.err" "${as_user[@]}" "$cli" catalog-files "$long_archive")
fls_long=(fls -r "$long")
mdir_long=(mdir -/ -b -i "$long" ::/)

echo "load before: $(uptime)"
time_interleaved "browse <archive> --volume 1 (root of 999,922 entries: walks the whole volume)" browse_root 22 \
    "fls -r <raw image> (the whole volume)" fls_wide 999922
time_interleaved "catalog-files <archive> (45,000 paths of 15 KB: stops at 32 MiB)" catalog_long 1 \
    "fls -r <raw image> (as deep as its 4 KiB paths go)" fls_long 1 \
    "mdir -/ -b <raw image> (the whole volume)" mdir_long 45060
echo "load after: $(uptime)"
