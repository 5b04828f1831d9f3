#!/usr/bin/env python3
"""Writes the stand-in game executables tidewright64.exe and server64.exe from data/.

Each image is a PE32+ console program written byte by byte, so the same data gives the same
bytes on every machine (their SHA-256 digests are the ones in data/digests.txt). An image
holds, at the RVAs of its build:
  - every mapped game function's signature bytes (wildcards filled deterministically) inside
    .text, the rest of .text being int3;
  - the per-frame function (a hookable prologue, then it increments the frame counter, calls
    the arithmetic function with it and stores its result, and returns the counter);
  - the arithmetic function, value * factor + offset;
  - the text-assign function, a jump through an import slot into the host DLL;
  - the entry point, which passes the build descriptor to the host DLL's standin_main;
  - the writable game structures in an uninitialised .data;
  - an unwind table for every function: .pdata (the exception directory, one entry per
    function in address order) and .xdata (their unwind information), as every 64-bit
    executable has.
Sections: .text (RX) from 0x1000, .idata (RW, the imports), .pdata and .xdata (R), .rdata (R,
the build descriptor, and on the client the text object class), .data (RW, zero-filled, no
file bytes).
No relocations: the image loads at 0x140000000.

usage: gen_standin_exe.py [--data DIR] [--out DIR] [--update-digests]
"""
import argparse
import bisect
import hashlib
import os
import struct
import sys

HOST_DLL = b"tidewright_game.dll"
IMAGE_BASE = 0x140000000
SECTION_ALIGN = 0x1000
FILE_ALIGN = 0x200
CODE_START = 0x1000
# Far above any game location; keeps a bad table from asking for gigabytes.
IMAGE_LIMIT = 0x4000000

# Client-build RVAs of the game's locations (the server's come through the translation).
PER_FRAME_RVA = 0x8DC720
ARITHMETIC_RVA = 0x8DC7A0
TEXT_ASSIGN_RVA = 0x8DC780
TEXT_STRUCTURE_RVAS = (0xCEFDD0, 0xCF5F60, 0xCF41C0, 0xCEFE40)
TEXT_STRUCTURE_SIZE = 48
CURRENT_TEXT_OBJECT_POINTER_RVA = 0xCF6100
TEXT_OBJECT_CLASS_RVA = 0xB792A0  # client only
TEXT_OBJECT_CLASS_SIZE = 64
MARKABLE_OBJECT_CLASS_RVA = 0xCF6200
FRAME_COUNTER_RVA = 0xCF6300
ARITHMETIC_RESULT_RVA = 0xCF6310  # what the per-frame function's call of the arithmetic one gave
FRAME_RESULT_RVA = 0xCF6318       # what the game thread's last call of the per-frame function gave
# The arguments the per-frame function passes: arithmetic(frame counter, factor, offset).
ARITHMETIC_FACTOR = 3
ARITHMETIC_OFFSET = 7
MARKABLE_OBJECT_TABLE_RVA = 0xCF6400
MARKABLE_OBJECT_COUNT = 8
MARKABLE_OBJECT_STRIDE = 256
# The entry point sits this far behind the text-assign function.
ENTRY_OFFSET_FROM_ASSIGN = 0x10

DESCRIPTOR_MAGIC = 0x42535754
DESCRIPTOR_VERSION = 2
DESCRIPTOR_FORMAT = "<8I4I7I4I"  # layout of standin/build_descriptor.hpp
DESCRIPTOR_SIZE = struct.calcsize(DESCRIPTOR_FORMAT)
assert DESCRIPTOR_SIZE == 92

IMPORTS = (b"standin_main", b"standin_assign_text")


class DataError(Exception):
    pass


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def align_down(value, alignment):
    return value // alignment * alignment


# ---------------------------------------------------------------- data files

def read_tsv(path, header):
    try:
        with open(path, "r", encoding="utf-8", newline="") as f:
            text = f.read()
    except OSError as e:
        raise DataError(f"{path}: cannot read: {e.strerror}")
    except UnicodeDecodeError:
        raise DataError(f"{path}: not UTF-8 text")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0].rstrip("\r").split("\t") != header:
        raise DataError(f"{path}: first line must be the header {chr(9).join(header)!r}")
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        fields = line.rstrip("\r").split("\t")
        if len(fields) != len(header):
            raise DataError(f"{path}:{number}: {len(fields)} fields, expected {len(header)}")
        rows.append((number, fields))
    return rows


