#!/usr/bin/env python3
"""tools/update_mapping.py on the stand-in executables:

  - on the current release it gives back data/ byte for byte;
  - on the updated release (tools/gen_standin_update.py) it names the changed function and
    fails; with that signature mended in the input it fails on the old translation table and,
    given the new one, writes the updated release's true mapping byte for byte, the report
    telling every moved entry with its old and new RVA;
  - damaged executables, data and arguments each fail with a message naming the file (and the
    entry or line) and write nothing.

Usage: check_mapping_update.py SOURCE_DIR WORK_DIR
"""
import glob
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


def same_files(a, b):
    differing = []
    for name in FILES:
        with open(os.path.join(a, name), "rb") as f, open(os.path.join(b, name), "rb") as g:
            if f.read() != g.read():
                differing.append(name)
    return differing


def report_entries(text):
    """{(build, name): (status, detail)} from the report's entry lines."""
    entries, build = {}, None
    for line in text.split("\n"):
        if line.startswith("client: ") or line.startswith("server: "):
            build = line.split(":")[0]
        elif build and len(line) > 13 and line.startswith("  ") and line[2:13].strip() in (
                "found", "moved", "NOT FOUND", "AMBIGUOUS", "OUTSIDE"):
            name, detail = line[13:].split(None, 1)
            entries[(build, name)] = (line[2:13].strip(), detail.strip())
    return entries


def expected_entries(old, new):
    """The report lines the updater must give when the entries moved from old to new."""
    entries = {}
    for build, kind in (("client", "client_mapping.tsv"), ("server", "server_mapping.tsv")):
        for a, b in zip(support.read_rows(os.path.join(old, kind)), support.read_rows(os.path.join(new, kind))):
            entries[(build, a[0])] = ("found", a[1]) if a[1] == b[1] else ("moved", "%s -> %s" % (a[1], b[1]))
    return entries


def nothing_written(what, work, out):
    expect(not os.path.exists(out), "%s: %s written anyway" % (what, out))
    left = glob.glob(os.path.join(work, ".update_mapping-*"))
    expect(not left, "%s: temporary folders left behind: %s" % (what, left))


# ---------------------------------------------------------------------------------------------

def check_current_release(source, work, current):
    out = os.path.join(work, "current-out")
    r = support.run_updater(source, os.path.join(current, "tidewright64.exe"),
                            os.path.join(current, "server64.exe"), os.path.join(source, "data"), out,
                            support.release_of(os.path.join(source, "data")))
    if not expect(r.returncode == 0, "current release: exit %d: %s%s" % (r.returncode, r.stdout[-2000:], r.stderr)):
        return
    differing = same_files(os.path.join(source, "data"), out)
    expect(not differing, "current release: regenerated data differs from data/: %s" % differing)
    entries = report_entries(r.stdout)
    expect(entries == expected_entries(os.path.join(source, "data"), os.path.join(source, "data")),
           "current release: the report does not list all 388 entries as found in place")
    expect(len(entries) == 388, "current release: %d entry lines" % len(entries))
    expect("summary: OK: client 0 moved, server 0 moved" in r.stdout, "current release: summary: " + r.stdout[-300:])


