#!/usr/bin/env bash
# Times the reading road's image source over an archive of a realistic 2 GiB disk image made by
# `archive --from-image` at default settings (256 MiB frames), against `zstd -dc` of the same chunk
# files, in one run:
#   - 10,000 reads of 4 KiB at random offsets, and 10,000 reads walking forward with gaps of 1 MiB
#     (about five passes over the image), each in a fresh process under /usr/bin/time -v;
#   - the bytes decoded per byte served, decoded MiB per read and decodes begun at a frame start;
#   - peak resident memory (target: under 400 MiB);
#   - `zstd -dc` of all chunks: the cost of one decode of the whole image, and per frame the cost
#     of the recovery recipe's way to one offset (decode the frame that holds it).
# Goals: the walk decodes each frame at most once per pass; a random read costs no more than
# decoding one 64 MiB window.
# Usage: bench/archive_image_source_bench.sh [build-folder] [reads]
# RANDOM_READS sets the random reads apart (default: reads): each costs the decoding of a frame
# up to the window read, so 10,000 of them take long on a busy machine.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
reads="${2:-10000}"
random_reads="${RANDOM_READS:-$reads}"
cli="$build/ostrandvale-cli"
bench="$build/bench/archive_image_source_bench"
for f in "$cli" "$bench"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
command -v zstd >/dev/null || { echo "missing zstd" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-image-source-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
image="$work/disk.img"
python3 - "$image" <<'PY'
import os, random, sys
rng = random.Random(25)
GiB, MiB = 1 << 30, 1 << 20
text = b"".join(b"%08d 2024-05-%02d INFO service[%d]: request %d served in %d ms\n"
                % (i, i % 28 + 1, i % 97, i * 7, i % 300) for i in range(100000))
with open(sys.argv[1], "wb") as f:
    written = 0
    while written < 2 * GiB:
        size = min(rng.randrange(1, 17) * MiB, 2 * GiB - written)
        kind = rng.random()
        if kind < 0.30:
            block = os.urandom(size)                                   # media, archives
        elif kind < 0.55:
            block = bytes(size)                                        # free space
        else:
            start = rng.randrange(len(text) - 1)
            block = ((text[start:] + text) * (size // len(text) + 2))[:size]  # documents, logs
        f.write(block)
        written += size
PY
chmod 644 "$image"
as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
mkdir "$work/out" && chmod 777 "$work/out"
"${as_user[@]}" "$cli" archive --from-image "$image" --out "$work/out" --skip-par2 --skip-verify \
    </dev/null >/dev/null 2>"$work/capture.log" || { cat "$work/capture.log" >&2; exit 1; }
archive="$(echo "$work"/out/archive-*)"
rm -f "$image"
parts=("$archive"/image.img.zst.part[0-9][0-9][0-9][0-9])
cat "${parts[@]}" > /dev/null  # into the page cache for every contender

/usr/bin/time -f "%e %U %S" -o "$work/zstd.time" sh -c 'cat "$@" | zstd -dc > /dev/null' sh "${parts[@]}"
frames=$(grep -c '^image.img.zst.part' "$archive/image.index")

run_one() {
    OVL_BENCH_ARCHIVE="$archive" OVL_BENCH_READS="$2" /usr/bin/time -v "$bench" \
        --benchmark_filter="^$1/" --benchmark_format=json >"$work/$1.json" 2>"$work/$1.time"
}
run_one ForwardWalk "$reads"
run_one RandomReads "$random_reads"

python3 - "$work" "$frames" "$(uptime)" <<'PY'
import json, re, sys
work, frames, load = sys.argv[1], int(sys.argv[2]), sys.argv[3]
zstd_s, zstd_user, zstd_sys = map(float, open(f"{work}/zstd.time").read().split()[-3:])
print(f"load at the end: {load.strip()}")
print(f"zstd -dc of all chunks: {zstd_s:.2f} s ({zstd_user + zstd_sys:.2f} s CPU; {frames} frames, "
      f"{zstd_s / frames:.3f} s per frame)")
print("| reads | count | seconds | CPU seconds | ms per read | decoded MiB per read | decoded per served | "
      "frame starts | peak RSS MiB |")
print("|---|---|---|---|---|---|---|---|---|")
ok = True
for name in ("ForwardWalk", "RandomReads"):
    b = json.load(open(f"{work}/{name}.json"))["benchmarks"][0]
    timing = open(f"{work}/{name}.time").read()
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", timing).group(1))
    cpu = sum(float(re.search(rf"{kind} time \(seconds\): ([0-9.]+)", timing).group(1)) for kind in ("User", "System"))
    seconds = b["real_time"] / 1000.0
    print(f"| {name} | {b['reads']:.0f} | {seconds:.2f} | {cpu:.2f} | {b['real_time'] / b['reads']:.2f} | "
          f"{b['decoded_mib_per_read']:.2f} | {b['decoded_per_served']:.0f} | {b['frame_starts']:.0f} | "
          f"{rss / 1024:.0f} |")
    if rss / 1024 >= 400:
        ok = False
    if name == "ForwardWalk":
        per_pass = b["frame_starts"] / max(1.0, b["passes"]) / frames
        print(f"  walk: {b['passes']:.2f} passes, {per_pass:.2f} frame decodes per frame and pass "
              f"(goal: at most 1)")
    else:
        print(f"  random: {b['decoded_mib_per_read']:.1f} MiB decoded per read (goal: at most 64); "
              f"the recovery recipe decodes a whole frame per read: {zstd_s / frames * 1000:.0f} ms")
sys.exit(0 if ok else 1)
PY
