#!/usr/bin/env python3
"""The mapping updater's parts, each on a table of cases:

  - x64_fields: which bytes of a piece of code are rel32 targets or RIP-relative displacements,
    and an answer inside any random bytes;
  - signature_search: the one-pass search finds exactly what one search per signature finds, on
    the stand-in executables, on a buffer with overlapping, nested and wildcard signatures, and
    on random code with random signatures;
  - translation_carry: rows carried by the moves of the functions around them, split where the
    functions inside disagree, placed by their bytes where those are distinctive, cut back where
    code moved up over them, unplaced where nothing places them.

Usage: check_mapping_tool_parts.py SOURCE_DIR WORK_DIR
"""
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import signature_search  # noqa: E402
import translation_carry as tc  # noqa: E402
import x64_fields  # noqa: E402
from pe_image import PeImage, Section, parse_signature  # noqa: E402

failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)


def code(text):
    return bytes(int(t, 16) for t in text.split())


# ---------------------------------------------------------------------------------------------
# Address fields: (what, code, open positions).

FIELDS = [
    ("call rel32", "E8 11 22 33 44", [1, 2, 3, 4]),
    ("jmp rel32", "E9 11 22 33 44", [1, 2, 3, 4]),
    ("jz rel32", "0F 84 11 22 33 44", [2, 3, 4, 5]),
    ("short jumps stay", "74 10 EB 05 75 F0", []),
    ("mov rax, [rip+d]", "48 8B 05 11 22 33 44", [3, 4, 5, 6]),
    ("lea rcx, [rip+d]", "48 8D 0D 11 22 33 44", [3, 4, 5, 6]),
    ("call [rip+d]", "FF 15 11 22 33 44", [2, 3, 4, 5]),
    ("mov dword [rip+d], imm32", "C7 05 11 22 33 44 01 00 00 00", [2, 3, 4, 5]),
    ("cmp byte [rip+d], imm8 then call", "80 3D 11 22 33 44 00 E8 01 02 03 04", [2, 3, 4, 5, 8, 9, 10, 11]),
    ("movss xmm0, [rip+d]", "F3 0F 10 05 11 22 33 44", [4, 5, 6, 7]),
    ("vmovaps xmm0, [rip+d]", "C5 F8 28 05 11 22 33 44", [4, 5, 6, 7]),
    ("stack and register operands", "48 89 5C 24 08 57 48 83 EC 20 48 8B D9 41 B8 10 00 00 00", []),
    ("sib without base: disp32, not RIP", "8B 04 25 11 22 33 44 C3", []),
    ("movabs rax, imm64", "48 B8 01 02 03 04 05 06 07 08 E8 01 02 03 04", [11, 12, 13, 14]),
    ("nop with operand", "66 0F 1F 44 00 00 E8 01 02 03 04", [7, 8, 9, 10]),
    ("a call cut at the end", "48 83 EC 28 E8 01 02", [5, 6]),
    ("unknown opcode stops", "E8 01 02 03 04 06 E8 01 02 03 04", [1, 2, 3, 4]),
]


def check_fields():
    for what, text, want in FIELDS:
        got = x64_fields.open_positions(code(text))
        expect(got == want, "fields: %s: %s, expected %s" % (what, got, want))
    # Whatever the bytes, an answer inside them: no exception, no position outside.
    rng = random.Random(7)
    for _ in range(3000):
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
        got = x64_fields.open_positions(data)
        expect(all(0 <= p < len(data) for p in got), "fields: random %s: %s" % (data.hex(), got))


# ---------------------------------------------------------------------------------------------
# One pass against one search per signature.

class Buffer(PeImage):
    """An image of one executable section holding data (rva = file offset + 0x1000)."""

    def __init__(self, data, mapped=None):
        self.path, self.data = "buffer", bytes(data)
        self.sections = [Section(".text", 0x1000, mapped or len(data), 0, len(data), 0x60000020)]


def places(found):
    return [[(p[1], p[2]) for p in ps] for ps in found]


