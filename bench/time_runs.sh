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

# time_interleaved LABEL ARRAY MIN_LINES [LABEL ARRAY MIN_LINES]...: $runs rounds, each running
# every command once in the order given (ARRAY names a bash array holding the command), so that
# the machine's load falls alike on all of them; prints one table row per command with the median
# and every run of its wall-clock and processor seconds and its peak resident memory, then the
# ratio of the first command's medians to each later one's.
# Each output must have at least MIN_LINES lines.
time_interleaved() {
    local args=("$@") round i lines
    : > "$work/times"
    for round in $(seq "$runs"); do
        for ((i = 0; i < ${#args[@]}; i += 3)); do
            local -n command="${args[i + 1]}"
            /usr/bin/time -f "%e %U %S %M" -o "$work/time" "${command[@]}" > "$work/listing" 2>/dev/null
            lines=$(wc -l < "$work/listing")
            [ "$lines" -ge "${args[i + 2]}" ] || { echo "${args[i]} listed $lines lines" >&2; exit 1; }
            echo "$i $(tail -1 "$work/time")" >> "$work/times"
            unset -n command
        done
    done
    local labels=()
    for ((i = 0; i < ${#args[@]}; i += 3)); do labels+=("${args[i]}"); done
    python3 - "$work/times" "${labels[@]}" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    index, wall, user, system, rss = line.split()
    runs.setdefault(int(index) // 3, []).append((float(wall), float(user) + float(system), int(rss)))
labels = sys.argv[2:]
print("| run | median s | runs s | median CPU s | runs CPU s | peak RSS MiB |")
print("|---|---|---|---|---|---|")
medians = []
for k, label in enumerate(labels):
    rows = runs[k]
    wall = statistics.median(r[0] for r in rows)
    cpu = statistics.median(r[1] for r in rows)
    medians.append((wall, cpu))
    print(f"| {label} | {wall:.3f} | {' '.join(f'{r[0]:.2f}' for r in rows)} | {cpu:.3f} | "
          f"{' '.join(f'{r[1]:.2f}' for r in rows)} | {max(r[2] for r in rows) / 1024:.0f} |")
for k in range(1, len(labels)):
    wall, cpu = medians[k]
    print(f"{labels[0]} / {labels[k]}: {medians[0][0] / max(wall, 1e-9):.2f} x wall, "
          f"{medians[0][1] / max(cpu, 1e-9):.2f} x CPU (medians)")
PY
}
