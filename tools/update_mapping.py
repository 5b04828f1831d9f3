#!/usr/bin/env python3
"""Makes the mapping of a new game build from the old and the new client and server executables.

  update_mapping.py --client NEW/tidewright64.exe --server NEW/server64.exe --data data/
                    --old-client OLD/tidewright64.exe --old-server OLD/server64.exe
                    --out NEWDIR --version 1.15.28 --build 27113806
                    [--translation FILE] [--draft DIR] [--mend DIR] [--report FILE.json]

--data is the mapping of the old build; --old-client and --old-server are that build's
executables (their SHA-256 must be the ones in --data's digests.txt). Each function's signature
(wildcards honoured, 16 to 64 tokens) is searched in the executable sections of its new build,
all signatures in one pass over each executable. A function found exactly once gets the RVA of
that place. Its size is measured in the new executable's unwind table (.pdata) where the
executable has one; otherwise the old size is kept when it still fits before the next function,
and a size that does not fit is an error.

The translation table is rebuilt: each old row's client and server ranges are carried to the
new builds by the moves of the found functions around them (tools/translation_carry.py). A row
whose old bytes lie again at the place predicted is confirmed, a row whose bytes decide
nothing (filler) is carried, a row is split where the functions inside it moved apart, and rows
that cannot be placed are listed by range. Without the old executables the rows are carried by
the moves alone; with --translation FILE the table is taken from FILE (made elsewhere).

For each function not found exactly once the report shows the RVA predicted from its
neighbours' moves, the bytes there against the signature, and a proposed signature (address
fields left open, lengthened until it is unique). A found function that moved far from both
its neighbours' moves is a warning. --draft DIR writes, when functions are missing, a draft
mapping folder with the predictions and proposals filled in and listed in DIR/unverified.tsv;
once the proposals are checked, --mend DIR searches those functions with the draft's
signatures. --report FILE.json writes the whole outcome for programs: every function (found,
moved, unchanged or broken), every translation row (confirmed, carried or unplaced), warnings.

Then every rule a mapping keeps is checked (tools/mapping_data.py). Nothing is written to OUT
unless everything holds: the files go to a temporary folder beside OUT, are read back through
the build's own reader, and only then take OUT's place. Nothing is left behind on a failure.
OUT may be new or a folder holding only a mapping's files (it is replaced).

Exit codes:
  0  the new mapping was written to OUT
  1  a function, a size, a file, an executable or a rule failed: OUT is untouched (the report,
     and the draft when asked for, are still written)
  2  bad arguments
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
import mapping_draft  # noqa: E402
import mapping_repair  # noqa: E402
import signature_search  # noqa: E402
import translation_carry  # noqa: E402
import update_report  # noqa: E402
from mapping_draft import UNVERIFIED  # noqa: E402
from pe_image import ImageError, PeImage, parse_signature  # noqa: E402
# A found function whose move differs from both its neighbours' by more than this is reported.
FAR = 0x10000


class UpdateError(Exception):
    pass


class Build:
    """One executable's side of the run: its rows in --data, the old and the new image."""

    def __init__(self, kind, rows, signature_column, image, old_image):
        self.kind, self.rows, self.column = kind, rows, signature_column
        self.image, self.old_image = image, old_image
        self.digest = hashlib.sha256(image.data).hexdigest()
        self.signatures = [row[signature_column] for row in rows]
        self.found = []          # per row: list of places
        self.new_rva = []        # per row: rva or None
        self.sizes = []          # per row: (size, source) or (None, why)
        self.repairs = {}        # name -> mapping_repair.Repair
        self.warnings = []
        self.mended = set()
        self.has_unwind = False

    def status(self, i):
        if self.new_rva[i] is None:
            return "broken"
        return "unchanged" if self.new_rva[i] == self.rows[i][1] else "moved"

    def anchors(self):
        return {self.rows[i][1]: self.new_rva[i] for i in range(len(self.rows)) if self.new_rva[i] is not None}


# ---------------------------------------------------------------------------------------------
# Checks of the inputs.

