#!/usr/bin/env python3
"""tools/update_mapping.py on stand-in builds, as a table of builds and what each must give:

  - the current release from itself gives data/ back byte for byte;
  - the updated release (tools/gen_standin_update.py: own moves in both builds, a swap in the
    client, a shrink, a changed function) fails naming the changed function and writes a draft
    that predicts its place and proposes its signature; mended through the draft it writes the
    updated release's true mapping byte for byte, translation table included; without an
    unwind table it refuses the shrunk function's size;
  - mistakes (client and server swapped, one file twice, an old build that is not --data's, a
    move far from its neighbours') each get their own message or warning;
  - damaged executables, data and arguments each fail with a message naming what the user gave,
    and nothing is left behind.

Usage: check_mapping_update.py SOURCE_DIR WORK_DIR [builds|damaged]   (both when not given)
"""
import concurrent.futures
import glob
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import check_mapping_tables_input as damaged_data  # noqa: E402
import mapping_update_support as support  # noqa: E402
from pe_image import PeImage  # noqa: E402

FILES = ("release.txt", "digests.txt", "client_mapping.tsv", "server_mapping.tsv", "rva_translation.tsv")
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
    return condition


def differing_files(a, b):
    differing = []
    for name in FILES:
        with open(os.path.join(a, name), "rb") as f, open(os.path.join(b, name), "rb") as g:
            if f.read() != g.read():
                differing.append(name)
    return differing


def rows_by_name(folder, kind):
    return {r[0]: r for r in support.read_rows(os.path.join(folder, kind + "_mapping.tsv"))}


def changed_entries(old, new, column):
    """Names whose column (1 rva, 2 size, -1 signature) differs between two folders, by build."""
    return {kind: sorted(n for n, r in rows_by_name(old, kind).items() if rows_by_name(new, kind)[n][column] != r[column])
            for kind in ("client", "server")}


def leftovers(folder):
    return glob.glob(os.path.join(folder, ".update_mapping-*"))


def text_offset(image, rva):
    s = next(s for s in image.code_sections() if s.rva <= rva < s.rva + s.raw_size)
    return s.raw_offset + rva - s.rva


def patched(path, out, change):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    change(data)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "wb") as f:
        f.write(data)


def generate(source, data, out):
    r = support.run([sys.executable, os.path.join(source, "tools", "gen_standin_exe.py"), "--data", data,
                     "--out", out])
    if r.returncode != 0:
        raise RuntimeError("gen_standin_exe.py on %s: %s" % (data, r.stderr))


# ---------------------------------------------------------------------------------------------
# The builds.

