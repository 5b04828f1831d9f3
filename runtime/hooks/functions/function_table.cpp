#include "runtime/hooks/functions/function_table.hpp"

#include <windows.h>

namespace tw::hooks {
namespace {

// The entry of the unwind tables that holds address, with its image base; null when none does.
const RUNTIME_FUNCTION* entry_holding(std::uintptr_t address, std::uintptr_t& base) noexcept {
    DWORD64 image_base = 0;
    const RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(static_cast<DWORD64>(address), &image_base, nullptr);
    if (entry == nullptr) return nullptr;
    base = static_cast<std::uintptr_t>(image_base);
    // An entry that does not hold the address is no answer.
    return base + entry->BeginAddress <= address && address < base + entry->EndAddress ? entry : nullptr;
}

} // namespace

std::uintptr_t function_start(const void* address) noexcept {
    if (address == nullptr) return 0;
    std::uintptr_t base = 0;
    const RUNTIME_FUNCTION* entry = entry_holding(reinterpret_cast<std::uintptr_t>(address), base);
    return entry != nullptr ? base + entry->BeginAddress : 0;
}

namespace {

// The first byte of the function that starts in (after, after + next_function_reach]; 0 if none.
std::uintptr_t next_start_after(std::uintptr_t after) noexcept {
    for (std::uintptr_t at = after + 1; at <= after + next_function_reach; ++at) {
        std::uintptr_t base = 0;
        if (const RUNTIME_FUNCTION* next = entry_holding(at, base)) return base + next->BeginAddress;
    }
    return 0;
}

} // namespace

function_bounds function_bounds_of(const void* address) noexcept {
    function_bounds bounds;
    if (address == nullptr) return bounds;
    std::uintptr_t base = 0;
    const RUNTIME_FUNCTION* entry = entry_holding(reinterpret_cast<std::uintptr_t>(address), base);
    // No entry: a leaf function some compilers write none for, whose next function may have one.
    if (entry == nullptr) {
        bounds.next = next_start_after(reinterpret_cast<std::uintptr_t>(address));
        return bounds;
    }
    bounds.start = base + entry->BeginAddress;
    bounds.end = base + entry->EndAddress;
    // UNWIND_INFO's first byte: version in bits 0-2, flags (UNW_FLAG_EHANDLER 1, UHANDLER 2,
    // CHAININFO 4) in bits 3-7. An UnwindData with its low bit set names another entry instead.
    if ((entry->UnwindData & 1) == 0) {
        const auto info = *reinterpret_cast<const std::uint8_t*>(base + entry->UnwindData);
        bounds.plain = (info >> 3) == 0;
    }
    // The bytes after the end that no entry holds are padding or a function without unwind
    // data (a leaf function of some compilers): plan_prologue decides by their bytes.
    bounds.next = next_start_after(bounds.end - 1);
    return bounds;
}

} // namespace tw::hooks
