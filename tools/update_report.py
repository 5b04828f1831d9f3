"""The mapping updater's reports: the lines for the person (every entry, the repairs, the
translation rows split or unplaced) and the JSON report for programs (every function found,
moved, unchanged or broken; every translation row confirmed, carried or unplaced; warnings).
"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import translation_carry  # noqa: E402


class ReportError(Exception):
    pass


def report_build(build, out):
    out.append("%s: %s" % (build.kind, build.image.path))
    out.append("  sha256 %s" % build.digest)
    if build.old_image is not None:
        out.append("  old build %s (the build --data describes)" % build.old_image.path)
    out.append("  sizes from %s" % ("its unwind table (.pdata)" if build.has_unwind
                                    else "the old mapping (no unwind table): kept where they still fit"))
    width = max(len(row[0]) for row in build.rows)
    counts = {"found": 0, "moved": 0, "not found": 0, "found more than once": 0, "outside": 0}
    errors, repaired = [], set()
    for i, row in enumerate(build.rows):
        name, places = row[0].ljust(width), build.found[i]
        outside = [p for p in places if p[2] is None]
        if outside:
            counts["outside"] += 1
            offsets = ", ".join("file offset 0x%X" % p[1] for p in outside)
            errors.append("%s: %s: the signature at %s falls outside every section"
                          % (build.image.path, row[0], offsets))
            out.append("  OUTSIDE    %s  %s: outside every section" % (name, offsets))
        elif not places:
            counts["not found"] += 1
            out.append("  NOT FOUND  %s  (was 0x%X)" % (name, row[1]))
        elif len(places) > 1:
            counts["found more than once"] += 1
            out.append("  AMBIGUOUS  %s  found %d times: %s"
                       % (name, len(places), ", ".join("0x%X" % p[2] for p in places if p[2] is not None)))
        elif build.new_rva[i] == row[1]:
            counts["found"] += 1
            out.append("  found      %s  0x%X" % (name, build.new_rva[i]))
        else:
            counts["moved"] += 1
            out.append("  moved      %s  0x%X -> 0x%X" % (name, row[1], build.new_rva[i]))
        if build.new_rva[i] is None and row[0] not in repaired and row[0] in build.repairs:
            repaired.add(row[0])
            out.extend(build.repairs[row[0]].lines(" " * 13))
        size, source = build.sizes[i]
        if build.new_rva[i] is not None and size is None:
            out.append("  SIZE       %s  %s" % (name, source))
        elif size is not None and size != row[2]:
            out.append("  size       %s  %d -> %d (%s)" % (name, row[2], size, source))
        if row[0] in build.mended and build.new_rva[i] is not None:
            out.append("  mended     %s  signature from the draft" % name)
    for w in build.warnings:
        out.append("  WARNING    " + w)
    out.append("  %s: %d entries, %d found in place, %d moved, %d not found, %d found more than once"
               % (build.kind, len(build.rows), counts["found"], counts["moved"], counts["not found"],
                  counts["found more than once"])
               + (", %d outside every section" % counts["outside"] if counts["outside"] else ""))
    return errors, counts["moved"]


def report_translation(result, out):
    if result is None:
        return
    table, outcomes, source = result
    counts = {s: 0 for s in (translation_carry.CONFIRMED, translation_carry.CARRIED, translation_carry.UNPLACED)}
    split = 0
    for o in outcomes:
        counts[o.status] += 1
        split += len(o.pieces) > 1
    out.append("translation: %d rows -> %d rows (%s): %d confirmed, %d carried, %d unplaced, %d split"
               % (len(outcomes), len(table), source, counts["confirmed"], counts["carried"],
                  counts["unplaced"], split))
    for o in outcomes:
        if len(o.pieces) > 1:
            out.append("  split      from 0x%X to 0x%X length 0x%X -> %s" % (o.row + (", ".join(
                "0x%X->0x%X+0x%X" % p for p in o.pieces),)))
        for part in o.unplaced:
            out.append("  UNPLACED   from 0x%X to 0x%X length 0x%X" % part)


def unplaced_parts(result):
    return [] if result is None else [part for o in result[1] for part in o.unplaced]


def json_report(path, args, builds, result, warnings, failure):
    def functions(build):
        items = []
        if len(build.sizes) < len(build.rows):
            return []   # the run stopped before the functions were measured
        for i, row in enumerate(build.rows):
            item = {"name": row[0], "old_rva": row[1], "new_rva": build.new_rva[i],
                    "status": build.status(i), "old_size": row[2], "size": build.sizes[i][0],
                    "size_source": build.sizes[i][1], "places": [p[2] for p in build.found[i]],
                    "signature": build.signatures[i]}
            if row[0] in build.repairs and build.new_rva[i] is None:
                item["repair"] = build.repairs[row[0]].as_json()
            items.append(item)
        return items

    report = {
        "result": "failed" if failure else "written",
        "failure": failure,
        "out": None if failure else args.out,
        "warnings": warnings,
        "builds": {b.kind: {"path": b.image.path, "sha256": b.digest,
                            "old_path": b.old_image.path if b.old_image else None,
                            "unwind_table": b.has_unwind, "functions": functions(b)} for b in builds},
    }
    if result is not None:
        table, outcomes, source = result
        report["translation"] = {
            "source": source, "old_rows": len(outcomes), "new_rows": len(table),
            "rows": [{"from": o.row[0], "to": o.row[1], "length": o.row[2], "status": o.status,
                      "new": [list(p) for p in o.pieces], "unplaced": [list(p) for p in o.unplaced],
                      "cut": o.cut} for o in outcomes]}
    write_json(path, report)


def write_json(path, report):
    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(prefix=".update_mapping-", dir=directory)
    except OSError as e:
        raise ReportError("--report %s: cannot write: %s" % (path, e.strerror or e))
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            json.dump(report, f, indent=1)
            f.write("\n")
        os.replace(tmp, path)
    except OSError as e:
        raise ReportError("--report %s: cannot write: %s" % (path, e.strerror or e))
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
