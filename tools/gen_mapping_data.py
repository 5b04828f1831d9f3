#!/usr/bin/env python3
"""Writes the embedded mapping of game release 1.15.27 (build 26998475) into data/.

The game's own executables are not part of this tree, so this tool writes a stand-in release
that keeps every recorded property of the real one: the 194 names in their order and groups,
the recorded RVAs and sizes, the names that share one function, the rows whose size or
signature differs between the builds, the recorded translation rows and the shape of the
translation table (row count, gaps, length range, end). Everything else (other RVAs, sizes,
signature bytes, translation rows) is drawn from fixed-seed generators with integer arithmetic
only, so every run on every machine writes the same bytes. Each part draws from its own
generator, so changing one part leaves the others as they are.

Besides the recorded properties, the data keeps these for the stand-in game:
  - each mapped function lies inside one translation row;
  - the per-frame and text-assign functions (client 0x8DC720..0x8DC7FF) and the game data
    block (client 0xCEFDD0..0xCF6BFF) each lie inside one translation row;
  - client 0xB792A0 (the text object class) lies in a gap;
  - the translation is one-to-one: no two rows reach the same server byte.

Usage: gen_mapping_data.py [--out DIR]    (DIR defaults to data/ beside tools/)
digests.txt is written (with zero digests) only when DIR has none yet: the real digests belong
to the executables built from these tables and are kept across regenerations.
"""
import argparse
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mapping_data  # noqa: E402

VERSION = "1.15.27"
BUILD = "26998475"
M64 = (1 << 64) - 1

# The 194 names in stored order, one list per group.
GROUPS = [
    [  # group 0
        "matrix.position", "server.getPlayers", "server.getAstroPos", "server.getPlayerName",
        "server.getPlayerPos", "server.setPlayerPos", "server.getPlayerCharacterID",
        "server.getPlayerLookDirection", "server.spawnCharacter", "server.spawnAnimal",
        "server.spawnCreature", "server.spawnEquipment", "server.getCharacterData",
        "server.killCharacter", "server.reviveCharacter", "server.setCharacterData",
        "server.setCharacterItem", "server.getCharacterItem", "server.setCharacterSeated",
        "server.setCreatureSeated", "server.setSeated", "server.getCharacterVehicle",
        "server.setCreatureMoveTarget", "server.setCharacterTooltip",
        "server.setCreatureTooltip", "server.banPlayer", "server.kickPlayer",
        "server.addAdmin", "server.removeAdmin", "server.addAuth", "server.removeAuth",
        "server.setAITargetCharacter", "server.setAICharacterTeam",
        "server.setAICharacterTargetTeam", "server.getOilDeposits",
    ],
    [  # group 1
        "property.checkbox", "property.slider", "server.spawnAddonVehicle",
        "server.spawnVehicleSavefile", "server.spawnVehicle", "server.despawnVehicle",
        "server.despawnVehicleGroup", "server.getVehiclePos", "server.setVehiclePos",
        "server.resetVehicleState", "server.setVehiclePosSafe", "server.moveVehicle",
        "server.moveVehicleSafe", "server.getVehicleData", "server.getVehiclesByName",
        "server.getVehicleComponents", "server.getVehicleGroup", "server.setVehicleEditable",
        "server.setVehicleInvulnerable", "server.setVehicleShowOnMap", "server.cleanVehicles",
        "server.getVideoTutorial", "server.getTutorial", "server.setTutorial",
        "server.getVehicleFireCount", "server.setVehicleTooltip",
        "server.getVehicleSimulating", "server.getVehicleLocal",
        "server.setVehicleTransponder", "server.spawnVehicleRope", "server.setVehicleSeat",
        "server.getVehicleSeat", "server.getVehicleSign", "server.pressVehicleButton",
        "server.getVehicleButton", "server.setVehicleKeypad", "server.getVehicleDial",
        "server.setVehicleTank", "server.getVehicleTank", "server.setVehicleBattery",
        "server.getVehicleBattery", "server.setVehicleHopper", "server.getVehicleHopper",
        "server.setVehicleWeapon", "server.getVehicleWeapon", "server.getVehicleRopeHook",
        "server.setAITarget", "server.setAIState", "server.getAITarget",
        "server.setAITargetVehicle", "server.setAIVehicleTeam", "server.dlcWeapons",
    ],
    [  # group 2
        "server.getMapID", "server.removeMapID", "server.addMapObject",
        "server.removeMapObject", "server.addMapLine", "server.removeMapLine",
        "server.addMapLabel", "server.removeMapLabel", "server.getZones", "server.isInZone",
        "server.setCurrency", "server.getCurrency", "server.getResearchPoints",
        "server.getOceanTransform", "server.getTileTransform", "server.getTile",
        "server.getStartTile", "server.getDateValue", "server.getDate", "server.getWeather",
        "server.setWeather", "server.getTime", "server.getTimeMillisec",
        "server.getTilePurchased", "server.getOceanFloor", "server.pathfindOcean",
        "server.pathfind", "server.clearRadiation", "server.getSeasonalEvent",
        "server.spawnExplosion", "server.spawnTsunami", "server.spawnWhirlpool",
        "server.cancelGerstner", "server.spawnTornado", "server.spawnMeteor",
        "server.spawnMeteorShower", "server.spawnVolcano", "server.getVolcanos",
        "server.getTileInventory", "server.setTileInventory", "server.getOilSpill",
        "server.setOilSpill", "server.clearOilSpill", "server.getFishData",
        "server.getFishHotspots",
    ],
    [  # group 3
        "matrix.multiply", "matrix.multiplyXYZW", "matrix.invert", "matrix.transpose",
        "matrix.identity", "matrix.rotationX", "matrix.rotationY", "matrix.rotationZ",
        "matrix.translation", "matrix.distance", "matrix.rotationToFaceXZ",
        "server.getPlaylistPath", "server.getAddonPath", "server.setGroupPos",
        "server.setGroupPosSafe", "server.moveGroup", "server.moveGroupSafe",
        "server.isLocationClear", "server.spawnObject", "server.despawnObject",
        "server.getObjectPos", "server.setObjectPos", "server.getObjectSimulating",
        "server.getObjectData", "server.save", "server.spawnMissionLocation",
        "server.spawnAddonLocation", "server.spawnThisPlaylistMissionLocation",
        "server.spawnThisAddonLocation", "server.spawnNamedAddonLocation",
        "server.spawnMissionComponent", "server.spawnAddonComponent",
        "server.getPlaylistCount", "server.getAddonCount", "server.getPlaylistData",
        "server.getAddonData", "server.getLocationData", "server.getLocationComponentData",
        "server.spawnFire", "server.setFireData", "server.getFireData",
        "server.getGameSettings", "server.setGameSetting", "server.httpGet",
        "server.isInTransformArea", "server.setPopup", "server.setPopupScreen",
        "server.removePopup", "server.addDamage", "server.getStartIsland",
        "server.getPlaylistIndexByName", "server.getPlaylistIndexCurrent",
        "server.getAddonIndex", "server.getLocationIndex", "server.dlcArid", "server.dlcSpace",
        "server.isDev",
    ],
    [  # group 4
        "log", "server.announce", "server.command", "server.notify", "server.setAudioMood",
    ],
]

