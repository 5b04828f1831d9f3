#include "runtime/hooks/stubs/stub_reclaim.hpp"

#include <algorithm>
#include <atomic>

#include "runtime/hooks/patching/code_access.hpp"
#include "runtime/hooks/patching/hook_chain.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"
#include "runtime/threads/thread_freeze.hpp"

namespace tw::hooks {
namespace {

std::atomic_ref<std::uint32_t> referrers_of(hook_stub* stub) noexcept {
    return std::atomic_ref<std::uint32_t>(stub->referrers);
}

// The stub of another copy (or of this one) that the stub's relocated copy jumps into: its
// saved bytes are a jump to a stub for the same target. Null when they are the game's code.
hook_stub* stub_below(const hook_stub* stub) noexcept {
    const std::uint64_t target = stub->header.target;
    const std::uint64_t next =
        jump_destination(target, stub->header.saved, std::min<std::size_t>(stub->header.saved_length, stub_saved_capacity));
    stub_header header{};
    if (next == 0 || !read_stub_header(next, header, nullptr) || !is_stub_for(next, target, header)) return nullptr;
    return reinterpret_cast<hook_stub*>(next);
}

// A block nothing leads into any more (threads aside).
bool unreachable(const hook_stub* block) noexcept {
    if (std::atomic_ref<const std::uint32_t>(block->referrers).load(std::memory_order_acquire) != 0) return false;
    const std::uint64_t target = block->header.target;
    std::uint8_t current[absolute_patch_size];
    // A target that is gone (its module unloaded) leads nowhere.
    const std::size_t read = copy_readable(reinterpret_cast<const void*>(target), current, sizeof current);
    if (read < patch_size) return true;
    return !chain_reaches(target, current, read, reinterpret_cast<std::uint64_t>(block), read_stub_header, nullptr);
}

// The block no longer leads into the stub below it.
void unlink_stub_below(hook_stub* block) noexcept {
    hook_stub* below = stub_below(block);
    if (below == nullptr) return;
    std::uint32_t count = referrers_of(below).load(std::memory_order_acquire);
    while (count != 0 && !referrers_of(below).compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
    }
}

void keep_block_of(std::uint64_t instruction_pointer) noexcept {
    keep_candidate_at(static_cast<std::uintptr_t>(instruction_pointer));
}

} // namespace

bool read_stub_header(std::uint64_t address, stub_header& out, void*) noexcept {
    const auto* header = reinterpret_cast<const void*>(address + stub_header_offset);
    return copy_readable(header, reinterpret_cast<std::uint8_t*>(&out), sizeof out) == sizeof out;
}

void link_stub_below(const hook_stub* stub) noexcept {
    if (hook_stub* below = stub_below(stub)) referrers_of(below).fetch_add(1, std::memory_order_acq_rel);
}

std::size_t reclaim_stub_blocks() noexcept {
    if (mark_reclaim_candidates(unreachable) == 0) return 0;
    bool proven = false;
    {
        thread_freeze frozen;
        const char* reason = nullptr;
        // Nothing here allocates or locks: a stopped thread may hold the heap's lock.
        proven = frozen.freeze(reason) && callbacks_in_flight() == 0 &&
                 frozen.visit_instruction_pointers(keep_block_of);
    }
    if (!proven) {
        drop_reclaim_candidates();
        return 0;
    }
    return free_reclaim_candidates(unlink_stub_below);
}

} // namespace tw::hooks
