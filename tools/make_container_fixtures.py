#!/usr/bin/env python3
"""Makes the container fixtures of the tests from one raw image of random data and holes.

Usage: make_container_fixtures.py <folder>

Writes <folder>/raw.img (6 MiB and three sectors: random data, zero holes of 4 KiB to 2 MiB,
a partial last block and chunk) and, from it, with qemu-img and ewfacquire:
  vhd-fixed.vhd, vhd-dynamic.vhd                  (qemu-img -O vpc, exact size)
  vhdx-dynamic-1m.vhdx, vhdx-fixed-1m.vhdx,
  vhdx-dynamic-32m.vhdx, vhdx-fixed-32m.vhdx      (qemu-img -O vhdx)
  e01-best/image.E01                              (ewfacquire -c deflate:best)
  e01-fast-multi/image.E01 ... .E0n               (deflate:fast, 1 MiB segments)
  e01-none/image.E01                              (no compression)
  e01-fast-4k/image.E01                           (deflate:fast, 4096-byte sectors, 16-sector
                                                   chunks, the first 6 MiB)
  e01-ewfx/image.e01                              (-f ewfx: the EWF-X flavour, with an xhash
                                                   section; ewfacquire names it in lower case)
and vhd-large-empty.vhd, an empty dynamic VHD of 200 MiB (qemu-img create).
A tool that is missing is reported on standard error and its fixtures are left out.
"""
import os
import random
import shutil
import subprocess
import sys

MIB = 1 << 20


def raw_image(rng):
    size = 6 * MIB + 3 * 512
    data = bytearray(rng.randbytes(size))
    # MiB 0: scattered holes of 4 KiB (unwritten sectors inside allocated blocks) and 64 KiB.
    for start in range(0, MIB, 64 * 1024):
        if rng.random() < 0.3:
            data[start:start + 4096] = bytes(4096)
        if rng.random() < 0.15:
            data[start:start + 64 * 1024] = bytes(64 * 1024)
    data[MIB:2 * MIB] = bytes(MIB)          # a whole 1 MiB hole
    data[4 * MIB:6 * MIB] = bytes(2 * MIB)  # a whole 2 MiB hole
    # Compressible stretches, so that deflate levels differ.
    text = b"ostrandvale archive fixture sector " * 2000
    data[3 * MIB:3 * MIB + len(text)] = text
    return bytes(data)


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    raw = os.path.join(folder, "raw.img")
    with open(raw, "wb") as f:
        f.write(raw_image(random.Random(5)))

    if shutil.which("qemu-img"):
        for sub in ("fixed", "dynamic"):
            run(["qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o",
                 f"subformat={sub},force_size=on", raw, os.path.join(folder, f"vhd-{sub}.vhd")])
        for sub in ("dynamic", "fixed"):
            for block in ("1m", "32m"):
                run(["qemu-img", "convert", "-f", "raw", "-O", "vhdx", "-o",
                     f"subformat={sub},block_size={block.upper()}", raw,
                     os.path.join(folder, f"vhdx-{sub}-{block}.vhdx")])
        run(["qemu-img", "create", "-f", "vpc", "-o", "subformat=dynamic,force_size=on",
             os.path.join(folder, "vhd-large-empty.vhd"), "200M"])
    else:
        print("qemu-img is not installed: no VHD or VHDX fixtures", file=sys.stderr)

    if shutil.which("ewfacquire"):
        sets = {
            "e01-best": ["-c", "deflate:best"],
            "e01-fast-multi": ["-c", "deflate:fast", "-S", str(MIB)],
            "e01-none": ["-c", "none"],
            "e01-fast-4k": ["-c", "deflate:fast", "-P", "4096", "-b", "16", "-B", str(6 * MIB)],
            "e01-ewfx": ["-f", "ewfx", "-c", "deflate:fast"],
        }
        for name, options in sets.items():
            target = os.path.join(folder, name)
            os.makedirs(target, exist_ok=True)
            run(["ewfacquire", "-u", "-q", *options, "-t", os.path.join(target, "image"), raw])
    else:
        print("ewfacquire is not installed: no E01 fixtures", file=sys.stderr)


if __name__ == "__main__":
    main()
