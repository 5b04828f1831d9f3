#!/usr/bin/env python3
"""Finding the mapping's signatures: one pass over each executable for all signatures together
(tools/signature_search.py find_all, what tools/update_mapping.py does) against one search per
signature (find_each), on the stand-in client and server and on a 64 MiB .text of code-like
bytes with the client's signatures planted in it. Prints the figures side by side.

Usage: bench_mapping_search.py [WORK_DIR]    (a temporary folder when not given)
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(top, "tools"))
import gen_mapping_data  # noqa: E402
import signature_search  # noqa: E402
from pe_image import PeImage, Section, parse_signature  # noqa: E402

TEXT_SIZE = 64 << 20
RUNS = 3


class CodeImage(PeImage):
    """One executable section of data, without a file around it."""

    def __init__(self, data):
        self.path, self.data = "64 MiB .text", data
        self.sections = [Section(".text", 0x1000, len(data), 0, len(data), 0x60000020)]


def code_like(size, signatures):
    """size bytes of the instruction forms compiled code is made of (the generator's), with
    each signature planted once, wildcards filled ("once" counts those found exactly once:
    code-like bytes hold some 16-byte signatures by chance too)."""
    rng = random.Random(27113806)
    forms = [[None if t in ("d", "r") else int(t, 16) for t in f.split()] for f in gen_mapping_data.BODY]
    out = bytearray()
    while len(out) < size:
        out += bytes(rng.randrange(256) if b is None else b for b in rng.choice(forms))
    del out[size:]
    step = size // (len(signatures) + 1)
    for i, s in enumerate(signatures):
        at = step * (i + 1)
        out[at:at + len(s)] = bytes(rng.randrange(256) if b is None else b for b in s)
    return bytes(out)


def best_of(work):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def signatures_of(table):
    with open(table, encoding="ascii") as f:
        return [parse_signature(line.split("\t")[-1]) for line in f.read().split("\n")[1:] if line]


def main():
    work = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="bench_mapping_search-")
    data = os.path.join(top, "data")
    subprocess.run([sys.executable, os.path.join(top, "tools", "gen_standin_exe.py"), "--data", data,
                    "--out", work], check=True)
    client = signatures_of(os.path.join(data, "client_mapping.tsv"))
    server = signatures_of(os.path.join(data, "server_mapping.tsv"))
    cases = [("stand-in client", PeImage(os.path.join(work, "tidewright64.exe")), client),
             ("stand-in server", PeImage(os.path.join(work, "server64.exe")), server),
             ("64 MiB .text", CodeImage(code_like(TEXT_SIZE, client)), client)]
    print("bench_mapping_search: best of %d runs, seconds" % RUNS)
    print("  %-18s %10s %12s %14s %10s %8s" % ("executable", "code MiB", "signatures", "per signature",
                                               "one pass", "once"))
    for what, image, patterns in cases:
        size = sum(s.raw_size for s in image.code_sections()) / (1 << 20)
        each, found_each = best_of(lambda: signature_search.find_each(image, patterns))
        one, found_one = best_of(lambda: signature_search.find_all(image, patterns))
        same = [[p[1] for p in ps] for ps in found_one] == [[p[1] for p in ps] for ps in found_each]
        print("  %-18s %10.1f %12d %14.3f %10.3f %8d%s" % (what, size, len(patterns), each, one,
                                                           sum(len(p) == 1 for p in found_one),
                                                           "" if same else "  (the answers differ!)"))
    if len(sys.argv) <= 1:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
