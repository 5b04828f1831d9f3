"""Carrying a translation table (client RVA ranges to server RVA ranges) from one game build to
the next, by the moves of the code around each range.

The anchors are the functions found in both the old and the new build of an executable: each
moves by (new rva - old rva). Code moves in pieces: a piece begins at an anchor and runs up to
the next anchor, and everything in it moves as its anchor did, the way a linker lays code out
(a function that grows or moves shifts what follows it, up to the next change). So each old
row is cut, on each side, where an anchor begins inside it; each piece takes its anchor's move,
and the piece before the row's first anchor the move of the anchor before it (none moved: 0).
Neighbouring pieces that move alike stay one row, so a row is split only where the anchors
disagree.

Where a piece does not begin at an anchor, its bytes decide when they are distinctive: the
piece goes where its old bytes lie again, trying the move of the anchor before it, then the one
after it, then no move at all; bytes found nowhere leave it unplaced. Bytes that are one value repeated (filler,
zeroed data) or that are not code decide nothing, and the piece is carried by the moves.

Carried pieces may meet: code that shrank leaves the piece behind it moved up over its old tail.
Pieces that begin at an anchor keep their place and an earlier one is cut back where the next
begins; other pieces keep only what does not run into space already taken, in the client and
in the server build alike. A piece cut to nothing is unplaced.
"""
import bisect

CONFIRMED, CARRIED, UNPLACED = "confirmed", "carried", "unplaced"
U32_END = 1 << 32


class Moves:
    """The anchors of one build: old rva -> new rva."""

    def __init__(self, anchors):
        self.starts = sorted(anchors)
        self.delta = {rva: anchors[rva] - rva for rva in self.starts}

    def inside(self, start, end):
        """Anchors with start < rva < end."""
        lo = bisect.bisect_right(self.starts, start)
        hi = bisect.bisect_left(self.starts, end)
        return self.starts[lo:hi]

    def before(self, rva):
        """Move of the piece holding rva: the anchor at or before it, 0 when there is none."""
        i = bisect.bisect_right(self.starts, rva) - 1
        return self.delta[self.starts[i]] if i >= 0 else 0

    def after(self, rva):
        i = bisect.bisect_right(self.starts, rva)
        return self.delta[self.starts[i]] if i < len(self.starts) else None

    def at(self, rva):
        return self.delta.get(rva)


class Piece:
    def __init__(self, row, offset, length, client, server, verdict, anchored):
        self.row, self.offset, self.length = row, offset, length
        self.client, self.server = client, server   # new rvas of the piece's first byte
        self.verdict, self.anchored = verdict, anchored
        self.cut = 0                                 # bytes cut off its end

    @property
    def key(self):
        return (self.client, self.server, self.length)


class RowOutcome:
    """What became of one old row."""

    def __init__(self, row):
        self.row = row            # (from, to, length) in the old builds
        self.status = UNPLACED
        self.pieces = []          # new rows (from, to, length)
        self.unplaced = []        # old (from, to, length) parts that went nowhere
        self.cut = 0              # bytes lost to the code carried in behind


def _side(moves, old, length, same, anchored):
    """(delta, verdict) of one side of a piece. same(old, length, delta) tells whether the old
    bytes lie at old + delta in the new build: True, False, or None when they decide nothing."""
    if anchored:
        delta = moves.at(old)
        return delta, (CONFIRMED if same and same(old, length, delta) else CARRIED)
    first = moves.before(old)
    if same is None:
        return first, CARRIED
    # The move of the piece it lies in, of the piece after it, and none (code no anchor moved,
    # such as what lies past the last function).
    candidates = [first]
    for delta in (moves.after(old), 0):
        if delta is not None and delta not in candidates:
            candidates.append(delta)
    verdict = same(old, length, first)
    if verdict is None:
        return first, CARRIED
    for delta in candidates:
        if delta == first and verdict or delta != first and same(old, length, delta):
            return delta, CONFIRMED
    return None, UNPLACED


