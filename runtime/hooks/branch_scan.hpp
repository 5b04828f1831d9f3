#pragma once
// Looks through the code that follows a hook target for branches that land inside the bytes
// a patch would displace: after patching, such a branch would jump into the middle of the new
// jmp. Pure byte work, no platform calls.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

// How far past the target the code is followed.
inline constexpr std::size_t branch_scan_limit = 4096;

struct branch_scan {
    bool into_patch = false;    // a branch lands at an offset in (0, covered)
    std::size_t branch_at = 0;  // where that branch starts, from the target
    std::size_t decoded = 0;    // instructions looked at
};

// Follows the code at code[0, available) (the target's bytes; only the first branch_scan_limit
// count) from its first byte along every path it can follow with confidence: instruction by
// instruction, into the targets of relative jumps, conditional jumps and loops that lie inside
// the bytes, until a ret or jmp, a breakpoint (padding), or a byte it cannot decode. Every
// relative branch and call met on the way is checked against (0, covered); offset 0 itself is
// the patch's own entry and stays reachable.
branch_scan scan_for_branch_into_patch(const std::uint8_t* code, std::size_t available,
                                       std::size_t covered) noexcept;

} // namespace tw::hooks
