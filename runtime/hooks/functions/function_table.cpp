#include "runtime/hooks/functions/function_table.hpp"

#include <windows.h>

namespace tw::hooks {

std::uintptr_t function_start(const void* address) noexcept {
    if (address == nullptr) return 0;
    DWORD64 image_base = 0;
    const RUNTIME_FUNCTION* entry =
        RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(address), &image_base, nullptr);
    if (entry == nullptr) return 0;
    const std::uintptr_t start = static_cast<std::uintptr_t>(image_base) + entry->BeginAddress;
    // An entry that does not hold the address is no answer.
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return start <= at && at < static_cast<std::uintptr_t>(image_base) + entry->EndAddress ? start : 0;
}

} // namespace tw::hooks