def check_updated_release(source, work, updated):
    data, truth = os.path.join(source, "data"), os.path.join(updated, "data")
    changed = sorted(support.changed_signatures(data, truth))
    expect(len(changed) == 1, "updated release: %d functions with changed bytes, expected one" % len(changed))

    # The current mapping: the changed function is found nowhere; the run fails naming it.
    out = os.path.join(work, "updated-out")
    r = support.updated_release_run(source, updated, data, out)
    expect(r.returncode == 1, "updated release, current data: exit %d" % r.returncode)
    entries = report_entries(r.stdout)
    wanted = expected_entries(data, truth)
    for name in changed:
        for build in ("client", "server"):
            old_rva = next(row[1] for row in support.read_rows(os.path.join(data, build + "_mapping.tsv"))
                           if row[0] == name)
            expect(entries.get((build, name)) == ("NOT FOUND", "(was %s)" % old_rva),
                   "updated release: %s %s reported as %s" % (build, name, entries.get((build, name))))
            wanted.pop((build, name))
    expect(all(entries.get(k) == v for k, v in wanted.items()),
           "updated release: the other entries' lines do not tell where they moved")
    expect("summary: FAILED: not found exactly once: client: %s; server: %s; nothing written"
           % (", ".join(changed), ", ".join(changed)) in r.stdout,
           "updated release: summary does not name %s: %s" % (changed, r.stdout[-400:]))
    nothing_written("updated release, current data", work, out)

    # Mended, but with the current translation table: the moved server block breaks the rule
    # that each client RVA translates to its server RVA, entry by entry.
    mended = os.path.join(work, "mended")
    support.mend(data, truth, mended)
    r = support.updated_release_run(source, updated, mended, out, translation=False)
    expect(r.returncode == 1, "mended, old translation: exit %d" % r.returncode)
    broken = [line for line in r.stdout.split("\n") if line.startswith("  rule broken: ")]
    moves = expected_entries(mended, truth)
    moved_on_server_only = [name for (build, name), (status, _) in moves.items()
                            if build == "server" and status == "moved" and moves[("client", name)][0] == "found"]
    expect(moved_on_server_only, "updated release: no function moved on the server alone")
    for name in moved_on_server_only:
        expect(any(line.startswith("  rule broken: %s: client " % name) and "translates to" in line
                   for line in broken), "mended, old translation: %s not named" % name)
    nothing_written("mended, old translation", work, out)

    # Mended, with the new translation table: the true mapping of the updated release.
    r = support.updated_release_run(source, updated, mended, out)
    if expect(r.returncode == 0, "mended: exit %d: %s%s" % (r.returncode, r.stdout[-2000:], r.stderr)):
        differing = same_files(truth, out)
        expect(not differing, "mended: written mapping differs from the updated release's: %s" % differing)
        entries = report_entries(r.stdout)
        wanted = expected_entries(mended, truth)
        expect(entries == wanted, "mended: the report's entry lines differ from the moves")
        moved = sum(1 for status, _ in wanted.values() if status == "moved")
        expect(moved > 50, "updated release: only %d entries moved" % moved)
        expect("summary: OK: " in r.stdout, "mended: no summary line")
        expect(not glob.glob(os.path.join(work, ".update_mapping-*")), "mended: temporary folders left")

        # An existing mapping folder (the current one) is replaced as a whole; one that holds
        # other files too is not touched.
        in_place = os.path.join(work, "in-place")
        shutil.copytree(data, in_place)
        r = support.updated_release_run(source, updated, mended, in_place)
        expect(r.returncode == 0 and not same_files(truth, in_place),
               "replacing a mapping folder: exit %d, %s" % (r.returncode, r.stderr))
        with open(os.path.join(in_place, "notes.txt"), "w") as f:
            f.write("keep me\n")
        r = support.updated_release_run(source, updated, mended, in_place)
        expect(r.returncode == 1 and "notes.txt" in r.stderr and "not replaced" in r.stderr,
               "a folder with other files: exit %d, %s" % (r.returncode, r.stderr))
        expect(os.path.exists(os.path.join(in_place, "notes.txt")) and not same_files(truth, in_place),
               "a folder with other files was changed")


# ---------------------------------------------------------------------------------------------
# Damaged inputs: (what, how to make the case, what the message must name).

def text_offset(image, rva):
    s = next(s for s in image.code_sections() if s.rva <= rva < s.rva + s.raw_size)
    return s.raw_offset + rva - s.rva


def patched(path, out, change):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    change(data)
    with open(out, "wb") as f:
        f.write(data)


