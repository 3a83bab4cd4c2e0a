#!/usr/bin/env bash
# Times `search` over ten archives whose image catalogs hold 100,000 rows each against
# `grep -i -F` of the same query over the same image-files.tsv files, interleaved in one run (ours,
# then grep, $runs pairs), with the medians and the peak resident memory of each. Each archive is
# the capture (`archive --from-image`) of its own ext4 image made by mke2fs -d from a tree whose
# names are this machine's /usr paths (bench/usr_tree.py names: 99,990 files and folders, empty),
# so the catalogs are the capture's own and the names are real ones. The query, in mixed case,
# matches the names of the Perl modules (files only); both sides must find the same lines.
# Goal: search within 5 x grep in processor time (or at most 0.25 s), and its peak memory bounded
# by one archive's catalog for each of its two reading threads: it does not grow with
# the number of archives beyond that (the ten-archive run is compared with a one-archive run).
# With a baseline build folder, its `search` is timed in the same rounds too.
# Usage: bench/search_vs_grep.sh [build-folder] [runs] [baseline-build-folder]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 5 "$@"
need_tools mke2fs grep

make_work search-bench
archives=10
query=".Pm"

echo "tree: $(python3 "$here/bench/usr_tree.py" names "$work/tree" 99990)"
roots=()
catalogs=()
for i in $(seq "$archives"); do
    image="$work/disk-$i.img"
    mke2fs -q -F -t ext4 -N 110000 -L "bench$i" -E root_owner=0:0 -d "$work/tree" "$image" 400M >/dev/null
    archive_image "$image" "$work/out-$i"
    rm -f "$image"
    roots+=(--root "$work/out-$i")
    catalogs+=("$archive/image-files.tsv")
done
rm -rf "$work/tree"
echo "rows per catalog: $(wc -l < "${catalogs[0]}")"

# run_once LABEL COMMAND...: one timed run; appends "LABEL wall cpu rss-KiB matches" to $work/runs.
run_once() {
    local label="$1"; shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$work/listing" 2>/dev/null || true
    read -r wall user sys rss < <(tail -1 "$work/time")
    echo "$label $wall $(awk "BEGIN{print $user + $sys}") $rss $(wc -l < "$work/listing")" >> "$work/runs"
}

baseline="${3:-}"
: > "$work/runs"
echo "load before: $(uptime)"
for _ in $(seq "$runs"); do
    run_once search "${as_user[@]}" "$cli" search "${roots[@]}" --query "$query"
    run_once grep "${as_user[@]}" grep -i -F -h -- "$query" "${catalogs[@]}"
    if [ -n "$baseline" ]; then
        run_once baseline "${as_user[@]}" "$baseline/ostrandvale-cli" search "${roots[@]}" --query "$query"
    fi
    run_once search-one "${as_user[@]}" "$cli" search --root "$work/out-1" --query "$query"
done
echo "load after: $(uptime)"
python3 - "$work/runs" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    label, wall, cpu, rss, lines = line.split()
    runs.setdefault(label, []).append((float(wall), float(cpu), int(rss), int(lines)))
names = {"search": "search, 10 archives", "grep": "grep -i -F, 10 image-files.tsv",
         "baseline": "search, 10 archives, baseline build", "search-one": "search, 1 archive"}
print("| run | median s | runs s | median CPU s | runs CPU s | peak RSS MiB | matches |")
print("|---|---|---|---|---|---|---|")
for label in ("search", "grep", "baseline", "search-one"):
    if label not in runs:
        continue
    rows = runs[label]
    walls = [r[0] for r in rows]
    cpus = [r[1] for r in rows]
    print(f"| {names[label]} | {statistics.median(walls):.3f} | {' '.join(f'{w:.2f}' for w in walls)} | "
          f"{statistics.median(cpus):.3f} | {' '.join(f'{c:.2f}' for c in cpus)} | "
          f"{max(r[2] for r in rows) / 1024:.0f} | {sorted(set(r[3] for r in rows))} |")
for what, index in (("wall", 0), ("CPU", 1)):
    ours = statistics.median(r[index] for r in runs["search"])
    peer = statistics.median(r[index] for r in runs["grep"])
    print(f"search / grep ({what}, medians): {ours / peer:.1f} x")
if {r[3] for r in runs["search"]} != {r[3] for r in runs["grep"]}:
    print("MISMATCH: search and grep found different numbers of lines")
    sys.exit(1)
PY
