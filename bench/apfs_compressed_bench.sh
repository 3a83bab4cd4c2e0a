#!/usr/bin/env bash
# Times the extraction of a 256 MiB file that APFS keeps zlib-compressed in its resource fork
# (64 KiB chunks, as macOS writes them; the container made by mkapfs and filled by
# tools/make_apfs_fixtures.py's builder, checked by apfsck) against decoding the same data with
# the standard tools, in one run:
#  - `extract-files <archive> <file>`: decodes the chunks, writes the file and hashes it;
#  - `zlib-flate -uncompress` (qpdf) of the same 256 MiB as one zlib stream, written to a file;
#  - python3's zlib over the same 64 KiB chunks as the fork holds them, written to a file.
# Usage: bench/apfs_compressed_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 3 "$@"
need_tools mkapfs apfsck zlib-flate python3
make_work apfs-bench

truncate -s 512M "$work/packed.img"
mkapfs -L Packed "$work/packed.img" >/dev/null
python3 - "$here/tools" "$work" <<'PY'
import os, struct, sys, zlib
sys.path.insert(0, sys.argv[1])
from make_apfs_fixtures import CHUNK, Container, Tree, write_tree
work = sys.argv[2]
# Text-like words, about 3:1 under zlib.
import random
words = [b"alpha ", b"beta ", b"gamma ", b"delta ", b"epsilon ", b"zeta ", b"eta ", b"theta "]
r = random.Random(1)
block = b"".join(r.choice(words) for _ in range(200000))[:1 << 20]
data = b"".join(block[i:] + block[:i] for i in range(256))
tree = Tree(True)
tree.file("big.txt", data, compressed="fork")
write_tree(Container(os.path.join(work, "packed.img")), tree)
with open(os.path.join(work, "big.zlib"), "wb") as f:
    f.write(zlib.compress(data, 6))
with open(os.path.join(work, "chunks.bin"), "wb") as f:  # the fork's chunks: u32 length, bytes
    for at in range(0, len(data), CHUNK):
        packed = zlib.compress(data[at:at + CHUNK], 6)
        f.write(struct.pack("<I", len(packed)) + packed)
PY
apfsck "$work/packed.img"
archive_image "$work/packed.img" "$work/out"

extract() { rm -rf "$work/x"; "${as_user[@]}" "$cli" extract-files "$archive" "$work/x" --volume 1 --path Packed/big.txt; echo done; }
flate() { zlib-flate -uncompress < "$work/big.zlib" > "$work/flate.out"; echo done; }
pychunks() {
    python3 - "$work/chunks.bin" "$work/py.out" <<'PY'
import struct, sys, zlib
with open(sys.argv[1], "rb") as src, open(sys.argv[2], "wb") as out:
    while head := src.read(4):
        out.write(zlib.decompress(src.read(struct.unpack("<I", head)[0])))
print("done")
PY
}
chmod 777 "$work"
table_start
time_runs "extract-files <archive> Packed/big.txt (256 MiB, zlib chunks in the resource fork)" 1 bash -c "$(declare -f extract); work=$work archive=$archive cli=$cli; as_user=(${as_user[*]}); extract"
time_runs "zlib-flate -uncompress of the same 256 MiB as one stream" 1 bash -c "$(declare -f flate); work=$work; flate"
time_runs "python3 zlib over the same 64 KiB chunks" 1 bash -c "$(declare -f pychunks); work=$work; pychunks"
table_end
