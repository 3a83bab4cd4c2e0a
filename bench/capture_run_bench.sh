#!/usr/bin/env bash
# Times a whole capture of a realistic 4 GiB disk image through the archive command, phase by
# phase, and compares
#   - the imaging phase with `zstd -L --long=27 -T7` over the same file (target: >= 0.95 times
#     its rate), with the same command piped into sha256sum and into `openssl dgst -sha256` (the
#     compression and a hash done by the standard tools; target: >= 1.0), and with the same command at the capture's
#     16 MiB job size (-B16M), which sets what libzstd itself reaches with the encoder's settings,
#   - the whole run with `zstd -L --long=27 -T7` followed by `par2 create -r100 -b2000` of the
#     compressed file (the same work done by the standard tools, reported beside it),
# and reports the capture's user and system CPU time and peak resident memory.
# Usage: bench/capture_run_bench.sh [build-folder] [image] [level] [long]
# Level L defaults to the capture's 12; long "off" compares with `--zstd-long off` and zstd
# without --long=27 (a level or long other than the defaults skips PAR2 and the verify pass, so
# that only the imaging phase is compared). With OVL_BENCH_KEEP_ARCHIVE set, the folder that
# holds the finished archive is moved there (for bench/verify_full_vs_tools.sh). With
# OVL_BENCH_NO_PAR2_TOOL set, the par2 tool is not timed (it takes long on a busy machine).
# Without an image, one is made under $TMPDIR (text and log-like stretches, zero runs of free
# space, incompressible media-like blocks, repeated structures) and removed afterwards; the image
# "random" is made there of 4 GiB of random bytes (the peak memory of an incompressible capture).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
cli="$build/ostrandvale-cli"
[ -x "$cli" ] || { echo "missing $cli" >&2; exit 1; }
level="${3:-12}"
long="${4:-on}"
zlong=(--long=27)
capture_args=()
if [ "$long" = off ]; then zlong=(); capture_args+=(--zstd-long off); fi
if [ "$level" != 12 ]; then capture_args+=(--zstd-level "$level"); fi
if [ "$level" != 12 ] || [ "$long" = off ]; then capture_args+=(--skip-par2 --skip-verify); fi
zname="zstd -$level ${zlong[*]} -T7"
for tool in zstd par2 sha256sum openssl; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-capture-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
image="${2:-}"
if [ "$image" = random ]; then
    image="$work/random.img"
    head -c 4294967296 /dev/urandom > "$image"
    chmod 644 "$image"
elif [ -z "$image" ]; then
    image="$work/disk.img"
    python3 - "$image" <<'PY'
import os, random, sys
rng = random.Random(42)
GiB, MiB = 1 << 30, 1 << 20
text = b"".join(b"%08d 2024-05-%02d INFO service[%d]: request %d served in %d ms from 10.0.%d.%d\n"
                % (i, i % 28 + 1, i % 97, i * 7, i % 300, i % 256, (i * 13) % 256) for i in range(200000))
