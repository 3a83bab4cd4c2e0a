"""Archive metadata read by other tools: manifest.toml through Python's TOML parser, chunk
files through the zstd command, and each image.index line through the recipe its header prints."""
import json
import os
import subprocess
import sys
import tomllib

from ovl_e2e import helper, tempdir

FIXTURE = helper("archive_fixture")


def run_fixture(*args):
    subprocess.run([FIXTURE, *args], check=True)


def check_manifests():
    for kind in ("default", "full", "escapes"):
        with tempdir() as d:
            run_fixture("manifest", kind, d)
            with open(os.path.join(d, "manifest.toml"), "rb") as f:
                parsed = tomllib.load(f)
            with open(os.path.join(d, "expected.json"), "rb") as f:
                expected = json.load(f)
            assert parsed == expected, f"{kind}: TOML reads\n{parsed}\nexpected\n{expected}"
            print(f"manifest {kind}: {len(parsed)} tables read back")


def check_chunks_and_index():
    with tempdir() as d:
        run_fixture("chunks", d)
        with open(os.path.join(d, "raw.img"), "rb") as f:
            raw = f.read()
        with open(os.path.join(d, "manifest.toml"), "rb") as f:
            manifest = tomllib.load(f)

        # A plain zstd decoder passes over each chunk's seek table.
        offset = 0
        for chunk in manifest["chunks"]:
            path = os.path.join(d, chunk["filename"])
            out = subprocess.run(["zstd", "-q", "-d", "-c", path], check=True, capture_output=True).stdout
            assert out == raw[offset:offset + chunk["raw_covered"]], chunk["filename"]
            offset += chunk["raw_covered"]
        assert offset == len(raw)

        with open(os.path.join(d, "image.index"), encoding="utf-8") as f:
            lines = f.read().split("\n")
        recipe = lines[13]
        assert recipe.startswith("#   tail -c +<compressed_offset+1> chunk | head -c <compressed_length> | zstd -d"), recipe
        command_template = recipe[len("#   "):]
        entries = [line.split() for line in lines[16:] if line]
        assert len(entries) == 10, entries  # 4 + 4 + 2 frames of 1 MiB
        covered = 0
        for name, raw_offset, raw_length, compressed_offset, compressed_length in entries:
            raw_offset, raw_length = int(raw_offset), int(raw_length)
            command = (command_template
                       .replace("<compressed_offset+1>", str(int(compressed_offset) + 1))
                       .replace("<compressed_length>", compressed_length)
                       .replace("chunk", "'" + os.path.join(d, name) + "'", 1))
            out = subprocess.run(["sh", "-c", command], check=True, capture_output=True).stdout
            assert out == raw[raw_offset:raw_offset + raw_length], command
            assert raw_offset == covered
            covered += raw_length
        assert covered == len(raw)
        print(f"image.index: {len(entries)} frames decoded on their own")


def main():
    check_manifests()
    check_chunks_and_index()
    return 0


if __name__ == "__main__":
    sys.exit(main())
