#!/usr/bin/env python3
"""Writes the files the digest tests hash and the digests hashlib gives for them.

usage: make_digest_fixtures.py OUT_DIR
OUT_DIR/size_<n>.bin holds n deterministic pseudo-random bytes; OUT_DIR/expected.txt has one
line "<n> <sha256 hex>" per file.
"""
import hashlib
import os
import random
import sys

# Padding inside the last block (55), padding needing another block (56..63), block and
# chunk edges (64, 65535..65537), and a few MiB that cross many chunks unevenly.
SIZES = [0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 65535, 65536, 65537, 131071,
         3 * 1024 * 1024 + 7]


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    for size in SIZES:
        data = random.Random(size).randbytes(size)
        with open(os.path.join(out_dir, f"size_{size}.bin"), "wb") as f:
            f.write(data)
        lines.append(f"{size} {hashlib.sha256(data).hexdigest()}\n")
    with open(os.path.join(out_dir, "expected.txt"), "w", newline="\n") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