def check_out_folder(out, option, allowed=mapping_data.FILE_NAMES):
    """OUT may be new, or a folder holding nothing but a mapping's files (it is then replaced)."""
    parent = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(parent):
        raise UpdateError("%s %s: the folder it goes into does not exist" % (option, out))
    if os.path.lexists(out):
        if not os.path.isdir(out) or os.path.islink(out):
            raise UpdateError("%s %s: exists and is not a folder" % (option, out))
        others = sorted(set(os.listdir(out)) - set(allowed))
        if others:
            raise UpdateError("%s %s: holds other files than a mapping's (%s); not replaced"
                              % (option, out, ", ".join(others)))


def check_pairs(args, current, images):
    """The mistakes a person makes with four executables, each named for what it is."""
    given = [("--client", args.client), ("--server", args.server)]
    if args.old_client:
        given += [("--old-client", args.old_client), ("--old-server", args.old_server)]
    pairs = [("--client", "--server")] + ([("--old-client", "--old-server")] if args.old_client else [])
    digest = {option: hashlib.sha256(images[option].data).hexdigest() for option, _ in given}
    path = dict(given)
    for a, b in pairs:
        if digest[a] == digest[b]:
            raise UpdateError("%s %s and %s %s are the same file: give the client and the server build"
                              % (a, path[a], b, path[b]))
    if args.old_client:
        old_client, old_server = digest["--old-client"], digest["--old-server"]
        if (old_client, old_server) == (current.digests["server"], current.digests["client"]):
            raise UpdateError("--old-client %s and --old-server %s are swapped: the first is the server "
                              "build that %s describes, the second its client"
                              % (path["--old-client"], path["--old-server"], args.data))
        for option, kind in (("--old-client", "client"), ("--old-server", "server")):
            if digest[option] != current.digests[kind]:
                raise UpdateError("%s %s: not the build that %s describes (sha256 %s, %s has %s)"
                                  % (option, path[option], args.data, digest[option],
                                     os.path.join(args.data, "digests.txt"), current.digests[kind]))


def matched(found):
    return sum(1 for places in found if len(places) == 1 and places[0][2] is not None)


def check_not_swapped(args, client, server, cross):
    """The client's signatures found better in --server, and the server's in --client."""
    client_here, server_here = matched(client.found), matched(server.found)
    client_there, server_there = cross
    if client_there > client_here and server_there > server_here:
        raise UpdateError("--client %s and --server %s look swapped: %d of the client's functions are "
                          "found in the second and %d in the first, %d of the server's in the first and "
                          "%d in the second" % (args.client, args.server, client_there, client_here,
                                                server_there, server_here))


# ---------------------------------------------------------------------------------------------
# Finding, measuring, predicting.

def search(client, server):
    """Every signature of both mappings in each new executable: one pass over each."""
    patterns = [parse_signature(s) for s in client.signatures + server.signatures]
    n = len(client.signatures)
    in_client = signature_search.find_all(client.image, patterns)
    in_server = signature_search.find_all(server.image, patterns)
    client.found, server.found = in_client[:n], in_server[n:]
    for b in (client, server):
        b.new_rva = [places[0][2] if len(places) == 1 else None for places in b.found]
    return matched(in_server[:n]), matched(in_client[n:])


def measure_sizes(build):
    """Each found function's size in the new build: the unwind table's where it has the
    function; else the old size when it still fits before the next function."""
    unwind = build.image.unwind_table()
    starts = sorted({rva for rva in build.new_rva if rva is not None})
    following = dict(zip(starts, starts[1:]))
    build.has_unwind = unwind is not None
    for row, rva in zip(build.rows, build.new_rva):
        old_size = row[2]
        if rva is None:
            build.sizes.append((None, "not found"))
        elif unwind is not None and rva in unwind:
            build.sizes.append((unwind[rva] - rva, "unwind table"))
        elif rva in following and old_size > following[rva] - rva:
            build.sizes.append((None, "size %d does not fit: the next function begins at 0x%X, %d bytes on"
                                % (old_size, following[rva], following[rva] - rva)))
        else:
            build.sizes.append((old_size, "kept"))


