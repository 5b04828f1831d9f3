"""The mapping updater's draft: a mapping folder of the new build with each missing function at
its predicted place with its proposed signature, and unverified.tsv listing what a person has
to check. Reading a checked draft back gives the signatures to search those functions with.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mapping_data  # noqa: E402

UNVERIFIED = "unverified.tsv"


class DraftError(Exception):
    pass


def draft_texts(args, current, client, server, table):
    """The new mapping with each missing function at its predicted place with its proposed
    signature, and the list of what is unverified."""
    lines = ["build\tname\trva\tsignature\tnote"]

    def rows_of(build, make):
        rows = []
        for i, row in enumerate(build.rows):
            rva, signature, size = build.new_rva[i], build.signatures[i], build.sizes[i][0]
            if rva is None:
                repair = build.repairs[row[0]]
                rva = repair.predicted if repair.predicted is not None else row[1]
                signature = repair.proposal or signature
                note = "predicted place, proposed signature" if repair.proposal else \
                    "old place and signature: " + (repair.why_none or "no prediction")
                lines.append("%s\t%s\t0x%X\t%s\t%s" % (build.kind, row[0], rva, signature, note))
            if size is None:
                size = row[2]
                if rva is not None:
                    others = sorted({r for r in build.new_rva if r is not None and r > rva})
                    if others and rva + size > others[0]:
                        size = others[0] - rva
                        lines.append("%s\t%s\t0x%X\t%s\tsize %d: the room before the next function"
                                     % (build.kind, row[0], rva, signature, size))
            rows.append(make(row, rva, size, signature))
        return rows

    folder = mapping_data.Folder(args.version, args.build, {"client": client.digest, "server": server.digest},
                                 rows_of(client, lambda r, rva, size, sig: (r[0], rva, size, r[3], sig)),
                                 rows_of(server, lambda r, rva, size, sig: (r[0], rva, size, sig)),
                                 table)
    texts = mapping_data.file_texts(folder)
    texts[UNVERIFIED] = "\n".join(lines) + "\n"
    return texts


def read_mended(path):
    """{(build, name): signature} from a draft's unverified.tsv."""
    listing = os.path.join(path, UNVERIFIED)
    try:
        with open(listing, encoding="ascii", newline="") as f:
            lines = f.read().split("\n")
    except (OSError, UnicodeDecodeError) as e:
        raise DraftError("--mend %s: cannot read %s: %s" % (path, UNVERIFIED, getattr(e, "strerror", None) or e))
    if not lines or lines[0] != "build\tname\trva\tsignature\tnote":
        raise DraftError("--mend %s: %s:1: not a draft's list of unverified functions" % (path, UNVERIFIED))
    mended = {}
    for number, line in enumerate(lines[1:], start=2):
        if not line:
            continue
        fields = line.split("\t")
        if len(fields) != 5 or fields[0] not in ("client", "server"):
            raise DraftError("--mend %s: %s:%d: expected build, name, rva, signature, note"
                              % (path, UNVERIFIED, number))
        problem = mapping_data.signature_problem(fields[3])
        if problem:
            raise DraftError("--mend %s: %s:%d: %s" % (path, UNVERIFIED, number, problem))
        mended[(fields[0], fields[1])] = fields[3]
    return mended
