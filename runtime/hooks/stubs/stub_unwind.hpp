#pragma once
// Unwind data for the hook stubs of one stub region, so that the platform can walk up the
// stack through a stub: an exception in a hook callback then reaches the game's handlers and
// the unhandled-exception filter like one in any compiled code, and a stack walk goes on past
// the stub into the game's frames. Built as bytes (no platform calls); the region's owner
// registers them (stub_memory.cpp).
//
// The tables live in the region's own memory, past its last block: a region that outlives its
// module (a pass-through stub another module still reaches) keeps working unwind data.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

// What a walk needs from the dispatch code: with the registers saved at the hooked location
// lying at rbx (the frame register), unwinding restores every callee-saved register from that
// context and takes the context's rip (the hooked location) as the return address, with the
// location's rsp: the walk continues in the game at the location, and the game's unwind data
// finds its caller, whether the hook is at a function's first instruction or inside it.
struct stub_unwind_layout {
    std::size_t table_offset;  // where the function entries start (4-byte aligned)
    std::size_t info_offset;   // where the unwind information starts (4-byte aligned)
    std::size_t entry_count;   // one entry per block: its dispatch code
    std::size_t bytes;         // from table_offset to the end of the unwind information
};

// The layout in a region of region_size bytes that holds block_count stub blocks from its
// start; bytes is 0 when the tables do not fit after the blocks.
stub_unwind_layout stub_unwind_layout_for(std::size_t region_size, std::size_t block_count) noexcept;

// Writes the entries (begin, end, unwind-info RVA, each 32 bits, relative to the region's
// base) and the unwind information into region + layout.table_offset.
void write_stub_unwind(std::uint8_t* region, const stub_unwind_layout& layout) noexcept;

// The unwind codes of the dispatch code's prologue, in the platform's order (last
// instruction first), as (offset of the end of the instruction, operation, operation info).
struct stub_unwind_code {
    std::uint8_t end_offset;
    std::uint8_t operation; // 0 push of a callee-saved register, 2 small allocation, 3 frame register
    std::uint8_t info;      // the register's number, or (size - 8) / 8
};
inline constexpr std::size_t stub_unwind_code_count = 18;
extern const stub_unwind_code stub_unwind_codes[stub_unwind_code_count];
// The prologue's length, and the frame register (rbx) that holds the saved context.
inline constexpr std::uint8_t stub_prologue_size = 0x27;
inline constexpr std::uint8_t stub_frame_register = 3;

} // namespace tw::hooks
