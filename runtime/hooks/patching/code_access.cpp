#include "runtime/hooks/patching/code_access.hpp"

#include <algorithm>
#include <cstring>

#include <windows.h>

namespace tw::hooks {
namespace {

constexpr DWORD readable_protections = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                       PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD readable_code_protections = PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

bool allowed(const MEMORY_BASIC_INFORMATION& info, DWORD protections) noexcept {
    if (info.State != MEM_COMMIT) return false;
    if ((info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
    return (info.Protect & protections) != 0;
}

std::size_t copy_from(const void* address, std::uint8_t* out, std::size_t capacity, DWORD protections) noexcept {
    if (address == nullptr || out == nullptr) return 0;
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    std::size_t copied = 0;
    while (copied < capacity) {
        MEMORY_BASIC_INFORMATION info{};
        const auto at = start + copied;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) break;
        if (!allowed(info, protections)) break;
        const auto region_end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        const std::size_t n = std::min<std::size_t>(capacity - copied, region_end - at);
        std::memcpy(out + copied, reinterpret_cast<const void*>(at), n);
        copied += n;
    }
    return copied;
}

} // namespace

std::size_t copy_readable(const void* address, std::uint8_t* out, std::size_t capacity) noexcept {
    return copy_from(address, out, capacity, readable_protections);
}

std::size_t copy_code(const void* address, std::uint8_t* out, std::size_t capacity) noexcept {
    return copy_from(address, out, capacity, readable_code_protections);
}

} // namespace tw::hooks
