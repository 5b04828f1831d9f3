#pragma once
// Executable, writable memory for hook stubs near the code they serve, so that the patch can be
// a 5-byte jmp rel32. Blocks are handed out from 64 KB regions reserved close to the targets.
// A block whose hook went away is retired: it is handed out again only after stub_reclaim has
// shown that nothing leads into it and no thread is inside it, and a region is released at the
// module's unload only when none of its blocks is in use, kept, retired or pinned.
//
// A block whose relocated copy the mod holds as an original (stub_feature_original_given) is
// kept instead of retired: the mod may call its original at any time, unseen, so the relocated
// copy stays as it is until the module's shutdown has seen no thread in the mod's
// replacements. A kept block serves its target again: once a look at the threads has found
// none in its dispatch code, a new function or call hook at the same target whose stub would
// hold the same code (the same bytes at the target) is built in it, the relocated copy left
// untouched. So kept blocks grow with the targets a mod hooks, not with its place/remove cycles.
//
// A block that code outside every copy of the runtime may jump into (another hooking library's
// detour placed on top of its hook) is pinned: never handed out again, its region never
// released, for the life of the process. Used under hook_lock.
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
// A kept block for target, shown free of threads in its dispatch code, whose header holds the
// same saved bytes (patch_size of them), or with any_link another jmp rel32 (the caller has
// made sure both lead into stubs for target), and that lies wholly in [low, high]: marked in
// use and returned, null when there is none. Its relocated copy may be running: the caller
// writes the new stub into it with install_stub_image only when that copy stays the same.
hook_stub* take_kept_block(std::uint64_t target, const std::uint8_t* saved, std::uint64_t low,
                           std::uint64_t high, bool any_link) noexcept;
// Writes image (a stub built for block) into the block. Into a block that take_kept_block
// gave, only when the code a thread may still run there (entry, relocated copy, exit path) is
// the same in image, or differs only in where a relocated copy of one jmp rel32 leads (that
// displacement is changed atomically: the held original then leads into the stub now below):
// everything else is written, the block's referrers and count kept, and the dispatch slot
// last, in one store; false (nothing written) when the code differs.
bool install_stub_image(hook_stub* block, const std::uint8_t* image) noexcept;
// Whether the block is counted in the referrers of the stub below it; sets it to linked and
// returns what it was.
bool exchange_linked(const hook_stub* block, bool linked) noexcept;
// Gives back the block just allocated, when no thread can have entered it (a kept block that
// take_kept_block gave goes back to kept).
void release_stub_block(hook_stub* block) noexcept;
// The block's hook is gone, but threads or other stubs may still lead into it; a block whose
// original the mod holds is kept; one marked as reached from foreign code is pinned.
void retire_stub_block(hook_stub* block) noexcept;
// The block's hook was removed while another jump lay on top of it at the target: it stays as
// a pass-through. foreign: what lies on top is no stub of any copy of the runtime, so the
// block is pinned when it is retired.
void mark_passed_through(const hook_stub* block, bool foreign) noexcept;
// Every kept block becomes retired: the mod's originals are no longer called. Returns how many.
std::size_t retire_kept_stub_blocks() noexcept;

// The steps of a reclaim (stub_reclaim.cpp). reach answers for a retired or kept block (with
// whether it was left as a pass-through): retired blocks it finds unreachable become
// candidates, kept ones are looked at for threads in their dispatch code, and any it finds
// reached from foreign code is pinned. Returns how many blocks the look at the threads is for.
enum class block_reach { unreachable, reachable, foreign };
using block_test_fn = block_reach (*)(const hook_stub* block, bool passed_through) noexcept;
std::size_t mark_reclaim_candidates(block_test_fn reach) noexcept;
// With every other thread stopped: a block under the look that contains address (a thread's
// instruction pointer) stays as it was; a kept one only when address is in its dispatch code
// (its relocated copy, entry and exit path stay the same when it serves its target again).
void keep_candidate_at(std::uintptr_t address) noexcept;
// With every other thread stopped: blocks under the look whose own count of threads in
// callbacks is not zero stay as they were.
void keep_candidates_in_callbacks() noexcept;
// Every block under the look back to what it was.
void drop_reclaim_candidates() noexcept;
// Every candidate becomes free to hand out (on_free runs for each first), every kept block
// under the look may serve its target again. Returns how many became free.
using block_action_fn = void (*)(hook_stub* block) noexcept;
std::size_t free_reclaim_candidates(block_action_fn on_free) noexcept;
// How many kept blocks of target wait for a look at the threads before they can serve it again.
std::size_t kept_blocks_awaiting_look(std::uint64_t target) noexcept;
// Whether a look at the threads has anything to find: retired blocks, or kept ones not yet
// shown free of threads in their dispatch code.
bool stub_blocks_awaiting_look() noexcept;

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
    std::size_t pinned = 0; // for the life of the process
};
stub_memory_counts count_stub_memory() noexcept;

} // namespace tw::hooks