SEARCH = [
    ("overlapping matches", b"\xAA\xAA\xAA\xAA", ["AA AA", "AA ?? AA"]),
    ("one signature inside another", b"\x01\x48\x8B\x05\x11\x48\x8B\x05\x11\x22",
     ["48 8B 05 11", "48 8B 05 11 22", "8B 05"]),
    ("wildcards and fixed bytes at one place", b"\x48\x89\x5C\x24\x08\x48\x89\x6C\x24\x10",
     ["48 ?? 5C", "48 89 ??", "48 89 5C 24 08 48 89 6C 24 10", "48 89 6C 24 10 00"]),
    ("behind the mapped bytes", b"\xCC" * 8 + b"\x55\x48\x89\xE5", ["55 48 89 E5", "CC 55"]),
    ("nothing", b"\xCC" * 64, ["55 48", "E8 ?? ?? ?? ??"]),
    ("the same signature twice", b"\x40\x53\x40\x53", ["40 53", "40 53"]),
]


def check_search(source, work):
    for what, data, signatures in SEARCH:
        image = Buffer(data, len(data) - 2 if what == "behind the mapped bytes" else None)
        patterns = [parse_signature(s) for s in signatures]
        one, each = places(signature_search.find_all(image, patterns)), places(signature_search.find_each(image, patterns))
        expect(one == each, "search: %s: one pass %s, per signature %s" % (what, one, each))
        expect(what != "nothing" or one == [[], []], "search: %s: %s" % (what, one))
    # Random code of a few byte values and random signatures cut from it, wildcards sprinkled:
    # both ways give the same places.
    rng = random.Random(11)
    for _ in range(40):
        data = bytes(rng.choice(b"\x48\x8B\x89\xCC\x00") for _ in range(600))
        patterns = []
        for _ in range(12):
            at, n = rng.randrange(0, 590), rng.randrange(1, 10)
            patterns.append([data[at]] + [None if rng.random() < 0.3 else b for b in data[at + 1:at + n]])
        image = Buffer(data)
        one, each = places(signature_search.find_all(image, patterns)), places(signature_search.find_each(image, patterns))
        expect(one == each, "search: random signatures %s: the passes disagree" % patterns)
    expect(places(signature_search.find_all(Buffer(b"\xAA\xAA\xAA"), [parse_signature("AA AA")])) ==
           [[(0, 0x1000), (1, 0x1001)]], "search: overlapping places are all found")
    generated = os.path.join(work, "current")
    subprocess.run([sys.executable, os.path.join(source, "tools", "gen_standin_exe.py"), "--data",
                    os.path.join(source, "data"), "--out", generated], check=True, timeout=120)
    for exe, table in (("tidewright64.exe", "client_mapping.tsv"), ("server64.exe", "server_mapping.tsv")):
        with open(os.path.join(source, "data", table), encoding="ascii") as f:
            signatures = [line.split("\t")[-1] for line in f.read().split("\n")[1:] if line]
        image = PeImage(os.path.join(generated, exe))
        patterns = [parse_signature(s) for s in signatures]
        one, each = places(signature_search.find_all(image, patterns)), places(signature_search.find_each(image, patterns))
        expect(one == each and all(len(p) == 1 for p in one), "search: %s: the passes disagree" % exe)


# ---------------------------------------------------------------------------------------------
# Carrying rows: (what, rows, client anchors, server anchors, client bytes test, table, statuses).

def same_at(moves):
    """A byte test whose old bytes are distinctive where moves says, found again at its delta."""
    def same(old, length, delta):
        for (lo, hi), at in moves.items():
            if lo <= old < hi:
                return None if at is None else delta in at
        return None
    return same


