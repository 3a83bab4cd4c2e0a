#!/usr/bin/env python3
"""Fixtures made by `python3 tools/<script> <folder>`, kept once for every test that needs them.

    fixture_cache.py <script> <cache folder>

prints the folder holding the script's fixtures, making them first when no complete copy is
there. The unit tests (each in a process of its own) and the end-to-end tests ask here, so a
script runs once per cache folder; CI points every build's tests at one folder
(OVL_FIXTURE_CACHE), since the fixtures come from the real tools and not from the build. The
folder's name carries a hash of the script and of the tools/ modules it imports, so a changed
script makes fresh fixtures; a lock makes a second caller wait for the first instead of making
the same fixtures again."""
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys

TOOLS = os.path.dirname(os.path.abspath(__file__))


def script_hash(script):
    """SHA-256 over the script and, recursively, the modules of tools/ it imports."""
    digest, seen, todo = hashlib.sha256(), set(), [script]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        with open(os.path.join(TOOLS, name), "rb") as f:
            text = f.read()
        digest.update(name.encode() + b"\0" + text + b"\0")
        for module in re.findall(rb"^\s*(?:from|import)\s+(\w+)", text, re.M):
            if os.path.isfile(os.path.join(TOOLS, module.decode() + ".py")):
                todo.append(module.decode() + ".py")
    return digest.hexdigest()[:16]


def cached_fixture_folder(script, root):
    """The folder of `script`'s fixtures under `root`, made first when missing; raises
    RuntimeError with the script's error output when it fails."""
    stem = os.path.splitext(script)[0]
    folder = os.path.join(root, f"{stem}-{script_hash(script)}")
    if os.path.isdir(os.path.join(folder, "complete")):
        return folder
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, f".{stem}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isdir(os.path.join(folder, "complete")):
            return folder  # made by the caller that held the lock before us
        work = os.path.join(root, f".work-{stem}-{os.getpid()}")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        made = subprocess.run([sys.executable, os.path.join(TOOLS, script), work], capture_output=True)
        if made.returncode != 0:
            shutil.rmtree(work, ignore_errors=True)
            raise RuntimeError(f"tools/{script} failed:\n" + made.stderr.decode(errors="replace"))
        os.makedirs(os.path.join(work, "complete"))
        os.rename(work, folder)
        # Fixtures of earlier versions of the script are of no further use.
        for name in os.listdir(root):
            if name.startswith(stem + "-") and name != os.path.basename(folder):
                shutil.rmtree(os.path.join(root, name), ignore_errors=True)
    return folder


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: fixture_cache.py <script> <cache folder>")
    try:
        print(cached_fixture_folder(sys.argv[1], sys.argv[2]))
    except (RuntimeError, OSError) as e:
        sys.exit(str(e))
