// is_readable, for this module's callers and as game_context's static member.
#include "runtime/game/memory_check.hpp"

#include <windows.h>

#include "runtime/game/game_context.hpp"

namespace tw::game {

bool is_readable(const void* address, std::uint64_t length) noexcept {
    if (address == nullptr || length == 0) {
        return false;
    }
    auto at = reinterpret_cast<std::uintptr_t>(address);
    // Goes region by region, as protection may change inside the range. With a boundary at 0x2000,
    // a query for 0x20 bytes at 0x1FF0 steps 0x10, then asks again at 0x2000 for the other 0x10.
    for (;;) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof(region)) == 0) {
            return false;
        }
        // Must come before the protection tests: Protect is undefined for free or reserved
        // regions.
        if (region.State != MEM_COMMIT) {
            return false;
        }
        if ((region.Protect & PAGE_GUARD) != 0) {
            return false;
        }
        if (region.Protect == PAGE_NOACCESS) {
            return false;
        }
        const auto end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
        // An end that wraps past the top of the address space would leave the walk without
        // progress.
        if (end <= at) {
            return false;
        }
        // Comparing lengths avoids forming address + length, which could overflow.
        const std::uint64_t step = (end - at < length) ? end - at : length;
        at += step;
        length -= step;
        if (length == 0) {
            return true;
        }
    }
}

bool game_context::is_readable(const void* address, std::uint64_t length) noexcept {
    return ::tw::game::is_readable(address, length);
}

} // namespace tw::game
