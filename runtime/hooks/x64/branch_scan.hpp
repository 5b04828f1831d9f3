#pragma once
// Looks through the code that follows a hook target for branches that land inside the bytes
// a patch would displace: after patching, such a branch would jump into the middle of the new
// jmp. Pure byte work, no platform calls.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

// How far past the target the code is followed.
inline constexpr std::size_t branch_scan_limit = 4096;
// How far before the target the code of its own function may start and still be followed.
inline constexpr std::size_t branch_scan_lead = 4096;

struct branch_scan {
    bool into_patch = false;    // a branch lands inside the patch (see below)
    std::size_t branch_at = 0;  // where that branch starts, from the start of code
    std::size_t decoded = 0;    // instructions looked at
    // Every path ended at a ret, a relative jmp or int3: none at an instruction it could not
    // decode, at an indirect jmp (a jump table's, whose destinations it cannot see) or at the
    // end of the code it was given.
    bool complete = true;
    bool indirect_jump = false; // an indirect jmp was met (complete is false then)
};

// Follows the code at code[0, available) from its first byte along every path it can follow
// with confidence: instruction by instruction, into the targets of relative jumps, conditional
// jumps and loops that lie inside the bytes, until a ret or jmp, a breakpoint (padding), or a
// byte it cannot decode. code[0] is the target itself, or the start of the target's function
// patch_offset bytes before it (at most branch_scan_lead); the code is followed up to
// branch_scan_limit bytes past the target. Every relative branch and call met on the way is
// checked against the patch, (patch_offset, patch_offset + covered): the target itself is the
// patch's own entry and stays reachable. Branches that start inside the patch are the displaced
// instructions' own, which the copy maps to itself: followed, not checked.
branch_scan scan_for_branch_into_patch(const std::uint8_t* code, std::size_t available, std::size_t patch_offset,
                                       std::size_t covered) noexcept;

} // namespace tw::hooks
