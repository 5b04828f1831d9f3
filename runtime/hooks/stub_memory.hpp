#pragma once
// Executable, writable memory for hook stubs near the code they serve, so that the patch can be
// a 5-byte jmp rel32. Blocks are handed out from 64 KB regions reserved close to the targets
// and are never freed while the module is loaded: a thread may still be inside a stub long
// after its hook was removed. Used under hook_lock.
#include <cstdint>

#include "runtime/hooks/hook_layout.hpp"

namespace tw::hooks {

// A stub block (stub_block_size bytes, 64-byte aligned) lying wholly in [low, high], taken from
// an existing region or from a new one reserved as close to close_to (the target) as the free
// address space allows. Null when there is none.
hook_stub* allocate_stub_block(std::uint64_t close_to, std::uint64_t low, std::uint64_t high) noexcept;
// Gives back the block just allocated, when no thread can have entered it.
void release_stub_block(hook_stub* block) noexcept;

} // namespace tw::hooks
