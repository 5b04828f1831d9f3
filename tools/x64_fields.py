"""Where the address-dependent bytes of x86-64 code lie: the rel32 targets of calls, jumps and
conditional jumps, and the 32-bit displacements of RIP-relative operands. These are the bytes a
signature leaves open, since they change whenever the code or the data they reach moves.

Decodes instruction lengths for the general-purpose, x87, SSE and VEX encodings that compilers
emit; it stops at the first byte it does not know, so what it gives is always a sure prefix.
"""

PREFIXES = {0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x2E, 0x36, 0x3E, 0x26, 0x64, 0x65}

# One-byte opcodes with a ModRM byte.
MODRM_1 = set()
for base in range(0x00, 0x40, 8):
    MODRM_1.update(range(base, base + 4))           # add/or/adc/sbb/and/sub/xor/cmp r/m forms
MODRM_1.update({0x63, 0x69, 0x6B, 0x80, 0x81, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A,
                0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0xC0, 0xC1, 0xC6, 0xC7, 0xD0, 0xD1, 0xD2, 0xD3,
                0xF6, 0xF7, 0xFE, 0xFF} | set(range(0xD8, 0xE0)))
# Immediate bytes after the ModRM operand (F6/F7 depend on the reg field, see below).
IMM_AFTER_MODRM_1 = {0x69: 4, 0x6B: 1, 0x80: 1, 0x81: 4, 0x83: 1, 0xC0: 1, 0xC1: 1, 0xC6: 1, 0xC7: 4}
# One-byte opcodes without ModRM: their immediate size (or -1 for rel32, -2 for a 64-bit moffs).
PLAIN_1 = {op: 0 for op in list(range(0x50, 0x60)) + list(range(0x90, 0xA0)) +
           [0xC3, 0xC9, 0xCB, 0xCC, 0xF4, 0xF5, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD,
            0xA4, 0xA5, 0xA6, 0xA7, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0x6C, 0x6D, 0x6E, 0x6F,
            0xEC, 0xED, 0xEE, 0xEF]}
PLAIN_1.update({op: 1 for op in [0x04, 0x0C, 0x14, 0x1C, 0x24, 0x2C, 0x34, 0x3C, 0x6A, 0xA8, 0xCD,
                                 0xEB, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7]
                + list(range(0x70, 0x80)) + list(range(0xB0, 0xB8))})
PLAIN_1.update({op: 4 for op in [0x05, 0x0D, 0x15, 0x1D, 0x25, 0x2D, 0x35, 0x3D, 0x68, 0xA9]})
PLAIN_1.update({0xE8: -1, 0xE9: -1, 0xC2: 2, 0xCA: 2, 0xC8: 3, 0xA0: -2, 0xA1: -2, 0xA2: -2, 0xA3: -2})

# Two-byte (0F xx) opcodes.
PLAIN_0F = {0x05: 0, 0x0B: 0, 0x31: 0, 0xA2: 0, 0x06: 0, 0x07: 0, 0x34: 0, 0x35: 0,
            **{op: 0 for op in range(0xC8, 0xD0)}, **{op: -1 for op in range(0x80, 0x90)}}
MODRM_0F = set(range(0x10, 0x18)) | set(range(0x18, 0x20)) | set(range(0x28, 0x30)) | \
    set(range(0x40, 0x50)) | set(range(0x50, 0x80)) | set(range(0x90, 0xA0)) | \
    {0x00, 0x01, 0x0D, 0xA3, 0xA4, 0xA5, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB3, 0xB6,
     0xB7, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7} | \
    set(range(0xD0, 0x100))
IMM_AFTER_MODRM_0F = {0x70: 1, 0x71: 1, 0x72: 1, 0x73: 1, 0xA4: 1, 0xAC: 1, 0xBA: 1, 0xC2: 1,
                      0xC4: 1, 0xC5: 1, 0xC6: 1}


