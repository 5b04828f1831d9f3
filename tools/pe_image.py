"""A PE32+ executable read from disk: its sections, RVA and file offset, its unwind table, and
byte-pattern search in its code.

Only what finding functions needs: the DOS and PE headers, the section table, the exception
directory (.pdata) and the bytes of the sections. Everything the headers claim is checked
against the file's length, so a damaged file gives an ImageError naming it instead of a wrong
answer.
"""
import re
import struct

SCN_CNT_CODE = 0x00000020
SCN_MEM_EXECUTE = 0x20000000
EXCEPTION_DIRECTORY = 3
RUNTIME_FUNCTION_SIZE = 12


class ImageError(Exception):
    pass


class Section:
    def __init__(self, name, rva, virtual_size, raw_offset, raw_size, characteristics):
        self.name, self.rva, self.virtual_size = name, rva, virtual_size
        self.raw_offset, self.raw_size = raw_offset, raw_size
        self.characteristics = characteristics

    @property
    def executable(self):
        return bool(self.characteristics & (SCN_CNT_CODE | SCN_MEM_EXECUTE))

    @property
    def mapped_size(self):
        """File bytes that the loader maps as this section (a virtual size of 0 means the raw size)."""
        return min(self.raw_size, self.virtual_size) if self.virtual_size else self.raw_size