def parse_u32(path, number, text, what):
    try:
        value = int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        raise DataError(f"{path}:{number}: {what} {text!r} is not a number")
    if not 0 <= value <= 0xFFFFFFFF:
        raise DataError(f"{path}:{number}: {what} {text!r} does not fit 32 bits")
    return value


def parse_signature(path, number, text):
    """16 to 64 tokens: two upper-case hex digits, or ?? for a wildcard (None)."""
    tokens = text.split(" ")
    if not 16 <= len(tokens) <= 64 or len(text) != 3 * len(tokens) - 1:
        raise DataError(f"{path}:{number}: signature {text!r} is not 16 to 64 space-separated tokens")
    out = []
    for token in tokens:
        if token == "??":
            out.append(None)
        elif len(token) == 2 and all(c in "0123456789ABCDEF" for c in token):
            out.append(int(token, 16))
        else:
            raise DataError(f"{path}:{number}: bad signature token {token!r}")
    return out


def read_sizes(path, with_group):
    """The size column of a mapping table by RVA: each function's extent in its unwind entry."""
    header = ["name", "rva", "size", "group", "signature"] if with_group else \
             ["name", "rva", "size", "signature"]
    return {parse_u32(path, number, fields[1], "rva"): parse_u32(path, number, fields[2], "size")
            for number, fields in read_tsv(path, header)}


def read_mapping(path, with_group):
    header = ["name", "rva", "size", "group", "signature"] if with_group else \
             ["name", "rva", "size", "signature"]
    rows = []
    for number, fields in read_tsv(path, header):
        name = fields[0]
        if not name:
            raise DataError(f"{path}:{number}: empty name")
        rva = parse_u32(path, number, fields[1], "rva")
        if rva < CODE_START:
            raise DataError(f"{path}:{number}: rva 0x{rva:X} lies in the headers")
        if rva + 16 > IMAGE_LIMIT:
            raise DataError(f"{path}:{number}: rva 0x{rva:X} beyond the image limit 0x{IMAGE_LIMIT:X}")
        rows.append((number, name, rva, parse_signature(path, number, fields[-1])))
    if not rows:
        raise DataError(f"{path}: no rows")
    return rows


class Translation:
    def __init__(self, path):
        self.rows = []
        for number, fields in read_tsv(path, ["from", "to", "length"]):
            start = parse_u32(path, number, fields[0], "from")
            to = parse_u32(path, number, fields[1], "to")
            length = parse_u32(path, number, fields[2], "length")
            if length == 0:
                raise DataError(f"{path}:{number}: length 0")
            if self.rows and start < self.rows[-1][0] + self.rows[-1][2]:
                raise DataError(f"{path}:{number}: range overlaps or is out of order")
            self.rows.append((start, to, length))
        self.starts = [r[0] for r in self.rows]

    def translate(self, rva, length=1):
        """Server RVA of the client range [rva, rva+length), or None when it has none or
        it does not move as one piece."""
        i = bisect.bisect_right(self.starts, rva) - 1
        if i < 0:
            return None
        start, to, size = self.rows[i]
        if rva + length > start + size:
            return None
        result = (to + (rva - start)) & 0xFFFFFFFF
        return result if result != 0 else None


# ---------------------------------------------------------------- the image

def per_frame_code(rva, counter_rva, arithmetic_rva, result_rva):
    """push rbp; mov rbp,rsp; sub rsp,0x20; mov [rbp+0x10],rcx; mov [rbp+0x18],rdx
    (16 bytes of plain instructions a hook can move), then lock inc qword [counter];
    mov rcx,[counter]; mov edx,factor; mov r8d,offset; call arithmetic; mov [result],rax;
    mov rax,[counter]; add rsp,0x20; pop rbp; ret."""
    code = bytearray(b"\x55\x48\x89\xE5\x48\x83\xEC\x20\x48\x89\x4D\x10\x48\x89\x55\x18")
    code += b"\xF0\x48\xFF\x05" + struct.pack("<i", counter_rva - (rva + len(code) + 8))
    code += b"\x48\x8B\x0D" + struct.pack("<i", counter_rva - (rva + len(code) + 7))
    code += b"\xBA" + struct.pack("<I", ARITHMETIC_FACTOR)
    code += b"\x41\xB8" + struct.pack("<I", ARITHMETIC_OFFSET)
    code += b"\xE8" + struct.pack("<i", arithmetic_rva - (rva + len(code) + 5))
    code += b"\x48\x89\x05" + struct.pack("<i", result_rva - (rva + len(code) + 7))
    code += b"\x48\x8B\x05" + struct.pack("<i", counter_rva - (rva + len(code) + 7))
    code += b"\x48\x83\xC4\x20\x5D\xC3"
    return bytes(code)


