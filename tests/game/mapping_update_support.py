#!/usr/bin/env python3
"""Shared by the mapping updater's tests and the build of the module for the updated stand-in
release: runs of tools/update_mapping.py, and the maintainer's way from an updated release to
its mapping (a first run that writes a draft, a second that mends the missing functions
through it).

As a command (the build runs it; its output is the data folder a test module is built from):
  mapping_update_support.py make-module-data SOURCE_DIR DATA_DIR CURRENT_BIN UPDATED_DIR OUT_DIR
  mapping_update_support.py make-trimmed-data DATA_DIR OUT_DIR
The trimmed data is the current release's mapping with every TRIM_EVERY-th function left out
and its first function's signature 20 tokens long: another number of functions and a longer
signature, describing the same executables.
"""
import os
import shutil
import subprocess
import sys


def read_rows(path):
    with open(path, encoding="ascii", newline="") as f:
        return [line.split("\t") for line in f.read().split("\n")[1:] if line]


def release_of(folder):
    with open(os.path.join(folder, "release.txt"), encoding="ascii") as f:
        lines = f.read().split("\n")
    return lines[0].split(" ", 1)[1], lines[1].split(" ", 1)[1]


def exes(folder):
    return os.path.join(folder, "tidewright64.exe"), os.path.join(folder, "server64.exe")


# Each run of a tool ends by this deadline (seconds); one that does not is a failure, not a hang.
DEADLINE_S = 120


def run(command):
    """command to its end or its deadline; a run past the deadline is killed and reported with
    exit code -1."""
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=DEADLINE_S)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(command, -1, e.stdout or "", "%s\nstill running after %d s: killed"
                                           % (e.stderr or "", DEADLINE_S))


def run_updater(source, new_bin, data, out, release, old_bin=None, extra=()):
    """update_mapping.py on new_bin's executables; old_bin: the executables data describes."""
    client, server = exes(new_bin)
    command = [sys.executable, os.path.join(source, "tools", "update_mapping.py"),
               "--client", client, "--server", server, "--data", data, "--out", out,
               "--version", release[0], "--build", release[1]]
    if old_bin:
        old_client, old_server = exes(old_bin)
        command += ["--old-client", old_client, "--old-server", old_server]
    return run(command + list(extra))


def draft_then_mend(source, data, current_bin, updated, out, draft, extra=()):
    """The first run (expected to fail on the changed function, writing the draft) and the
    second, mended through the draft. Returns both results."""
    release = release_of(os.path.join(updated, "data"))
    new_bin = os.path.join(updated, "bin")
    shutil.rmtree(draft, ignore_errors=True)
    first = run_updater(source, new_bin, data, out, release, current_bin, ["--draft", draft] + list(extra))
    second = run_updater(source, new_bin, data, out, release, current_bin, ["--mend", draft] + list(extra))
    return first, second


TRIM_EVERY = 4
# The first function keeps a signature this many tokens longer: int3 filler follows its 16 bytes
# in the stand-in executables.
LONGER_BY = " CC CC CC CC"


def trimmed(data, out):
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(data, out)
    for name in ("client_mapping.tsv", "server_mapping.tsv"):
        with open(os.path.join(data, name), encoding="ascii", newline="") as f:
            lines = f.read().split("\n")
        kept = [line for i, line in enumerate(lines) if i == 0 or i % TRIM_EVERY]
        kept[1] += LONGER_BY
        with open(os.path.join(out, name), "w", encoding="ascii", newline="") as f:
            f.write("\n".join(kept))


def main(argv):
    if len(argv) == 3 and argv[0] == "make-trimmed-data":
        trimmed(argv[1], argv[2])
        return 0
    if len(argv) != 6 or argv[0] != "make-module-data":
        print(__doc__, file=sys.stderr)
        return 2
    source, data, current_bin, updated, out = argv[1:]
    shutil.rmtree(out, ignore_errors=True)
    first, second = draft_then_mend(source, data, current_bin, updated, out, out + ".draft")
    if first.returncode != 1 or second.returncode != 0:
        print(first.stdout + first.stderr + second.stdout + second.stderr, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
