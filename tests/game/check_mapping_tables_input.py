#!/usr/bin/env python3
"""tools/gen_mapping_tables.py on damaged copies of data/: each damage stops it with exit code 1
and a message naming the file (and line), and writes no tables; the intact copy passes.

Usage: check_mapping_tables_input.py SOURCE_DIR WORK_DIR
"""
import os
import shutil
import subprocess
import sys


def edit_line(name, index, change):
    def apply(folder):
        path = os.path.join(folder, name)
        with open(path, encoding="ascii", newline="") as f:
            lines = f.read().split("\n")
        lines[index] = change(lines[index])
        with open(path, "w", encoding="ascii", newline="") as f:
            f.write("\n".join(lines))
    return apply


def rewrite(name, change):
    def apply(folder):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(change(data))
    return apply


def remove(name):
    return lambda folder: os.remove(os.path.join(folder, name))


def add(name, text):
    def apply(folder):
        with open(os.path.join(folder, name), "w", encoding="ascii", newline="") as f:
            f.write(text)
    return apply


def field(index, value):
    def change(line):
        parts = line.split("\t")
        parts[index] = value
        return "\t".join(parts)
    return change


DAMAGES = [
    ("missing translation file", remove("rva_translation.tsv"), "rva_translation.tsv"),
    ("empty client file", rewrite("client_mapping.tsv", lambda d: b""), "client_mapping.tsv"),
    ("wrong header", edit_line("client_mapping.tsv", 0, lambda l: l.replace("rva", "RVA")),
     "client_mapping.tsv:1"),
    ("row dropped", rewrite("server_mapping.tsv", lambda d: d[:d.rindex(b"\n", 0, -1) + 1]),
     "server_mapping.tsv"),
    ("row out of order", rewrite("rva_translation.tsv", lambda d: d + b"0xD1F700\t0x1\t0x1\n"),
     "rva_translation.tsv:23772"),
    ("missing field", edit_line("client_mapping.tsv", 5, lambda l: l.rsplit("\t", 1)[0]),
     "client_mapping.tsv:6"),
    ("lower-case hex", edit_line("rva_translation.tsv", 7, field(1, "0xabc")),
     "rva_translation.tsv:8"),
    ("number beyond 32 bits", edit_line("rva_translation.tsv", 9, field(2, "0x100000000")),
     "rva_translation.tsv:10"),
    ("size not decimal", edit_line("server_mapping.tsv", 3, field(2, "0x10")),
     "server_mapping.tsv:4"),
    ("short signature", edit_line("client_mapping.tsv", 2, lambda l: l[:-3]),
     "client_mapping.tsv:3"),
    ("lower-case signature", edit_line("server_mapping.tsv", 2, lambda l: l[:-2] + "ab"),
     "server_mapping.tsv:3"),
    ("name with a quote", edit_line("client_mapping.tsv", 4, field(0, 'server."x')),
     "client_mapping.tsv:5"),
    ("name too long", edit_line("client_mapping.tsv", 4, field(0, "server." + "x" * 40)),
     "client_mapping.tsv:5"),
    ("group not a number", edit_line("client_mapping.tsv", 4, field(3, "one")),
     "client_mapping.tsv:5"),
    ("short digest", edit_line("digests.txt", 0, lambda l: l[:-1]), "digests.txt:1"),
    ("digest twice", edit_line("digests.txt", 1, lambda l: l.replace("server", "client")),
     "digests.txt:2"),
    ("CRLF line ends", rewrite("release.txt", lambda d: d.replace(b"\n", b"\r\n")), "release.txt"),
    ("no final line feed", rewrite("release.txt", lambda d: d.rstrip(b"\n")), "release.txt"),
    ("not ASCII", rewrite("release.txt", lambda d: d.replace(b"1.15.27", b"1.15.\xff7")),
     "release.txt"),
    ("version missing", edit_line("release.txt", 0, lambda l: "version"), "release.txt:1"),
    ("a draft's list of unverified functions", add("unverified.tsv", "build\tname\trva\tsignature\tnote\n"),
     "unverified.tsv"),
]


def finish(failures, summary):
    """Prints the failures and the summary line; the exit code."""
    for failure in failures:
        print("FAIL " + failure)
    print("%s, %d failures" % (summary, len(failures)))
    return 1 if failures else 0


def run(tool, data, out):
    return subprocess.run([sys.executable, tool, "--data", data, "--out", out],
                          capture_output=True, text=True)


def main():
    source, work = sys.argv[1], sys.argv[2]
    tool = os.path.join(source, "tools", "gen_mapping_tables.py")
    shutil.rmtree(work, ignore_errors=True)
    failures = []

    intact = os.path.join(work, "intact")
    shutil.copytree(os.path.join(source, "data"), intact)
    result = run(tool, intact, os.path.join(work, "intact-out"))
    if result.returncode != 0:
        failures.append("intact data refused: " + result.stderr.strip())

    for number, (what, damage, expected) in enumerate(DAMAGES):
        folder = os.path.join(work, "damaged%d" % number)
        out = os.path.join(work, "out%d" % number)
        shutil.copytree(os.path.join(source, "data"), folder)
        damage(folder)
        result = run(tool, folder, out)
        if result.returncode != 1:
            failures.append("%s: exit code %d, expected 1" % (what, result.returncode))
        elif expected not in result.stderr or "Traceback" in result.stderr:
            failures.append("%s: message %r does not name %s" % (what, result.stderr.strip(), expected))
        if os.path.exists(os.path.join(out, "mapping_tables.hpp")):
            failures.append("%s: tables written anyway" % what)

    return finish(failures, "%d damaged data sets" % len(DAMAGES))


if __name__ == "__main__":
    sys.exit(main())