def _pieces(index, row, client, server, same_client, same_server):
    start, to, length = row
    cuts = {0, length}
    cuts.update(a - start for a in client.inside(start, start + length))
    cuts.update(a - to for a in server.inside(to, to + length))
    bounds = sorted(cuts)
    out = []
    for a, b in zip(bounds, bounds[1:]):
        c_anchor = client.at(start + a) is not None
        s_anchor = server.at(to + a) is not None
        dc, vc = _side(client, start + a, b - a, same_client, c_anchor)
        ds, vs = _side(server, to + a, b - a, same_server, s_anchor)
        if UNPLACED in (vc, vs):
            out.append(Piece(index, a, b - a, None, None, UNPLACED, False))
            continue
        verdict = CONFIRMED if CONFIRMED in (vc, vs) else CARRIED
        piece = Piece(index, a, b - a, start + a + dc, to + a + ds, verdict, c_anchor or s_anchor)
        last = out[-1] if out else None
        if last is not None and last.verdict != UNPLACED and last.client + last.length == piece.client \
                and last.server + last.length == piece.server:
            last.length += piece.length
            last.anchored |= piece.anchored
            if piece.verdict == CONFIRMED:
                last.verdict = CONFIRMED
        else:
            out.append(piece)
    return out


def _claim(pieces, position):
    """Lay the pieces out in one build's new address space without overlaps. Pieces that begin
    at an anchor go first: where one runs into the next, it is cut back (the code behind it
    moved up over its tail). Every other piece then keeps only what lies before the first
    space already taken; one that begins inside taken space is cut to nothing. Returns the
    pieces kept and those cut to nothing."""
    anchored = sorted((p for p in pieces if p.anchored), key=position)
    for a, b in zip(anchored, anchored[1:]):
        room = position(b) - position(a)
        if room < a.length:
            a.cut += a.length - room
            a.length = room
    taken_starts = [position(p) for p in anchored if p.length > 0]
    taken_ends = [position(p) + p.length for p in anchored if p.length > 0]
    others = sorted((p for p in pieces if not p.anchored),
                    key=lambda p: (p.verdict != CONFIRMED, position(p)))
    for p in others:
        start = position(p)
        i = bisect.bisect_right(taken_starts, start)
        if i > 0 and taken_ends[i - 1] > start:
            p.cut += p.length
            p.length = 0
            continue
        if i < len(taken_starts) and taken_starts[i] < start + p.length:
            p.cut += start + p.length - taken_starts[i]
            p.length = taken_starts[i] - start
        taken_starts.insert(i, start)
        taken_ends.insert(i, start + p.length)
    kept = [p for p in pieces if p.length > 0]
    return kept, [p for p in pieces if p.length <= 0]


def carry(rows, client_anchors, server_anchors, same_client=None, same_server=None):
    """The new table and an outcome per old row. rows: old (from, to, length) sorted by from;
    *_anchors: {old rva: new rva} of the functions found in both builds; same_*: the byte
    test of each build (see _side), None to follow the moves alone."""
    client, server = Moves(client_anchors), Moves(server_anchors)
    outcomes = [RowOutcome(row) for row in rows]
    placed = []
    for index, row in enumerate(rows):
        for piece in _pieces(index, row, client, server, same_client, same_server):
            # A server rva of 0 means "no counterpart" to the runtime: only client 0 may have it.
            outside = piece.verdict != UNPLACED and (
                piece.client < 0 or piece.server < 0 or (piece.server == 0 and piece.client != 0) or
                piece.client + piece.length > U32_END or piece.server + piece.length > U32_END)
            if piece.verdict == UNPLACED or outside:
                outcomes[index].unplaced.append((row[0] + piece.offset, row[1] + piece.offset, piece.length))
            else:
                placed.append(piece)
    placed, gone_client = _claim(placed, lambda p: p.client)
    placed, gone_server = _claim(placed, lambda p: p.server)
    for p in gone_client + gone_server:
        row = rows[p.row]
        outcomes[p.row].unplaced.append((row[0] + p.offset, row[1] + p.offset, p.cut))
    by_row = {}
    for p in placed:
        by_row.setdefault(p.row, []).append(p)
    for index, outcome in enumerate(outcomes):
        pieces = sorted(by_row.get(index, []), key=lambda p: p.offset)
        outcome.pieces = [p.key for p in pieces]
        outcome.cut = sum(p.cut for p in pieces)
        if pieces:
            outcome.status = CONFIRMED if any(p.verdict == CONFIRMED for p in pieces) else CARRIED
    return sorted(p.key for p in placed), outcomes
