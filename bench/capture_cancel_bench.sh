#!/usr/bin/env bash
# How long a capture takes to end after a cancel: captures an ext4 image of ordinary files (the
# given one, or copies of /usr/share made into a 512 MiB volume by `mke2fs -d`) at levels 3, 19
# and 22, long matching on and off, with two compression threads and with the default count,
# sends SIGTERM (and, every other run, SIGINT) a few seconds into imaging and again later, and
# times from the signal to the end of the process, with its exit code and whether its journal
# (capture-state.toml) is there. Target: within 2 s at every level, also with the machine busy.
# Usage: bench/capture_cancel_bench.sh [build-folder] [image] [other-build-folder]
# OVL_BENCH_CANCEL_AFTER: the seconds of imaging before the signal (default "3 25");
# OVL_BENCH_LEVELS: the levels (default "3 19 22"); OVL_BENCH_THREADS: the --zstd-threads values
# ("default" for none; default "1 2 default"). A second build folder (the build before a
# change) is timed the same way after the first.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_builds "${1:-}" "${3:-}"
image="${2:--}"
need_tools mke2fs python3

make_work cancel-bench
if [ "$image" = - ]; then
    image="$work/disk.img"
    python3 "$here/bench/usr_tree.py" bytes "$work/tree" 400000000 /usr/share
    mke2fs -q -F -t ext4 -E root_owner=0:0 -d "$work/tree" "$image" 512M
    rm -rf "$work/tree"
fi
chmod 644 "$image"
cat "$image" > /dev/null


# Runs one capture, signals it once imaging has run $after seconds, and prints the seconds from
# the signal to its end with its exit code.
cat > "$work/cancel.py" <<'PY'
import json, os, signal, subprocess, sys, time
after, signame, out = float(sys.argv[1]), sys.argv[2], sys.argv[3]
argv = sys.argv[4:]
p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
imaging = None
os.set_blocking(p.stdout.fileno(), False)
buffered = b""
while True:
    chunk = p.stdout.read()
    if chunk:
        buffered += chunk
        for line in buffered.split(b"\n")[:-1]:
            e = json.loads(line)
            if e["e"] == "phase" and e["name"] == "imaging" and imaging is None:
                imaging = time.monotonic()
        buffered = buffered.rsplit(b"\n", 1)[-1]
    if p.poll() is not None:
        sys.exit(f"the capture ended before the signal (exit {p.returncode})")
    if imaging is not None and time.monotonic() - imaging >= after:
        break
    time.sleep(0.01)
sent = time.monotonic()
os.kill(p.pid, getattr(signal, signame))
os.set_blocking(p.stdout.fileno(), True)
p.stdout.read()  # its last events, so that it never meets a closed pipe
code = p.wait()
ended = time.monotonic() - sent
journal = any(name == "capture-state.toml" for _, _, names in os.walk(out) for name in names)
print(f"{ended:.2f} | {code} | {'kept' if journal else 'MISSING'}")
PY

echo "image: $(( $(stat -c %s "$image") >> 20 )) MiB; load before: $(uptime)"
echo "| build | level | long | threads | signal after | signal | ended after (s) | exit | journal | load |"
echo "|---|---|---|---|---|---|---|---|---|---|"
run=0
for level in ${OVL_BENCH_LEVELS:-3 19 22}; do
    for long in on off; do
        for threads in ${OVL_BENCH_THREADS:-1 2 default}; do
            for after in ${OVL_BENCH_CANCEL_AFTER:-3 25}; do
                for i in "${!builds[@]}"; do
                    run=$((run + 1))
                    sig=SIGTERM
                    [ $((run % 2)) = 0 ] && sig=SIGINT
                    rm -rf "$work/out"
                    mkdir -m 777 "$work/out"
                    args=(--zstd-level "$level" --zstd-long "$long" --skip-par2 --skip-verify)
                    [ "$threads" = default ] || args+=(--zstd-threads "$threads")
                    result=$(python3 "$work/cancel.py" "$after" "$sig" "$work/out" "${as_user[@]}" \
                        "${builds[$i]}/ostrandvale-cli" --porcelain archive --from-image "$image" --out "$work/out" \
                        "${args[@]}" || true)
                    echo "| $i | $level | $long | $threads | $after s | $sig | $result | $(cut -d' ' -f1 /proc/loadavg) |"
                done
            done
        done
    done
done
