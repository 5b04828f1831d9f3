#pragma once
// Choosing the block a new stub is built in, and building it there (stub_memory.hpp): for a
// hook that hands out an original, a kept block that served the same target with the same
// code first, so that place/remove cycles of a function hook reuse a few blocks; then a free
// one, a never used one, a new region. Blocks are looked at (one stop of the threads) only when
// the placement's write will not stop the threads anyway (otherwise its own freeze makes the
// look, reclaim_look), and only when nothing is at hand or three kept blocks of the target wait
// for it: a placement stops the threads once at most, and churn of a function hook whose write
// needs no freeze once per three placements. hook_lock and the patch lock held.
#include <cstdint>

#include "runtime/hooks/stubs/hook_layout.hpp"

namespace tw::hooks {

// Builds the stub for block_address into image (stub_block_size bytes); false with reason set
// when it cannot.
using stub_image_fn = bool (*)(std::uint8_t* image, std::uint64_t block_address, void* context,
                               const char*& reason) noexcept;

struct stub_request {
    std::uint64_t target = 0;
    const std::uint8_t* saved = nullptr; // the bytes the patch will replace (patch_size)
    std::uint64_t low = 0;               // the block must lie wholly in [low, high]
    std::uint64_t high = 0;
    bool write_stops_threads = false;    // the placement's write makes a freeze of its own
    bool gives_original = false;         // the mod gets the relocated copy: a kept block may serve
    stub_image_fn build = nullptr;
    void* context = nullptr;
};

// The block with the stub written into it, or null: reason set when the stub cannot be built,
// null when there is no memory for it.
hook_stub* acquire_stub(const stub_request& request, const char*& reason) noexcept;

} // namespace tw::hooks