class PeImage:
    def __init__(self, path):
        self.path = path
        try:
            with open(path, "rb") as f:
                self.data = f.read()
        except OSError as e:
            raise ImageError("%s: cannot read: %s" % (path, e.strerror or e))
        self.exception_directory = (0, 0)
        self.sections = self._parse()

    def _fail(self, text):
        raise ImageError("%s: %s" % (self.path, text))

    def _need(self, end, what):
        if end > len(self.data):
            self._fail("truncated: %s needs the file's bytes up to 0x%X, the file has 0x%X"
                       % (what, end, len(self.data)))

    def _parse(self):
        data = self.data
        if data[:2] != b"MZ":
            self._fail("not a PE image (no MZ header)")
        self._need(0x40, "the DOS header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        self._need(pe + 24, "the PE header")
        if data[pe:pe + 4] != b"PE\0\0":
            self._fail("not a PE image (no PE signature at 0x%X)" % pe)
        machine, count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        if machine != 0x8664:
            self._fail("not a 64-bit x86 image (machine 0x%04X)" % machine)
        self._need(pe + 24 + 2, "the optional header")
        magic = struct.unpack_from("<H", data, pe + 24)[0]
        if magic != 0x20B:
            self._fail("not a PE32+ image (optional header magic 0x%X)" % magic)
        self.size_of_headers = 0
        if optional_size >= 64:
            self._need(pe + 24 + 64, "the optional header")
            self.size_of_headers = struct.unpack_from("<I", data, pe + 24 + 60)[0]
        if optional_size >= 112 + 8 * (EXCEPTION_DIRECTORY + 1):
            self._need(pe + 24 + 112 + 8 * (EXCEPTION_DIRECTORY + 1), "the data directories")
            count_of_directories = struct.unpack_from("<I", data, pe + 24 + 108)[0]
            if count_of_directories > EXCEPTION_DIRECTORY:
                self.exception_directory = struct.unpack_from(
                    "<II", data, pe + 24 + 112 + 8 * EXCEPTION_DIRECTORY)
        table = pe + 24 + optional_size
        self._need(table + 40 * count, "the section table (%d sections)" % count)
        sections = []
        for i in range(count):
            raw_name, vsize, rva, raw_size, raw_offset, _, _, _, _, flags = struct.unpack_from(
                "<8sIIIIIIHHI", data, table + 40 * i)
            name = raw_name.rstrip(b"\0").decode("ascii", "replace")
            if raw_size:
                self._need(raw_offset + raw_size, "section %s" % name)
            sections.append(Section(name, rva, vsize, raw_offset, raw_size, flags))
        if not any(s.executable and s.raw_size for s in sections):
            self._fail("no executable section with bytes in the file")
        return sections

    def code_sections(self):
        return [s for s in self.sections if s.executable and s.raw_size]

    def file_offset(self, rva, length=1):
        """File offset of the length bytes at rva when a section holds them all in the file, else
        None."""
        for s in self.sections:
            if s.rva <= rva and rva + length <= s.rva + s.mapped_size:
                return s.raw_offset + rva - s.rva
        return None

    def bytes_at(self, rva, length):
        """The length bytes at rva as the loader maps them (the headers, the sections' file bytes,
        zeros behind a section's file bytes), or None when part of them lies in no section."""
        if rva + length <= self.size_of_headers:
            return self.data[rva:rva + length] if rva + length <= len(self.data) else None
        for s in self.sections:
            size = max(s.virtual_size, s.raw_size)
            if s.rva <= rva and rva + length <= s.rva + size:
                start = rva - s.rva
                inside = self.data[s.raw_offset + start:s.raw_offset + min(s.mapped_size, start + length)] \
                    if start < s.mapped_size else b""
                return inside + b"\0" * (length - len(inside))
        return None

    def in_code(self, rva, length):
        """Whether [rva, rva + length) lies in the file bytes of one executable section."""
        return any(s.rva <= rva and rva + length <= s.rva + s.mapped_size for s in self.code_sections())

    def unwind_table(self):
        """The image's unwind table (its .pdata) as {begin rva: end rva}, or None when the image
        has none. Entries that the image's bytes do not hold, or that end before they begin,
        are a damaged image."""
        rva, size = self.exception_directory
        if not rva or not size:
            return None
        if size % RUNTIME_FUNCTION_SIZE:
            self._fail("the exception directory's size 0x%X is not a whole number of entries" % size)
        table = self.bytes_at(rva, size)
        if table is None:
            self._fail("the exception directory (0x%X, 0x%X bytes) lies outside every section" % (rva, size))
        functions = {}
        for begin, end, _ in struct.iter_unpack("<III", table):
            if end <= begin:
                self._fail("unwind entry for 0x%X ends at 0x%X" % (begin, end))
            functions[begin] = end
        return functions

    def find(self, pattern):
        """Every place where pattern (byte values, None for a wildcard) lies in the file bytes of
        an executable section, as (section, file offset, rva or None). rva is None when the
        bytes are not wholly inside what the loader maps of the section (the file padding
        behind its virtual size): such a place belongs to no section in memory."""
        probe, probe_at = longest_fixed_run(pattern)
        whole = re.compile(b"".join(b"." if b is None else re.escape(bytes([b])) for b in pattern),
                           re.DOTALL)
        places = []
        for s in self.code_sections():
            end = s.raw_offset + s.raw_size
            at = self.data.find(probe, s.raw_offset + probe_at, end)
            while at >= 0:
                start = at - probe_at
                if start + len(pattern) <= end and whole.match(self.data, start):
                    inside = start + len(pattern) <= s.raw_offset + s.mapped_size
                    places.append((s, start, s.rva + (start - s.raw_offset) if inside else None))
                at = self.data.find(probe, at + 1, end)
        return places


def longest_fixed_run(pattern):
    """The longest run of non-wildcard bytes and where it starts in pattern."""
    best, best_at, run_at = b"", 0, None
    for i, b in enumerate(list(pattern) + [None]):
        if b is None:
            if run_at is not None and i - run_at > len(best):
                best, best_at = bytes(pattern[run_at:i]), run_at
            run_at = None
        elif run_at is None:
            run_at = i
    if not best:
        raise ValueError("a pattern needs at least one fixed byte")
    return best, best_at


def parse_signature(text):
    """Signature text (tokens of two hex digits or ??, single spaces) into byte values, None for
    ??."""
    return [None if t == "??" else int(t, 16) for t in text.split(" ")]