class World:
    """The stand-in builds the table runs on, made once in the work folder."""

    def __init__(self, source, work, all_builds):
        self.source, self.work = source, work
        self.data = os.path.join(source, "data")
        self.current = os.path.join(work, "current")
        generate(source, self.data, self.current)
        self.updated = os.path.join(work, "updated")
        self.updated_plain = os.path.join(work, "updated-no-unwind")
        for out, extra in ((self.updated, []), (self.updated_plain, ["--no-unwind-table"]))[:2 if all_builds else 1]:
            r = support.run([sys.executable, os.path.join(source, "tools", "gen_standin_update.py"),
                             "--data", self.data, "--out", out] + extra)
            if r.returncode != 0:
                raise RuntimeError("gen_standin_update.py: " + r.stderr)
        self.truth = os.path.join(self.updated, "data")
        self.release = support.release_of(self.truth)
        changed = changed_entries(self.data, self.truth, -1)
        self.changed = changed["client"]
        sizes = changed_entries(self.data, self.truth, 2)
        self.shrunk = sizes["client"]
        if all_builds:
            self.long_signatures()
            self.far_move()
            self.broken_with_wildcards()

    def long_signatures(self):
        """A build whose two functions begin with the same 16 bytes: their signatures are 20
        tokens long. A and B are two functions without wildcards."""
        self.long_data = os.path.join(self.work, "long", "data")
        shutil.copytree(self.data, self.long_data)
        rows = {k: support.read_rows(os.path.join(self.long_data, k + "_mapping.tsv")) for k in ("client", "server")}
        plain = [r[0] for r in rows["client"] if "??" not in r[-1]]
        counts = {}
        for r in rows["client"]:
            counts[r[1]] = counts.get(r[1], 0) + 1
        singles = [n for n in plain if counts[next(r[1] for r in rows["client"] if r[0] == n)] == 1]
        self.twin_a, self.twin_b = singles[10], singles[40]
        base = next(r[-1] for r in rows["client"] if r[0] == self.twin_a)
        tails = {self.twin_a: " 48 8B D9 C3", self.twin_b: " 48 8B F9 C3"}
        for kind in ("client", "server"):
            lines = ["\t".join(["name", "rva", "size"] + (["group"] if kind == "client" else []) + ["signature"])]
            for r in rows[kind]:
                if r[0] in tails:
                    r[-1] = base + tails[r[0]]
                lines.append("\t".join(r))
            with open(os.path.join(self.long_data, kind + "_mapping.tsv"), "w", encoding="ascii", newline="") as f:
                f.write("\n".join(lines) + "\n")
        self.long_bin = os.path.join(self.work, "long", "bin")
        generate(self.source, self.long_data, self.long_bin)
        digests = ["%s %s" % (kind, hashlib.sha256(open(path, "rb").read()).hexdigest())
                   for kind, path in zip(("client", "server"), support.exes(self.long_bin))]
        with open(os.path.join(self.long_data, "digests.txt"), "w", encoding="ascii", newline="") as f:
            f.write("\n".join(digests) + "\n")
        # The same build with twin A's signature broken in its data: found nowhere.
        self.long_broken = os.path.join(self.work, "long", "broken")
        shutil.copytree(self.long_data, self.long_broken)
        damaged_data.edit_line("client_mapping.tsv", 1 + [r[0] for r in rows["client"]].index(self.twin_a),
                               lambda l: l[:-2] + ("00" if not l.endswith("00") else "11"))(self.long_broken)

    def broken_with_wildcards(self):
        """The current data with one fixed byte of a signature that has wildcards changed: the
        function is found nowhere, and the proposal made from its bytes must leave open exactly
        the address fields the data's signature leaves open."""
        rows = support.read_rows(os.path.join(self.data, "client_mapping.tsv"))
        index = next(i for i, r in enumerate(rows) if "??" in r[-1])
        self.wild_name, self.wild_signature = rows[index][0], rows[index][-1]
        tokens = self.wild_signature.split(" ")
        tokens[1] = "%02X" % (int(tokens[1], 16) ^ 0x01)
        self.wild_data = os.path.join(self.work, "wild", "data")
        shutil.copytree(self.data, self.wild_data)
        damaged_data.edit_line("client_mapping.tsv", 1 + index, damaged_data.field(4, " ".join(tokens)))(self.wild_data)

    def far_move(self):
        """The current client with one function's bytes moved 0x150000 up into int3 filler."""
        client = PeImage(support.exes(self.current)[0])
        rows = support.read_rows(os.path.join(self.data, "client_mapping.tsv"))
        self.far_name = "server.getPlayers"
        rva = int(next(r[1] for r in rows if r[0] == self.far_name), 16)
        self.far_rva = rva + 0x150000
        self.far_bin = os.path.join(self.work, "far")

        def move(d):
            at, to = text_offset(client, rva), text_offset(client, self.far_rva)
            d[to:to + 16] = d[at:at + 16]
            d[at:at + 16] = b"\xCC" * 16
        patched(client.path, os.path.join(self.far_bin, "tidewright64.exe"), move)
        shutil.copy(support.exes(self.current)[1], os.path.join(self.far_bin, "server64.exe"))


# ---------------------------------------------------------------------------------------------
# Checks on one run's outputs.

