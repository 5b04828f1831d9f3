#include "runtime/hooks/stubs/stub_memory.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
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
};

struct stub_region {
    std::uint8_t* base;
    block_state states[blocks_per_region];
};
constinit stub_region regions[max_regions]{};
constinit std::size_t region_count = 0;

std::uintptr_t align_down(std::uintptr_t value, std::uintptr_t alignment) noexcept {
    return value / alignment * alignment;
}

hook_stub* block_at(const stub_region& region, std::size_t index) noexcept {
    return reinterpret_cast<hook_stub*>(region.base + index * stub_block_size);
}

// The state of the block at address, or null when it is no block of ours.
block_state* state_of(const void* block) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    for (std::size_t i = 0; i < region_count; ++i) {
        const auto base = reinterpret_cast<std::uintptr_t>(regions[i].base);
        if (address < base || address - base >= blocks_per_region * stub_block_size) continue;
        return &regions[i].states[(address - base) / stub_block_size];
    }
    return nullptr;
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
            return block_at(region, b);
        }
    }
    return nullptr;
}

void set_state(const void* block, block_state state) noexcept {
    if (block_state* s = state_of(block)) *s = state;
}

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
    region.states[0] = block_state::in_use;
    return block_at(region, 0);
}

void release_stub_block(hook_stub* block) noexcept { set_state(block, block_state::free); }

void retire_stub_block(hook_stub* block) noexcept {
    const bool given = (std::atomic_ref<const std::uint32_t>(block->features).load(std::memory_order_acquire) &
                        stub_feature_original_given) != 0;
    set_state(block, given ? block_state::kept : block_state::retired);
}

std::size_t retire_kept_stub_blocks() noexcept {
    std::size_t count = 0;
    for_each_block([&](stub_region& region, std::size_t b, block_state state) {
        if (state != block_state::kept) return;
        region.states[b] = block_state::retired;
        ++count;
    });
    return count;
}

std::size_t mark_reclaim_candidates(block_test_fn unreachable) noexcept {
    std::size_t count = 0;
    for_each_block([&](stub_region& region, std::size_t b, block_state state) {
        if (state != block_state::retired || !unreachable(block_at(region, b))) return;
        region.states[b] = block_state::candidate;
        ++count;
    });
    return count;
}

void keep_candidate_at(std::uintptr_t address) noexcept {
    block_state* state = state_of(reinterpret_cast<const void*>(address));
    if (state != nullptr && *state == block_state::candidate) *state = block_state::retired;
}

void drop_reclaim_candidates() noexcept {
    for_each_block([](stub_region& region, std::size_t b, block_state state) {
        if (state == block_state::candidate) region.states[b] = block_state::retired;
    });
}

std::size_t free_reclaim_candidates(block_action_fn on_free) noexcept {
    std::size_t count = 0;
    for_each_block([&](stub_region& region, std::size_t b, block_state state) {
        if (state != block_state::candidate) return;
        on_free(block_at(region, b));
        region.states[b] = block_state::free;
        ++count;
    });
    return count;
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
    });
    return counts;
}

} // namespace tw::hooks