def neighbour_warnings(build):
    """Found functions whose move is far from the moves of the found functions on both sides."""
    found = sorted({(row[1], rva) for row, rva in zip(build.rows, build.new_rva) if rva is not None})
    names = {}
    for row in build.rows:
        names.setdefault(row[1], row[0])
    for i, (old, new) in enumerate(found):
        move = new - old
        around = [found[j][1] - found[j][0] for j in (i - 1, i + 1) if 0 <= j < len(found)]
        if around and all(abs(move - m) > FAR for m in around):
            build.warnings.append("%s %s: moved %+#x, far from the moves of the functions around it (%s)"
                                  % (build.kind, names[old], move, ", ".join("%+#x" % m for m in around)))


def make_repairs(build):
    moves = translation_carry.Moves(build.anchors())
    for i, row in enumerate(build.rows):
        if build.new_rva[i] is None and row[0] not in build.repairs:
            build.repairs[row[0]] = mapping_repair.repair(build.image, moves, row[0], row[1],
                                                          build.signatures[i])


def same_bytes(old_image, new_image):
    """The byte test of translation_carry: whether the old bytes of a range lie again at the
    new place; None when they decide nothing (one value repeated, or not code: the tables
    and data beside the code, such as the unwind table, change with every build)."""
    def same(old_rva, length, delta):
        old = old_image.bytes_at(old_rva, length) if old_image.in_code(old_rva, length) else None
        if old is None or old.count(old[:1]) == len(old):
            return None
        return new_image.bytes_at(old_rva + delta, length) == old
    return same


# ---------------------------------------------------------------------------------------------
# Writing.

def write_into_place(texts, out, option, allowed=mapping_data.FILE_NAMES):
    """texts by file name into out, as a whole or not at all; errors name out as given."""
    parent = os.path.dirname(os.path.abspath(out))
    try:
        staging = tempfile.mkdtemp(prefix=".update_mapping-", dir=parent)
    except OSError as e:
        raise UpdateError("%s %s: cannot write into %s: %s" % (option, out, parent, e.strerror or e))
    old = None
    try:
        for name, text in texts.items():
            mapping_data.write_text(os.path.join(staging, name), text)
        # Read back as the build will read it: a folder that does not build is never put in place.
        written = mapping_data.file_texts(mapping_data.read_folder(staging))
        if any(written[name] != texts[name] for name in written):
            raise UpdateError("%s %s: the written files do not read back the same" % (option, out))
        if os.path.isdir(out):
            old = tempfile.mkdtemp(prefix=".update_mapping-old-", dir=parent)
            os.rename(out, os.path.join(old, "data"))
            try:
                os.rename(staging, out)
            except OSError:
                os.rename(os.path.join(old, "data"), out)
                raise
        else:
            os.rename(staging, out)
    except OSError as e:
        raise UpdateError("%s %s: cannot be %s: %s" % (option, out, "replaced" if os.path.isdir(out) else "written",
                                                       e.strerror or e))
    except mapping_data.DataError as e:
        raise UpdateError("%s %s: the written files do not read back: %s" % (option, out, e))
    finally:
        shutil.rmtree(staging, ignore_errors=True)
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)


# ---------------------------------------------------------------------------------------------

def read_image(option, path):
    try:
        return PeImage(path)
    except ImageError as e:
        raise UpdateError("%s %s" % (option, e))


