#!/usr/bin/env python3
"""Shared by the mapping updater's tests and the build of the module for the updated stand-in
release: the current mapping with the changed function's signature mended, and the updater's
run on the updated release.

As a command (the build runs it; its output is the data folder the test module is built from):
  mapping_update_support.py make-module-data SOURCE_DIR DATA_DIR UPDATED_DIR OUT_DIR
"""
import os
import shutil
import subprocess
import sys


def read_rows(path):
    with open(path, encoding="ascii", newline="") as f:
        return [line.split("\t") for line in f.read().split("\n")[1:] if line]


def changed_signatures(data, truth):
    """{name: (client signature, server signature)} of the truth's rows whose signature differs
    from data's: the functions whose bytes the update changed."""
    changed = {}
    for kind, index in (("client_mapping.tsv", 0), ("server_mapping.tsv", 1)):
        for old, new in zip(read_rows(os.path.join(data, kind)), read_rows(os.path.join(truth, kind))):
            if old[-1] != new[-1]:
                changed.setdefault(new[0], [None, None])[index] = new[-1]
    return {name: tuple(pair) for name, pair in changed.items()}


def mend(data, truth, out):
    """A copy of data with the signatures of truth's changed functions, nothing else changed."""
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(data, out)
    changed = changed_signatures(data, truth)
    for kind, index in (("client_mapping.tsv", 0), ("server_mapping.tsv", 1)):
        path = os.path.join(out, kind)
        with open(path, encoding="ascii", newline="") as f:
            lines = f.read().split("\n")
        for i, line in enumerate(lines):
            fields = line.split("\t")
            if fields[0] in changed and changed[fields[0]][index]:
                fields[-1] = changed[fields[0]][index]
                lines[i] = "\t".join(fields)
        with open(path, "w", encoding="ascii", newline="") as f:
            f.write("\n".join(lines))
    return sorted(changed)


def release_of(folder):
    with open(os.path.join(folder, "release.txt"), encoding="ascii") as f:
        lines = f.read().split("\n")
    return lines[0].split(" ", 1)[1], lines[1].split(" ", 1)[1]


def run_updater(source, client, server, data, out, release, translation=None):
    command = [sys.executable, os.path.join(source, "tools", "update_mapping.py"),
               "--client", client, "--server", server, "--data", data, "--out", out,
               "--version", release[0], "--build", release[1]]
    if translation:
        command += ["--translation", translation]
    return subprocess.run(command, capture_output=True, text=True)


def updated_release_run(source, updated, data, out, translation=True):
    """The updater on the updated release's executables with data as input."""
    truth = os.path.join(updated, "data")
    return run_updater(source, os.path.join(updated, "bin", "tidewright64.exe"),
                       os.path.join(updated, "bin", "server64.exe"), data, out, release_of(truth),
                       os.path.join(truth, "rva_translation.tsv") if translation else None)


def main(argv):
    if len(argv) != 5 or argv[0] != "make-module-data":
        print(__doc__, file=sys.stderr)
        return 2
    source, data, updated, out = argv[1:]
    mended = out + ".input"
    mend(data, os.path.join(updated, "data"), mended)
    shutil.rmtree(out, ignore_errors=True)
    result = updated_release_run(source, updated, mended, out)
    if result.returncode != 0:
        print(result.stdout + result.stderr, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
