#pragma once
// Moving the instructions that a 5-byte patch displaces into a stub: which instructions they
// are, where the copy may be placed, and the copy itself with RIP-relative operands and
// relative branches rewritten for its new address. Pure byte work, no platform calls.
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
    // A relative branch into the covered bytes: the index of the displaced instruction it
    // lands on, which the copy's branch goes to in the copy.
    std::uint8_t lands_on = lands_outside;
};

struct prologue_plan {
    displaced_instruction instructions[patch_size];
    std::size_t count = 0;
    std::size_t covered = 0;   // bytes of the target the copy stands for (>= patch_size)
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
// patch_size bytes displaces. Instructions are taken one after the other; after a ret or jmp
// the next one taken is at the nearest place inside the patch that a displaced branch leads
// to, else at the first byte after it when the function goes on there (extent.end lies
// beyond): code that nothing reaches, which the patch may cover only where that is shown, the
// whole function followed from its first byte (extent.whole) through relative branches alone.
// Where the function ends before the patch would, the patch may still cover padding
// (code_padding.hpp), never executed after that ret or jmp: from the function's end up to the
// next function's start (extent.next), or where that is unknown up to the next 16-byte
// boundary, the bytes must all be padding; int3 bytes alone count as padding where the next
// function's start is unknown. The copy then holds the function's instructions only.
// Refuses, with reason, unknown instructions, a breakpoint among the displaced ones, a
// function that ends before the patch would without such padding, code after a ret or jmp
// that may be reached from elsewhere (a jump table's case, a landing pad), a displaced call that is not
// the last displaced instruction or that takes its destination from the stack, a displaced
// branch into the covered bytes that does not land on a displaced instruction's first byte,
// and a branch anywhere in the code that follows (as far as scan_for_branch_into_patch
// follows it) into the covered bytes.
bool plan_prologue(const std::uint8_t* code, std::size_t available, std::uint64_t source,
                   prologue_plan& plan, const char*& reason, const function_extent& extent = {}) noexcept;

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

// Writes the copy of the displaced instructions, as placed at destination, into out[0, capacity),
// followed by a jump back to source + covered when the copy falls through. Short branches
// become their rel32 forms (or absolute jumps where rel32 does not reach); a branch into the
// covered bytes goes to the copy of the instruction it lands on. relocated_offsets[i]
// receives where instruction i starts in the copy. Refuses (reason) a RIP-relative operand
// out of reach of destination or a copy that does not fit.
bool relocate_prologue(const prologue_plan& plan, const std::uint8_t* code, std::uint64_t source,
                       std::uint64_t destination, std::uint8_t* out, std::size_t capacity,
                       std::size_t& written, std::uint8_t* relocated_offsets,
                       const char*& reason) noexcept;

// Writes a jump from address at to destination into out: jmp rel32 when in reach, else
// jmp qword [rip+0] followed by the address. Returns the bytes written, 0 when capacity is short.
std::size_t emit_jump(std::uint8_t* out, std::size_t capacity, std::uint64_t at,
                      std::uint64_t destination) noexcept;

} // namespace tw::hooks
