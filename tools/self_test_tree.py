"""The small source trees that the checks of the tree (check_layers.py, check_path_calls.py) run
themselves on in their self-tests."""
import os


def write_tree(root, files):
    """Writes each file of `files` (a path below `root` to its text) under `root`."""
    for rel, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w", encoding="utf-8") as out:
            out.write(text)
