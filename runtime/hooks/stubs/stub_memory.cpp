#include "runtime/hooks/stubs/stub_memory.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <windows.h>

#include "runtime/hooks/stubs/hook_layout.hpp"
#include "runtime/hooks/stubs/stub_unwind.hpp"

namespace tw::hooks {
namespace {

constexpr std::size_t region_size = 64 * 1024;
constexpr std::size_t blocks_per_region = region_size / stub_block_size;
// 1024 regions of 20 stubs each: far more hooks than a mod has in place at one time.
constexpr std::size_t max_regions = 1024;

enum class block_state : std::uint8_t {
    unused,    // never handed out since the region was reserved
    in_use,    // a hook's stub, or just allocated
    retired,   // its hook is gone; something may still lead into it
    kept,      // its hook is gone, its relocated copy is a mod's original: not reclaimed yet
    candidate, // retired, nothing leads into it: waits for the look at the threads
    free,      // reclaimed: may be handed out again
    pinned,    // code outside the runtime may jump into it: kept for the process's life
};

// What this copy knows of a block beyond its state.
enum block_flag : std::uint8_t {
    flag_passed_through = 1, // removed while another jump lay on top: the chain may reach it
    flag_foreign = 2,        // what lay on top was no stub of any copy: pin it when retired
    flag_quiet = 4,          // kept, and seen with no thread in its dispatch code since removal
    flag_looking = 8,        // kept, under the current look at the threads
    flag_was_kept = 16,      // in use, handed out again by take_kept_block
    flag_linked = 32,        // counted in the referrers of the stub its relocated copy jumps into
};

struct stub_region {
    std::uint8_t* base;
    block_state states[blocks_per_region];
    std::uint8_t flags[blocks_per_region];
};
constinit stub_region regions[max_regions]{};
constinit std::size_t region_count = 0;

std::uintptr_t align_down(std::uintptr_t value, std::uintptr_t alignment) noexcept {
    return value / alignment * alignment;
}

hook_stub* block_at(const stub_region& region, std::size_t index) noexcept {
    return reinterpret_cast<hook_stub*>(region.base + index * stub_block_size);
}

struct block_place {
    stub_region* region = nullptr;
    std::size_t index = 0;
    explicit operator bool() const noexcept { return region != nullptr; }
    block_state& state() const noexcept { return region->states[index]; }
    std::uint8_t& flags() const noexcept { return region->flags[index]; }
};

// The region and index of the block that contains address; empty when it is no block of ours.
block_place place_of(const void* block) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    for (std::size_t i = 0; i < region_count; ++i) {
        const auto base = reinterpret_cast<std::uintptr_t>(regions[i].base);
        if (address < base || address - base >= blocks_per_region * stub_block_size) continue;
        return {&regions[i], (address - base) / stub_block_size};
    }
    return {};
}


stub_unwind_layout unwind_layout_of_region() noexcept {
    return stub_unwind_layout_for(region_size, blocks_per_region);
}

RUNTIME_FUNCTION* unwind_table_of(std::uint8_t* base) noexcept {
    return reinterpret_cast<RUNTIME_FUNCTION*>(base + unwind_layout_of_region().table_offset);
}

// The region comes with the unwind data of all its blocks' dispatch code (stub_unwind.hpp).
void* try_reserve(std::uintptr_t at) noexcept {
    void* region = VirtualAlloc(reinterpret_cast<void*>(at), region_size, MEM_RESERVE | MEM_COMMIT,
                                PAGE_EXECUTE_READWRITE);
    if (region == nullptr) return nullptr;
    auto* base = static_cast<std::uint8_t*>(region);
    const stub_unwind_layout layout = unwind_layout_of_region();
    write_stub_unwind(base, layout);
    if (layout.bytes != 0)
        RtlAddFunctionTable(unwind_table_of(base), static_cast<DWORD>(layout.entry_count),
                            reinterpret_cast<DWORD64>(base));
    return region;
}

// A new region with its base in [low, high], searched downward from close_to, then upward.
std::uint8_t* reserve_region(std::uintptr_t close_to, std::uintptr_t low, std::uintptr_t high) noexcept {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::uintptr_t granularity = system.dwAllocationGranularity;
    low = std::max(low, reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress));
    high = std::min(high, reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress) -
                              region_size + 1);
    if (low > high) return nullptr;
    close_to = std::clamp(close_to, low, high);

    MEMORY_BASIC_INFORMATION info{};
    for (std::uintptr_t at = align_down(close_to, granularity); at >= low && at >= granularity;) {
        at -= granularity;
        if (at < low || VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == 0) break;
        if (info.State == MEM_FREE) {
            if (void* region = try_reserve(at)) return static_cast<std::uint8_t*>(region);
        } else {
            at = align_down(reinterpret_cast<std::uintptr_t>(info.AllocationBase), granularity);
        }
    }
    for (std::uintptr_t at = align_down(close_to, granularity) + granularity; at <= high;) {
        if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == 0) break;
        if (info.State == MEM_FREE) {
            if (void* region = try_reserve(at)) return static_cast<std::uint8_t*>(region);
            at += granularity;
        } else {
            const auto end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
            at = align_down(end + granularity - 1, granularity);
        }
    }
    return nullptr;
}

