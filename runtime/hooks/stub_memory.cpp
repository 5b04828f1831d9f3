#include "runtime/hooks/stub_memory.hpp"

#include <algorithm>
#include <cstddef>

#include <windows.h>

#include "runtime/hooks/hook_layout.hpp"

namespace tw::hooks {
namespace {

constexpr std::size_t region_size = 64 * 1024;
// 1024 regions of 48 stubs each: far more hooks than a mod places over a game session.
constexpr std::size_t max_regions = 1024;

struct stub_region {
    std::uint8_t* base;
    std::size_t used;
};
// Only the first region_count entries are valid. The fixed array needs no heap, so the states can
// be walked and changed while other threads are stopped, one of which may hold the heap's lock.
constinit stub_region regions[max_regions]{};
constinit std::size_t region_count = 0;

std::uintptr_t align_down(std::uintptr_t value, std::uintptr_t alignment) noexcept {
    return value / alignment * alignment;
}

void* try_reserve(std::uintptr_t at) noexcept {
    return VirtualAlloc(reinterpret_cast<void*>(at), region_size, MEM_RESERVE | MEM_COMMIT,
                        PAGE_EXECUTE_READWRITE);
}

// A new region with its base in [low, high], searched downward from close_to, then upward.
std::uint8_t* reserve_region(std::uintptr_t close_to, std::uintptr_t low, std::uintptr_t high) noexcept {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::uintptr_t granularity = system.dwAllocationGranularity;
    low = std::max(low, reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress));
    // The maximum address is the last usable byte, so this is the highest base whose region still
    // ends within it.
    high = std::min(high, reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress) -
                              region_size + 1);
    if (low > high) return nullptr;
    close_to = std::clamp(close_to, low, high);

    MEMORY_BASIC_INFORMATION info{};
    // The step down comes before the query, so the unit holding close_to is not tried. With 64 KB
    // granularity and close_to 0x180012345, the search starts at 0x180000000 going down and at
    // 0x180020000 going up. Requiring at >= granularity keeps the subtraction from wrapping below
    // zero.
    for (std::uintptr_t at = align_down(close_to, granularity); at >= low && at >= granularity;) {
        at -= granularity;
        if (at < low || VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == 0) break;
        if (info.State == MEM_FREE) {
            if (void* region = try_reserve(at)) return static_cast<std::uint8_t*>(region);
        } else {
            // Skips the whole allocation in one query: the next pass steps to the unit just below
            // its base.
            at = align_down(reinterpret_cast<std::uintptr_t>(info.AllocationBase), granularity);
        }
    }
    for (std::uintptr_t at = align_down(close_to, granularity) + granularity; at <= high;) {
        if (VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) == 0) break;
        if (info.State == MEM_FREE) {
            // A free range can still be too small or be taken by another thread since the query;
            // the search then moves on one unit.
            if (void* region = try_reserve(at)) return static_cast<std::uint8_t*>(region);
            at += granularity;
        } else {
            const auto end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
            // Rounds up to the next unit, as a reservation can only start on one: an end at
            // 0x180013000 continues at 0x180020000.
            at = align_down(end + granularity - 1, granularity);
        }
    }
    return nullptr;
}

} // namespace

hook_stub* allocate_stub_block(std::uint64_t close_to, std::uint64_t low, std::uint64_t high) noexcept {
    if (low > high || high - low < region_size) return nullptr;
    for (std::size_t i = 0; i < region_count; ++i) {
        stub_region& region = regions[i];
        if (region.used + stub_block_size > region_size) continue;
        const auto block = reinterpret_cast<std::uintptr_t>(region.base) + region.used;
        if (block < low || block + stub_block_size - 1 > high) continue;
        region.used += stub_block_size;
        return reinterpret_cast<hook_stub*>(region.base + (region.used - stub_block_size));
    }
    if (region_count == max_regions) return nullptr;
    std::uint8_t* base = reserve_region(close_to, low, high - region_size + 1);
    if (base == nullptr) return nullptr;
    regions[region_count++] = {base, stub_block_size};
    return reinterpret_cast<hook_stub*>(base);
}

void release_stub_block(hook_stub* stub) noexcept {
    const auto* block = reinterpret_cast<const std::uint8_t*>(stub);
    for (std::size_t i = 0; i < region_count; ++i) {
        stub_region& region = regions[i];
        if (region.used >= stub_block_size && region.base + region.used - stub_block_size == block) {
            region.used -= stub_block_size;
            return;
        }
    }
}

} // namespace tw::hooks