# Offset of the per-frame function's call of the arithmetic function.
PER_FRAME_CALL_OFFSET = 42


def arithmetic_code():
    """push rbp; mov rbp,rsp; mov rax,rcx; imul rax,rdx; add rax,r8; pop rbp; ret:
    value * factor + offset, with 7 bytes of plain instructions first."""
    return b"\x55\x48\x89\xE5\x48\x89\xC8\x48\x0F\xAF\xC2\x4C\x01\xC0\x5D\xC3"


# ---------------------------------------------------------------- unwind data

UWOP_PUSH_NONVOL = 0
UWOP_ALLOC_LARGE = 1
UWOP_ALLOC_SMALL = 2
UWOP_SET_FPREG = 3
RBP = 5


def unwind_info(codes, frame_register=0):
    """UNWIND_INFO version 1 without handler: codes are (end of the instruction in the
    prologue, operation, info[, extra slot]) in prologue order; written in reverse, as the
    format wants. The frame register's offset is 0."""
    slots = []
    for code in reversed(codes):
        offset, op, info = code[:3]
        slots.append(struct.pack("<BB", offset, op | (info << 4)))
        for extra in code[3:]:
            slots.append(struct.pack("<H", extra))
    count = len(slots)
    if count % 2:
        slots.append(b"\0\0")  # the array has an even number of slots
    prologue_size = codes[-1][0] if codes else 0
    return struct.pack("<BBBB", 1, prologue_size, count, frame_register) + b"".join(slots)


