# Sourced by the listing benchmarks. Needs $work (a scratch folder) and $runs set.
# time_runs LABEL MIN_LINES COMMAND...: prints a table row with the best and median wall-clock
# and processor seconds of $runs runs of COMMAND, whose output must have at least MIN_LINES lines.
time_runs() {
    local label="$1" min_lines="$2"; shift 2
    : > "$work/times"
    for _ in $(seq "$runs"); do
        /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" > "$work/listing" 2>/dev/null
        local lines
        lines=$(wc -l < "$work/listing")
        [ "$lines" -ge "$min_lines" ] || { echo "$label listed $lines lines" >&2; exit 1; }
        tail -1 "$work/time" >> "$work/times"
    done
    python3 - "$label" "$work/times" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[2]) if line.strip()]
wall = sorted(r[0] for r in rows)
cpu = sorted(r[1] + r[2] for r in rows)
print(f"| {sys.argv[1]} | {wall[0]:.3f} | {statistics.median(wall):.3f} | {cpu[0]:.3f} | {statistics.median(cpu):.3f} |")
PY
}