structured = bytes(range(256)) * 4096 + b"\x00\x01\x00\x00MZ\x90\x00" * 65536
with open(sys.argv[1], "wb") as f:
    written = 0
    while written < 4 * GiB:
        kind = rng.random()
        size = rng.randrange(1, 33) * MiB
        size = min(size, 4 * GiB - written)
        if kind < 0.30:
            block = os.urandom(size)                      # photos, video, compressed archives
        elif kind < 0.55:
            block = bytes(size)                            # free space
        elif kind < 0.85:
            start = rng.randrange(len(text) - 1)
            block = (text[start:] + text) * (size // len(text) + 2)
            block = block[:size]                           # documents and logs
        else:
            block = (structured * (size // len(structured) + 1))[:size]  # programs, tables
        f.write(block)
        written += size
PY
    chmod 644 "$image"  # readable by the unprivileged capture
fi
bytes=$(stat -c %s "$image")
cat "$image" > /dev/null  # into the page cache for every contender

as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

zstd_start=$(date +%s.%N)
zstd -q "-$level" "${zlong[@]}" -T7 -c "$image" > "$work/disk.img.zst"
zstd_end=$(date +%s.%N)
piped_start=$(date +%s.%N)
zstd -q "-$level" "${zlong[@]}" -T7 -c "$image" | sha256sum > /dev/null
piped_end=$(date +%s.%N)
ossl_start=$(date +%s.%N)
zstd -q "-$level" "${zlong[@]}" -T7 -c "$image" | openssl dgst -sha256 > /dev/null
ossl_end=$(date +%s.%N)
zstd16_start=$(date +%s.%N)
zstd -q "-$level" "${zlong[@]}" -T7 -B16M -c "$image" > /dev/null
zstd16_end=$(date +%s.%N)
par2_start=$(date +%s.%N)
[ "${#capture_args[@]}" -ne 0 ] || [ -n "${OVL_BENCH_NO_PAR2_TOOL:-}" ] || par2 create -q -q -r100 -b2000 "$work/disk.img.zst" > /dev/null
par2_end=$(date +%s.%N)
rm -f "$work"/disk.img.zst*

echo "$zname: $(python3 -c "print(f'{$zstd_end - $zstd_start:.2f}')") s;" \
     "par2 create -r100 -b2000: $(python3 -c "print(f'{$par2_end - $par2_start:.2f}')") s"

mkdir -m 777 "$work/out"
/usr/bin/time -f "%U %S %M" -o "$work/usage" "${as_user[@]}" "$cli" --porcelain archive --from-image "$image" \
    --out "$work/out" "${capture_args[@]}" < /dev/null 2> "$work/log" |
    python3 "$here/bench/phase_stamp.py" > "$work/phases"

python3 - "$work/phases" "$bytes" "$zstd_start" "$zstd_end" "$par2_start" "$par2_end" "$zstd16_start" "$zstd16_end" \
    "$piped_start" "$piped_end" "$zname" "$work/usage" "$ossl_start" "$ossl_end" <<'PY'
import sys
phases_file, total = sys.argv[1], int(sys.argv[2])
zstd_s = float(sys.argv[4]) - float(sys.argv[3])
par2_s = float(sys.argv[6]) - float(sys.argv[5])
zstd16_s = float(sys.argv[8]) - float(sys.argv[7])
piped_s = float(sys.argv[10]) - float(sys.argv[9])
zname = sys.argv[11]
user_s, system_s, peak_kib = open(sys.argv[12]).read().split()[-3:]
ossl_s = float(sys.argv[14]) - float(sys.argv[13])
marks = [line.split() for line in open(phases_file)]
if not marks or marks[-1][1] != "done" or marks[-1][2] != "0":
    sys.exit("the capture did not finish: " + repr(marks[-1:] if marks else "no events"))
times = {}
for (t0, name, *_), (t1, *_rest) in zip(marks, marks[1:]):
    times[name] = times.get(name, 0.0) + float(t1) - float(t0)
whole = float(marks[-1][0])
print(f"image: {total / 2**30:.2f} GiB")
for name, seconds in times.items():
    print(f"  phase {name:12s} {seconds:8.2f} s")
print(f"  whole run          {whole:8.2f} s")
imaging = times.get("imaging", whole)
ratio = zstd_s / imaging
print(f"imaging      {imaging:6.2f} s {total / imaging / 1e6:8.1f} MB/s; {zname} {zstd_s:6.2f} s "
      f"{total / zstd_s / 1e6:8.1f} MB/s; ratio {ratio:.3f} (target >= 0.95): {'met' if ratio >= 0.95 else 'NOT met'}")
print(f"             {zname} | sha256sum {piped_s:6.2f} s; ratio {piped_s / imaging:.3f} (target >= 1.0): "
      f"{'met' if piped_s >= imaging else 'NOT met'}")
print(f"             {zname} | openssl dgst -sha256 {ossl_s:6.2f} s; ratio {ossl_s / imaging:.3f}")
print(f"             {zname} -B16M {zstd16_s:6.2f} s; ratio {zstd16_s / imaging:.3f}")
ended = [i for i, m in enumerate(marks) if m[1] == "imaging"][-1] + 1
after = whole - float(marks[ended][0])
print(f"after imaging {after:6.2f} s ({after * 100 / imaging:.0f} % of the imaging time)")
print(f"whole run    {whole:8.2f} s; zstd + par2 create -r100 -b2000: {zstd_s + par2_s:8.2f} s "
      f"(zstd {zstd_s:.2f} s, par2 {par2_s:.2f} s)")
print(f"capture CPU  user {float(user_s):.2f} s, system {float(system_s):.2f} s; peak resident memory "
      f"{int(peak_kib) / 1024:.0f} MiB")
PY
[ -z "${OVL_BENCH_KEEP_ARCHIVE:-}" ] || mv "$work/out" "$OVL_BENCH_KEEP_ARCHIVE"