def update(args, report, outcome):
    """The whole run; report collects the lines for the person, outcome what the JSON report
    needs. Returns the failure text or None."""
    for what, text, pattern in (("--version", args.version, tables.VERSION),
                                ("--build", args.build, tables.BUILD)):
        if not pattern.fullmatch(text):
            raise UpdateError("%s %r: expected %s" % (what, text, "digits and dots, e.g. 1.15.28"
                                                      if what == "--version" else "digits"))
    check_out_folder(args.out, "--out")
    if args.draft:
        check_out_folder(args.draft, "--draft", mapping_data.FILE_NAMES + (UNVERIFIED,))
        if os.path.abspath(args.draft) == os.path.abspath(args.out):
            raise UpdateError("--draft %s: the same folder as --out" % args.draft)
    if args.report and not os.path.isdir(os.path.dirname(os.path.abspath(args.report))):
        raise UpdateError("--report %s: the folder it goes into does not exist" % args.report)
    if os.path.exists(os.path.join(args.data, UNVERIFIED)):
        raise UpdateError("--data %s: a draft with unverified functions (%s), not the old build's mapping"
                          % (args.data, UNVERIFIED))
    current = mapping_data.read_folder(args.data)
    mended = mapping_draft.read_mended(args.mend) if args.mend else {}
    # A signature the search cannot anchor (no fixed first byte) is the input's fault.
    for kind, rows, column in (("client_mapping.tsv", current.client, 4),
                               ("server_mapping.tsv", current.server, 3)):
        for row in rows:
            problem = mapping_data.signature_problem(row[column])
            if problem:
                raise UpdateError("%s: %s: %s" % (os.path.join(args.data, kind), row[0], problem))
    translation_file = mapping_data.read_translation(args.translation) if args.translation else None

    images = {"--client": read_image("--client", args.client), "--server": read_image("--server", args.server)}
    if args.old_client:
        images["--old-client"] = read_image("--old-client", args.old_client)
        images["--old-server"] = read_image("--old-server", args.old_server)
    check_pairs(args, current, images)
    client = Build("client", current.client, 4, images["--client"], images.get("--old-client"))
    server = Build("server", current.server, 3, images["--server"], images.get("--old-server"))
    outcome["builds"] = [client, server]
    for (kind, name), signature in mended.items():
        build = client if kind == "client" else server
        for i, row in enumerate(build.rows):
            if row[0] == name:
                build.signatures[i] = signature
                build.mended.add(name)
    cross = search(client, server)
    check_not_swapped(args, client, server, cross)
    for build in (client, server):
        measure_sizes(build)
        neighbour_warnings(build)
        make_repairs(build)

    if translation_file is not None:
        result = (translation_file, [], "from %s" % args.translation)
    else:
        same_client = same_server = None
        if args.old_client:
            same_client = same_bytes(client.old_image, client.image)
            same_server = same_bytes(server.old_image, server.image)
        table, outcomes = translation_carry.carry(current.translation, client.anchors(), server.anchors(),
                                                  same_client, same_server)
        source = "rebuilt from the old and new executables" if args.old_client else \
            "carried by the moves alone (no old executables to confirm the bytes)"
        result = (table, outcomes, source)
    outcome["translation"] = result if translation_file is None else None

    client_errors, client_moved = update_report.report_build(client, report)
    server_errors, server_moved = update_report.report_build(server, report)
    update_report.report_translation(outcome["translation"], report)
    warnings = client.warnings + server.warnings
    unplaced = update_report.unplaced_parts(outcome["translation"])
    if unplaced:
        warnings.append("%d translation range%s unplaced (first: from 0x%X to 0x%X length 0x%X)"
                        % ((len(unplaced), "" if len(unplaced) == 1 else "s") + unplaced[0]))
    outcome["warnings"] = warnings
    if client_errors or server_errors:
        raise UpdateError("\n".join(client_errors + server_errors))

    missing = [(b.kind, [row[0] for row, rva in zip(b.rows, b.new_rva) if rva is None]) for b in (client, server)]
    bad_sizes = [(b.kind, [row[0] for row, rva, size in zip(b.rows, b.new_rva, b.sizes)
                           if rva is not None and size[0] is None]) for b in (client, server)]
    if any(names for _, names in missing + bad_sizes):
        if args.draft:
            write_into_place(mapping_draft.draft_texts(args, current, client, server, result[0]), args.draft, "--draft",
                             mapping_data.FILE_NAMES + (UNVERIFIED,))
            report.append("draft: %s (unverified entries in %s)" % (args.draft, os.path.join(args.draft, UNVERIFIED)))
        parts = []
        if any(names for _, names in missing):
            parts.append("not found exactly once: " + "; ".join("%s: %s" % (k, ", ".join(dict.fromkeys(n)))
                                                                for k, n in missing if n))
        if any(names for _, names in bad_sizes):
            parts.append("size does not fit: " + "; ".join("%s: %s" % (k, ", ".join(dict.fromkeys(n)))
                                                           for k, n in bad_sizes if n))
        return "; ".join(parts)

    new = mapping_data.Folder(
        args.version, args.build, {"client": client.digest, "server": server.digest},
        [(c[0], rva, size[0], c[3], sig) for c, rva, size, sig in
         zip(current.client, client.new_rva, client.sizes, client.signatures)],
        [(s[0], rva, size[0], sig) for s, rva, size, sig in
         zip(current.server, server.new_rva, server.sizes, server.signatures)],
        result[0])
    problems = mapping_data.rule_problems(new.client, new.server, new.translation)
    if problems:
        report.extend("  rule broken: " + p for p in problems)
        return "%d rule%s broken (first: %s)" % (len(problems), "" if len(problems) == 1 else "s",
                                                  problems[0])
    write_into_place(mapping_data.file_texts(new), args.out, "--out")
    report.append("summary: OK: client %d moved, server %d moved; translation %d rows; %s; wrote %s "
                  "(version %s build %s)"
                  % (client_moved, server_moved, len(new.translation),
                     "%d warning%s: %s" % (len(warnings), "" if len(warnings) == 1 else "s", "; ".join(warnings))
                     if warnings else "no warnings", args.out, args.version, args.build))
    return None