// The first block in [low, high] in the given state, marked in use; null when there is none.
hook_stub* take_block(block_state wanted, std::uintptr_t low, std::uintptr_t high) noexcept {
    for (std::size_t i = 0; i < region_count; ++i) {
        stub_region& region = regions[i];
        for (std::size_t b = 0; b < blocks_per_region; ++b) {
            if (region.states[b] != wanted) continue;
            const auto block = reinterpret_cast<std::uintptr_t>(block_at(region, b));
            if (block < low || block + stub_block_size - 1 > high) continue;
            region.states[b] = block_state::in_use;
            region.flags[b] = 0;
            return block_at(region, b);
        }
    }
    return nullptr;
}

bool original_given(const hook_stub* block) noexcept {
    return (std::atomic_ref<const std::uint32_t>(block->features).load(std::memory_order_acquire) &
            stub_feature_original_given) != 0;
}

// The code of a stub that a thread may run without the dispatch code: entry, second slot,
// relocated copy and exit path.
constexpr std::size_t running_code_end = stub_dispatch_slot_offset;


template <typename Visit>
void for_each_block(Visit visit) noexcept {
    for (std::size_t i = 0; i < region_count; ++i)
        for (std::size_t b = 0; b < blocks_per_region; ++b) visit(regions[i], b, regions[i].states[b]);
}

} // namespace

hook_stub* allocate_stub_block(std::uint64_t close_to, std::uint64_t low, std::uint64_t high, bool reserve) noexcept {
    if (low > high || high - low < region_size) return nullptr;
    // Reclaimed blocks first, then the never used ones: the regions stay few.
    if (hook_stub* block = take_block(block_state::free, low, high)) return block;
    if (hook_stub* block = take_block(block_state::unused, low, high)) return block;
    if (!reserve || region_count == max_regions) return nullptr;
    std::uint8_t* base = reserve_region(close_to, low, high - region_size + 1);
    if (base == nullptr) return nullptr;
    stub_region& region = regions[region_count++];
    region.base = base;
    std::fill(std::begin(region.states), std::end(region.states), block_state::unused);
    std::fill(std::begin(region.flags), std::end(region.flags), std::uint8_t{0});
    region.states[0] = block_state::in_use;
    return block_at(region, 0);
}