def _modrm(code, at, fields):
    """Length of the ModRM operand at code[at]; RIP-relative displacements go into fields."""
    if at >= len(code):
        return None
    modrm = code[at]
    mod, rm = modrm >> 6, modrm & 7
    length = 1
    if mod == 3:
        return length
    if rm == 4:
        if at + 1 >= len(code):
            return None
        length += 1
        if mod == 0 and code[at + 1] & 7 == 5:
            return length + 4
    if mod == 0 and rm == 5:
        fields.append((at + 1, 4, "rip"))
        return length + 4
    return length + (1 if mod == 1 else 4 if mod == 2 else 0)


def decode(code, start=0):
    """(length, fields) of the instruction at code[start], or None when it is not known or runs
    past the bytes given. fields: (offset, 4, "rel32" or "rip") from the start of code."""
    at = start
    operand16 = False
    while at < len(code) and code[at] in PREFIXES:
        operand16 |= code[at] == 0x66
        at += 1
    rex_w = False
    if at < len(code) and 0x40 <= code[at] <= 0x4F:
        rex_w = bool(code[at] & 8)
        at += 1
    if at >= len(code):
        return None
    op = code[at]
    at += 1
    fields = []
    if op == 0x0F:
        if at >= len(code):
            return None
        op2 = code[at]
        at += 1
        if op2 in (0x38, 0x3A):
            if at >= len(code):
                return None
            at += 1
            n = _modrm(code, at, fields)
            if n is None:
                return None
            at += n + (1 if op2 == 0x3A else 0)
        elif op2 in PLAIN_0F:
            if PLAIN_0F[op2] == -1:
                fields.append((at, 4, "rel32"))
                at += 4
        elif op2 in MODRM_0F:
            n = _modrm(code, at, fields)
            if n is None:
                return None
            at += n + IMM_AFTER_MODRM_0F.get(op2, 0)
        else:
            return None
    elif op in (0xC4, 0xC5):
        # VEX: C5 has one payload byte (map 0F), C4 two (the map in the low bits of the first).
        payload = 1 if op == 0xC5 else 2
        if at + payload >= len(code):
            return None
        vex_map = 1 if op == 0xC5 else code[at] & 0x1F
        at += payload + 1  # and the opcode
        n = _modrm(code, at, fields)
        if n is None or vex_map not in (1, 2, 3):
            return None
        at += n + (1 if vex_map == 3 else 0)
    elif op in MODRM_1:
        n = _modrm(code, at, fields)
        if n is None:
            return None
        imm = IMM_AFTER_MODRM_1.get(op, 0)
        if op in (0x81, 0xC7, 0x69) and operand16:
            imm = 2
        if op in (0xF6, 0xF7) and (code[at] >> 3) & 7 in (0, 1):
            imm = 1 if op == 0xF6 else (2 if operand16 else 4)
        at += n + imm
    elif op in PLAIN_1:
        imm = PLAIN_1[op]
        if imm == -1:
            fields.append((at, 4, "rel32"))
            imm = 4
        elif imm == -2:
            imm = 8
        elif 0xB8 <= op <= 0xBF:
            imm = 8 if rex_w else (2 if operand16 else 4)
        elif imm == 4 and operand16:
            imm = 2
        at += imm
    elif 0xB8 <= op <= 0xBF:
        at += 8 if rex_w else (2 if operand16 else 4)
    else:
        return None
    if at > len(code):
        return None
    return at - start, fields


def address_fields(code):
    """Every rel32 and RIP-relative displacement field in code decoded from its first byte, as
    (offset, length, kind), and how many bytes were decoded. A field may reach past the end
    of code when its instruction is cut there (only its bytes inside code count)."""
    fields, at = [], 0
    # Decode on a copy padded with int3, so an instruction cut at the end still gives its field.
    padded = bytes(code) + b"\xCC" * 16
    while at < len(code):
        step = decode(padded, at)
        if step is None:
            break
        length, found = step
        fields.extend(found)
        at += length
    return fields, min(at, len(code))


def open_positions(code):
    """The byte positions of code that a signature leaves open."""
    fields, _ = address_fields(code)
    return sorted({p for offset, length, _ in fields for p in range(offset, offset + length)
                   if p < len(code)})
