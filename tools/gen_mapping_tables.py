#!/usr/bin/env python3
"""Turns the game mapping in data/ into C++ constant tables (run by the build).

Writes into OUT_DIR:
  mapping_tables.hpp        client_mapping, server_mapping, mapping_version, mapping_build
                            (inline constexpr) and the declaration of rva_translation
  rva_translation_table.cpp the constexpr definition of rva_translation

Every line of the data files is checked against its format; a file that does not match stops
the build with the file, the line and what is wrong. Properties of the data beyond its format
(the recorded rows, the table's shape) are the data tests' business, not this tool's.

With --public-out PUBLIC_DIR it also writes PUBLIC_DIR/tw/game_functions.hpp, the mapping's
named game functions for mods: one constant per function, its client-build RVA.

Usage: gen_mapping_tables.py --data DATA_DIR --out OUT_DIR [--public-out PUBLIC_DIR]
"""
import argparse
import os
import re
import sys

NAME = re.compile(r"^[A-Za-z][A-Za-z0-9_.]{2,38}$")
HEX = re.compile(r"^0x(0|[1-9A-F][0-9A-F]{0,7})$")
DECIMAL = re.compile(r"^(0|[1-9][0-9]{0,9})$")
# 16 to 64 tokens: the runtime's signature parser takes up to 64.
SIGNATURE = re.compile(r"^([0-9A-F]{2}|\?\?)( ([0-9A-F]{2}|\?\?)){15,63}$")
DIGEST = re.compile(r"^[0-9a-f]{64}$")
VERSION = re.compile(r"^[0-9]+(\.[0-9]+)*$")
BUILD = re.compile(r"^[0-9]+$")


class DataError(Exception):
    pass