C, K, U = tc.CONFIRMED, tc.CARRIED, tc.UNPLACED
CARRY = [
    ("nothing moved", [(0x1000, 0x5000, 0x100), (0x2000, 0x6000, 0x80)], {0x1010: 0x1010}, {0x5010: 0x5010}, None,
     [(0x1000, 0x5000, 0x100), (0x2000, 0x6000, 0x80)], [K, K]),
    ("all moved alike: the row stays whole", [(0x1000, 0x5000, 0x100)], {0x1010: 0x1310, 0x1080: 0x1380},
     {0x5010: 0x5310, 0x5080: 0x5380}, None, [(0x1000, 0x5000, 0x10), (0x1310, 0x5310, 0xF0)], [K]),
    ("the functions inside disagree: split at the second", [(0x1000, 0x5000, 0x100)],
     {0x1000: 0x1000, 0x1080: 0x1090}, {0x5000: 0x5000, 0x5080: 0x5080}, None,
     [(0x1000, 0x5000, 0x80), (0x1090, 0x5080, 0x80)], [K]),
    ("a swap in the client only", [(0x1000, 0x5000, 0x100)],
     {0x1000: 0x1000, 0x1020: 0x1060, 0x1040: 0x1020, 0x1060: 0x1060 + 0x40},
     {0x5000: 0x5000, 0x5020: 0x5020, 0x5040: 0x5040, 0x5060: 0x5060}, None,
     [(0x1000, 0x5000, 0x20), (0x1020, 0x5040, 0x20), (0x1060, 0x5020, 0x20), (0x10A0, 0x5060, 0xA0)], [K]),
    ("code that shrank: the next function moved up over its tail", [(0x1000, 0x5000, 0x100)],
     {0x1000: 0x1000, 0x1080: 0x1060}, {0x5000: 0x5000, 0x5080: 0x5060}, None,
     [(0x1000, 0x5000, 0x60), (0x1060, 0x5060, 0x80)], [K]),
    ("a row between functions follows the one before", [(0x1000, 0x5000, 0x40), (0x1100, 0x5100, 0x40),
                                                          (0x1200, 0x5200, 0x40)],
     {0x1000: 0x1010, 0x1200: 0x1200}, {0x5000: 0x5010, 0x5200: 0x5200}, None,
     [(0x1010, 0x5010, 0x40), (0x1110, 0x5110, 0x40), (0x1200, 0x5200, 0x40)], [K, K, K]),
    ("distinctive bytes found at the next function's move", [(0x1000, 0x5000, 0x40), (0x1100, 0x5100, 0x40),
                                                              (0x1200, 0x5200, 0x40)],
     {0x1000: 0x1010, 0x1200: 0x1200}, {0x5000: 0x5010, 0x5200: 0x5200},
     same_at({(0x1100, 0x1140): {0}}),
     [(0x1010, 0x5010, 0x40), (0x1100, 0x5110, 0x40), (0x1200, 0x5200, 0x40)], [K, C, K]),
    ("distinctive bytes past the last function that did not move", [(0x1000, 0x5000, 0x40), (0x9000, 0x7000, 0x40)],
     {0x1000: 0x1010}, {0x5000: 0x5010}, same_at({(0x9000, 0x9040): {0}}),
     [(0x1010, 0x5010, 0x40), (0x9000, 0x7010, 0x40)], [K, C]),
    ("distinctive bytes found nowhere: unplaced", [(0x1000, 0x5000, 0x40), (0x1100, 0x5100, 0x40)],
     {0x1000: 0x1010}, {0x5000: 0x5010}, same_at({(0x1100, 0x1140): set()}),
     [(0x1010, 0x5010, 0x40)], [K, U]),
    ("moved below 0: unplaced", [(0x10, 0x5000, 0x20)], {0x10: 0x10 - 0x100}, {}, None, [], [U]),
    ("a row carried onto a function's place gives way",
     [(0x1000, 0x5000, 0x20), (0x1040, 0x5040, 0x40), (0x1100, 0x5100, 0x80)],
     {0x1000: 0x1100, 0x1120: 0x1120}, {0x5000: 0x5100, 0x5120: 0x5120}, None,
     [(0x1100, 0x5100, 0x20), (0x1120, 0x5120, 0x60), (0x1200, 0x5200, 0x20)], [K, U, K]),
]


def check_carry():
    for what, rows, client, server, same, want_table, want_status in CARRY:
        table, outcomes = tc.carry(rows, client, server, same)
        expect(table == want_table, "carry: %s: %s, expected %s" % (
            what, [tuple(hex(v) for v in r) for r in table], [tuple(hex(v) for v in r) for r in want_table]))
        statuses = [o.status for o in outcomes]
        expect(statuses == want_status, "carry: %s: statuses %s, expected %s" % (what, statuses, want_status))
        for o in outcomes:
            kept = sum(p[2] for p in o.pieces) + o.cut + sum(p[2] for p in o.unplaced)
            expect(kept >= o.row[2], "carry: %s: row 0x%X lost bytes without a word" % (what, o.row[0]))


def main():
    source, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    check_fields()
    check_search(source, work)
    check_carry()
    for failure in failures:
        print("FAIL " + failure)
    print("%d field cases, %d search cases, %d carry cases, %d failures"
          % (len(FIELDS), len(SEARCH), len(CARRY), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
