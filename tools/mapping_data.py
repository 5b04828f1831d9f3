"""A mapping folder (data/): reading it, writing it, and the rules every game build's mapping keeps.

Rows in file column order:
  client   (name, rva, size, group, signature)
  server   (name, rva, size, signature)
  translation (from, to, length)

Reading goes through gen_mapping_tables.py, the build's own reader, so a folder that reads here
builds. The rules are the properties that hold for any build of the game; facts of one release
(its RVAs, counts of rows with wildcards, the translation table's shape) are its data's tests'
business, not these rules'.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_mapping_tables as tables  # noqa: E402

DataError = tables.DataError
FILE_NAMES = ("release.txt", "digests.txt", "client_mapping.tsv", "server_mapping.tsv",
              "rva_translation.tsv")
U32_END = 1 << 32


class Folder:
    def __init__(self, version, build, digests, client, server, translation):
        self.version, self.build, self.digests = version, build, digests
        self.client, self.server, self.translation = client, server, translation


def read_translation(path):
    return tables.read_translation(path)


def read_folder(folder):
    """The five files of a mapping folder, each checked against its format (DataError names the
    file and the line)."""
    if not os.path.isdir(folder):
        raise DataError("%s: not a folder" % folder)
    version, build = tables.read_release(os.path.join(folder, "release.txt"))
    digests = tables.read_digests(os.path.join(folder, "digests.txt"))
    client = [(name, rva, size, group, signature) for name, rva, size, signature, group
              in tables.read_mapping(os.path.join(folder, "client_mapping.tsv"), True)]
    server = [(name, rva, size, signature) for name, rva, size, signature, _
              in tables.read_mapping(os.path.join(folder, "server_mapping.tsv"), False)]
    translation = read_translation(os.path.join(folder, "rva_translation.tsv"))
    if len(server) != len(client):
        raise DataError("%s: %d rows, %s has %d: both list the same functions"
                        % (os.path.join(folder, "server_mapping.tsv"), len(server),
                           os.path.join(folder, "client_mapping.tsv"), len(client)))
    return Folder(version, build, digests, client, server, translation)


def file_texts(folder):
    """The five files' texts, by file name."""
    return {
        "release.txt": "version %s\nbuild %s\n" % (folder.version, folder.build),
        "digests.txt": "client %s\nserver %s\n" % (folder.digests["client"], folder.digests["server"]),
        "client_mapping.tsv": "name\trva\tsize\tgroup\tsignature\n"
                              + "".join("%s\t0x%X\t%d\t%d\t%s\n" % row for row in folder.client),
        "server_mapping.tsv": "name\trva\tsize\tsignature\n"
                              + "".join("%s\t0x%X\t%d\t%s\n" % row for row in folder.server),
        "rva_translation.tsv": "from\tto\tlength\n"
                               + "".join("0x%X\t0x%X\t0x%X\n" % row for row in folder.translation),
    }


def write_text(path, text):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


# ---------------------------------------------------------------------------------------------
# The rules.

def translate(rows, rva):
    """Server RVA of client rva through rows (sorted by from), or None; the runtime's search:
    32-bit sums, and a result of 0 means none."""
    lo, hi = 0, len(rows)
    while lo < hi:
        mid = (lo + hi) // 2
        start, to, length = rows[mid]
        if rva < start:
            hi = mid
        elif rva < (start + length) % U32_END:
            t = (to + (rva - start)) % U32_END
            return t or None
        else:
            lo = mid + 1
    return None


def row_holding(rows, rva):
    """The row whose client range holds rva, or None (rows sorted by from)."""
    lo, hi = 0, len(rows)
    while lo < hi:
        mid = (lo + hi) // 2
        if rows[mid][0] <= rva:
            lo = mid + 1
        else:
            hi = mid
    if lo == 0:
        return None
    row = rows[lo - 1]
    return row if rva < row[0] + row[2] else None


SIGNATURE_TOKENS = (16, 64)   # the runtime's signature parser takes up to 64