def read_lines(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise DataError("%s: cannot read: %s" % (path, e.strerror))
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError:
        raise DataError("%s: not ASCII text" % path)
    if not text:
        raise DataError("%s: empty file" % path)
    if not text.endswith("\n") or "\r" in text:
        raise DataError("%s: lines must end with a line feed (and only that)" % path)
    return text[:-1].split("\n")


def fail(path, number, message):
    raise DataError("%s:%d: %s" % (path, number, message))


def u32(path, number, text, pattern, base):
    if not pattern.match(text):
        fail(path, number, "bad number %r" % text)
    value = int(text, base)
    if value > 0xFFFFFFFF:
        fail(path, number, "number %r beyond 32 bits" % text)
    return value


def read_table(path, header):
    lines = read_lines(path)
    if lines[0] != "\t".join(header):
        fail(path, 1, "header must be %r" % "\t".join(header))
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split("\t")
        if len(fields) != len(header):
            fail(path, number, "%d fields, expected %d" % (len(fields), len(header)))
        rows.append((number, fields))
    if not rows:
        fail(path, 1, "no rows")
    return rows


def read_mapping(path, with_group):
    header = ["name", "rva", "size"] + (["group"] if with_group else []) + ["signature"]
    entries = []
    for number, fields in read_table(path, header):
        name, rva, size = fields[0], fields[1], fields[2]
        signature = fields[-1]
        if not NAME.match(name):
            fail(path, number, "bad name %r" % name)
        if not SIGNATURE.match(signature):
            fail(path, number, "bad signature %r" % signature)
        group = u32(path, number, fields[3], DECIMAL, 10) if with_group else 0
        entries.append((name, u32(path, number, rva, HEX, 16),
                        u32(path, number, size, DECIMAL, 10), signature, group))
    return entries


def read_release(path):
    lines = read_lines(path)
    if len(lines) != 2:
        fail(path, len(lines), "expected two lines: version and build")
    version = lines[0][len("version "):] if lines[0].startswith("version ") else ""
    build = lines[1][len("build "):] if lines[1].startswith("build ") else ""
    if not VERSION.match(version):
        fail(path, 1, "expected 'version X.Y.Z'")
    if not BUILD.match(build):
        fail(path, 2, "expected 'build N'")
    return version, build


def read_digests(path):
    lines = read_lines(path)
    digests = {}
    for number, line in enumerate(lines, start=1):
        parts = line.split(" ")
        if len(parts) != 2 or parts[0] not in ("client", "server") or parts[0] in digests:
            fail(path, number, "expected 'client <digest>' or 'server <digest>' once each")
        if not DIGEST.match(parts[1]):
            fail(path, number, "digest must be 64 lower-case hex digits")
        digests[parts[0]] = parts[1]
    if len(digests) != 2:
        fail(path, len(lines), "expected a client and a server digest")
    return digests


def read_translation(path):
    rows = []
    for number, fields in read_table(path, ["from", "to", "length"]):
        row = tuple(u32(path, number, f, HEX, 16) for f in fields)
        # What the runtime's search relies on: rows in ascending order, none overlapping.
        if row[2] == 0:
            fail(path, number, "length 0")
        if row[0] + row[2] > 1 << 32:
            fail(path, number, "range runs past 32 bits")
        if rows and rows[-1][0] + rows[-1][2] > row[0]:
            fail(path, number, "from 0x%X lies below the end of the row before" % row[0])
        rows.append(row)
    return rows


def mapping_source(variable, digest, entries, with_group):
    lines = ["inline constexpr std::array<mapping_entry, game_mapping_rows> %s_entries{{" % variable]
    for name, rva, size, signature, group in entries:
        lines.append('    {"%s", 0x%X, %d, "%s", %d},'
                     % (name, rva, size, signature, group if with_group else 0))
    lines += ["}};", 'inline constexpr game_mapping %s{"%s", %s_entries};' % (variable, digest, variable)]
    return "\n".join(lines)


def write_file(path, text):
    with open(path + ".tmp", "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "concept", "const", "consteval", "constexpr", "constinit", "continue", "default", "delete",
    "do", "double", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
    "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept",
    "not", "nullptr", "operator", "or", "private", "protected", "public", "register", "requires",
    "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "while", "xor", "all", "rva_of",
}


def function_identifiers(path, entries):
    """The C++ name of each function: its mapping name with '.' as '_'."""
    names = {}
    for number, (name, _rva, _size, _signature, _group) in enumerate(entries, start=2):
        identifier = name.replace(".", "_")
        if identifier in CPP_KEYWORDS:
            fail(path, number, "name %r cannot be a C++ name" % name)
        if identifier in names:
            fail(path, number, "name %r gives the same C++ name as %r" % (name, names[identifier]))
        names[identifier] = name
    return list(names.keys())


def functions_header(path, entries):
    identifiers = function_identifiers(path, entries)
    constants = "\n".join(
        "inline constexpr std::uint32_t %s = 0x%X; // %s, %d bytes" % (identifier, rva, name, size)
        for identifier, (name, rva, size, _signature, _group) in zip(identifiers, entries))
    table = "\n".join('    {"%s", 0x%X},' % (name, rva) for name, rva, _size, _signature, _group in entries)
    return """// Generated by tools/gen_mapping_tables.py from data/client_mapping.tsv. Do not edit.
#pragma once
// The game's named functions, as the mapping names them: each constant is the function's
// client-build RVA (the mapping's name with '.' written as '_'), for tw::mod::game_address,
// which turns it into the function's address in the running build (client or server):
//     void* f = tw::mod::game_address(tw::mod::game_functions::server_getPlayers);
// The runtime checks every one of them against the running game before a mod starts; on a
// build the mapping does not describe game_address gives null for all of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw::mod::game_functions {

%s

struct named_function {
    std::string_view name; // as in the mapping, "server.getPlayers"
    std::uint32_t rva;     // client-build RVA
};
inline constexpr std::size_t count = %d;
inline constexpr named_function all[count] = {
%s
};

// The client-build RVA of the function named name ("server.getPlayers"), or 0 for a name the
// mapping does not have.
constexpr std::uint32_t rva_of(std::string_view name) noexcept {
    for (const named_function& f : all)
        if (f.name == name) return f.rva;
    return 0;
}

} // namespace tw::mod::game_functions
""" % (constants, len(entries), table)


def generate(data_dir, out_dir, public_out=None):
    # A draft of tools/update_mapping.py holds guesses a person has not checked yet.
    draft_list = os.path.join(data_dir, "unverified.tsv")
    if os.path.exists(draft_list):
        raise DataError("%s: a draft's list of unverified functions: check them and make the mapping "
                        "with tools/update_mapping.py --mend" % draft_list)
    version, build = read_release(os.path.join(data_dir, "release.txt"))
    digests = read_digests(os.path.join(data_dir, "digests.txt"))
    client = read_mapping(os.path.join(data_dir, "client_mapping.tsv"), True)
    server = read_mapping(os.path.join(data_dir, "server_mapping.tsv"), False)
    translation = read_translation(os.path.join(data_dir, "rva_translation.tsv"))
    if len(server) != len(client):
        raise DataError("%s: %d rows, %s has %d: both list the same functions"
                        % (os.path.join(data_dir, "server_mapping.tsv"), len(server),
                           os.path.join(data_dir, "client_mapping.tsv"), len(client)))

    banner = "// Generated by tools/gen_mapping_tables.py from data/. Do not edit.\n"
    header = banner + """#pragma once
#include <array>
#include <cstddef>
#include <string_view>

#include "runtime/game/mapping_types.hpp"

namespace tw::game {

inline constexpr std::string_view mapping_version = "%s";
inline constexpr std::string_view mapping_build = "%s";

// The sizes of this mapping, as data/ has them.
inline constexpr std::size_t game_mapping_rows = %d;
inline constexpr std::size_t rva_translation_rows = %d;

%s

%s

// Defined in rva_translation_table.cpp (too large to parse in every file that names it).
extern const std::array<translation_range, rva_translation_rows> rva_translation;

} // namespace tw::game
""" % (version, build, len(client), len(translation), mapping_source("client_mapping", digests["client"], client, True),
       mapping_source("server_mapping", digests["server"], server, False))

    rows = "\n".join("    {0x%X, 0x%X, 0x%X}," % row for row in translation)
    source = banner + """#include "runtime/game/mapping_tables.hpp"

#include <cstddef>
#include <cstdint>

namespace tw::game {

constexpr std::array<translation_range, rva_translation_rows> rva_translation{{
%s
}};

namespace {

// What the search in translate_rva relies on.
constexpr bool rows_searchable() {
    for (std::size_t i = 0; i < rva_translation.size(); ++i) {
        const translation_range& row = rva_translation[i];
        if (row.length == 0 || row.from + std::uint64_t{row.length} > 0x100000000ull) return false;
        if (i + 1 < rva_translation.size() &&
            row.from + std::uint64_t{row.length} > rva_translation[i + 1].from)
            return false;
    }
    return true;
}
static_assert(rows_searchable(), "rva_translation must be sorted, non-overlapping, rows non-empty");

} // namespace
} // namespace tw::game
""" % rows

    os.makedirs(out_dir, exist_ok=True)
    write_file(os.path.join(out_dir, "mapping_tables.hpp"), header)
    write_file(os.path.join(out_dir, "rva_translation_table.cpp"), source)
    if public_out is not None:
        public_dir = os.path.join(public_out, "tw")
        os.makedirs(public_dir, exist_ok=True)
        write_file(os.path.join(public_dir, "game_functions.hpp"),
                   functions_header(os.path.join(data_dir, "client_mapping.tsv"), client))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--public-out")
    args = parser.parse_args()
    try:
        generate(args.data, args.out, args.public_out)
    except DataError as e:
        print("gen_mapping_tables: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
