"""Finding many byte signatures in an executable's code.

find_all makes one pass over each executable section for all signatures together: the
signatures are merged into one prefix tree, compiled to a single regular expression that is
tried at every position, so the cost grows with the code's length, not with the number of
signatures times the length. find_each is the plain way, one search per signature, kept to
compare against (bench/mapping_search/).

A place is (section, file offset, rva or None), rva None when the bytes are in the file
but behind what the loader maps of the section.
"""
import re


def _token(value):
    return b"." if value is None else re.escape(bytes([value]))


def _tree(patterns, depth):
    groups = {}
    ends = False
    for p in patterns:
        if depth == len(p):
            ends = True
        else:
            groups.setdefault(p[depth], []).append(p)
    if ends:
        return b""  # a shorter signature ends here: this position is a candidate already
    # Fixed bytes first, the wildcard last: the expression only has to say whether any
    # signature matches here, the exact ones are checked afterwards.
    keys = sorted(groups, key=lambda k: (k is None, k if k is not None else 0))
    alternatives = [_token(k) + _tree(groups[k], depth + 1) for k in keys]
    return alternatives[0] if len(alternatives) == 1 else b"(?:" + b"|".join(alternatives) + b")"


class SignatureSet:
    """Signatures (lists of byte values, None for a wildcard; the first byte fixed) compiled
    for find_all."""

    def __init__(self, patterns):
        self.patterns = [tuple(p) for p in patterns]
        distinct = sorted(set(self.patterns), key=lambda p: [(-1 if b is None else b) for b in p])
        for p in distinct:
            if not p or p[0] is None:
                raise ValueError("a signature needs a fixed first byte")
        self.any = re.compile(b"(?=" + _tree(distinct, 0) + b")", re.DOTALL) if distinct else None
        self.by_first = {}
        for p in distinct:
            whole = re.compile(b"".join(_token(b) for b in p), re.DOTALL)
            self.by_first.setdefault(p[0], []).append((p, whole))


def _place(section, start, length):
    inside = start + length <= section.raw_offset + section.mapped_size
    return (section, start, section.rva + (start - section.raw_offset) if inside else None)


def find_all(image, patterns):
    """Every place of every pattern in the executable sections of image, in one pass per
    section: a list of place lists, in the order of patterns."""
    signatures = patterns if isinstance(patterns, SignatureSet) else SignatureSet(patterns)
    places = {p: [] for p in signatures.patterns}
    if signatures.any is None:
        return []
    data = image.data
    for s in image.code_sections():
        end = s.raw_offset + s.raw_size
        for m in signatures.any.finditer(data, s.raw_offset, end):
            at = m.start()
            for p, whole in signatures.by_first[data[at]]:
                if whole.match(data, at, end):
                    places[p].append(_place(s, at, len(p)))
    return [places[p] for p in signatures.patterns]


def find_each(image, patterns):
    """The same answer as find_all, one search per pattern."""
    return [image.find(list(p)) for p in patterns]

