#pragma once
// Moving the instructions that a 5-byte (or, for a stub out of rel32 reach, 14-byte) patch
// displaces into a stub: which instructions they
// are, where the copy may be placed, and the copy itself with RIP-relative operands and
// relative branches rewritten for its new address. Pure byte work, no platform calls.
#include <cstddef>
#include <cstdint>

#include "runtime/hooks/stubs/hook_layout.hpp"
#include "runtime/hooks/x64/x64_decoder.hpp"

namespace tw::hooks {

struct displaced_instruction {
    x64_instruction decoded;
    std::uint8_t offset; // from the target
    // An absolute jump (patching/absolute_jump.hpp: another hook's 14-byte patch) taken as one
    // instruction of 14 bytes whose last 8 are its destination, never executed.
    bool absolute_jump = false;
};

// The most instructions a patch can displace: one a byte of the longest patch.
inline constexpr std::size_t max_displaced = absolute_patch_size;

struct prologue_plan {
    displaced_instruction instructions[max_displaced];
    std::size_t count = 0;
    std::size_t patch_length = patch_size; // bytes the patch itself writes
    // Bytes of the target a removal writes back (a stub header's saved_length): the patch's,
    // or all of an absolute jump at the target that the patch cuts.
    std::size_t saved_length = patch_size;
    std::size_t covered = 0;   // bytes of the target the copy stands for (>= patch_size)
    // The copy ends with a jump back to target + covered. Not after a ret or jmp, nor after a
    // call: the copy pushes the call's own return address, so the callee returns into the game.
    bool falls_through = true;
};

// Decides which instructions at code[0, available) (the bytes at address source) a patch of
// patch_length bytes (patch_size or absolute_patch_size) displaces. Refuses, with reason, unknown instructions, a breakpoint, a
// function that ends before the patch would (unless only int3 padding follows), a displaced
// call that is not the last displaced instruction or that takes its destination from the
// stack, a displaced branch back into the covered bytes, and a branch anywhere in the code
// that follows (as far as scan_for_branch_into_patch follows it) into the covered bytes.
bool plan_prologue(const std::uint8_t* code, std::size_t available, std::uint64_t source,
                   prologue_plan& plan, const char*& reason, std::size_t patch_length = patch_size) noexcept;

// The addresses the copy may start at so that the patch (jmp rel32 from source) and every
// RIP-relative operand stay in reach, with margin for the copy's place inside its stub and the
// stub's place inside its region. low > high when no address qualifies.
struct address_window {
    std::uint64_t low;
    std::uint64_t high;
};
inline constexpr std::uint64_t placement_margin = 1u << 20;
address_window placement_window(const prologue_plan& plan, const std::uint8_t* code,
                                std::uint64_t source) noexcept;

// The same for a copy reached through the absolute patch: only the RIP-relative operands bound
// it (the whole address space when there are none).
address_window far_placement_window(const prologue_plan& plan, const std::uint8_t* code,
                                    std::uint64_t source) noexcept;

// Writes the copy of the displaced instructions, as placed at destination, into out[0, capacity),
// followed by a jump back to source + covered when the copy falls through. relocated_offsets[i]
// receives where instruction i starts in the copy. Refuses (reason) a RIP-relative operand
// out of reach of destination or a copy that does not fit. Relative branches whose destination
// is out of rel32 reach of the copy become absolute forms (jmp qword [rip+0] and the address; a
// jcc the inverted jcc over one; a call a push of its return address and one), so a copy may lie
// anywhere when no RIP-relative operand is displaced.
bool relocate_prologue(const prologue_plan& plan, const std::uint8_t* code, std::uint64_t source,
                       std::uint64_t destination, std::uint8_t* out, std::size_t capacity,
                       std::size_t& written, std::uint8_t* relocated_offsets,
                       const char*& reason) noexcept;

// Writes a jump from address at to destination into out: jmp rel32 when in reach, else
// jmp qword [rip+0] followed by the address. Returns the bytes written, 0 when capacity is short.
std::size_t emit_jump(std::uint8_t* out, std::size_t capacity, std::uint64_t at,
                      std::uint64_t destination) noexcept;

} // namespace tw::hooks
