"""Help for a function the mapping updater cannot find in a new build: where it should be, what
lies there, and a signature that would find it.

  - The place is predicted from the moves of the found functions around it: the piece of code
    it lies in moved as the function before it did (the function after it is shown too).
  - The bytes there are shown against the old signature, token by token.
  - The proposed signature is made from the bytes there: the rel32 targets and RIP-relative
    displacements left open (they change whenever code or data moves), at least as many
    tokens as the old signature, lengthened until it is found exactly once in the executable
    sections, up to the 64 tokens the runtime's parser takes.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import signature_search  # noqa: E402
import x64_fields  # noqa: E402
from pe_image import parse_signature  # noqa: E402

MAX_TOKENS = 64


def text_of(pattern):
    return " ".join("??" if b is None else "%02X" % b for b in pattern)


class Repair:
    def __init__(self, name, old_rva, old_signature):
        self.name, self.old_rva, self.old_signature = name, old_rva, old_signature
        self.predicted = None        # new rva, or None when the moves give none
        self.moves = (None, None)    # moves of the found functions before and after
        self.there = None            # bytes at the predicted place (as many as the signature)
        self.differing = []          # token positions where they differ from the signature
        self.proposal = None         # signature text, or None
        self.why_none = None         # why there is no proposal

    def lines(self, indent):
        out = []
        moves = ", ".join("%s %s" % (side, "none" if m is None else "%+#x" % m)
                          for side, m in zip(("before", "after"), self.moves))
        if self.predicted is None:
            out.append("%spredicted  none (%s)" % (indent, moves))
            return out
        out.append("%spredicted  0x%X (moves of the functions %s)" % (indent, self.predicted, moves))
        if self.there is not None:
            out.append("%sthere      %s" % (indent, " ".join("%02X" % b for b in self.there)))
            out.append("%ssignature  %s" % (indent, self.old_signature))
            marks = " ".join("^^" if i in self.differing else "  " for i in range(len(self.there)))
            out.append(("%sdiffers    %s" % (indent, marks)).rstrip())
        if self.proposal:
            out.append("%sproposed   %s (%d tokens, found once)"
                       % (indent, self.proposal, len(self.proposal.split(" "))))
        else:
            out.append("%sproposed   none: %s" % (indent, self.why_none))
        return out

    def as_json(self):
        return {"predicted_rva": self.predicted, "moves_around": list(self.moves),
                "bytes_there": None if self.there is None else " ".join("%02X" % b for b in self.there),
                "differing_tokens": self.differing, "proposed_signature": self.proposal,
                "no_proposal_because": self.why_none}


def propose(image, rva, least):
    """(signature text, None) found exactly once in image's code, or (None, why)."""
    if not image.in_code(rva, least):
        return None, "0x%X is not in an executable section" % rva
    code = image.bytes_at(rva, MAX_TOKENS) if image.in_code(rva, MAX_TOKENS) else None
    if code is None:
        # Near the end of the section: as many bytes as it holds.
        n = least
        while n < MAX_TOKENS and image.in_code(rva, n + 1):
            n += 1
        code = image.bytes_at(rva, n)
    open_at = set(x64_fields.open_positions(code))
    if 0 in open_at:
        return None, "its first byte is an address field"
    pattern = [None if i in open_at else b for i, b in enumerate(code)]
    places = [(s, at) for s, at, _ in signature_search.find_all(image, [pattern[:least]])[0]]
    for length in range(least, len(pattern) + 1):
        # A longer signature is found only where the shorter one is.
        places = [(s, at) for s, at in places if at + length <= s.raw_offset + s.raw_size and
                  (pattern[length - 1] is None or image.data[at + length - 1] == pattern[length - 1])]
        if len(places) == 1:
            return text_of(pattern[:length]), None
        if not places:
            return None, "the bytes there are not in the file's code"
    return None, "not unique within %d tokens" % len(pattern)


def repair(image, moves, name, old_rva, old_signature):
    """The repair help for one function of one build. moves: translation_carry.Moves of the
    functions found in that build."""
    r = Repair(name, old_rva, old_signature)
    r.moves = (moves.before(old_rva) if moves.starts and moves.starts[0] <= old_rva else None,
               moves.after(old_rva))
    delta = r.moves[0] if r.moves[0] is not None else r.moves[1]
    if delta is None:
        r.why_none = "no function of this build was found"
        return r
    r.predicted = old_rva + delta
    pattern = parse_signature(old_signature)
    r.there = image.bytes_at(r.predicted, len(pattern))
    if r.there is not None:
        r.differing = [i for i, (b, p) in enumerate(zip(r.there, pattern)) if p is not None and b != p]
    r.proposal, r.why_none = propose(image, r.predicted, len(pattern))
    return r
