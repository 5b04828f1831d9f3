#!/usr/bin/env python3
"""Makes the mapping of a new game build: finds every mapped function again in the new client
and server executables and writes a new data folder.

  update_mapping.py --client NEW/tidewright64.exe --server NEW/server64.exe --data data/
                    --out NEWDIR --version 1.15.28 --build 27113806 [--translation FILE]

Each entry's 16-byte signature (wildcards honoured) is searched in the executable sections of
its build. An entry found exactly once gets the RVA of that place; the new folder gets the
executables' SHA-256 digests, the version and build given here, and the translation table of
--data (or of FILE). Then every rule a mapping keeps is checked (tools/mapping_data.py): the
same names in both mappings, each client RVA translating to its server RVA, names sharing a
function exactly when they share a signature, sizes that stay clear of the next function, a
well-formed translation table. The report lists every entry (found, moved with its old and
new RVA, not found, found more than once with the places) and ends in a summary line.

Nothing is written unless everything holds: the files go to a temporary folder beside OUT,
are read back through the build's own reader, and only then take OUT's place.
Exit code: 0 written; 1 an entry, a file or a rule failed (nothing written); 2 bad arguments.
"""
import argparse
import hashlib
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_mapping_tables as tables  # noqa: E402
import mapping_data  # noqa: E402
from pe_image import ImageError, PeImage, parse_signature  # noqa: E402


class UpdateError(Exception):
    pass


class Found:
    """Where one entry's signature lies in its build."""

    def __init__(self, name, old_rva, places):
        self.name, self.old_rva, self.places = name, old_rva, places

    @property
    def outside(self):
        return [p for p in self.places if p[2] is None]

    @property
    def new_rva(self):
        return self.places[0][2] if len(self.places) == 1 and not self.outside else None


def search(image, rows, rva_of, signature_of):
    found, by_signature = [], {}
    for row in rows:
        signature = signature_of(row)
        if signature not in by_signature:
            by_signature[signature] = image.find(parse_signature(signature))
        found.append(Found(row[0], rva_of(row), by_signature[signature]))
    return found


def report_build(kind, image, digest, found, out):
    out.append("%s: %s" % (kind, image.path))
    out.append("  sha256 %s" % digest)
    width = max(len(f.name) for f in found)
    counts = {"found": 0, "moved": 0, "not found": 0, "found more than once": 0, "outside": 0}
    errors = []
    for f in found:
        name = f.name.ljust(width)
        if f.outside:
            counts["outside"] += 1
            offsets = ", ".join("file offset 0x%X" % p[1] for p in f.outside)
            errors.append("%s: %s: the signature at %s falls outside every section"
                          % (image.path, f.name, offsets))
            out.append("  OUTSIDE    %s  %s: outside every section" % (name, offsets))
        elif not f.places:
            counts["not found"] += 1
            out.append("  NOT FOUND  %s  (was 0x%X)" % (name, f.old_rva))
        elif len(f.places) > 1:
            counts["found more than once"] += 1
            out.append("  AMBIGUOUS  %s  found %d times: %s"
                       % (name, len(f.places), ", ".join("0x%X" % p[2] for p in f.places)))
        elif f.new_rva == f.old_rva:
            counts["found"] += 1
            out.append("  found      %s  0x%X" % (name, f.new_rva))
        else:
            counts["moved"] += 1
            out.append("  moved      %s  0x%X -> 0x%X" % (name, f.old_rva, f.new_rva))
    failed = [f.name for f in found if f.new_rva is None]
    out.append("  %s: %d entries, %d found in place, %d moved, %d not found, %d found more than once"
               % (kind, len(found), counts["found"], counts["moved"], counts["not found"],
                  counts["found more than once"])
               + (", %d outside every section" % counts["outside"] if counts["outside"] else ""))
    return failed, errors, counts["moved"]


def check_out_folder(out):
    """OUT may be new, or a folder holding nothing but a mapping's files (it is then replaced)."""
    parent = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(parent):
        raise UpdateError("%s: the folder it goes into does not exist" % out)
    if os.path.lexists(out):
        if not os.path.isdir(out) or os.path.islink(out):
            raise UpdateError("%s: exists and is not a folder" % out)
        others = sorted(set(os.listdir(out)) - set(mapping_data.FILE_NAMES))
        if others:
            raise UpdateError("%s: holds other files than a mapping's (%s); not replaced"
                              % (out, ", ".join(others)))


