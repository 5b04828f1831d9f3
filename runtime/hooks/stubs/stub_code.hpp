#pragma once
// The code of a hook stub (layout in hook_layout.hpp), built as bytes for the address the stub
// will live at. No platform calls: the caller copies the block into executable memory.
#include <cstddef>
#include <cstdint>

#include "runtime/hooks/x64/prologue_relocation.hpp"

namespace tw::hooks {

// Saved registers at the hooked location, as the dispatch code lays them out on the stack
// (the public tw::mod::hook_context has the same layout).
inline constexpr std::size_t dispatch_context_size = 18 * 8;
// Where a callback call returns to in the dispatch code (from its start): a stack walk that
// meets this return address finds the context at rbx. The first version's code (at
// stub_dispatch_v1_offset, context without rip) returns at dispatch_v1_call_return.
inline constexpr std::size_t dispatch_call_return = 266;
inline constexpr std::size_t dispatch_v1_call_return = 0x81;
// Stubs with rip in the context but without the vector block (stub_feature_vector_registers)
// return at dispatch_rip_context_call_return.
inline constexpr std::size_t dispatch_rip_context_call_return = 135;
// The dispatch code's length, from stub_dispatch_offset, and its bytes before the addresses
// are filled in (for the checks of its unwind data).
inline constexpr std::size_t stub_dispatch_code_size = 707;
const std::uint8_t* stub_dispatch_code() noexcept;

// What the dispatch code keeps below the context while callbacks run, from the context's
// address rounded down to 16 bytes: the vector registers (xmm0-xmm15, 16 bytes each, then
// mxcsr: tw::mod::hook_vector_registers) start dispatch_vectors_below bytes lower; the frame
// mark, the block's address then the context's, dispatch_mark_below bytes lower. The mark is
// cleared before the callbacks' frame goes, so that it names a live pass only. The mxcsr word
// holds dispatch_mxcsr_unread until vector_registers reads the register into it and into the
// word after it; the dispatch code loads mxcsr back only when the two then differ.
inline constexpr std::size_t dispatch_vectors_size = 16 * 16 + 16;
inline constexpr std::size_t dispatch_mark_below = 16;
inline constexpr std::size_t dispatch_vectors_below = dispatch_mark_below + dispatch_vectors_size;
inline constexpr std::uint32_t dispatch_mxcsr_unread = 0xFFFFFFFF; // reserved bits set: no mxcsr value

// Sets block[0, stub_block_size) to what every stub is built on: int3 up to the callback
// table, zero from there on, and the block's count of threads in callbacks zero.
void clear_stub_block(std::uint8_t* block) noexcept;

// Fills block[0, stub_block_size) with the stub for the target at source whose displaced
// instructions plan describes, as placed at block_address: entry, relocated copy, exit path,
// dispatch slot (pointing to the dispatch code), second slot (pointing to the exit path),
// dispatch code counting callbacks in flight in the block's own thread cells (zero) and calling
// each callback through caller_address (a callback_caller_function), continue slot pointing to
// the relocated copy, no replacement; the callback table is left zero, the
// header names the block, the target and the bytes the patch replaces (code's first
// plan.saved_length). relocated_offsets[i] receives where displaced instruction i starts, from
// block_address.
bool build_stub(std::uint8_t* block, std::uint64_t block_address, const prologue_plan& plan,
                const std::uint8_t* code, std::uint64_t source, std::uint64_t caller_address,
                std::uint8_t* relocated_offsets, const char*& reason) noexcept;

} // namespace tw::hooks