hook_stub* take_kept_block(std::uint64_t target, const std::uint8_t* saved, std::uint64_t low,
                           std::uint64_t high, bool any_link) noexcept {
    if (saved == nullptr) return nullptr;
    for (std::size_t i = 0; i < region_count; ++i) {
        stub_region& region = regions[i];
        for (std::size_t b = 0; b < blocks_per_region; ++b) {
            const std::uint8_t flags = region.flags[b];
            if (region.states[b] != block_state::kept || (flags & flag_quiet) == 0 ||
                (flags & (flag_passed_through | flag_foreign)) != 0)
                continue;
            hook_stub* block = block_at(region, b);
            const auto address = reinterpret_cast<std::uintptr_t>(block);
            if (address < low || address + stub_block_size - 1 > high) continue;
            const stub_header& header = block->header;
            const bool same = std::memcmp(header.saved, saved, patch_size) == 0;
            const bool both_links = any_link && header.saved[0] == 0xE9 && saved[0] == 0xE9;
            if (header.target != target || header.saved_length != patch_size || (!same && !both_links)) continue;
            region.states[b] = block_state::in_use;
            region.flags[b] = static_cast<std::uint8_t>((flags & flag_linked) | flag_was_kept);
            return block;
        }
    }
    return nullptr;
}

bool install_stub_image(hook_stub* block, const std::uint8_t* image) noexcept {
    auto* bytes = reinterpret_cast<std::uint8_t*>(block);
    const block_place place = place_of(block);
    if (!place || (place.flags() & flag_was_kept) == 0) {
        std::memcpy(bytes, image, stub_block_size);
        return true;
    }
    // A thread may be in the relocated copy, on its way there through a held original, or at
    // the entry or exit path: their bytes must stay as they are. Only a relocated copy that is
    // one jmp rel32 into the stub below may change where it leads: its displacement lies in
    // one aligned word, changed by one compare-and-swap (a thread runs the old jump or the new).
    constexpr std::size_t link_at = stub_relocated_offset;
    const bool relink = bytes[link_at] == 0xE9 && image[link_at] == 0xE9 &&
                        std::memcmp(bytes + link_at + 1, image + link_at + 1, 4) != 0;
    if (std::memcmp(bytes, image, link_at + 1) != 0 ||
        std::memcmp(bytes + link_at + 5, image + link_at + 5, running_code_end - link_at - 5) != 0 ||
        (!relink && std::memcmp(bytes + link_at + 1, image + link_at + 1, 4) != 0))
        return false;
    if (relink) {
        static_assert(stub_relocated_offset % 8 == 0);
        std::atomic_ref<std::uint64_t> word(*reinterpret_cast<std::uint64_t*>(bytes + link_at));
        std::uint64_t expected = word.load(std::memory_order_acquire);
        for (;;) {
            std::uint64_t wanted = expected;
            std::memcpy(reinterpret_cast<std::uint8_t*>(&wanted) + 1, image + link_at + 1, 4);
            if (word.compare_exchange_weak(expected, wanted, std::memory_order_acq_rel)) break;
        }
    }
    // No thread is in the dispatch code (the look showed it, and the dispatch slot has led to
    // the exit path since the removal): the rest is written, the dispatch slot last.
    constexpr std::size_t rest = stub_dispatch_slot_offset + 8;
    constexpr std::size_t count_end = stub_in_flight_offset + sizeof(std::int32_t);
    std::memcpy(bytes + count_end, image + count_end, stub_referrers_offset - count_end);
    std::memcpy(bytes + stub_features_offset, image + stub_features_offset, stub_block_size - stub_features_offset);
    static_assert(rest == stub_in_flight_offset);
    // The relocated copy stays a held original: the block stays kept when this hook goes too.
    std::atomic_ref<std::uint32_t>(block->features).fetch_or(stub_feature_original_given, std::memory_order_acq_rel);
    std::uintptr_t slot = 0;
    std::memcpy(&slot, image + stub_dispatch_slot_offset, sizeof slot);
    std::atomic_ref<std::uintptr_t>(block->dispatch_slot).store(slot, std::memory_order_release);
    return true;
}

void release_stub_block(hook_stub* block) noexcept {
    const block_place place = place_of(block);
    if (!place) return;
    if ((place.flags() & flag_was_kept) != 0) {
        place.state() = block_state::kept;
        place.flags() = static_cast<std::uint8_t>((place.flags() & flag_linked) | flag_quiet);
        return;
    }
    place.state() = block_state::free;
}