def json_of(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def same_as(folder_of):
    def check(w, run):
        expect(os.path.isdir(run.out), "%s: %s not written" % (run.what, run.out)) and expect(
            not differing_files(folder_of(w), run.out),
            "%s: %s differs from %s: %s" % (run.what, run.out, folder_of(w), differing_files(folder_of(w), run.out)))
    return check


def report_statuses(w, run):
    """Every function of the JSON report says unchanged/moved/broken as the truth has it, and
    every translation row has a known status."""
    report = json_of(run.report)
    for kind in ("client", "server"):
        old = rows_by_name(w.data, kind)
        new = rows_by_name(w.truth, kind)
        for f in report["builds"][kind]["functions"]:
            want = "unchanged" if old[f["name"]][1] == new[f["name"]][1] else "moved"
            expect(f["status"] == want and f["new_rva"] == int(new[f["name"]][1], 16),
                   "%s: %s %s reported %s at %s" % (run.what, kind, f["name"], f["status"], f["new_rva"]))
    rows = report["translation"]["rows"]
    statuses = {r["status"] for r in rows}
    expect(statuses <= {"confirmed", "carried"} and "confirmed" in statuses,
           "%s: translation rows %s" % (run.what, statuses))
    expect(report["translation"]["new_rows"] == len(support.read_rows(os.path.join(w.truth, "rva_translation.tsv"))),
           "%s: the report's row count" % run.what)
    expect(any(len(r["new"]) > 1 for r in rows), "%s: no row split" % run.what)


def another_row_count(w, run):
    old = len(support.read_rows(os.path.join(w.data, "rva_translation.tsv")))
    new = len(support.read_rows(os.path.join(run.out, "rva_translation.tsv")))
    expect(new != old, "%s: the table kept its %d rows" % (run.what, old))


def draft_predicts(w, run):
    """The draft has the changed function at its true place with its true signature, listed as
    unverified in both builds; the JSON report shows the repair."""
    listed = support.read_rows(os.path.join(run.draft, "unverified.tsv"))
    expect(sorted((r[0], r[1]) for r in listed) == [(k, n) for n in w.changed for k in ("client", "server")],
           "%s: unverified.tsv lists %s" % (run.what, listed))
    for kind in ("client", "server"):
        truth, draft = rows_by_name(w.truth, kind), rows_by_name(run.draft, kind)
        for name in w.changed:
            expect(draft[name][1] == truth[name][1] and draft[name][-1] == truth[name][-1],
                   "%s: draft %s %s: %s, truth %s" % (run.what, kind, name, draft[name], truth[name]))
        report = json_of(run.report)
        broken = [f for f in report["builds"][kind]["functions"] if f["status"] == "broken"]
        expect([f["name"] for f in broken] == w.changed and
               broken[0]["repair"]["predicted_rva"] == int(truth[w.changed[0]][1], 16) and
               broken[0]["repair"]["differing_tokens"],
               "%s: JSON report's broken %s functions: %s" % (run.what, kind, broken))


def moved_lines(w, run):
    """The text report's moved lines are the truth's moves, with the old and new RVA."""
    for kind in ("client", "server"):
        old, new = rows_by_name(w.data, kind), rows_by_name(w.truth, kind)
        for name in old:
            if old[name][1] != new[name][1]:
                expect(any(line.startswith("  moved      %s " % name) and line.endswith(
                    "%s -> %s" % (old[name][1], new[name][1])) for line in run.stdout.split("\n")),
                    "%s: no moved line for %s %s" % (run.what, kind, name))


def long_proposal(w, run):
    report = json_of(run.report)
    f = next(f for f in report["builds"]["client"]["functions"] if f["name"] == w.twin_a)
    proposal = f.get("repair", {}).get("proposed_signature") or ""
    truth = rows_by_name(w.long_data, "client")[w.twin_a][-1]
    expect(17 <= len(proposal.split(" ")) and truth.startswith(proposal),
           "%s: proposal %r for %s (data %r)" % (run.what, proposal, w.twin_a, truth))


def wildcards_proposed(w, run):
    report = json_of(run.report)
    f = next(f for f in report["builds"]["client"]["functions"] if f["name"] == w.wild_name)
    expect(f["status"] == "broken" and f["repair"]["proposed_signature"] == w.wild_signature and
           f["repair"]["differing_tokens"] == [1],
           "%s: %s: %s, the data had %r" % (run.what, w.wild_name, f.get("repair"), w.wild_signature))


def warned(w, run):
    report = json_of(run.report)
    expect(any(w.far_name in x and "far from the moves" in x for x in report["warnings"]),
           "%s: JSON warnings %s" % (run.what, report["warnings"]))


# ---------------------------------------------------------------------------------------------
# The table: what, new build, data, old build, extra arguments, exit code, texts, checks.

class Run:
    pass


def table(w):
    current, updated, plain = w.current, os.path.join(w.updated, "bin"), os.path.join(w.updated_plain, "bin")
    changed = ", ".join(w.changed)
    shrunk = ", ".join(w.shrunk)
    return [
        ("current release from itself", current, w.data, current, [], 0,
         ["summary: OK: client 0 moved, server 0 moved; translation 23770 rows; no warnings"],
         [same_as(lambda w: w.data)]),
        ("updated release: the changed function refused, a draft written", updated, w.data, current, ["--draft"], 1,
         ["summary: FAILED: not found exactly once: client: %s; server: %s; nothing written" % (changed, changed),
          "  NOT FOUND  %s" % w.changed[0], "predicted  ", "proposed   "],
         [draft_predicts]),
        ("updated release mended through the draft", updated, w.data, current, ["--mend-draft"], 0,
         ["summary: OK: ", "mended     %s" % w.changed[0], "sizes from its unwind table (.pdata)"],
         [same_as(lambda w: w.truth), report_statuses, another_row_count, moved_lines]),
        ("updated release without unwind table: the shrunk size refused", plain, w.data, current, ["--mend-draft"], 1,
         ["size does not fit: client: %s; server: %s" % (shrunk, shrunk), "SIZE       %s" % w.shrunk[0]], []),
        ("updated release without the old executables: carried by the moves", updated, w.data, None,
         ["--mend-draft"], 0, ["carried by the moves alone", ": 0 confirmed"], [same_as(lambda w: w.truth)]),
        ("updated release with a table made elsewhere", updated, w.data, current,
         ["--mend-draft", "--translation", os.path.join(w.truth, "rva_translation.tsv")], 0, ["summary: OK: "],
         [same_as(lambda w: w.truth)]),
        ("client and server swapped", "swapped:" + updated, w.data, current, [], 1,
         ["--client %s and --server %s look swapped" % tuple(reversed(support.exes(updated)))], []),
        ("old client and server swapped", updated, w.data, "swapped:" + current, [], 1,
         ["--old-client %s and --old-server %s are swapped" % tuple(reversed(support.exes(current)))], []),
        ("the same file twice", "twice:" + current, w.data, current, [], 1,
         ["--client %s and --server %s are the same file" % ((support.exes(current)[0],) * 2)], []),
        ("old executables of another build", current, w.data, updated, [], 1,
         ["--old-client %s: not the build that %s describes" % (support.exes(updated)[0], w.data)], []),
        ("a function far from its neighbours' moves", w.far_bin, w.data, current, [], 0,
         ["WARNING    client %s: moved +0x150000, far from the moves of the functions around it" % w.far_name,
          "warnings: client %s: moved" % w.far_name], [warned]),
        ("two functions with the same first 16 bytes", w.long_bin, w.long_data, w.long_bin, [], 0,
         ["summary: OK: client 0 moved"], [same_as(lambda w: w.long_data)]),
        ("a proposal leaves the address fields open", current, w.wild_data, None, [], 1,
         ["not found exactly once: client: %s" % w.wild_name], [wildcards_proposed]),
        ("a proposal lengthened past 16 tokens", w.long_bin, w.long_broken, None, [], 1,
         ["not found exactly once: client: %s;" % w.twin_a], [long_proposal]),
    ]


def side_by_side(work, items):
    """work(*item) for every item, four at a time (each runs a program and waits)."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for f in [pool.submit(work, *item) for item in items]:
            f.result()


def run_table(w, rows):
    # The first runs write the draft that the mended runs read.
    drafting = [(n, row) for n, row in enumerate(rows) if "--draft" in row[4]]
    side_by_side(lambda n, row: run_row(w, n, row), drafting)
    side_by_side(lambda n, row: run_row(w, n, row), [(n, row) for n, row in enumerate(rows) if "--draft" not in row[4]])


def run_row(w, number, row):
    what, new_bin, data, old_bin, extra, code, texts, checks = row
    if True:
        run = Run()
        run.what = what
        folder = os.path.join(w.work, "run%d" % number)
        os.makedirs(folder)
        run.out, run.draft, run.report = (os.path.join(folder, n) for n in ("out", "draft", "report.json"))
        given = []
        for bin_dir in (new_bin, old_bin):
            if bin_dir is None:
                given.append(None)
                continue
            how, _, path = bin_dir.rpartition(":")
            client, server = support.exes(path)
            given.append({"swapped:": (server, client), "twice:": (client, client)}.get(how + ":", (client, server)))
        arguments = ["--report", run.report]
        for e in extra:
            if e == "--draft":
                arguments += ["--draft", run.draft]
            elif e == "--mend-draft":
                # The draft of the updated release's first run, as a maintainer checked it.
                arguments += ["--mend", os.path.join(w.work, "run%d" % w.drafting, "draft")]
            else:
                arguments.append(e)
        # The new build's release texts: the data's own when the new client is the build the
        # data describes, else the updated release's.
        with open(given[0][0], "rb") as f:
            same_build = hashlib.sha256(f.read()).hexdigest() in open(os.path.join(data, "digests.txt")).read()
        release = support.release_of(data) if same_build else w.release
        command = [sys.executable, os.path.join(w.source, "tools", "update_mapping.py"),
                   "--client", given[0][0], "--server", given[0][1], "--data", data, "--out", run.out,
                   "--version", release[0], "--build", release[1]]
        if given[1]:
            command += ["--old-client", given[1][0], "--old-server", given[1][1]]
        r = support.run(command + arguments)
        run.stdout, said = r.stdout, r.stdout + r.stderr
        expect(r.returncode == code, "%s: exit %d, expected %d: %s" % (what, r.returncode, code, said[-1500:]))
        expect("Traceback" not in said, "%s: a traceback: %s" % (what, said[-1500:]))
        for text in texts:
            expect(text in said, "%s: the output does not hold %r: %s" % (what, text, said[-800:]))
        if code != 0:
            expect(not os.path.exists(run.out), "%s: %s written anyway" % (what, run.out))
        expect(not leftovers(folder), "%s: temporary files left: %s" % (what, leftovers(folder)))
        for check in checks:
            check(w, run)


# ---------------------------------------------------------------------------------------------
# Damaged inputs: (what, client, server, data damage, extra arguments, expected texts).

def damaged(w):
    data = w.data
    client, server = support.exes(w.current)
    image = PeImage(client)
    text = image.code_sections()[0]
    pe = struct.unpack_from("<I", image.data, 0x3C)[0]
    section_header = pe + 24 + struct.unpack_from("<H", image.data, pe + 20)[0]
    rows = support.read_rows(os.path.join(data, "client_mapping.tsv"))
    top = max(int(r[1], 16) for r in rows)
    top_name = [r[0] for r in rows if int(r[1], 16) == top][0]
    copied = "server.getPlayers"
    copied_rva = int(next(r[1] for r in rows if r[0] == copied), 16)
    spare_rva = 0x700000  # int3 filler between the mapped functions and the stand-in's own code

    def shrink_text(d):
        # .text's virtual size ends inside the last function's signature: its bytes are in the
        # file, but no section maps them.
        struct.pack_into("<I", d, section_header + 8, top + 8 - text.rva)

    def copy_function(d):
        at = text_offset(image, copied_rva)
        d[text_offset(image, spare_rva):text_offset(image, spare_rva) + 16] = d[at:at + 16]

    def without_unwind_table(d):
        struct.pack_into("<II", d, pe + 24 + 112 + 24, 0, 0)

    def bigger(name, size):
        return damaged_data.edit_line("client_mapping.tsv", 1 + [r[0] for r in rows].index(name),
                                      damaged_data.field(2, str(size)))

    bad_translation = os.path.join(w.work, "bad_translation.tsv")
    with open(os.path.join(data, "rva_translation.tsv"), encoding="ascii") as f:
        lines = f.read().split("\n")
    lines[7] = damaged_data.field(1, "0xabc")(lines[7])
    with open(bad_translation, "w", encoding="ascii", newline="") as f:
        f.write("\n".join(lines))
    cases = [
        ("client not a PE image", os.path.join(data, "release.txt"), server, None, [],
         ["--client " + os.path.join(data, "release.txt") + ": not a PE image (no MZ header)"]),
        ("server without PE signature", client, lambda p: patched(server, p, lambda d: d.__setitem__(
            slice(0x40, 0x44), b"XE\0\0")), None, [], ["server64.exe: not a PE image (no PE signature at 0x40)"]),
        ("client truncated in its headers", lambda p: patched(client, p, lambda d: d.__delitem__(slice(0x100, None))),
         server, None, [], ["tidewright64.exe: truncated: the section table"]),
        ("server truncated in its code", client, lambda p: patched(server, p, lambda d: d.__delitem__(
            slice(len(d) // 2, None))), None, [], ["server64.exe: truncated: section .text needs"]),
        ("client's unwind table outside every section",
         lambda p: patched(client, p, lambda d: struct.pack_into("<II", d, pe + 24 + 112 + 24, 0x7FFFF000, 0x30)),
         server, None, [], ["tidewright64.exe: the exception directory (0x7FFFF000, 0x30 bytes) lies outside every section"]),
        ("server's unwind table of part entries",
         client, lambda p: patched(server, p, lambda d: struct.pack_into("<II", d, pe + 24 + 112 + 24, 0x1000, 0x31)),
         None, [], ["server64.exe: the exception directory's size 0x31 is not a whole number of entries"]),
        ("client empty", lambda p: patched(client, p, lambda d: d.clear()), server, None, [],
         ["tidewright64.exe: not a PE image"]),
        ("client missing", os.path.join(w.work, "no-such.exe"), server, None, [],
         ["--client " + os.path.join(w.work, "no-such.exe") + ": cannot read"]),
        ("signature outside every section", lambda p: patched(client, p, shrink_text), server, None, [],
         ["tidewright64.exe: %s: the signature at file offset 0x%X falls outside every section"
          % (top_name, text_offset(image, top))]),
        ("signature found twice", lambda p: patched(client, p, copy_function), server, None, [],
         ["AMBIGUOUS  %s" % copied, "found 2 times: 0x%X, 0x%X" % (copied_rva, spare_rva),
          "summary: FAILED: not found exactly once: client: %s;" % copied]),
        # Without an unwind table the data's size is kept where it fits: this one does not.
        ("size runs into the next function", lambda p: patched(client, p, without_unwind_table), server,
         bigger("log", 100000), [],
         ["SIZE       log", "size 100000 does not fit", "size does not fit: client: log"]),
        ("translation of another build", client, server, None,
         ["--translation", os.path.join(w.truth, "rva_translation.tsv")], ["rule broken: server.", "translates to"]),
        ("translation file damaged", client, server, None, ["--translation", bad_translation],
         ["bad_translation.tsv:8: bad number"]),
        ("translation file missing", client, server, None,
         ["--translation", os.path.join(w.work, "missing.tsv")], ["missing.tsv: cannot read"]),
        ("signature of wildcards only", client, server,
         damaged_data.edit_line("server_mapping.tsv", 3, damaged_data.field(3, " ".join(["??"] * 16))), [],
         ["server_mapping.tsv: server.getAstroPos: signature '?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??' "
          "begins with a wildcard"]),
        ("signature of 65 tokens", client, server,
         damaged_data.edit_line("server_mapping.tsv", 3, damaged_data.field(3, " ".join(["48"] * 65))), [],
         ["server_mapping.tsv:4: bad signature"]),
        ("data folder missing", client, server, lambda folder: shutil.rmtree(folder), [], ["data: not a folder"]),
        ("version not a version", client, server, None, ["--version", "1.15.28-beta"], ["--version '1.15.28-beta'"]),
        ("build with a line feed", client, server, None, ["--build", "27113806\n"], ["--build '27113806\\n'"]),
        ("out in a missing folder", client, server, None, ["--out", os.path.join(w.work, "nowhere", "out")],
         ["--out %s: the folder it goes into does not exist" % os.path.join(w.work, "nowhere", "out")]),
        ("report in a missing folder", client, server, None, ["--report", os.path.join(w.work, "nowhere", "r.json")],
         ["--report %s: the folder it goes into does not exist" % os.path.join(w.work, "nowhere", "r.json")]),
        ("mend with a folder that is no draft", client, server, None, ["--mend", w.data],
         ["--mend %s: cannot read unverified.tsv" % w.data]),
    ]
    # Every damage the build's table reader refuses, given to the updater as its --data.
    for what, damage, named in damaged_data.DAMAGES:
        cases.append(("data: " + what, client, server, damage, [], [named]))
    return cases


def run_damaged(w, cases):
    side_by_side(lambda number, case: run_case(w, number, case), list(enumerate(cases)))


def run_case(w, number, case):
    what, client, server, damage, extra, named = case
    if True:
        folder = os.path.join(w.work, "case%d" % number)
        os.makedirs(folder)
        paths = []
        for kind, given in (("tidewright64.exe", client), ("server64.exe", server)):
            if callable(given):
                given(os.path.join(folder, kind))
                given = os.path.join(folder, kind)
            paths.append(given)
        data = os.path.join(folder, "data")
        shutil.copytree(w.data, data)
        if damage:
            damage(data)
        arguments = {"--out": os.path.join(folder, "out"), "--version": w.release[0], "--build": w.release[1]}
        for key, value in zip(extra[::2], extra[1::2]):
            arguments[key] = value
        command = [sys.executable, os.path.join(w.source, "tools", "update_mapping.py"),
                   "--client", paths[0], "--server", paths[1], "--data", data]
        for key, value in arguments.items():
            command += [key, value]
        r = support.run(command)
        said = r.stdout + r.stderr
        expect(r.returncode == 1, "%s: exit %d, expected 1: %s" % (what, r.returncode, said[-600:]))
        expect("Traceback" not in said, "%s: a traceback: %s" % (what, said[-1500:]))
        for text in named:
            expect(text in said, "%s: the output does not name %r: %s" % (what, text, said[-600:]))
        expect("nothing written" in r.stdout, "%s: no summary saying nothing was written" % what)
        expect(not os.path.exists(arguments["--out"]), "%s: %s written anyway" % (what, arguments["--out"]))
        expect(not leftovers(folder), "%s: temporary files left: %s" % (what, leftovers(folder)))


# ---------------------------------------------------------------------------------------------
# Where --out cannot be written or replaced (an immutable folder: root ignores permissions).

def immutable(path, on):
    return subprocess.run(["chattr", "+i" if on else "-i", path], capture_output=True, text=True)


def check_unwritable(w):
    client, server = support.exes(w.current)
    for what, make in (("--out in a folder that cannot be written", "parent"),
                       ("--out that cannot be replaced", "out")):
        folder = os.path.join(w.work, "locked-" + make)
        parent = os.path.join(folder, "parent")
        out = os.path.join(parent, "out")
        os.makedirs(parent)
        if make == "out":
            shutil.copytree(w.data, out)
        locked = parent if make == "parent" else out
        if not expect(immutable(locked, True).returncode == 0, "%s: chattr +i %s failed" % (what, locked)):
            continue
        try:
            r = support.run_updater(w.source, w.current, w.data, out, w.release)
        finally:
            immutable(locked, False)
        said = r.stdout + r.stderr
        expect(r.returncode == 1 and "--out %s: cannot be" % out in said or "--out %s: cannot write" % out in said,
               "%s: exit %d: %s" % (what, r.returncode, said[-600:]))
        expect(not leftovers(parent), "%s: temporary folders left: %s" % (what, leftovers(parent)))
        if make == "out":
            expect(not differing_files(w.data, out), "%s: the old folder was changed" % what)


def check_help(w):
    r = support.run([sys.executable, os.path.join(w.source, "tools", "update_mapping.py"), "--help"])
    for text in ["--old-client", "--old-server", "--draft", "--mend", "--report", "--translation", "Exit codes:",
                 "  0  the new mapping was written to OUT", "  2  bad arguments"]:
        expect(text in r.stdout, "--help does not hold %r" % text)
    expect(r.returncode == 0 and r.stdout.rstrip().endswith("bad arguments"), "--help ends: %r" % r.stdout[-80:])
    r = support.run([sys.executable, os.path.join(w.source, "tools", "update_mapping.py"), "--client", "x"])
    expect(r.returncode == 2, "missing arguments: exit %d" % r.returncode)


def main():
    source, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    parts = sys.argv[3:] or ["builds", "damaged"]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    w = World(source, work, "builds" in parts)
    summary = []
    if "builds" in parts:
        expect(len(w.changed) == 1, "updated release: %d functions with changed bytes, expected one" % len(w.changed))
        expect(len(w.shrunk) == 1, "updated release: %d functions shrank, expected one" % len(w.shrunk))
        rows = table(w)
        w.drafting = next(n for n, row in enumerate(rows) if "--draft" in row[4])
        run_table(w, rows)
        summary.append("%d builds" % len(rows))
    if "damaged" in parts:
        cases = damaged(w)
        run_damaged(w, cases)
        check_unwritable(w)
        check_help(w)
        summary.append("%d damaged inputs" % len(cases))
    return damaged_data.finish(failures, ", ".join(summary))


if __name__ == "__main__":
    sys.exit(main())
