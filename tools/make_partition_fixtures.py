#!/usr/bin/env python3
"""Makes the disk images of the volume-discovery tests with the standard partitioning tools.

Usage: make_partition_fixtures.py <folder>

Writes into <folder>, each image 4 MiB unless noted:
  gpt.img    sgdisk: a GPT with three partitions (the third named "third")
  mbr.img    sfdisk: an MBR with a primary partition and an extended one holding two logical
             partitions
  mac.img    parted mklabel mac: an Apple partition map with two HFS partitions
  fat.img    mkfs.fat on the whole file, no partition table
  ext4.img   mke2fs -t ext4 on the whole file, no partition table
  blank.img  zeros
  luks.img   cryptsetup luksFormat on the whole file (LUKS2, 20 MiB for its header)
and beside each partitioned image <name>.volumes: one line "offset length" in bytes per data
partition, in table order, read back from the image with sfdisk -J (GPT, MBR) or partx (Apple)
rather than taken from the commands that made it.
A tool that is missing or fails is reported on standard error and its image is left out.
"""
import json
import os
import shutil
import subprocess
import sys

MIB = 1 << 20


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, **kwargs)


def blank(path, size=4 * MIB):
    with open(path, "wb") as f:
        f.truncate(size)


def write_volumes(path, volumes):
    with open(path, "w") as f:
        for offset, length in volumes:
            f.write(f"{offset} {length}\n")


def sfdisk_volumes(image):
    """Data partitions as sfdisk -J lists them (extended containers left out)."""
    table = json.loads(run(["sfdisk", "-J", image]).stdout)["partitiontable"]
    sector = table.get("sectorsize", 512)
    return [(p["start"] * sector, p["size"] * sector) for p in table["partitions"]
            if p["type"].lower() not in ("5", "f", "85")]


def make_gpt(folder):
    image = os.path.join(folder, "gpt.img")
    blank(image)
    run(["sgdisk", "-n", "1:2048:+512K", "-t", "1:8300", "-n", "2:0:+1M", "-t", "2:0700",
         "-n", "3:0:0", "-c", "3:third", image])
    write_volumes(image[:-4] + ".volumes", sfdisk_volumes(image))


def make_mbr(folder):
    image = os.path.join(folder, "mbr.img")
    blank(image)
    script = ("label: dos\n"
              "start=2048, size=1024, type=83\n"
              "start=4096, size=4096, type=5\n"
              "start=6144, size=512, type=83\n"
              "start=7168, size=800, type=7\n")
    run(["sfdisk", image], input=script.encode())
    write_volumes(image[:-4] + ".volumes", sfdisk_volumes(image))


def make_mac(folder):
    image = os.path.join(folder, "mac.img")
    blank(image)
    run(["parted", "-s", image, "mklabel", "mac", "mkpart", "first", "hfs+", "1MiB", "2MiB",
         "mkpart", "second", "hfs+", "2MiB", "3MiB"])
    rows = run(["partx", "-g", "-b", "-o", "START,SECTORS,TYPE", image]).stdout.decode().split("\n")
    volumes = []
    for row in rows:
        fields = row.split()
        if len(fields) == 3 and fields[2] not in ("Apple_partition_map", "Apple_Free"):
            volumes.append((int(fields[0]) * 512, int(fields[1]) * 512))
    write_volumes(image[:-4] + ".volumes", volumes)


def make_fat(folder):
    image = os.path.join(folder, "fat.img")
    run(["mkfs.fat", "-C", image, str(4 * MIB // 1024)])


def make_ext4(folder):
    image = os.path.join(folder, "ext4.img")
    blank(image)
    run(["mke2fs", "-q", "-F", "-t", "ext4", image])


def make_luks(folder):
    image = os.path.join(folder, "luks.img")
    key = os.path.join(folder, "luks.key")
    with open(key, "wb") as f:
        f.write(b"fixture passphrase")
    blank(image, 20 * MIB)
    run(["cryptsetup", "luksFormat", "--batch-mode", "--type", "luks2", "--pbkdf", "pbkdf2",
         "--pbkdf-force-iterations", "1000", "--key-file", key, image])
    os.remove(key)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    blank(os.path.join(folder, "blank.img"))
    makers = [(make_gpt, "sgdisk"), (make_mbr, "sfdisk"), (make_mac, "parted"), (make_fat, "mkfs.fat"),
              (make_ext4, "mke2fs"), (make_luks, "cryptsetup")]
    for make, tool in makers:
        if shutil.which(tool) is None:
            print(f"{tool} is not installed: {make.__name__} skipped", file=sys.stderr)
            continue
        try:
            make(folder)
        except (subprocess.CalledProcessError, OSError, ValueError, KeyError) as error:
            detail = getattr(error, "stderr", b"") or b""
            print(f"{make.__name__} failed: {error} {detail.decode(errors='replace')}", file=sys.stderr)
            for name in os.listdir(folder):
                if name.startswith(make.__name__[5:] + "."):
                    os.remove(os.path.join(folder, name))


if __name__ == "__main__":
    main()
