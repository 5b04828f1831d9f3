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
#include <cstddef>
#include <cstdint>

#include "runtime/hooks/stubs/hook_layout.hpp"

namespace tw::hooks {

// Reads the header of the stub block at address (a read_stub_header_fn of hook_chain.hpp);
// false when the memory is not readable.
bool read_stub_header(std::uint64_t address, stub_header& out, void* context) noexcept;

// The stub just placed (its header filled) jumps on into another copy's stub for the same
// target: that stub gets one more referrer. Under the patch lock, while the placement's
// record still holds the block.
void link_stub_below(const hook_stub* stub) noexcept;

// Proves what it can of the retired blocks and frees them for reuse; returns how many were
// freed. hook_lock and the patch lock held, not in the detach branch (it stops threads and
// reads their contexts). Stops no thread when there is no retired block.
std::size_t reclaim_stub_blocks() noexcept;

} // namespace tw::hooks