# Names that share one function (the same rva in both builds).
SHARED = [
    ["server.getCharacterData", "server.getObjectData"],
    ["server.setCharacterSeated", "server.setCreatureSeated", "server.setSeated"],
    ["server.setCharacterTooltip", "server.setCreatureTooltip"],
    ["server.spawnVehicleSavefile", "server.spawnVehicle"],
    ["server.getStartTile", "server.getStartIsland"],
    ["server.getPlaylistPath", "server.getAddonPath"],
    ["server.spawnMissionLocation", "server.spawnAddonLocation"],
    ["server.spawnThisPlaylistMissionLocation", "server.spawnThisAddonLocation",
     "server.spawnNamedAddonLocation"],
    ["server.spawnMissionComponent", "server.spawnAddonComponent"],
    ["server.getPlaylistCount", "server.getAddonCount"],
    ["server.getPlaylistData", "server.getAddonData"],
]

# Rows whose size differs between the builds: (client size, server size).
SIZE_BY_BUILD = {
    "server.banPlayer": (299, 303),
    "server.addAdmin": (299, 303),
    "server.removeAdmin": (299, 303),
    "server.addAuth": (299, 303),
    "server.removeAuth": (299, 303),
    "server.getVideoTutorial": (234, 218),
    "server.save": (318, 655),
    "server.isDev": (76, 0),
}

# Rows whose server signature differs from the client's.
OWN_SERVER_SIGNATURE = ["server.getVideoTutorial", "server.save", "server.isDev"]

# Recorded rows: name -> (client rva, server rva, size).
RECORDED = {
    "matrix.position": (0x330960, 0x2431A0, 354),
    "server.getPlayers": (0x5A10E0, 0x4A9490, 1282),
    "property.checkbox": (0x59F440, 0x4A77F0, 611),
    "server.getMapID": (0x5AA5F0, 0x4B2990, 347),
    "matrix.multiply": (0x32F540, 0x241D80, 381),
    "log": (0x32F330, 0x241B70, 519),
    "server.setAudioMood": (0x5A6790, 0x4AEB40, 673),
}

