#pragma once
// Executable, writable memory for hook stubs near the code they serve, so that the patch can be
// a 5-byte jmp rel32. Blocks are handed out from 64 KB regions reserved close to the targets.
// A block whose hook went away is retired: it is handed out again only after stub_reclaim has
// shown that nothing leads into it and no thread is inside it, and a region is released at the
// module's unload only when none of its blocks is in use, kept or retired. A block whose
// relocated copy the mod holds as an original (stub_feature_original_given) is kept instead
// of retired until the module's shutdown has seen no thread in the mod's replacements. Used
// under hook_lock.
#include <cstddef>
#include <cstdint>

#include "runtime/hooks/stubs/hook_layout.hpp"

namespace tw::hooks {

// A stub block (stub_block_size bytes, 64-byte aligned) lying wholly in [low, high]: a reclaimed
// block or a never used one of an existing region, or, when reserve is true, the first block of
// a new region reserved as close to close_to (the target) as the free address space allows.
// Null when there is none.
hook_stub* allocate_stub_block(std::uint64_t close_to, std::uint64_t low, std::uint64_t high,
                               bool reserve) noexcept;
// Gives back the block just allocated, when no thread can have entered it.
void release_stub_block(hook_stub* block) noexcept;
// The block's hook is gone, but threads or other stubs may still lead into it; a block whose
// original the mod holds is kept.
void retire_stub_block(hook_stub* block) noexcept;
// Every kept block becomes retired: the mod's originals are no longer called. Returns how many.
std::size_t retire_kept_stub_blocks() noexcept;

// The steps of a reclaim (stub_reclaim.cpp). Retired blocks for which unreachable answers true
// become candidates; returns how many there are.
using block_test_fn = bool (*)(const hook_stub* block) noexcept;
std::size_t mark_reclaim_candidates(block_test_fn unreachable) noexcept;
// A candidate that contains address (a thread's instruction pointer) stays retired.
void keep_candidate_at(std::uintptr_t address) noexcept;
// Every candidate back to retired.
void drop_reclaim_candidates() noexcept;
// Every candidate becomes free to hand out; on_free runs for each first. Returns how many.
using block_action_fn = void (*)(hook_stub* block) noexcept;
std::size_t free_reclaim_candidates(block_action_fn on_free) noexcept;

// Releases every region without a block in use or retired. Returns how many were released.
std::size_t release_unused_stub_regions() noexcept;

// Threads running callbacks through this copy's stubs: the sum of every block's thread cells
// and shared count (hook_layout.hpp). A negative sum is not idle either. A thread's count in
// its cell is a plain store: exact once every thread was stopped (or long enough has passed)
// after the callbacks were taken out, as stub_thread_cell says.
std::int32_t callbacks_in_flight() noexcept;

// The calling thread is ending (thread_id its id): the thread cells it holds in this copy's
// blocks go back to free, for threads that come later. Only the owner gives a cell back, so
// its plain counting never races with another thread's. Returns how many.
std::size_t release_thread_cells(std::uint32_t thread_id) noexcept;

struct stub_memory_counts {
    std::size_t regions = 0;
    std::size_t in_use = 0;
    std::size_t retired = 0;
    std::size_t kept = 0;
};
stub_memory_counts count_stub_memory() noexcept;

} // namespace tw::hooks
