#include "runtime/hooks/stubs/stub_acquire.hpp"

#include <cstring>

#include "runtime/hooks/stubs/stub_memory.hpp"
#include "runtime/hooks/stubs/stub_reclaim.hpp"

namespace tw::hooks {
namespace {

// Kept blocks of one target that may wait for a look at the threads before a placement there
// makes one: a look per that many placements of a function hook whose write stops no thread.
constexpr std::size_t kept_before_look = 3;

// A kept block of the target that takes the same stub code, built and written; null when none.
// A kept block whose relocated copy leads into another copy's stub for the target may lead
// into the one below now instead: a held original then reaches what comes after the mod's
// hook at the target, and the old stub below is no longer held by it.
hook_stub* reuse_kept(const stub_request& request, std::uint8_t* image) noexcept {
    const bool link = leads_into_stub(request.target, request.saved);
    hook_stub* block = take_kept_block(request.target, request.saved, request.low, request.high, link);
    if (block == nullptr) return nullptr;
    const bool relinked = std::memcmp(block->header.saved, request.saved, patch_size) != 0;
    if (relinked && !leads_into_stub(request.target, block->header.saved)) {
        release_stub_block(block);
        return nullptr;
    }
    const char* reason = nullptr;
    if (request.build(image, reinterpret_cast<std::uint64_t>(block), request.context, reason)) {
        // The old stub below stays counted until the jump leads elsewhere.
        stub_header old_header = block->header;
        if (install_stub_image(block, image)) {
            if (relinked) {
                // Counted below the old header's stub: take that back, count the new one.
                stub_header now = block->header;
                block->header = old_header;
                unlink_stub_below(block);
                block->header = now;
                link_stub_below(block);
            }
            return block;
        }
    }
    release_stub_block(block); // back to kept: its relocated copy is still someone's original
    return nullptr;
}

} // namespace

hook_stub* acquire_stub(const stub_request& request, const char*& reason) noexcept {
    reason = nullptr;
    alignas(16) std::uint8_t image[stub_block_size];
    const bool may_look = !request.write_stops_threads;
    // Kept blocks of this target not yet looked at: a few wait for one (each costs a block for
    // good), then the look now lets the next placements reuse them all without one.
    if (request.gives_original && may_look && kept_blocks_awaiting_look(request.target) >= kept_before_look)
        reclaim_stub_blocks();
    if (hook_stub* kept = request.gives_original ? reuse_kept(request, image) : nullptr) return kept;
    hook_stub* block = allocate_stub_block(request.target, request.low, request.high, false);
    // Retired blocks are looked at only when no free one is at hand: one look frees all that
    // can be, for the next placements too.
    if (block == nullptr && may_look && reclaim_stub_blocks() != 0) {
        if (hook_stub* kept = request.gives_original ? reuse_kept(request, image) : nullptr) return kept;
        block = allocate_stub_block(request.target, request.low, request.high, false);
    }
    if (block == nullptr) block = allocate_stub_block(request.target, request.low, request.high, true);
    if (block == nullptr) return nullptr;
    if (!request.build(image, reinterpret_cast<std::uint64_t>(block), request.context, reason)) {
        release_stub_block(block);
        return nullptr;
    }
    install_stub_image(block, image);
    return block;
}

} // namespace tw::hooks
