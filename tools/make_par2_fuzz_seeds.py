#!/usr/bin/env python3
"""Seeds for the PAR2 fuzz targets that a plain `par2 create` cannot give: the index file of a set
made by par2cmdline with its main packet cut to its 64-byte header, the packet hash recomputed
for the empty body, so that only the body parser can refuse it.

Usage: make_par2_fuzz_seeds.py [<corpus folder>]   (default: fuzz/corpus)
Writes par2_packet_fuzz/main-cut-to-header.par2 and par2_set_fuzz/main-cut-to-header.bin (the
same bytes behind the set target's three leading bytes: no cuts, the narrowest window).
"""
import hashlib
import os
import random
import struct
import subprocess
import sys
import tempfile

MAGIC = b"PAR2\0PKT"
MAIN = b"PAR 2.0\0Main\0\0\0\0"


def cut_main_packet(data):
    """`data` with its first intact main packet replaced by its header over an empty body."""
    at = data.find(MAGIC)
    while at >= 0:
        length = struct.unpack_from("<Q", data, at + 8)[0]
        packet = data[at:at + length]
        if len(packet) == length >= 64 and hashlib.md5(packet[32:]).digest() == packet[16:32] and \
                packet[48:64] == MAIN:
            set_id = packet[32:48]
            header = MAGIC + struct.pack("<Q", 64) + hashlib.md5(set_id + MAIN).digest() + set_id + MAIN
            return data[:at] + header + data[at + length:]
        at = data.find(MAGIC, at + 1)
    raise SystemExit("no intact main packet found")


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "fuzz", "corpus")
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "chunk.bin")
        with open(data, "wb") as f:
            f.write(random.Random(5).randbytes(4096))
        subprocess.run(["par2", "create", "-q", "-s1024", "-r10", "-n1", "chunk.bin.par2", "chunk.bin"], cwd=work,
                       check=True, capture_output=True)
        with open(os.path.join(work, "chunk.bin.par2"), "rb") as f:
            seed = cut_main_packet(f.read())
    outputs = {os.path.join(corpus, "par2_packet_fuzz", "main-cut-to-header.par2"): seed,
               os.path.join(corpus, "par2_set_fuzz", "main-cut-to-header.bin"): b"\0\0\0" + seed}
    for path, content in outputs.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        print(path, len(content), "bytes")


if __name__ == "__main__":
    main()
