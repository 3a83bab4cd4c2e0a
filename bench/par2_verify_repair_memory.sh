#!/usr/bin/env bash
# Peak resident memory and time of verifying and of repairing one chunk with its 100% PAR2 set,
# ours against `par2 verify` / `par2 repair` (par2cmdline), each run alone under /usr/bin/time -v.
# The chunk (random bytes, 4 GiB by default) gets its set from our engine; for the repair, the
# given number of its 2,000 slices are damaged. With a second bench binary (an older build of
# par2_verify_repair_bench) its figures are shown beside ours, on the same files.
# Target: verify and repair each stay under 1.5 GiB of peak resident memory.
# Usage: bench/par2_verify_repair_memory.sh [build-folder] [damaged-slices] [size-bytes] [rounds] [older-bench]
# Files live under $OVL_BENCH_DIR, else $TMPDIR, else /tmp (about three times the size), and are
# removed afterwards. OSTRANDVALE_PAR2_MEMORY_BUDGET is passed through when set.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
damaged="${2:-50}"
size="${3:-$((4 << 30))}"
rounds="${4:-1}"
older="${5:-}"
bench="$build/bench/par2_verify_repair_bench"
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 1; }
for tool in par2 python3 /usr/bin/time; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work="$(mktemp -d "${OVL_BENCH_DIR:-${TMPDIR:-/tmp}}/ovl-bench-par2-memory.XXXXXX")"
trap 'rm -rf "$work"' EXIT
name=image.img.zst.part0001
chunk="$work/$name"
echo "load before: $(uptime)"
echo "making a $size-byte chunk and its 100% set..." >&2
head -c "$size" /dev/urandom > "$chunk"
"$bench" create "$chunk" 100
cp "$chunk" "$work/intact"
python3 - "$chunk" "$size" "$damaged" <<'PY'
import sys
path, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
slice_size = max(4096, min(16 << 20, -(-size // 2000)))
slice_size = -(-slice_size // 4) * 4
slices = -(-size // slice_size)
with open(path, "r+b") as f:
    for i in range(count):
        f.seek((i * 37 % slices) * slice_size + 5)
        b = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([b[0] ^ 0x5A]))
PY
mv "$chunk" "$work/damaged"

# Runs one command under /usr/bin/time -v; prints "<peak MiB> <seconds>".
measure() {
    local log="$work/time.log"
    cat "$work"/*.par2 "$chunk" > /dev/null 2>&1 || true  # into the page cache
    set +e
    /usr/bin/time -v -o "$log" "$@" > "$work/out.log" 2>&1
    local code=$?
    set -e
    python3 - "$log" "$code" "$work/out.log" <<'PY'
import sys
kib, wall = 0, 0.0
for line in open(sys.argv[1]):
    line = line.strip()
    if line.startswith("Maximum resident set size"):
        kib = int(line.split(":")[1])
    elif line.startswith("Elapsed (wall clock) time"):
        parts = line.split("):", 1)[1].strip().split(":")
        wall = sum(float(p) * 60 ** i for i, p in enumerate(reversed(parts)))
out = open(sys.argv[3]).read().strip().splitlines()
print(f"{kib / 1024:.0f} {wall:.2f} exit={sys.argv[2]} {out[-1] if out else ''}")
PY
}

run_round() {
    local label="$1" tool="$2" verb="$3"
    if [ "$verb" = repair ]; then cp "$work/damaged" "$chunk"; else cp "$work/intact" "$chunk"; fi
    rm -f "$chunk.1"
    local figures
    if [ "$tool" = par2 ]; then
        figures=$(cd "$work" && OMP_WAIT_POLICY=PASSIVE measure par2 "$verb" -q "$name.par2")
    else
        figures=$(measure "$tool" "$verb" "$chunk.par2" "$work")
    fi
    if [ "$verb" = repair ] && ! cmp -s "$chunk" "$work/intact"; then figures="$figures (REPAIRED BYTES DIFFER)"; fi
    read -r mib seconds rest <<<"$figures"
    printf '%-8s %-12s peak %6s MiB  %7ss  %s\n' "$verb" "$label" "$mib" "$seconds" "$rest"
}

for round in $(seq 1 "$rounds"); do
    echo "round $round (load $(cut -d' ' -f1-3 /proc/loadavg)):"
    for verb in verify repair; do
        run_round ours "$bench" "$verb"
        [ -n "$older" ] && run_round older "$older" "$verb"
        run_round par2cmdline par2 "$verb"
    done
done
echo "load after: $(uptime)"
echo "target: peak under 1536 MiB for ours"