def per_frame_unwind():
    # push rbp at 0 (ends 1), mov rbp,rsp (ends 4), sub rsp,0x20 (ends 8).
    return unwind_info([(1, UWOP_PUSH_NONVOL, RBP), (4, UWOP_SET_FPREG, 0),
                        (8, UWOP_ALLOC_SMALL, 0x20 // 8 - 1)], frame_register=RBP)


def arithmetic_unwind():
    return unwind_info([(1, UWOP_PUSH_NONVOL, RBP), (4, UWOP_SET_FPREG, 0)], frame_register=RBP)


def signature_unwind(signature):
    """The prologue a mapped function's signature bytes begin with: pushes of registers
    (with or without REX) and sub rsp,imm8/imm32. Decoding stops at the first other
    instruction or wildcard; what follows is not executed in the stand-in."""
    codes = []
    at = 0
    def byte(i):
        return signature[i] if i < len(signature) else None
    while at < 16:
        b0, b1 = byte(at), byte(at + 1)
        if b0 is not None and 0x50 <= b0 <= 0x57:
            at += 1
            codes.append((at, UWOP_PUSH_NONVOL, b0 - 0x50))
        elif b0 in (0x40, 0x41) and b1 is not None and 0x50 <= b1 <= 0x57:
            at += 2
            codes.append((at, UWOP_PUSH_NONVOL, b1 - 0x50 + (8 if b0 == 0x41 else 0)))
        elif b0 == 0x48 and b1 == 0x83 and byte(at + 2) == 0xEC and byte(at + 3) is not None \
                and byte(at + 3) % 8 == 0 and 0 < byte(at + 3) < 0x80:
            at += 4
            codes.append((at, UWOP_ALLOC_SMALL, byte(at - 1) // 8 - 1))
        elif b0 == 0x48 and b1 == 0x81 and byte(at + 2) == 0xEC and \
                all(byte(at + 3 + i) is not None for i in range(4)):
            size = struct.unpack("<I", bytes(signature[at + 3:at + 7]))[0]
            if size == 0 or size % 8 or size >= 0x80000:
                break
            at += 7
            codes.append((at, UWOP_ALLOC_LARGE, 0, size // 8))
        else:
            break
    return unwind_info(codes)


# Each function's unwind information has a slot of its own in .xdata, so that a change of
# one function's bytes changes only its own slot: the version byte, the prologue size, the
# code count, the frame register, and up to 16 codes (16 one-byte pushes in a signature).
UNWIND_SLOT = 4 + 2 * 16


def exception_tables(functions, xdata_rva):
    """.pdata (RUNTIME_FUNCTION entries, sorted, not overlapping) and .xdata for functions:
    (begin, end, unwind info bytes). A function reaches at most to the next one's start."""
    # Two mapping rows may name one function: one entry for it.
    by_begin = {}
    for begin, end, info in functions:
        if begin not in by_begin or end > by_begin[begin][1]:
            by_begin[begin] = (begin, end, info)
    functions = sorted(by_begin.values())
    pdata = bytearray()
    xdata = bytearray()
    for i, (begin, end, info) in enumerate(functions):
        if i + 1 < len(functions):
            end = min(end, functions[i + 1][0])
        if end <= begin:
            raise DataError(f"function at 0x{begin:X} overlaps the one before it")
        if len(info) > UNWIND_SLOT:
            raise DataError(f"function at 0x{begin:X}: unwind information too long")
        pdata += struct.pack("<III", begin, end, xdata_rva + len(xdata))
        xdata += info + b"\0" * (UNWIND_SLOT - len(info))
    return bytes(pdata), bytes(xdata)


def jump_through(rva, slot_rva):
    return b"\xFF\x25" + struct.pack("<i", slot_rva - (rva + 6))


def entry_code(rva, descriptor_rva, slot_rva):
    """lea rcx,[descriptor]; jmp [standin_main]"""
    code = b"\x48\x8D\x0D" + struct.pack("<i", descriptor_rva - (rva + 7))
    return code + jump_through(rva + 7, slot_rva)


def wildcard_byte(rva, position):
    return (rva * 7 + position * 13 + 0x5A) & 0xFF


class CodeSpace:
    """Bytes placed at RVAs; a byte placed twice must agree."""

    def __init__(self):
        self.bytes = {}
        self.owner = {}

    def place(self, rva, data, what, wildcards=()):
        for i, b in enumerate(data):
            at = rva + i
            if b is None:
                continue
            old = self.bytes.get(at)
            if old is not None and old != b:
                raise DataError(f"{what} at 0x{rva:X} clashes with {self.owner[at]}")
            self.bytes[at] = b
            self.owner[at] = what

    def reserve_wildcards(self, rva, data, what):
        # Wildcards take a byte only where nothing fixed lies.
        for i, b in enumerate(data):
            at = rva + i
            if b is None and at not in self.bytes:
                self.bytes[at] = wildcard_byte(rva, i)
                self.owner[at] = what

    def end(self):
        return max(self.bytes) + 1


def build_layout(is_server, mapping, translation, sizes):
    """RVAs of this build's locations, checked to be usable."""
    def where(client_rva, length, what):
        if not is_server:
            return client_rva
        rva = translation.translate(client_rva, length)
        if rva is None:
            raise DataError(f"{what} (client 0x{client_rva:X}) has no server counterpart "
                            f"in one piece")
        return rva

    layout = {
        "per_frame": where(PER_FRAME_RVA, 1, "per-frame function"),
        "arithmetic": where(ARITHMETIC_RVA, len(arithmetic_code()), "arithmetic function"),
        "assign": where(TEXT_ASSIGN_RVA, 1, "text-assign function"),
        "structures": [where(r, TEXT_STRUCTURE_SIZE, "text structure") for r in TEXT_STRUCTURE_RVAS],
        "current_pointer": where(CURRENT_TEXT_OBJECT_POINTER_RVA, 8, "current text object pointer"),
        "mark_class": where(MARKABLE_OBJECT_CLASS_RVA, 8, "markable object class"),
        "counter": where(FRAME_COUNTER_RVA, 8, "frame counter"),
        "arithmetic_result": where(ARITHMETIC_RESULT_RVA, 8, "arithmetic result"),
        "frame_result": where(FRAME_RESULT_RVA, 8, "frame result"),
        "objects": where(MARKABLE_OBJECT_TABLE_RVA, MARKABLE_OBJECT_COUNT * MARKABLE_OBJECT_STRIDE,
                         "markable object table"),
        "text_class": 0 if is_server else TEXT_OBJECT_CLASS_RVA,
    }
    writable = [(r, TEXT_STRUCTURE_SIZE) for r in layout["structures"]] + [
        (layout["current_pointer"], 8), (layout["mark_class"], 8), (layout["counter"], 8),
        (layout["arithmetic_result"], 8), (layout["frame_result"], 8),
        (layout["objects"], MARKABLE_OBJECT_COUNT * MARKABLE_OBJECT_STRIDE)]
    layout["data_start"] = align_down(min(r for r, _ in writable), SECTION_ALIGN)
    layout["data_end"] = align_up(max(r + n for r, n in writable), SECTION_ALIGN)
    if layout["data_end"] > IMAGE_LIMIT or layout["per_frame"] + 0x100 > IMAGE_LIMIT or \
            layout["arithmetic"] + 0x100 > IMAGE_LIMIT or \
            layout["assign"] + 0x100 > IMAGE_LIMIT:
        raise DataError("a game location lies beyond the image limit 0x%X" % IMAGE_LIMIT)
    layout["mapping"] = mapping
    layout["sizes"] = sizes
    return layout


def build_image(is_server, layout):
    code = CodeSpace()
    kind = "server" if is_server else "client"
    for number, name, rva, signature in layout["mapping"]:
        code.place(rva, signature, f"{name} (line {number})")
    for number, name, rva, signature in layout["mapping"]:
        code.reserve_wildcards(rva, signature, f"{name} (line {number})")

    # .text ends after the last code byte; the entry point and the per-frame function are
    # placed once the import slots' RVAs are known, but their extent is known now.
    per_frame_len = len(per_frame_code(0, 0, 0, 0))
    arithmetic_len = len(arithmetic_code())
    assign_len = 6
    entry_rva = layout["assign"] + ENTRY_OFFSET_FROM_ASSIGN
    entry_len = 13
    text_end = align_up(max(code.end(), layout["per_frame"] + per_frame_len,
                            layout["assign"] + assign_len, entry_rva + entry_len,
                            layout["arithmetic"] + arithmetic_len), SECTION_ALIGN)

    # .idata: import descriptors, lookup table, address table, names.
    idata_rva = text_end
    idata = bytearray()
    descriptors_at = 0
    idata += b"\0" * 40  # one descriptor and the terminating one
    ilt_at = len(idata)
    idata += b"\0" * 8 * (len(IMPORTS) + 1)
    iat_at = len(idata)
    idata += b"\0" * 8 * (len(IMPORTS) + 1)
    name_rvas = []
    for name in IMPORTS:
        name_rvas.append(idata_rva + len(idata))
        idata += struct.pack("<H", 0) + name + b"\0"
        if len(idata) % 2:
            idata += b"\0"
    dll_name_rva = idata_rva + len(idata)
    idata += HOST_DLL + b"\0"
    for i, name_rva in enumerate(name_rvas):
        struct.pack_into("<Q", idata, ilt_at + 8 * i, name_rva)
        struct.pack_into("<Q", idata, iat_at + 8 * i, name_rva)
    struct.pack_into("<5I", idata, descriptors_at, idata_rva + ilt_at, 0, 0, dll_name_rva,
                     idata_rva + iat_at)
    slot_main = idata_rva + iat_at
    slot_assign = idata_rva + iat_at + 8
    idata_vsize = len(idata)

    # .pdata and .xdata: every function of .text with its unwind information. The entry
    # point and the text-assign function are one jump each: no prologue.
    functions = [(layout["per_frame"], layout["per_frame"] + per_frame_len, per_frame_unwind()),
                 (layout["arithmetic"], layout["arithmetic"] + arithmetic_len, arithmetic_unwind()),
                 (layout["assign"], layout["assign"] + assign_len, unwind_info([])),
                 (entry_rva, entry_rva + entry_len, unwind_info([]))]
    # A mapped function's entry spans its size in the mapping; one of size 0 gets none, as a
    # leaf function that never moves rsp needs no unwind information.
    for number, name, rva, signature in layout["mapping"]:
        size = layout["sizes"].get(rva, 16)
        if size > 0:
            functions.append((rva, rva + size, signature_unwind(signature)))
    pdata_rva = idata_rva + align_up(idata_vsize, SECTION_ALIGN)
    pdata_len = 12 * len(functions)
    xdata_rva = pdata_rva + align_up(pdata_len, SECTION_ALIGN)
    pdata, xdata = exception_tables(functions, xdata_rva)
    rdata_rva = xdata_rva + align_up(len(xdata), SECTION_ALIGN)

    # .rdata: the build descriptor; on the client the text object class lies in its tail.
    descriptor_rva = rdata_rva
    descriptor = struct.pack(
        DESCRIPTOR_FORMAT, DESCRIPTOR_MAGIC, DESCRIPTOR_VERSION, DESCRIPTOR_SIZE,
        1 if is_server else 0, layout["per_frame"], per_frame_len, layout["assign"],
        TEXT_STRUCTURE_SIZE, *layout["structures"], layout["current_pointer"],
        layout["text_class"], layout["mark_class"], layout["counter"], layout["objects"],
        MARKABLE_OBJECT_COUNT, MARKABLE_OBJECT_STRIDE, layout["arithmetic"], arithmetic_len,
        layout["arithmetic_result"], layout["frame_result"])
    rdata = bytearray(descriptor)
    rdata_end = layout["data_start"]
    if rdata_end < rdata_rva + align_up(len(rdata), SECTION_ALIGN):
        raise DataError(f"{kind}: the game structures (from 0x{rdata_end:X}) leave no room "
                        f"behind the code (up to 0x{rdata_rva:X})")
    if not is_server:
        c = layout["text_class"]
        if not (rdata_rva + len(rdata) <= c and c + TEXT_OBJECT_CLASS_SIZE <= rdata_end):
            raise DataError(f"client: text object class 0x{c:X} falls outside .rdata "
                            f"[0x{rdata_rva:X}, 0x{rdata_end:X})")

    code.place(layout["per_frame"], per_frame_code(layout["per_frame"], layout["counter"],
                                                   layout["arithmetic"], layout["arithmetic_result"]),
               "per-frame function")
    code.place(layout["arithmetic"], arithmetic_code(), "arithmetic function")
    code.place(layout["assign"], jump_through(layout["assign"], slot_assign), "text-assign function")
    code.place(entry_rva, entry_code(entry_rva, descriptor_rva, slot_main), "entry point")
    if code.end() > text_end:
        raise DataError(f"{kind}: code past the end of .text")

    text = bytearray(b"\xCC" * (text_end - CODE_START))
    for at, b in code.bytes.items():
        if at < CODE_START:
            raise DataError(f"{kind}: {code.owner[at]} lies in the headers")
        text[at - CODE_START] = b

    # Section table: (name, rva, virtual size, raw bytes, characteristics).
    sections = [
        (b".text", CODE_START, text_end - CODE_START, bytes(text), 0x60000020),
        (b".idata", idata_rva, pdata_rva - idata_rva, bytes(idata), 0xC0000040),
        (b".pdata", pdata_rva, xdata_rva - pdata_rva, pdata, 0x40000040),
        (b".xdata", xdata_rva, rdata_rva - xdata_rva, xdata, 0x40000040),
        (b".rdata", rdata_rva, rdata_end - rdata_rva, bytes(rdata), 0x40000040),
        (b".data", layout["data_start"], layout["data_end"] - layout["data_start"], b"", 0xC0000080),
    ]
    return assemble(sections, entry_rva, layout["data_end"],
                    (idata_rva + descriptors_at, 40), (idata_rva + iat_at, 8 * (len(IMPORTS) + 1)),
                    (pdata_rva, len(pdata)))


def assemble(sections, entry_rva, image_size, import_dir, iat_dir, exception_dir):
    pe_offset = 0x40
    headers_len = pe_offset + 4 + 20 + 240 + 40 * len(sections)
    size_of_headers = align_up(headers_len, FILE_ALIGN)

    raw = []
    file_at = size_of_headers
    for name, rva, vsize, data, flags in sections:
        raw_size = align_up(len(data), FILE_ALIGN)
        raw.append((file_at if raw_size else 0, raw_size))
        file_at += raw_size

    image = bytearray(file_at)
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<H", dos, 2, 0x90)   # bytes on last page
    struct.pack_into("<H", dos, 4, 3)      # pages
    struct.pack_into("<H", dos, 8, 4)      # header paragraphs
    struct.pack_into("<H", dos, 0x18, 0x40)
    struct.pack_into("<I", dos, 0x3C, pe_offset)
    image[0:64] = dos

    size_of_code = sum(r[1] for s, r in zip(sections, raw) if s[4] & 0x20)
    size_of_init = sum(r[1] for s, r in zip(sections, raw) if s[4] & 0x40)
    size_of_uninit = sum(align_up(s[2], FILE_ALIGN) for s in sections if s[4] & 0x80)

    coff = struct.pack("<4sHHIIIHH", b"PE\0\0", 0x8664, len(sections), 0, 0, 0, 240,
                       0x0001 | 0x0002 | 0x0020)  # relocs stripped, executable, large address aware
    opt = bytearray()
    opt += struct.pack("<HBBIIIII", 0x20B, 1, 0, size_of_code, size_of_init, size_of_uninit,
                       entry_rva, CODE_START)
    opt += struct.pack("<QII", IMAGE_BASE, SECTION_ALIGN, FILE_ALIGN)
    opt += struct.pack("<HHHHHH", 6, 0, 1, 0, 6, 0)   # OS, image, subsystem versions
    opt += struct.pack("<IIII", 0, image_size, size_of_headers, 0)  # checksum filled below
    opt += struct.pack("<HH", 3, 0x0100 | 0x8000)     # console; NX compatible, TS aware
    opt += struct.pack("<QQQQ", 0x100000, 0x1000, 0x100000, 0x1000)
    opt += struct.pack("<II", 0, 16)
    directories = [(0, 0)] * 16
    directories[1] = import_dir
    directories[3] = exception_dir
    directories[12] = iat_dir
    for d in directories:
        opt += struct.pack("<II", *d)
    assert len(opt) == 240
    checksum_at = pe_offset + len(coff) + 64

    table = bytearray()
    for (name, rva, vsize, data, flags), (file_off, raw_size) in zip(sections, raw):
        table += struct.pack("<8sIIIIIIHHI", name, vsize, rva, raw_size, file_off, 0, 0, 0, 0, flags)
        image[file_off:file_off + len(data)] = data
    image[pe_offset:pe_offset + len(coff) + len(opt) + len(table)] = coff + opt + table
    struct.pack_into("<I", image, checksum_at, pe_checksum(image, checksum_at))
    return bytes(image)


def pe_checksum(image, checksum_at):
    total = 0
    padded = image if len(image) % 2 == 0 else image + b"\0"
    words = struct.unpack(f"<{len(padded) // 2}H", padded)
    skip = checksum_at // 2
    for i, w in enumerate(words):
        if i == skip or i == skip + 1:
            continue
        total += w
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


# ---------------------------------------------------------------- command line

def generate(data_dir):
    translation = Translation(os.path.join(data_dir, "rva_translation.tsv"))
    client = read_mapping(os.path.join(data_dir, "client_mapping.tsv"), True)
    server = read_mapping(os.path.join(data_dir, "server_mapping.tsv"), False)
    if TEXT_OBJECT_CLASS_RVA and translation.translate(TEXT_OBJECT_CLASS_RVA) is not None:
        raise DataError("the text object class must have no server counterpart")
    return {
        "tidewright64.exe": build_image(False, build_layout(
            False, client, translation, read_sizes(os.path.join(data_dir, "client_mapping.tsv"), True))),
        "server64.exe": build_image(True, build_layout(
            True, server, translation, read_sizes(os.path.join(data_dir, "server_mapping.tsv"), False))),
    }


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Writes the stand-in game executables.")
    parser.add_argument("--data", default=os.path.join(here, "..", "data"),
                        help="folder with the mapping and translation tables (default: data/)")
    parser.add_argument("--out", help="folder to write tidewright64.exe and server64.exe into")
    parser.add_argument("--update-digests", action="store_true",
                        help="write the images' SHA-256 into DATA/digests.txt")
    args = parser.parse_args(argv)
    if not args.out and not args.update_digests:
        parser.error("nothing to do: give --out and/or --update-digests")
    try:
        images = generate(args.data)
    except DataError as e:
        print(f"gen_standin_exe: {e}", file=sys.stderr)
        return 1
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        for name, data in images.items():
            write_atomically(os.path.join(args.out, name), data)
    if args.update_digests:
        digests = "".join(f"{kind} {hashlib.sha256(images[name]).hexdigest()}\n"
                          for kind, name in (("client", "tidewright64.exe"), ("server", "server64.exe")))
        write_atomically(os.path.join(args.data, "digests.txt"), digests.encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
