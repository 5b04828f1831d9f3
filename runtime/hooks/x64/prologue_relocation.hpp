#pragma once
// Moving the instructions that a 5-byte (or, for a stub out of rel32 reach, 14-byte) patch
// displaces into a stub: which instructions they are, where the copy may be placed, and the
// copy itself with RIP-relative operands and relative branches rewritten for its new address.
// Pure byte work, no platform calls.
#include <cstddef>
#include <cstdint>

#include "runtime/hooks/stubs/hook_layout.hpp"
#include "runtime/hooks/x64/x64_decoder.hpp"

namespace tw::hooks {

// displaced_instruction::lands_on when the branch leads out of the covered bytes (or to the
// target itself, the patch's own entry), or when the instruction is no branch.
inline constexpr std::uint8_t lands_outside = 0xFF;

struct displaced_instruction {
    x64_instruction decoded;
    std::uint8_t offset; // from the target
    // An absolute jump (patching/absolute_jump.hpp: another hook's 14-byte patch) taken as one
    // instruction of 14 bytes whose last 8 are its destination, never executed.
    bool absolute_jump = false;
    // A relative branch into the covered bytes: the index of the displaced instruction it
    // lands on, which the copy's branch goes to in the copy.
    std::uint8_t lands_on = lands_outside;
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
    std::size_t covered = 0;   // bytes of the target the copy stands for (>= patch_length)
    // The copy ends with a jump back to target + covered. Not after a ret or jmp, nor after a
    // call: the copy pushes the call's own return address, so the callee returns into the game.
    bool falls_through = true;
    // After a ret or jmp the copy leaves out bytes up to where a displaced branch lands: a jump
    // table of the function (one before the target too) may lead there.
    bool skips = false;
};

// The refusal of code after a ret or jmp in the bytes to patch that something may reach.
inline constexpr char code_may_be_reached_text[] =
    "code after a jmp or ret in the bytes to patch may be reached from elsewhere";

// What the unwind tables say around the target, as offsets from it; 0 where they say nothing.
struct function_extent {
    std::size_t end = 0;  // the first byte past the target's function
    std::size_t next = 0; // the first byte of the next function, at or after end
    // The target is its function's first byte and the function's unwind data names no
    // exception handler (whose landing pads the function's own code does not branch to).
    bool whole = false;
};

// Decides which instructions at code[0, available) (the bytes at address source) a patch of
// patch_length bytes (patch_size, or absolute_patch_size for the absolute patch) displaces.
// Instructions are taken one after the other; after a ret or jmp
// the next one taken is at the nearest place inside the patch that a displaced branch leads
// to, else at the first byte after it when the function goes on there (extent.end lies
// beyond): code that nothing reaches, which the patch may cover only where that is shown, the
// whole function followed from its first byte (extent.whole) through relative branches alone.
// Where the function ends before the patch would, the patch may still cover padding
// (code_padding.hpp), never executed after that ret or jmp: from the function's end up to the
// next function's start (extent.next), or where that is unknown up to the next 16-byte
// boundary, the bytes must all be padding; int3 bytes alone count as padding where the next
// function's start is unknown. The copy then holds the function's instructions only. Another
// hook's absolute patch at the target is taken whole, as one instruction.
// Refuses, with reason, unknown instructions, a breakpoint among the displaced ones, a
// function that ends before the patch would without such padding, code after a ret or jmp
// that may be reached from elsewhere (a jump table's case, a landing pad), a displaced call that is not
// the last displaced instruction or that takes its destination from the stack, a displaced
// branch into the covered bytes that does not land on a displaced instruction's first byte,
// and a branch anywhere in the code that follows (as far as scan_for_branch_into_patch
// follows it) into the covered bytes.
bool plan_prologue(const std::uint8_t* code, std::size_t available, std::uint64_t source,
                   prologue_plan& plan, const char*& reason, const function_extent& extent = {},
                   std::size_t patch_length = patch_size) noexcept;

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
// followed by a jump back to source + covered when the copy falls through. A branch into the
// covered bytes goes to the copy of the instruction it lands on, however far the copy lies.
// Other relative branches, short ones too, take their rel32 forms where those reach, else
// absolute forms (jmp qword [rip+0] and the address; a jcc the inverted jcc over one; a call a
// push of its return address and one), so a copy may lie anywhere when no RIP-relative operand
// is displaced. relocated_offsets[i] receives where instruction i starts in the copy. Refuses
// (reason) a RIP-relative operand out of reach of destination or a copy that does not fit.
bool relocate_prologue(const prologue_plan& plan, const std::uint8_t* code, std::uint64_t source,
                       std::uint64_t destination, std::uint8_t* out, std::size_t capacity,
                       std::size_t& written, std::uint8_t* relocated_offsets,
                       const char*& reason) noexcept;

// Writes a jump from address at to destination into out: jmp rel32 when in reach, else
// jmp qword [rip+0] followed by the address. Returns the bytes written, 0 when capacity is short.
std::size_t emit_jump(std::uint8_t* out, std::size_t capacity, std::uint64_t at,
                      std::uint64_t destination) noexcept;

} // namespace tw::hooks