def write_into_place(folder, out):
    parent = os.path.dirname(os.path.abspath(out))
    staging = tempfile.mkdtemp(prefix=".update_mapping-", dir=parent)
    try:
        texts = mapping_data.file_texts(folder)
        for name, text in texts.items():
            mapping_data.write_text(os.path.join(staging, name), text)
        # Read back as the build will read it: a folder that does not build is never put in place.
        written = mapping_data.file_texts(mapping_data.read_folder(staging))
        if written != texts:
            raise UpdateError("%s: the written files do not read back the same" % staging)
        if os.path.isdir(out):
            old = tempfile.mkdtemp(prefix=".update_mapping-old-", dir=parent)
            os.rename(out, os.path.join(old, "data"))
            os.rename(staging, out)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(staging, out)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def update(args, report):
    """The whole run; report collects the lines for the person. Returns the failure text or None."""
    for what, text, pattern in (("--version", args.version, tables.VERSION),
                                ("--build", args.build, tables.BUILD)):
        if not pattern.fullmatch(text):
            raise UpdateError("%s %r: expected %s" % (what, text, "digits and dots, e.g. 1.15.28"
                                                      if what == "--version" else "digits"))
    check_out_folder(args.out)
    current = mapping_data.read_folder(args.data)
    # A signature the search cannot anchor (no fixed first byte) is the input's fault.
    for kind, rows, column in (("client_mapping.tsv", current.client, 4),
                               ("server_mapping.tsv", current.server, 3)):
        for row in rows:
            problem = mapping_data.signature_problem(row[column])
            if problem:
                raise UpdateError("%s: %s: %s" % (os.path.join(args.data, kind), row[0], problem))
    translation = (mapping_data.read_translation(args.translation) if args.translation
                   else current.translation)
    client_image, server_image = PeImage(args.client), PeImage(args.server)

    client = search(client_image, current.client, lambda r: r[1], lambda r: r[4])
    server = search(server_image, current.server, lambda r: r[1], lambda r: r[3])
    digests = {"client": hashlib.sha256(client_image.data).hexdigest(),
               "server": hashlib.sha256(server_image.data).hexdigest()}
    client_failed, client_errors, client_moved = report_build("client", client_image,
                                                              digests["client"], client, report)
    server_failed, server_errors, server_moved = report_build("server", server_image,
                                                              digests["server"], server, report)
    if client_errors or server_errors:
        raise UpdateError("\n".join(client_errors + server_errors))
    if client_failed or server_failed:
        parts = ["%s: %s" % (kind, ", ".join(names)) for kind, names in
                 (("client", client_failed), ("server", server_failed)) if names]
        return "not found exactly once: " + "; ".join(parts)

    new = mapping_data.Folder(
        args.version, args.build, digests,
        [(c[0], f.new_rva, c[2], c[3], c[4]) for c, f in zip(current.client, client)],
        [(s[0], f.new_rva, s[2], s[3]) for s, f in zip(current.server, server)],
        translation)
    problems = mapping_data.rule_problems(new.client, new.server, new.translation)
    if problems:
        report.extend("  rule broken: " + p for p in problems)
        return "%d rule%s broken (first: %s)" % (len(problems), "" if len(problems) == 1 else "s",
                                                  problems[0])
    write_into_place(new, args.out)
    report.append("summary: OK: client %d moved, server %d moved; wrote %s (version %s build %s)"
                  % (client_moved, server_moved, args.out, args.version, args.build))
    return None


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--client", required=True, help="the new client executable")
    parser.add_argument("--server", required=True, help="the new server executable")
    parser.add_argument("--data", required=True, help="the current mapping folder")
    parser.add_argument("--out", required=True, help="the folder to write (replaced when it holds a mapping)")
    parser.add_argument("--version", required=True, help="the new build's version text")
    parser.add_argument("--build", required=True, help="the new build's build number")
    parser.add_argument("--translation", help="translation table to use instead of --data's")
    args = parser.parse_args(argv)
    report = []
    try:
        failure = update(args, report)
    except (UpdateError, ImageError, mapping_data.DataError) as e:
        failure = str(e)
        for line in failure.split("\n"):
            print("update_mapping: error: %s" % line, file=sys.stderr)
    except OSError as e:
        failure = "%s: %s" % (e.filename or args.out, e.strerror or e)
        print("update_mapping: error: %s" % failure, file=sys.stderr)
    print("\n".join(report))
    if failure is not None:
        print("summary: FAILED: %s; nothing written" % failure.split("\n")[0])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
