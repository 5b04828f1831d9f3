#pragma once
// Deciding what a hook's removal writes at its target when other copies of the runtime (other
// mod modules) may have hooked the same location (the chain is described in hook_layout.hpp).
// Pure byte work: stub headers are read through a function the caller supplies.
#include <cstddef>
#include <cstdint>

#include "runtime/hooks/stubs/hook_layout.hpp"

namespace tw::hooks {

inline constexpr std::uint8_t jmp_rel32 = 0xE9;
inline constexpr std::uint8_t call_rel32 = 0xE8;

// The jmp rel32 (or, with opcode call_rel32, the call rel32) from at to destination.
void make_jump(std::uint64_t at, std::uint64_t destination, std::uint8_t (&out)[patch_size],
               std::uint8_t opcode = jmp_rel32) noexcept;
// The jump from at to destination that a hook's patch is: jmp rel32 when in reach, else the
// absolute form (absolute_jump.hpp). Returns its length, patch_size or absolute_patch_size.
std::size_t make_patch(std::uint64_t at, std::uint64_t destination,
                       std::uint8_t (&out)[absolute_patch_size]) noexcept;
// Where a jmp rel32 or call rel32 at address at leads, or, when length bytes hold one (14 or
// more), the absolute jump; 0 when bytes start with neither. A call hook's patch is a call
// whose destination is its stub, so its chain is followed the same way; a game call among a
// hook's saved bytes leads to a function, never to a stub.
std::uint64_t jump_destination(std::uint64_t at, const std::uint8_t* bytes,
                               std::size_t length = patch_size) noexcept;

// Copies the header of the stub block at address into out; false when there is none there
// (unreadable memory). The caller checks the magic.
using read_stub_header_fn = bool (*)(std::uint64_t address, stub_header& out, void* context) noexcept;

// A stub whose entry is at address, with a valid header for target (saved bytes of a 5-byte
// patch, or of a 14-byte one).
bool is_stub_for(std::uint64_t address, std::uint64_t target, const stub_header& header) noexcept;

enum class removal_kind {
    restore,      // the target holds this hook's jump: write bytes there
    pass_through, // another hook's jump lies on top: leave the target, keep the stub as a pass-through
};

struct removal_plan {
    removal_kind kind = removal_kind::pass_through;
    std::uint8_t bytes[stub_saved_capacity] = {};
    std::size_t length = 0;  // bytes to write at the target
    std::size_t skipped = 0; // retired stubs taken out of the chain
};

// current: the target's bytes now; stub: this hook's stub; saved: the bytes its patch replaced.
// When the target holds this hook's jump, the bytes to restore are saved, except that a saved
// jump into a retired stub for the same target is replaced by that stub's own saved bytes, and
// so on down the chain (bounded: a chain longer than any real one, or a loop, stops there).
// opcode: what the hook's own patch is, a jmp (hooks) or a call (call hooks) to its stub.
removal_plan plan_removal(std::uint64_t target, const std::uint8_t* current, std::uint64_t stub,
                          const std::uint8_t* saved, read_stub_header_fn read_header,
                          void* context, std::uint8_t opcode = jmp_rel32) noexcept;
// The same where the hook's patch may be the absolute jump (make_patch) and its saved bytes 14:
// current holds current_length bytes of the target (absolute_patch_size where readable), saved
// saved_length. A retired stub below whose saved bytes are fewer than those to write is left in
// the chain.
removal_plan plan_removal(std::uint64_t target, const std::uint8_t* current, std::size_t current_length,
                          std::uint64_t stub, const std::uint8_t* saved, std::size_t saved_length,
                          read_stub_header_fn read_header, void* context,
                          std::uint8_t opcode = jmp_rel32) noexcept;

// Whether the target's chain leads to the stub at stub: current (the target's bytes now) jumps
// to it, or to a stub for target whose saved bytes do, and so on down the chain. A chain longer
// than any real one, or a loop, counts as reaching it.
bool chain_reaches(std::uint64_t target, const std::uint8_t* current, std::uint64_t stub,
                   read_stub_header_fn read_header, void* context) noexcept;
// The same with current_length bytes of the target in current, so that an absolute jump there
// is followed too.
bool chain_reaches(std::uint64_t target, const std::uint8_t* current, std::size_t current_length,
                   std::uint64_t stub, read_stub_header_fn read_header, void* context) noexcept;

} // namespace tw::hooks