def parser():
    p = argparse.ArgumentParser(prog="update_mapping.py", description=__doc__.split("\n")[0],
                                epilog="\n".join(__doc__.split("\n")[1:]),
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--client", required=True, help="the new client executable")
    p.add_argument("--server", required=True, help="the new server executable")
    p.add_argument("--data", required=True, help="the mapping folder of the old build")
    p.add_argument("--old-client", help="the old client executable (the build --data describes)")
    p.add_argument("--old-server", help="the old server executable (the build --data describes)")
    p.add_argument("--out", required=True, help="the folder to write (replaced when it holds a mapping)")
    p.add_argument("--version", required=True, help="the new build's version text")
    p.add_argument("--build", required=True, help="the new build's build number")
    p.add_argument("--translation", help="translation table to use instead of rebuilding it")
    p.add_argument("--draft", help="folder for a draft mapping when functions are missing")
    p.add_argument("--mend", help="a checked draft: search its unverified functions with its signatures")
    p.add_argument("--report", help="file for the machine-readable report (JSON)")
    return p


def main(argv):
    p = parser()
    args = p.parse_args(argv)
    if bool(args.old_client) != bool(args.old_server):
        p.error("--old-client and --old-server go together")
    report, outcome = [], {}
    try:
        failure = update(args, report, outcome)
    except (UpdateError, ImageError, mapping_data.DataError, mapping_draft.DraftError) as e:
        failure = str(e)
        for line in failure.split("\n"):
            print("update_mapping: error: %s" % line, file=sys.stderr)
    except OSError as e:
        failure = "%s: %s" % (e.filename or args.out, e.strerror or e)
        print("update_mapping: error: %s" % failure, file=sys.stderr)
    if args.report:
        try:
            update_report.json_report(args.report, args, outcome.get("builds", []), outcome.get("translation"),
                        outcome.get("warnings", []), failure)
        except update_report.ReportError as e:
            print("update_mapping: error: %s" % e, file=sys.stderr)
            failure = failure or str(e)
    print("\n".join(report))
    if failure is not None:
        warnings = outcome.get("warnings", [])
        print("summary: FAILED: %s; nothing written%s" % (failure.split("\n")[0], "; %d warning%s: %s" % (
            len(warnings), "" if len(warnings) == 1 else "s", "; ".join(warnings)) if warnings else ""))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