def signature_problem(text):
    tokens = text.split(" ")
    if not SIGNATURE_TOKENS[0] <= len(tokens) <= SIGNATURE_TOKENS[1] or len(text) != 3 * len(tokens) - 1:
        return "signature %r is not 16 to 64 tokens separated by single spaces" % text
    for token in tokens:
        if token != "??" and not (len(token) == 2 and all(c in "0123456789ABCDEF" for c in token)):
            return "signature token %r is neither two upper-case hex digits nor ??" % token
    if tokens[0] == "??":
        return "signature %r begins with a wildcard" % text
    return None


def translation_problems(rows):
    problems = []
    for i, (start, to, length) in enumerate(rows):
        where = "translation row %d (from 0x%X)" % (i + 2, start)  # line number in the file
        if length == 0:
            problems.append("%s: length 0" % where)
        if start + length > U32_END or to + length > U32_END:
            problems.append("%s: runs past 32 bits" % where)
        if i > 0 and to == 0:
            problems.append("%s: translates to 0, which means no counterpart" % where)
        if i + 1 < len(rows) and start + length > rows[i + 1][0]:
            problems.append("%s: overlaps the next row or is out of order" % where)
    by_to = sorted(rows, key=lambda r: r[1])
    for a, b in zip(by_to, by_to[1:]):
        if a[1] + a[2] > b[1]:
            problems.append("translation rows from 0x%X and from 0x%X reach the same server bytes"
                            % (a[0], b[0]))
    return problems


def mapping_problems(kind, rows, rva_of, size_of, signature_of):
    """Rules of one build's mapping: names sharing a function share its signature and only
    they do, and no function runs into the next one."""
    problems = []
    signature_at = {}
    rva_of_signature = {}
    for row in rows:
        name, rva, signature = row[0], rva_of(row), signature_of(row)
        problem = signature_problem(signature)
        if problem:
            problems.append("%s %s: %s" % (kind, name, problem))
        if signature_at.setdefault(rva, (name, signature))[1] != signature:
            problems.append("%s %s: shares rva 0x%X with %s but not its signature"
                            % (kind, name, rva, signature_at[rva][0]))
        if rva_of_signature.setdefault(signature, (name, rva))[1] != rva:
            problems.append("%s %s: has the signature of %s at another rva (0x%X, 0x%X)"
                            % (kind, name, rva_of_signature[signature][0], rva,
                               rva_of_signature[signature][1]))
    starts = sorted(signature_at)
    following = dict(zip(starts, starts[1:]))
    for row in rows:
        rva = rva_of(row)
        if rva in following and size_of(row) > following[rva] - rva:
            problems.append("%s %s: size %d runs past the next function at 0x%X"
                            % (kind, row[0], size_of(row), following[rva]))
    return problems


def rule_problems(client, server, translation):
    """Every broken rule, each naming the entry (or row) it concerns; empty when all hold."""
    problems = []
    if len(client) != len(server) or [c[0] for c in client] != [s[0] for s in server]:
        problems.append("the client and server mappings do not list the same names in the same order")
    group = 0
    for name, _, _, g, _ in client:
        if g != group and g != group + 1:
            problems.append("client %s: group %d out of ascending order (after group %d)"
                            % (name, g, group))
        group = max(group, g)
    problems += mapping_problems("client", client, lambda r: r[1], lambda r: r[2], lambda r: r[4])
    problems += mapping_problems("server", server, lambda r: r[1], lambda r: r[2], lambda r: r[3])
    problems += translation_problems(translation)
    for c, s in zip(client, server):
        name, rva, size = c[0], c[1], c[2]
        row = row_holding(translation, rva)
        server_rva = translate(translation, rva)
        if server_rva != s[1]:
            problems.append("%s: client 0x%X translates to %s, the server mapping has 0x%X"
                            % (name, rva, "nothing" if server_rva is None else "0x%X" % server_rva,
                               s[1]))
        elif row is not None and rva + size > row[0] + row[2]:
            problems.append("%s: client code 0x%X+%d runs out of its translation row (ends 0x%X)"
                            % (name, rva, size, row[0] + row[2]))
    return problems
