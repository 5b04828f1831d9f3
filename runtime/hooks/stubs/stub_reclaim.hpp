#pragma once
// Handing retired stub blocks out again (stub_memory.hpp), and the links between stubs of
// several copies of the runtime that decide when that is safe (hook_layout.hpp).
//
// A retired block may be reused once nothing can lead into it and no thread is inside it:
//   - the target's chain does not reach it (read under the patch lock, so no copy changes it),
//   - no stub above it, whose relocated copy jumps into it, still exists (referrers is 0),
//   - and, with every other thread stopped, this copy's callbacks_in_flight() is 0 and no
//     thread's instruction pointer lies in the block: the counter covers threads inside
//     callbacks (whose return address points into the dispatch code), the instruction
//     pointers cover the entry jump, the dispatch code before and after the counter, and the
//     relocated copy, which never calls back into the block.
// Nothing reaches a reused block afterwards, so the proof stays true until it is handed out.
// The same look shows kept blocks free of threads in their dispatch code, so that they can
// serve their target again (stub_memory.hpp).
//
// Code that is no stub of any copy (another hooking library) cannot be followed: a block left
// as a pass-through whose target's chain now ends in such code, not in the bytes that lay below
// the block, may be reached from it (that library's trampoline holds the block's jump) and is
// pinned for the life of the process.
#include <cstddef>
#include <cstdint>

#include "runtime/hooks/stubs/hook_layout.hpp"

namespace tw::hooks {

class thread_freeze;

// Reads the header of the stub block at address (a read_stub_header_fn of hook_chain.hpp);
// false when the memory is not readable.
bool read_stub_header(std::uint64_t address, stub_header& out, void* context) noexcept;

// The stub just placed (its header filled) jumps on into another copy's stub for the same
// target: that stub gets one more referrer (once: a block already counted stays counted).
// Under the patch lock, while the placement's record still holds the block.
void link_stub_below(const hook_stub* stub) noexcept;
// The block no longer leads into the stub below it (when it was counted there).
void unlink_stub_below(hook_stub* block) noexcept;
// Whether saved (patch_size bytes at target) is a jmp rel32 into a stub of any copy for target.
bool leads_into_stub(std::uint64_t target, const std::uint8_t* saved) noexcept;

// The stub's hook is being removed while another jump lies on top of it at the target (under
// the patch lock, before the block is retired): it stays as a pass-through, pinned when that
// jump leads into code that is no stub of any copy.
void note_passed_through(const hook_stub* stub) noexcept;

// One look at the threads for the blocks waiting for one, made inside a freeze that its owner
// makes anyway (a placement's write), so that churn stops the threads once per placement.
// Construct before the freeze, call look() while the threads are stopped; the destructor frees
// what the look proved, or leaves everything as it was. hook_lock and the patch lock held.
class reclaim_look {
public:
    reclaim_look() noexcept;
    ~reclaim_look();
    reclaim_look(const reclaim_look&) = delete;
    reclaim_look& operator=(const reclaim_look&) = delete;
    bool wanted() const noexcept { return marked_ != 0; }
    // With every other thread stopped by frozen. False when a context could not be read.
    bool look(thread_freeze& frozen) noexcept;
    // Frees what the look proved (also done by the destructor); returns how many became free.
    std::size_t finish() noexcept;

private:
    std::size_t marked_ = 0;
    bool proven_ = false;
    bool finished_ = false;
};

// Proves what it can of the retired blocks and frees them for reuse; returns how many were
// freed. hook_lock and the patch lock held, not in the detach branch (it stops threads and
// reads their contexts). Stops no thread when no block waits for a look.
std::size_t reclaim_stub_blocks() noexcept;

} // namespace tw::hooks
