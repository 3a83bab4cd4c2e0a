"""Shared helpers of the end-to-end tests: where the built programs are, and how to run them."""
import json
import os
import subprocess
import tempfile

CLI = os.environ.get("OVL_CLI", "")
BUILD_DIR = os.environ.get("OVL_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("OVL_SOURCE_DIR", "")


def helper(name):
    return os.path.join(BUILD_DIR, "tests", name)


def run(args, unprivileged=False, **kwargs):
    """Runs a program; reading commands refuse root, so `unprivileged` drops to nobody."""
    argv = list(args)
    if unprivileged and os.geteuid() == 0:
        argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
    return subprocess.run(argv, capture_output=True, timeout=kwargs.pop("timeout", 300), **kwargs)


def events(stdout_bytes):
    """Every line of standard output parsed as one JSON object."""
    text = stdout_bytes.decode("utf-8")  # strict: the stream must be valid UTF-8
    lines = text.split("\n")
    assert lines[-1] == "", "the stream must end with a line break"
    return [json.loads(line) for line in lines[:-1]]


def tempdir():
    return tempfile.TemporaryDirectory(prefix="ovl-e2e-")
