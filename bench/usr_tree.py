#!/usr/bin/env python3
"""Builds a tree like a user's from this machine's /usr for the benchmarks' filesystems.

usr_tree.py copy DEST ENTRIES   copies regular files of at most 64 KiB from /usr, in sorted walk
                                order, with their folders, until the tree holds ENTRIES files and
                                folders (so the real names, depths and contents of a system tree).
usr_tree.py names DEST ENTRIES  the same paths as empty files (the names alone, for catalogs).
usr_tree.py bytes DEST CAP ROOT...
                                copies regular files of any size from the ROOT folders (their paths
                                kept from / on), in sorted walk order with every folder walked,
                                passing over a file that would take the tree past CAP bytes (the
                                contents of a used drive, for the capture benchmarks).

Symbolic links, special files and (but for bytes) larger files are passed over. Prints the files
and folders made (copy, names) or the files and bytes copied (bytes).
"""
import os
import shutil
import sys

MAX_FILE_BYTES = 64 * 1024


def copy_bytes(dest, cap, roots):
    files = total = 0
    for root in roots:
        for top, dirs, names in os.walk(root):
            dirs.sort()
            relative = os.path.relpath(top, "/")
            os.makedirs(os.path.join(dest, relative), exist_ok=True)
            for name in sorted(names):
                source = os.path.join(top, name)
                if os.path.islink(source) or not os.path.isfile(source):
                    continue
                try:
                    size = os.path.getsize(source)
                    if total + size > cap:
                        continue
                    shutil.copyfile(source, os.path.join(dest, relative, name))
                except OSError:
                    continue
                files += 1
                total += size
    print(f"{files} files, {total} bytes")


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "bytes":
        copy_bytes(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
        return
    mode, dest, wanted = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode not in ("copy", "names"):
        sys.exit("usage: usr_tree.py copy|names DEST ENTRIES, or usr_tree.py bytes DEST CAP ROOT...")
    made_dirs = set()
    files = 0

    def make_dirs(relative):
        # Returns how many folders the path needs that are not there yet.
        missing = []
        while relative and relative not in made_dirs:
            missing.append(relative)
            relative = os.path.dirname(relative)
        return missing

    for top, dirs, names in os.walk("/usr"):
        dirs.sort()
        for name in sorted(names):
            source = os.path.join(top, name)
            if os.path.islink(source) or not os.path.isfile(source):
                continue
            try:
                if os.path.getsize(source) > MAX_FILE_BYTES:
                    continue
            except OSError:
                continue
            relative_dir = os.path.relpath(top, "/usr")
            relative_dir = "" if relative_dir == "." else relative_dir
            missing = make_dirs(relative_dir)
            if files + len(made_dirs) + len(missing) + 1 > wanted:
                print(f"{files} files, {len(made_dirs)} folders")
                return
            target_dir = os.path.join(dest, relative_dir)
            os.makedirs(target_dir, exist_ok=True)
            made_dirs.update(missing)
            target = os.path.join(target_dir, name)
            if mode == "copy":
                try:
                    shutil.copyfile(source, target)
                except OSError:
                    continue
            else:
                open(target, "wb").close()
            files += 1
    print(f"{files} files, {len(made_dirs)} folders")


if __name__ == "__main__":
    main()