CLIENT_RVA_RANGE = (0x32F330, 0x5BAE60)
SERVER_RVA_RANGE = (0x241B70, 0x4C3320)

# Recorded translation rows (from, to, length) and the table's shape.
FIRST_ROWS = [(0x0, 0x0, 0x3D), (0x1020, 0x8B640, 0x50), (0x1CA0, 0x1000, 0x821C2)]
LAST_ROW = (0xD1F770, 0xADF3C0, 0x81)
ROW_COUNT = 23770
GAP_COUNT = 22244
LONGEST_ROW = 532930

# Client locations of the stand-in game and where they land on the server.
PER_FRAME_RANGE = (0x8DC720, 0x8DC800)      # per-frame and text-assign functions
PER_FRAME_SERVER = 0x6F4540                  # server rva of 0x8DC720
GAME_DATA_RANGE = (0xCEFDD0, 0xCF6C00)      # text structures ... object table end
GAME_DATA_PROBE = (0xCEFE40, 0xAB24B0)       # one client rva of the block and its server rva
CLASS_WITHOUT_SERVER = 0xB792A0              # the text object class: client build only

# Address deltas (client rva - server rva) of the code blocks that hold the mapped functions:
# the low block (log and matrix maths) and three rows of the high block (the rest).
LOW_DELTA = RECORDED["log"][0] - RECORDED["log"][1]
HIGH_DELTAS = (RECORDED["server.getPlayers"][0] - RECORDED["server.getPlayers"][1],
               RECORDED["server.getMapID"][0] - RECORDED["server.getMapID"][1],
               CLIENT_RVA_RANGE[1] - SERVER_RVA_RANGE[1])


class Rng:
    """splitmix64: small, fast and the same everywhere."""

    def __init__(self, label):
        digest = hashlib.sha256(("tidewright %s %s %s" % (VERSION, BUILD, label)).encode()).digest()
        self.state = int.from_bytes(digest[:8], "little")

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & M64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        return z ^ (z >> 31)

    def below(self, n):
        """Uniform in [0, n)."""
        limit = (1 << 64) - (1 << 64) % n
        while True:
            x = self.next()
            if x < limit:
                return x % n

    def between(self, lo, hi):
        """Uniform in [lo, hi]."""
        return lo + self.below(hi - lo + 1)

    def choice(self, items):
        return items[self.below(len(items))]

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]

    def heavy(self, bits):
        """A value in [0, 2**bits) with a long tail: most small, a few large."""
        return self.below(1 << self.below(bits + 1))


def align16(value):
    return (value + 15) & ~15


