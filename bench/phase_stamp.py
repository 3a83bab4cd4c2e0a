"""Reads a capture's porcelain events on standard input and prints each phase event, and the
final done event with its exit code, stamped with the seconds since this started, as they
arrive: the phase timings of the capture benchmarks."""
import json
import sys
import time

start = time.monotonic()
for line in sys.stdin:
    e = json.loads(line)
    if e["e"] == "phase":
        print("%.3f %s" % (time.monotonic() - start, e["name"]), flush=True)
    elif e["e"] == "done":
        print("%.3f done %d" % (time.monotonic() - start, e["exit_code"]), flush=True)