def last_function(data_dir):
    rows = support.read_rows(os.path.join(data_dir, "client_mapping.tsv"))
    top = max(int(r[1], 16) for r in rows)
    return top, [r[0] for r in rows if int(r[1], 16) == top][0]


def cases(source, work, current):
    data = os.path.join(source, "data")
    client, server = os.path.join(current, "tidewright64.exe"), os.path.join(current, "server64.exe")
    image = PeImage(client)
    text = image.code_sections()[0]
    section_header = struct.unpack_from("<I", image.data, 0x3C)[0] + 24 + \
        struct.unpack_from("<H", image.data, struct.unpack_from("<I", image.data, 0x3C)[0] + 20)[0]
    top, top_name = last_function(data)
    copied = "server.getPlayers"
    copied_rva = int(next(r[1] for r in support.read_rows(os.path.join(data, "client_mapping.tsv"))
                          if r[0] == copied), 16)
    spare_rva = 0x700000  # int3 filler between the mapped functions and the stand-in's own code

    def shrink_text(d):
        # .text's virtual size ends inside the last function's signature: its bytes are in the
        # file, but no section maps them.
        struct.pack_into("<I", d, section_header + 8, top + 8 - text.rva)

    def copy_function(d):
        at = text_offset(image, copied_rva)
        d[text_offset(image, spare_rva):text_offset(image, spare_rva) + 16] = d[at:at + 16]

    def bigger(name, size):
        def change(folder):
            damaged_data.edit_line("client_mapping.tsv", 1 + [r[0] for r in support.read_rows(
                os.path.join(folder, "client_mapping.tsv"))].index(name),
                damaged_data.field(2, str(size)))(folder)
        return change

    table = [
        # what, client, server, data damage, extra arguments, expected texts
        ("client not a PE image", os.path.join(data, "release.txt"), server, None, [],
         [os.path.join(data, "release.txt") + ": not a PE image (no MZ header)"]),
        ("server without PE signature", client, lambda p: patched(server, p, lambda d: d.__setitem__(
            slice(0x40, 0x44), b"XE\0\0")), None, [], ["server64.exe: not a PE image (no PE signature at 0x40)"]),
        ("client truncated in its headers", lambda p: patched(client, p, lambda d: d.__delitem__(slice(0x100, None))),
         server, None, [], ["tidewright64.exe: truncated: the section table"]),
        ("server truncated in its code", client, lambda p: patched(server, p, lambda d: d.__delitem__(
            slice(len(d) // 2, None))), None, [], ["server64.exe: truncated: section .text needs"]),
        ("client empty", lambda p: patched(client, p, lambda d: d.clear()), server, None, [],
         ["tidewright64.exe: not a PE image"]),
        ("client missing", os.path.join(work, "no-such.exe"), server, None, [],
         [os.path.join(work, "no-such.exe") + ": cannot read"]),
        ("signature outside every section", lambda p: patched(client, p, shrink_text), server, None, [],
         ["tidewright64.exe: %s: the signature at file offset 0x%X falls outside every section"
          % (top_name, text_offset(image, top))]),
        ("signature found twice", lambda p: patched(client, p, copy_function), server, None, [],
         ["AMBIGUOUS  %s" % copied, "found 2 times: 0x%X, 0x%X" % (copied_rva, spare_rva),
          "summary: FAILED: not found exactly once: client: %s;" % copied]),
        ("size runs into the next function", client, server, bigger("log", 100000), [],
         ["rule broken: client log: size 100000 runs past the next function"]),
        ("translation of another build", client, server, None,
         ["--translation", os.path.join(work, "updated", "data", "rva_translation.tsv")],
         ["rule broken: server.getMapID: client 0x5AA5F0 translates to 0x4B2A90, the server mapping has 0x4B2990"]),
        ("translation file damaged", client, server, None,
         ["--translation", os.path.join(work, "bad_translation.tsv")], ["bad_translation.tsv:8: bad number"]),
        ("translation file missing", client, server, None,
         ["--translation", os.path.join(work, "missing.tsv")], ["missing.tsv: cannot read"]),
        ("signature of wildcards only", client, server,
         damaged_data.edit_line("server_mapping.tsv", 3, damaged_data.field(3, " ".join(["??"] * 16))), [],
         ["server_mapping.tsv: server.getAstroPos: signature '?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??' "
          "begins with a wildcard"]),
        ("data folder missing", client, server, lambda folder: shutil.rmtree(folder), [], ["data: not a folder"]),
        ("version not a version", client, server, None, ["--version", "1.15.28-beta"], ["--version '1.15.28-beta'"]),
        ("build with a line feed", client, server, None, ["--build", "27113806\n"], ["--build '27113806\\n'"]),
        ("out in a missing folder", client, server, None, ["--out", os.path.join(work, "nowhere", "out")],
         ["the folder it goes into does not exist"]),
    ]
    # Every damage the build's table reader refuses, given to the updater as its --data.
    for what, damage, named in damaged_data.DAMAGES:
        table.append(("data: " + what, client, server, damage, [], [named]))
    damaged_data.edit_line("rva_translation.tsv", 7, damaged_data.field(1, "0xabc"))(
        shutil.copytree(data, os.path.join(work, "bad_translation")))
    shutil.copy(os.path.join(work, "bad_translation", "rva_translation.tsv"), os.path.join(work, "bad_translation.tsv"))
    return table


def run_cases(source, work, table):
    release = support.release_of(os.path.join(source, "data"))
    for number, (what, client, server, damage, extra, named) in enumerate(table):
        folder = os.path.join(work, "case%d" % number)
        os.makedirs(folder)
        paths = []
        for kind, given in (("tidewright64.exe", client), ("server64.exe", server)):
            if callable(given):
                given(os.path.join(folder, kind))
                given = os.path.join(folder, kind)
            paths.append(given)
        data = os.path.join(folder, "data")
        shutil.copytree(os.path.join(source, "data"), data)
        if damage:
            damage(data)
        out = os.path.join(folder, "out")
        arguments = {"--out": out, "--version": release[0], "--build": release[1]}
        for key, value in zip(extra[::2], extra[1::2]):
            arguments[key] = value
        command = [sys.executable, os.path.join(source, "tools", "update_mapping.py"),
                   "--client", paths[0], "--server", paths[1], "--data", data]
        for key, value in arguments.items():
            command += [key, value]
        r = subprocess.run(command, capture_output=True, text=True)
        said = r.stdout + r.stderr
        expect(r.returncode == 1, "%s: exit %d, expected 1: %s" % (what, r.returncode, said[-600:]))
        expect("Traceback" not in said, "%s: a traceback: %s" % (what, said[-1500:]))
        for text in named:
            expect(text in said, "%s: the output does not name %r: %s" % (what, text, said[-600:]))
        expect("nothing written" in r.stdout, "%s: no summary saying nothing was written" % what)
        nothing_written(what, folder, arguments["--out"])


def main():
    source, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    current, updated = os.path.join(work, "current"), os.path.join(work, "updated")
    for command in ([os.path.join(source, "tools", "gen_standin_exe.py"), "--data", os.path.join(source, "data"),
                     "--out", current],
                    [os.path.join(source, "tools", "gen_standin_update.py"), "--data",
                     os.path.join(source, "data"), "--out", updated]):
        r = subprocess.run([sys.executable] + command, capture_output=True, text=True)
        if r.returncode != 0:
            print("FAIL %s: %s" % (command[0], r.stderr))
            return 1

    check_current_release(source, work, current)
    check_updated_release(source, work, updated)
    table = cases(source, work, current)
    run_cases(source, work, table)

    return damaged_data.finish(failures, "%d damaged inputs" % len(table))


if __name__ == "__main__":
    sys.exit(main())
