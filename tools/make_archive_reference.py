#!/usr/bin/env python3
"""Writes the archive reference the e2e test compares captures with: every file that fixed
captures of fixed images leave, masked where runs differ (see tests/e2e/archive_reference.py).

Usage: make_archive_reference.py <ostrandvale-cli binary> [<reference folder>]

The committed reference was made from the program as it was before its code was consolidated
(one place per concept): the consolidation must not change one byte the program writes. Run it
as root or as a user; as root the captures run as nobody, like the tests.
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from archive_reference import CASES, capture, describe  # noqa: E402


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    cli = os.path.abspath(sys.argv[1])
    folder = sys.argv[2] if len(sys.argv) == 3 else os.path.join(HERE, "..", "tests", "e2e", "reference")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="ovl-reference-") as work:
        os.chmod(work, 0o755)
        for name in CASES:
            root = os.path.join(work, name)
            text = describe(root, capture(cli, root, name))
            with open(os.path.join(folder, name + ".txt"), "w") as f:
                f.write(text)
            print("wrote", os.path.join(folder, name + ".txt"))


if __name__ == "__main__":
    main()