def scale_to(rng, raw, minimums, total):
    """Integers proportional to raw, each at least its minimum, summing exactly to total."""
    assert sum(minimums) <= total, (sum(minimums), total)
    weight = sum(raw)
    values = [max(m, r * total // weight) for r, m in zip(raw, minimums)]
    diff = total - sum(values)
    order = [i for i in range(len(values)) if raw[i] > 0]   # a zero stays zero
    rng.shuffle(order)
    while diff > 0:
        for i in order[:diff]:
            values[i] += 1
        diff = total - sum(values)
    if diff < 0:
        order.sort(key=lambda i: values[i] - minimums[i], reverse=True)
        for i in order:
            take = min(-diff, values[i] - minimums[i])
            values[i] -= take
            diff += take
            if diff == 0:
                break
    assert sum(values) == total
    return values


# ---------------------------------------------------------------------------------------------
# Functions: which names share one, sizes, client RVAs.

class Function:
    def __init__(self, names):
        self.names = names
        self.rva = None
        self.client_size = None
        self.server_size = None
        self.signature = None          # list of byte values or None for a wildcard
        self.server_signature = None   # only where the server build has its own bytes

    @property
    def need(self):
        """Bytes the function occupies in either build (at least its 16 signature bytes)."""
        return max(self.client_size, self.server_size, 16)


def build_functions():
    by_name = {}
    functions = []
    sharing = {name: group for group in SHARED for name in group}
    for group in GROUPS:
        for name in group:
            if name in by_name:
                continue
            function = Function(sharing.get(name, [name]))
            functions.append(function)
            for n in function.names:
                by_name[n] = function
    for name, (client, server) in SIZE_BY_BUILD.items():
        by_name[name].client_size, by_name[name].server_size = client, server
    for name, (rva, _, size) in RECORDED.items():
        by_name[name].rva = rva
        by_name[name].client_size = by_name[name].server_size = size
    return functions, by_name


def random_sizes(rng, functions, budget):
    """Give every function without a size one, the random ones together about budget bytes."""
    free = [f for f in functions if f.client_size is None]
    if not free:
        return
    raw = [24 + rng.heavy(10) for _ in free]
    preset = sum(align16(f.need) for f in functions if f.client_size is not None)
    room = max(budget - preset, 48 * len(free))
    for f, r in zip(free, raw):
        f.client_size = f.server_size = max(40, r * room // sum(raw) - 8)


def place_between(rng, start, end, functions, extra=None):
    """Place functions (the first one at start) one after another so that the next recorded
    function begins at end; every slot is 16-aligned and holds its function in both builds."""
    extra = extra or {}
    random_sizes(rng, functions, (end - start) * 9 // 10)
    slots = [align16(f.need + extra.get(id(f), 0)) for f in functions]
    slack = end - start - sum(slots)
    assert slack >= 0 and slack % 16 == 0, (hex(start), slack)
    units = scale_to(rng, [1 + rng.heavy(4) for _ in slots], [0] * len(slots), slack // 16)
    rva = start
    for f, slot, unit in zip(functions, slots, units):
        assert f.rva in (None, rva)
        f.rva = rva
        rva += slot + 16 * unit
    assert rva == end


def place_open(rng, start, functions):
    """Place functions one after another from start with a little padding; returns the end."""
    random_sizes(rng, functions, 560 * len(functions))
    rva = start
    for f in functions:
        assert f.rva in (None, rva)
        f.rva = rva
        rva += align16(f.need) + 16 * rng.below(3)
    return rva


def lay_out_functions(functions, by_name):
    """Client RVAs: log and the matrix maths in a low block, the rest in a high block."""
    rng = Rng("function layout")
    low = [f for f in functions if f.names[0] == "log" or f.names[0].startswith("matrix.")]
    high = [f for f in functions if f not in low]

    fixed_low = [by_name["log"], by_name["matrix.multiply"], by_name["matrix.position"]]
    others = [f for f in low if f not in fixed_low]
    rng.shuffle(others)
    place_between(rng, fixed_low[0].rva, fixed_low[1].rva, [fixed_low[0]])
    place_between(rng, fixed_low[1].rva, fixed_low[2].rva, [fixed_low[1]] + others[:5])
    low_end = place_open(rng, fixed_low[2].rva, [fixed_low[2]] + others[5:])

    anchors = [by_name[n] for n in ("property.checkbox", "server.getPlayers",
                                    "server.setAudioMood", "server.getMapID")]
    others = [f for f in high if f not in anchors]
    rng.shuffle(others)
    last = others.pop()
    last.rva = CLIENT_RVA_RANGE[1]
    anchors.append(last)
    spans = [b.rva - a.rva for a, b in zip(anchors, anchors[1:])]
    counts = [len(others) * s // sum(spans) for s in spans]
    counts[-1] += len(others) - sum(counts)
    runs, at = [], 0
    for count in counts:
        runs.append(others[at:at + count])
        at += count
    # The high block's first two rows meet in front of getMapID with a short gap: leave room
    # there so that the server copy, 16 bytes closer, still holds the function before it.
    before_map_id = runs[2][-1] if runs[2] else anchors[2]
    for a, b, run in zip(anchors, anchors[1:], runs):
        place_between(rng, a.rva, b.rva, [a] + run, {id(before_map_id): 0x30})
    high_end = place_open(rng, last.rva, [last])

    # Where the second and third rows of the high block meet: at a function in the last run.
    tail = runs[3]
    third_row_start = tail[len(tail) * 3 // 10 + rng.below(len(tail) * 4 // 10)].rva
    return {
        "low": (fixed_low[0].rva - 16 * rng.between(1, 0x60), low_end + 16 * rng.below(0x40)),
        "high1": (anchors[0].rva - 16 * rng.between(1, 0x80),
                  align16(before_map_id.rva + before_map_id.need)),
        "high2": (anchors[3].rva, third_row_start),
        "high3": (third_row_start, high_end + 16 * rng.below(0x40)),
    }


# ---------------------------------------------------------------------------------------------
# Signatures: the first 16 bytes of each function, shaped like compiled x64 code.

# Instruction forms: hex bytes, "d" an 8-bit displacement or immediate, "r" a byte of a
# 32-bit relative address (the bytes a signature leaves open).
PROLOGUES = [
    lambda g: saves(g, "5C") + [g.choice(["57", "41 56", "41 57", "55"])] + [frame(g, 0x20)],
    lambda g: ["40 53", frame(g, 0x20)],
    lambda g: ["48 83 EC %02X" % (0x28 + 0x10 * g.below(6))],
    lambda g: ["4C 8B DC", "49 89 5B 08", g.choice(["49 89 6B 10", "49 89 73 10"]), "57",
               "48 81 EC %02X 01 00 00" % (0x10 * g.below(16))],
    lambda g: ["48 8B C4", "48 89 58 08", "48 89 68 10", "48 89 70 18", "48 89 78 20",
               g.choice(["41 56", "41 57"])],
    lambda g: ["40 55", g.choice(["53 56 57", "41 54 41 55 41 56 41 57", "56 57 41 56"]),
               g.choice(["48 8D 6C 24 D9", "48 8D 6C 24 E1", "48 8B EC"])],
    lambda g: [g.choice(["48 89 4C 24 08", "48 89 54 24 10", "89 54 24 10"]),
               "48 83 EC %02X" % (0x38 + 0x10 * g.below(4))],
    lambda g: [g.choice(["40 57", "40 56", "41 56"]), frame(g, 0x20)],
    lambda g: ["48 89 5C 24 10", "48 89 74 24 18", "55", "57", "41 56", "48 8B EC",
               frame(g, 0x40)],
    lambda g: ["40 53", g.choice(["56", "57", "55"]), frame(g, 0x28)],
]

BODY = [
    "48 8B D9", "48 8B F9", "48 8B F1", "48 8B DA", "48 8B F2", "48 8B FA", "49 8B F8",
    "49 8B D8", "4C 8B F1", "4C 8B F2", "8B DA", "8B F2", "33 FF", "33 DB", "33 C0",
    "45 33 C0", "45 33 C9", "48 85 C9", "48 85 D2", "0F 57 C0", "0F 29 74 24 d",
    "48 8B 01", "48 8B 41 d", "48 8B 49 d", "8B 41 d", "48 8D 4C 24 d", "48 8D 54 24 d",
    "4C 8D 44 24 d", "41 B8 d 00 00 00", "BA d 00 00 00", "B9 d 00 00 00", "74 d", "75 d",
    "0F B6 41 d", "F3 0F 10 41 d", "F3 0F 11 44 24 d", "48 83 C1 d", "48 8B CB", "48 8B CF",
    "48 8B D7", "E8 r r r r", "48 8B 05 r r r r", "48 8B 0D r r r r", "48 8D 15 r r r r",
    "48 8D 0D r r r r", "FF 15 r r r r", "48 8B 05 r r r r 48 33 C4 48 89 44 24 d",
]


def saves(g, first):
    """mov [rsp+8*k], reg for one to three callee-saved registers."""
    regs = [first] + [g.choice(["6C", "74", "7C"])]
    count = 1 + g.below(2)
    return ["48 89 %s 24 %02X" % (reg, 8 * (k + 1)) for k, reg in enumerate(regs[:count])]


def frame(g, least):
    return "48 83 EC %02X" % (least + 0x10 * g.below(5))


def code_bytes(g):
    """16 bytes of a function's start: a prologue, then body instructions. Returns (bytes,
    relative-address fields as lists of positions)."""
    forms = PROLOGUES[g.below(len(PROLOGUES))](g)
    while len(" ".join(forms).split()) < 16:
        forms.append(g.choice(BODY))
    values, fields = [], []
    for form in forms:
        field = []
        for token in form.split():
            if token == "d":
                values.append(0x08 * g.between(1, 0x1F))
            elif token == "r":
                field.append(len(values))
                values.append(g.below(256))
            else:
                values.append(int(token, 16))
        if field:
            fields.append([p for p in field if p < 16])
    return values[:16], [f for f in fields if f]


def signature_text(signature):
    return " ".join("??" if b is None else "%02X" % b for b in signature)


def make_signatures(functions, by_name):
    rng = Rng("signatures")
    seen = set()

    def fresh(wildcards=0):
        while True:
            values, fields = code_bytes(rng)
            if wildcards:
                if len(fields) != 1 or len(fields[0]) != wildcards:
                    continue
                for p in fields[0]:
                    values[p] = None
            text = signature_text(values)
            if text not in seen:
                seen.add(text)
                return values

    own_server = {id(by_name[n]) for n in OWN_SERVER_SIGNATURE}
    singles = [f for f in functions if len(f.names) == 1 and id(f) not in own_server]
    rng.shuffle(singles)
    wildcard_counts = dict(zip(map(id, singles), [4, 4, 1, 4, 3, 2, 4, 1, 4]))
    for f in functions:
        f.signature = fresh(wildcard_counts.get(id(f), 0))
    for name in OWN_SERVER_SIGNATURE:
        by_name[name].server_signature = fresh()
    # The server's isDev is a stub that returns false; its size is recorded as 0.
    stub = [0x32, 0xC0, 0xC3] + [0xCC] * 13
    assert signature_text(stub) not in seen
    by_name["server.isDev"].server_signature = stub


# ---------------------------------------------------------------------------------------------
# Translation table.

class Row:
    def __init__(self, start, length, to=None, fixed=False):
        self.start, self.length, self.to, self.fixed = start, length, to, fixed

    @property
    def end(self):
        return self.start + self.length


def anchored(start, end, delta):
    return Row(start, end - start, start - delta, fixed=True)


def lay_out_interval(rng, start, end, count, gaps, total_length):
    """count rows in [start, end): row lengths summing to total_length; gaps[i] says whether
    the i-th neighbouring pair of the interval's boundaries (count + 1 of them, including the
    ones to the rows outside) has a gap. Returns the rows and the client gap sizes."""
    lengths_raw, tiny = [], []
    for _ in range(count):
        if rng.below(256) == 0:
            tiny.append(len(lengths_raw))
        lengths_raw.append(16 + rng.below(1 << rng.between(4, 13)))
    lengths = scale_to(rng, lengths_raw, [1] * count, total_length)
    # A few rows of a byte or a handful (patched single instructions), taken from their
    # neighbours so that the total stays.
    for i in tiny:
        small = 1 if i == tiny[0] else 1 + rng.below(4)
        j = max((k for k in range(count) if k != i), key=lambda k: lengths[k])
        lengths[j] += lengths[i] - small
        lengths[i] = small
    gap_raw = [(1 + rng.below(1 << rng.between(2, 12))) if g else 0 for g in gaps]
    gap_min = [1 if g else 0 for g in gaps]
    gap_sizes = scale_to(rng, gap_raw, gap_min, end - start - total_length)
    rows, at = [], start
    for i in range(count):
        at += gap_sizes[i]
        rows.append(Row(at, lengths[i]))
        at += lengths[i]
    assert at + gap_sizes[count] == end
    return rows, gap_sizes


def build_translation(blocks):
    rng = Rng("translation")
    first = [Row(f, l, t, fixed=True) for f, t, l in FIRST_ROWS]
    low = anchored(*blocks["low"], LOW_DELTA)
    high = [anchored(*blocks["high%d" % (i + 1)], d) for i, d in enumerate(HIGH_DELTAS)]
    per_frame_delta = PER_FRAME_RANGE[0] - PER_FRAME_SERVER
    per_frame = anchored(PER_FRAME_RANGE[0] - 16 * rng.between(8, 0x100),
                         PER_FRAME_RANGE[1] + 16 * rng.between(8, 0x100), per_frame_delta)
    data_delta = GAME_DATA_PROBE[0] - GAME_DATA_PROBE[1]
    data = anchored(GAME_DATA_RANGE[0] - 16 * rng.between(4, 0x100),
                    GAME_DATA_RANGE[1] + 16 * rng.between(4, 0x100), data_delta)
    last = Row(LAST_ROW[0], LAST_ROW[2], LAST_ROW[1], fixed=True)
    hole = (CLASS_WITHOUT_SERVER - 16 * rng.between(2, 16),
            CLASS_WITHOUT_SERVER + 16 * rng.between(2, 16))

    # Chains of free rows between rows of known place in both builds: (left, right, client
    # intervals). The server order follows the client order inside a chain.
    chains = [
        (first[2], low, [(first[2].end, low.start)]),
        (low, high[0], [(low.end, high[0].start)]),
        (high[2], per_frame, [(high[2].end, per_frame.start)]),
        (per_frame, data, [(per_frame.end, hole[0]), (hole[1], data.start)]),
        (data, last, [(data.end, last.start)]),
    ]
    intervals = [iv for _, _, ivs in chains for iv in ivs]
    fixed_rows = first + [low] + high + [per_frame, data, last]
    free_count = ROW_COUNT - len(fixed_rows)
    spans = [b - a for a, b in intervals]
    counts = [free_count * s // sum(spans) for s in spans]
    for i in sorted(range(len(counts)), key=lambda i: -(free_count * spans[i] % sum(spans)))[
            :free_count - sum(counts)]:
        counts[i] += 1

    # Which neighbouring pairs touch. Pairs with a fixed answer: between the first three rows
    # (gaps), the first and second high rows (gap), the second and third (touching), and the
    # pair around the class without a server counterpart (gap). Each interval has count + 1
    # boundaries; the hole's pair is the last of the first per-frame interval plus the first
    # of the next, counted once.
    free_pairs = []  # (interval index, boundary index)
    for k, count in enumerate(counts):
        for b in range(count + 1):
            if k == 3 and b == count:
                continue   # left side of the hole: a gap
            if k == 4 and b == 0:
                continue   # right side of the hole: a gap
            free_pairs.append((k, b))
    fixed_pair_count = 2 + 1 + 1 + 1   # first rows (2), high 1|2, high 2|3, the hole
    assert len(free_pairs) + fixed_pair_count == ROW_COUNT - 1, len(free_pairs)
    touching_needed = (ROW_COUNT - 1 - GAP_COUNT) - 1   # high 2|3 touches
    rng.shuffle(free_pairs)
    touching = set(free_pairs[:touching_needed])

    rows_by_interval = []
    k = 0
    for left, right, ivs in chains:
        client_span = right.start - left.end
        delta_change = (right.start - right.to) - (left.start - left.to)
        server_span = client_span - delta_change
        server_gap_total = server_span * rng.between(15, 30) // 100
        row_total = server_span - server_gap_total
        iv_spans = [b - a for a, b in ivs]
        shares = [row_total * s // sum(iv_spans) for s in iv_spans]
        shares[-1] = row_total - sum(shares[:-1])
        chain_rows, client_gaps = [], []
        for (a, b), share in zip(ivs, shares):
            count = counts[k]
            flags = [(k, i) not in touching for i in range(count + 1)]
            rows, gap_sizes = lay_out_interval(rng, a, b, count, flags, share)
            rows_by_interval.append(rows)
            if client_gaps:
                # the pair across the hole: one gap made of both sides and the hole between
                client_gaps[-1] += (a - ivs[0][1]) + gap_sizes[0]
                client_gaps.extend(gap_sizes[1:])
            else:
                client_gaps.extend(gap_sizes)
            chain_rows.extend(rows)
            k += 1
        # Server gaps: where the client pair touches, the server inserted bytes (at least 1);
        # elsewhere anything from none to about the client gap.
        minimums = [0 if g else 1 for g in client_gaps]
        if left is first[2]:
            # keep the second row's server bytes free (it moved behind the third row)
            second = first[1]
            minimums[0] = (second.to + second.length - (left.to + left.length)
                           + 16 * rng.between(4, 64))
        raw = [(g * rng.between(1, 4) // 8 + rng.below(16)) if g else (1 + rng.heavy(8))
               for g in client_gaps]
        server_gaps = scale_to(rng, [r + 1 for r in raw], minimums, server_gap_total)
        cursor = left.to + left.length
        for row, gap in zip(chain_rows, server_gaps):
            cursor += gap
            row.to = cursor
            cursor += row.length
        assert cursor + server_gaps[-1] == right.to, (hex(cursor), hex(right.to))

    rows = sorted(fixed_rows + [r for rs in rows_by_interval for r in rs], key=lambda r: r.start)
    move_rows(rng, rows)
    return rows


def move_rows(rng, rows, count=96):
    """Code moved between the builds: carry some short rows to free server bytes far away."""
    candidates = [r for r in rows if not r.fixed and r.length <= 4096]
    rng.shuffle(candidates)
    occupied = sorted((r.to, r.to + r.length) for r in rows)
    moved = 0
    for row in candidates:
        if moved == count:
            break
        occupied.remove((row.to, row.to + row.length))
        holes = [(a_end, b_start) for (_, a_end), (b_start, _) in zip(occupied, occupied[1:])
                 if b_start - a_end >= row.length + 64 and abs(a_end - row.to) > 0x100000]
        if not holes:
            occupied.append((row.to, row.to + row.length))
            occupied.sort()
            continue
        a, b = rng.choice(holes)
        row.to = a + 16 + rng.below(b - a - row.length - 31)
        occupied.append((row.to, row.to + row.length))
        occupied.sort()
        moved += 1
    assert moved == count


def table_of(rows):
    return [(r.start, r.to, r.length) for r in rows]


# ---------------------------------------------------------------------------------------------
# The release, checked against every recorded property before anything is written.

def build():
    functions, by_name = build_functions()
    blocks = lay_out_functions(functions, by_name)
    make_signatures(functions, by_name)
    rows = build_translation(blocks)
    table = table_of(rows)
    client, server = [], []
    for group, names in enumerate(GROUPS):
        for name in names:
            f = by_name[name]
            server_rva = mapping_data.translate(table, f.rva)
            client.append((name, f.rva, f.client_size, group, signature_text(f.signature)))
            server.append((name, server_rva, f.server_size,
                           signature_text(f.server_signature or f.signature)))
    check(client, server, rows)
    return client, server, rows


def check(client, server, rows):
    # The rules of every build's mapping first, then the facts of this release.
    table = table_of(rows)
    problems = mapping_data.rule_problems(client, server, table)
    assert not problems, problems[:3]
    names = [n for g in GROUPS for n in g]
    assert [len(g) for g in GROUPS] == [35, 52, 45, 57, 5]
    assert len(names) == 194 == len(set(names))
    assert all(3 <= len(n) <= 39 for n in names)
    assert [c[0] for c in client] == [s[0] for s in server] == names

    sharing = {n: tuple(g) for g in SHARED for n in g}
    for mapping in (client, server):
        by_rva = {}
        for row in mapping:
            by_rva.setdefault(row[1], []).append(row[0])
        for group in by_rva.values():
            assert tuple(group) == sharing.get(group[0], (group[0],)), group
    for c, s in zip(client, server):
        expected = SIZE_BY_BUILD.get(c[0], (c[2], c[2]))
        assert (c[2], s[2]) == expected, c[0]
        assert (c[4] != s[3]) == (c[0] in OWN_SERVER_SIGNATURE), c[0]
        assert CLIENT_RVA_RANGE[0] <= c[1] <= CLIENT_RVA_RANGE[1]
        assert SERVER_RVA_RANGE[0] <= s[1] <= SERVER_RVA_RANGE[1]
        assert mapping_data.row_holding(table, c[1]) is not None, c[0]
        if c[0] in RECORDED:
            assert (c[1], s[1], c[2]) == RECORDED[c[0]], c[0]
    assert min(c[1] for c in client) == CLIENT_RVA_RANGE[0]
    assert max(c[1] for c in client) == CLIENT_RVA_RANGE[1]
    assert min(s[1] for s in server) == SERVER_RVA_RANGE[0]
    assert max(s[1] for s in server) == SERVER_RVA_RANGE[1]

    for mapping in (client, server):
        texts = [row[-1] for row in mapping]
        with_wildcards = 0
        for text in texts:
            wildcards = text.split(" ").count("??")
            assert wildcards <= 4
            with_wildcards += wildcards > 0
        assert with_wildcards == 9
    assert not set(c[4] for c in client if c[0] in OWN_SERVER_SIGNATURE) & \
        set(s[3] for s in server)

    assert len(rows) == ROW_COUNT
    assert [(r.start, r.to, r.length) for r in rows[:3]] == FIRST_ROWS
    assert (rows[-1].start, rows[-1].to, rows[-1].length) == LAST_ROW
    assert rows[-1].end == 0xD1F7F1
    gaps = 0
    for a, b in zip(rows, rows[1:]):
        gaps += a.end < b.start
        assert not (a.end == b.start and a.to + a.length == b.to), "mergeable rows"
    assert gaps == GAP_COUNT
    assert min(r.length for r in rows) == 1
    assert max(r.length for r in rows) == LONGEST_ROW
    assert sum(r.length == LONGEST_ROW for r in rows) == 1

    for rva, expected in [(0x20, 0x20), (0x3D, None), (0x101F, None), (0x1020, 0x8B640),
                          (0x8DC720, 0x6F4540), (0xCEFE40, 0xAB24B0),
                          (CLASS_WITHOUT_SERVER, None), (0xD1F7F0, 0xADF440),
                          (0xD1F7F1, None), (0xFFFFFFFF, None)]:
        assert mapping_data.translate(table, rva) == expected, hex(rva)
    for lo, hi in (PER_FRAME_RANGE, GAME_DATA_RANGE):
        r = mapping_data.row_holding(table, lo)
        assert r is not None and hi <= r[0] + r[2]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "data"))
    out = parser.parse_args().out
    client, server, rows = build()
    os.makedirs(out, exist_ok=True)
    folder = mapping_data.Folder(VERSION, BUILD, {"client": "0" * 64, "server": "0" * 64},
                                 client, server, table_of(rows))
    for name, text in mapping_data.file_texts(folder).items():
        path = os.path.join(out, name)
        if name != "digests.txt" or not os.path.exists(path):
            mapping_data.write_text(path, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
