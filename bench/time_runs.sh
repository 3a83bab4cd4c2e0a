# Sourced by the benchmark scripts: time_runs LABEL MIN_LINES COMMAND... runs the command $runs
# times (its output in $work/listing) and prints one table row of its best and median wall-clock
# and processor seconds; the output must have at least MIN_LINES lines.
# Needs: $work (a scratch folder) and $runs; with with_rss=1 the row ends with the peak resident
# memory in MiB.
time_runs() {
    local label="$1" min_lines="$2"; shift 2
    : > "$work/times"
    for _ in $(seq "$runs"); do
        /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$work/listing" 2>/dev/null
        local lines
        lines=$(wc -l < "$work/listing")
        [ "$lines" -ge "$min_lines" ] || { echo "$label listed $lines lines" >&2; exit 1; }
        tail -1 "$work/time" >> "$work/times"
    done
    python3 - "$label" "$work/times" "${with_rss:-0}" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[2]) if line.strip()]
wall = sorted(r[0] for r in rows)
cpu = sorted(r[1] + r[2] for r in rows)
rss = f" {max(r[3] for r in rows) / 1024:.0f} |" if sys.argv[3] == "1" else ""
print(f"| {sys.argv[1]} | {wall[0]:.3f} | {statistics.median(wall):.3f} | {cpu[0]:.3f} | {statistics.median(cpu):.3f} |{rss}")
PY
}


# table_start: the load and the table's header (with with_rss=1, its memory column too).
table_start() {
    echo "load before: $(uptime)"
    if [ "${with_rss:-0}" = 1 ]; then
        echo "| run | best s | median s | best CPU s | median CPU s | peak RSS MiB |"
        echo "|---|---|---|---|---|---|"
    else
        echo "| run | best s | median s | best CPU s | median CPU s |"
        echo "|---|---|---|---|---|"
    fi
}

# table_end: the load once the runs are done.
table_end() {
    echo "load after: $(uptime)"
}
