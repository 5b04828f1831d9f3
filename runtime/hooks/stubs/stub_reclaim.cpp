#include "runtime/hooks/stubs/stub_reclaim.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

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

// Far more hooks on one location than mods in one game.
constexpr std::size_t max_chain = 64;

// Whether bytes are what lay below the block when its hook was placed: its saved bytes, or
// those of a stub of any copy for the same target that they jump into, and so on down.
bool lay_below(const hook_stub* block, const std::uint8_t* bytes, std::size_t length) noexcept {
    const std::uint64_t target = block->header.target;
    std::uint8_t below[stub_saved_capacity];
    std::size_t below_length = std::min<std::size_t>(block->header.saved_length, stub_saved_capacity);
    std::memcpy(below, block->header.saved, below_length);
    for (std::size_t step = 0; step < max_chain; ++step) {
        // All the bytes both hold: the first 5 of two absolute jumps are alike.
        const std::size_t compared = std::min(below_length, length);
        if (compared >= patch_size && std::memcmp(below, bytes, compared) == 0) return true;
        const std::uint64_t next = jump_destination(target, below, below_length);
        stub_header header{};
        if (next == 0 || !read_stub_header(next, header, nullptr) || !is_stub_for(next, target, header)) return false;
        below_length = std::min<std::size_t>(header.saved_length, stub_saved_capacity);
        std::memcpy(below, header.saved, below_length);
    }
    return false;
}

// Where the target's chain leads, for a block: into it, past it (to what lay below it), or
// into code that is no stub of any copy (what a pass-through block must then assume reaches it).
block_reach chain_state(const hook_stub* block, bool passed_through) noexcept {
    const std::uint64_t target = block->header.target;
    std::uint8_t bytes[stub_saved_capacity];
    // As many bytes as an absolute jump there has, where readable. A target that is gone (its
    // module unloaded) leads nowhere.
    std::size_t length = copy_readable(reinterpret_cast<const void*>(target), bytes, absolute_patch_size);
    if (length < patch_size) return block_reach::unreachable;
    if (chain_reaches(target, bytes, length, reinterpret_cast<std::uint64_t>(block), read_stub_header, nullptr))
        return block_reach::reachable;
    // A block whose own jump was taken away is reached by nothing that is not a stub.
    if (!passed_through) return block_reach::unreachable;
    for (std::size_t step = 0; step < max_chain; ++step) {
        if (lay_below(block, bytes, length)) return block_reach::unreachable;
        const std::uint64_t next = jump_destination(target, bytes, length);
        stub_header header{};
        if (next == 0 || !read_stub_header(next, header, nullptr) || !is_stub_for(next, target, header))
            return block_reach::foreign;
        length = std::min<std::size_t>(header.saved_length, stub_saved_capacity);
        std::memcpy(bytes, header.saved, length);
    }
    return block_reach::foreign;
}

// A retired or kept block: what leads into it (threads aside).
block_reach reach_of(const hook_stub* block, bool passed_through) noexcept {
    const block_reach state = chain_state(block, passed_through);
    if (state == block_reach::unreachable &&
        std::atomic_ref<const std::uint32_t>(block->referrers).load(std::memory_order_acquire) != 0)
        return block_reach::reachable;
    return state;
}

} // namespace

// The block no longer leads into the stub below it.
void unlink_stub_below(hook_stub* block) noexcept {
    if (!exchange_linked(block, false)) return;
    hook_stub* below = stub_below(block);
    if (below == nullptr) return;
    std::uint32_t count = referrers_of(below).load(std::memory_order_acquire);
    while (count != 0 && !referrers_of(below).compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
    }
}

namespace {

void keep_block_of(std::uint64_t instruction_pointer) noexcept {
    keep_candidate_at(static_cast<std::uintptr_t>(instruction_pointer));
}

} // namespace

bool read_stub_header(std::uint64_t address, stub_header& out, void*) noexcept {
    const auto* header = reinterpret_cast<const void*>(address + stub_header_offset);
    return copy_readable(header, reinterpret_cast<std::uint8_t*>(&out), sizeof out) == sizeof out;
}

void link_stub_below(const hook_stub* stub) noexcept {
    hook_stub* below = stub_below(stub);
    if (below == nullptr || exchange_linked(stub, true)) return;
    referrers_of(below).fetch_add(1, std::memory_order_acq_rel);
}

bool leads_into_stub(std::uint64_t target, const std::uint8_t* saved) noexcept {
    const std::uint64_t next = jump_destination(target, saved);
    stub_header header{};
    return saved[0] == jmp_rel32 && next != 0 && read_stub_header(next, header, nullptr) &&
           is_stub_for(next, target, header);
}

void note_passed_through(const hook_stub* stub) noexcept {
    mark_passed_through(stub, chain_state(stub, true) == block_reach::foreign);
}

reclaim_look::reclaim_look() noexcept {
    if (stub_blocks_awaiting_look()) marked_ = mark_reclaim_candidates(reach_of);
}

reclaim_look::~reclaim_look() { finish(); }

bool reclaim_look::look(thread_freeze& frozen) noexcept {
    if (marked_ == 0) return true;
    // Nothing here allocates or locks: a stopped thread may hold the heap's lock.
    proven_ = frozen.visit_instruction_pointers(keep_block_of);
    if (proven_) keep_candidates_in_callbacks();
    return proven_;
}

std::size_t reclaim_look::finish() noexcept {
    if (finished_ || marked_ == 0) return 0;
    finished_ = true;
    if (!proven_) {
        drop_reclaim_candidates();
        return 0;
    }
    return free_reclaim_candidates(unlink_stub_below);
}

std::size_t reclaim_stub_blocks() noexcept {
    reclaim_look blocks;
    if (!blocks.wanted()) return 0;
    {
        thread_freeze frozen;
        const char* reason = nullptr;
        if (frozen.freeze(reason)) blocks.look(frozen);
    }
    return blocks.finish();
}

} // namespace tw::hooks
