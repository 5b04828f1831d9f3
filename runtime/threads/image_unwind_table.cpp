#include "runtime/threads/image_unwind_table.hpp"

namespace tw::hooks {

const IMAGE_NT_HEADERS64* image_headers(std::uintptr_t address, std::uintptr_t& base) noexcept {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) == 0 || info.Type != MEM_IMAGE)
        return nullptr;
    base = reinterpret_cast<std::uintptr_t>(info.AllocationBase);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return nullptr;
    return nt;
}

// The function entry of the image's exception table that covers pc, or null.
RUNTIME_FUNCTION* image_function_entry(std::uintptr_t pc, std::uintptr_t& base) noexcept {
    const IMAGE_NT_HEADERS64* nt = image_headers(pc, base);
    if (nt == nullptr || nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXCEPTION) return nullptr;
    const IMAGE_DATA_DIRECTORY& table = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    if (table.VirtualAddress == 0 || table.Size < sizeof(RUNTIME_FUNCTION)) return nullptr;
    auto* entries = reinterpret_cast<RUNTIME_FUNCTION*>(base + table.VirtualAddress);
    const std::uintptr_t rva = pc - base;
    std::size_t low = 0, high = table.Size / sizeof(RUNTIME_FUNCTION);
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (rva < entries[middle].BeginAddress)
            high = middle;
        else if (rva >= entries[middle].EndAddress)
            low = middle + 1;
        else
            return &entries[middle];
    }
    return nullptr;
}

} // namespace tw::hooks
