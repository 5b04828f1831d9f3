#include "runtime/hooks/code_access.hpp"

#include <algorithm>
#include <cstring>

#include <windows.h>

namespace tw::hooks {
namespace {

bool readable(const MEMORY_BASIC_INFORMATION& info) noexcept {
    if (info.State != MEM_COMMIT) return false;
    if ((info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
    return (info.Protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

} // namespace

std::size_t copy_readable(const void* address, std::uint8_t* out, std::size_t capacity) noexcept {
    if (address == nullptr || out == nullptr) return 0;
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    std::size_t copied = 0;
    while (copied < capacity) {
        MEMORY_BASIC_INFORMATION info{};
        const auto at = start + copied;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) break;
        if (!readable(info)) break;
        const auto region_end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        const std::size_t n = std::min<std::size_t>(capacity - copied, region_end - at);
        std::memcpy(out + copied, reinterpret_cast<const void*>(at), n);
        copied += n;
    }
    return copied;
}

} // namespace tw::hooks