void retire_stub_block(hook_stub* block) noexcept {
    const block_place place = place_of(block);
    if (!place) return;
    place.flags() &= static_cast<std::uint8_t>(~(flag_quiet | flag_looking | flag_was_kept));
    if ((place.flags() & flag_foreign) != 0)
        place.state() = block_state::pinned;
    else
        place.state() = original_given(block) ? block_state::kept : block_state::retired;
}

void mark_passed_through(const hook_stub* block, bool foreign) noexcept {
    const block_place place = place_of(block);
    if (!place) return;
    place.flags() |= flag_passed_through;
    if (!foreign) return;
    place.flags() |= flag_foreign;
    if (place.state() != block_state::in_use) place.state() = block_state::pinned;
}

std::size_t retire_kept_stub_blocks() noexcept {
    std::size_t count = 0;
    for_each_block([&](stub_region& region, std::size_t b, block_state state) {
        if (state != block_state::kept) return;
        region.states[b] = block_state::retired;
        region.flags[b] &= static_cast<std::uint8_t>(~(flag_quiet | flag_looking));
        ++count;
    });
    return count;
}

std::size_t mark_reclaim_candidates(block_test_fn reach) noexcept {
    std::size_t count = 0;
    for_each_block([&](stub_region& region, std::size_t b, block_state state) {
        if (state != block_state::retired && state != block_state::kept) return;
        std::uint8_t& flags = region.flags[b];
        if (state == block_state::kept && (flags & flag_quiet) != 0 && (flags & flag_passed_through) == 0) return;
        const block_reach answer = reach(block_at(region, b), (flags & flag_passed_through) != 0);
        if (answer == block_reach::foreign) {
            flags |= flag_foreign;
            region.states[b] = block_state::pinned;
            return;
        }
        // Out of the chain for good: what lies at the target now is what lay below it.
        if (answer == block_reach::unreachable) flags &= static_cast<std::uint8_t>(~flag_passed_through);
        if (state == block_state::kept) {
            if ((flags & flag_quiet) != 0) return;
            flags |= flag_looking;
            ++count;
            return;
        }
        if (answer != block_reach::unreachable) return;
        region.states[b] = block_state::candidate;
        ++count;
    });
    return count;
}

void keep_candidate_at(std::uintptr_t address) noexcept {
    const block_place place = place_of(reinterpret_cast<const void*>(address));
    if (!place) return;
    if (place.state() == block_state::candidate) place.state() = block_state::retired;
    const std::uintptr_t offset = (address - reinterpret_cast<std::uintptr_t>(place.region->base)) % stub_block_size;
    if (place.state() == block_state::kept && offset >= running_code_end)
        place.flags() &= static_cast<std::uint8_t>(~flag_looking);
}

void keep_candidates_in_callbacks() noexcept {
    for_each_block([](stub_region& region, std::size_t b, block_state state) {
        if (state != block_state::candidate && (region.flags[b] & flag_looking) == 0) return;
        if (std::atomic_ref<std::int32_t>(block_at(region, b)->in_flight).load(std::memory_order_acquire) == 0) return;
        if (state == block_state::candidate) region.states[b] = block_state::retired;
        region.flags[b] &= static_cast<std::uint8_t>(~flag_looking);
    });
}

void drop_reclaim_candidates() noexcept {
    for_each_block([](stub_region& region, std::size_t b, block_state state) {
        if (state == block_state::candidate) region.states[b] = block_state::retired;
        region.flags[b] &= static_cast<std::uint8_t>(~flag_looking);
    });
}

std::size_t free_reclaim_candidates(block_action_fn on_free) noexcept {
    std::size_t count = 0;
    for_each_block([&](stub_region& region, std::size_t b, block_state state) {
        std::uint8_t& flags = region.flags[b];
        if (state == block_state::kept && (flags & flag_looking) != 0)
            flags = static_cast<std::uint8_t>((flags & ~flag_looking) | flag_quiet);
        if (state != block_state::candidate) return;
        on_free(block_at(region, b));
        region.states[b] = block_state::free;
        flags = 0;
        ++count;
    });
    return count;
}

bool exchange_linked(const hook_stub* block, bool linked) noexcept {
    const block_place place = place_of(block);
    if (!place) return false;
    const bool was = (place.flags() & flag_linked) != 0;
    if (linked)
        place.flags() |= flag_linked;
    else
        place.flags() &= static_cast<std::uint8_t>(~flag_linked);
    return was;
}

std::size_t kept_blocks_awaiting_look(std::uint64_t target) noexcept {
    std::size_t awaiting = 0;
    for_each_block([&](stub_region& region, std::size_t b, block_state state) {
        if (state == block_state::kept && (region.flags[b] & flag_quiet) == 0 &&
            block_at(region, b)->header.target == target)
            ++awaiting;
    });
    return awaiting;
}

bool stub_blocks_awaiting_look() noexcept {
    bool awaiting = false;
    for_each_block([&](stub_region& region, std::size_t b, block_state state) {
        if (state == block_state::retired || (state == block_state::kept && (region.flags[b] & flag_quiet) == 0))
            awaiting = true;
    });
    return awaiting;
}

std::size_t release_unused_stub_regions() noexcept {
    std::size_t released = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < region_count; ++i) {
        const stub_region& region = regions[i];
        const bool unused = std::all_of(std::begin(region.states), std::end(region.states), [](block_state s) {
            return s == block_state::unused || s == block_state::free;
        });
        // The unwind data goes first: nothing may find it in memory that is gone.
        if (unused && RtlDeleteFunctionTable(unwind_table_of(region.base)) != FALSE) {
            if (VirtualFree(region.base, 0, MEM_RELEASE)) {
                ++released;
                continue;
            }
            RtlAddFunctionTable(unwind_table_of(region.base), static_cast<DWORD>(unwind_layout_of_region().entry_count),
                                reinterpret_cast<DWORD64>(region.base));
        }
        regions[kept++] = region;
    }
    region_count = kept;
    return released;
}

std::int32_t callbacks_in_flight() noexcept {
    std::int64_t sum = 0;
    for_each_block([&](stub_region& region, std::size_t b, block_state) {
        hook_stub* block = block_at(region, b);
        sum += std::atomic_ref<std::int32_t>(block->in_flight).load(std::memory_order_acquire);
        for (stub_thread_cell& cell : block->cells)
            sum += std::atomic_ref<std::int32_t>(cell.count).load(std::memory_order_acquire);
    });
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, INT32_MIN, INT32_MAX));
}

std::size_t release_thread_cells(std::uint32_t thread_id) noexcept {
    std::size_t released = 0;
    for_each_block([&](stub_region& region, std::size_t b, block_state state) {
        if (state == block_state::unused || state == block_state::free) return; // built anew before use
        hook_stub* block = block_at(region, b);
        for (std::size_t c = 0; c < stub_thread_cell_count; ++c) {
            std::atomic_ref<std::uint32_t> owner(block->cell_owners[c]);
            if (thread_id == 0 || owner.load(std::memory_order_relaxed) != thread_id) continue;
            // A count left by a thread that ended inside a callback stays where it is.
            if (std::atomic_ref<std::int32_t>(block->cells[c].count).load(std::memory_order_relaxed) != 0) continue;
            owner.store(0, std::memory_order_release);
            ++released;
        }
    });
    return released;
}

stub_memory_counts count_stub_memory() noexcept {
    stub_memory_counts counts;
    counts.regions = region_count;
    for_each_block([&](stub_region&, std::size_t, block_state state) {
        if (state == block_state::in_use) ++counts.in_use;
        if (state == block_state::retired || state == block_state::candidate) ++counts.retired;
        if (state == block_state::kept) ++counts.kept;
        if (state == block_state::pinned) ++counts.pinned;
    });
    return counts;
}

} // namespace tw::hooks
