/*
 * Finds a live reference counter in the loader's own data by experiment, then compares it with the
 * module's own tally. calibrate has to succeed first: it stores a pointer to one of two fields,
 * and read follows whichever is set. Because the pointer is kept and not a copy, each later look
 * sees the loader's current value without searching for the entry again. Without a field, read
 * returns UINT32_MAX, so the module never appears released.
 */
#include "runtime/lifecycle/loader_count.hpp"

#include <cstddef>

#include "runtime/core/module_references.hpp"

namespace tw::lifecycle {
namespace {

// Offsets in the 64-bit loader entry (LDR_DATA_TABLE_ENTRY) and dependency node (LDR_DDAG_NODE).
constexpr std::size_t entry_base_offset = 0x30;       // DllBase
constexpr std::size_t entry_count_offset = 0x6C;      // LoadCount, later ObsoleteLoadCount
constexpr std::size_t entry_node_offset = 0x98;       // DdagNode
constexpr std::size_t node_count_offset = 0x18;       // LoadCount
constexpr int calibration_attempts = 8;

using find_entry_fn = LONG(NTAPI*)(const void* address, void** entry);

// VirtualQuery describes one run of pages with equal attributes, so a range that reaches into the
// next run is refused even if that is readable too.
bool readable(const void* address, std::size_t size) noexcept {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(address, &info, sizeof info) == 0 || info.State != MEM_COMMIT) return false;
    if ((info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
    const auto end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    return reinterpret_cast<std::uintptr_t>(address) + size <= end;
}

struct reading {
    std::uint32_t short_count;
    std::uint32_t node_count;
};

} // namespace

bool loader_count::calibrate(HMODULE module) noexcept {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto find = ntdll == nullptr ? nullptr
                                       : reinterpret_cast<find_entry_fn>(reinterpret_cast<void*>(
                                             GetProcAddress(ntdll, "LdrFindEntryForAddress")));
    void* entry = nullptr;
    if (find == nullptr || find(module, &entry) < 0 || entry == nullptr) return false;
    auto* const bytes = static_cast<const std::byte*>(entry);
    // One check up to the end of the node pointer, 0x98 + 8 = 0xA0 bytes, also covers the base and
    // the short count, which lie lower.
    if (!readable(bytes, entry_node_offset + sizeof(void*))) return false;
    // A different base here means the entry is not laid out as assumed, so its count fields cannot
    // be used either.
    if (*reinterpret_cast<void* const*>(bytes + entry_base_offset) != module) return false;
    const auto* short_count = reinterpret_cast<const volatile std::uint16_t*>(bytes + entry_count_offset);
    const volatile std::uint32_t* node_count = nullptr;
    const auto* node = *reinterpret_cast<const std::byte* const*>(bytes + entry_node_offset);
    if (node != nullptr && readable(node, node_count_offset + sizeof(std::uint32_t)))
        node_count = reinterpret_cast<const volatile std::uint32_t*>(node + node_count_offset);

    const auto read_both = [&] {
        return reading{*short_count, node_count != nullptr ? *node_count : 0u};
    };
    // Node counts of 3, 4, 3 settle it; 3, 5, 4 match neither step and lead to another round.
    for (int attempt = 0; attempt < calibration_attempts; ++attempt) {
        const reading before = read_both();
        void* const reference = take_module_reference();
        if (reference == nullptr) return false;
        const reading held = read_both();
        // Uncounted before it is freed: in the other order the own count would briefly exceed the
        // references held, and someone else's could pass for the module's.
        uncount_module_reference();
        FreeLibrary(static_cast<HMODULE>(reference));
        const reading after = read_both();
        // Another thread taking or giving back a reference in between spoils the reading: again.
        if (node_count != nullptr && held.node_count == before.node_count + 1 && after.node_count == before.node_count) {
            node_count_ = node_count;
            return true;
        }
        if (held.short_count == before.short_count + 1 && after.short_count == before.short_count) {
            short_count_ = short_count;
            return true;
        }
        Sleep(1);
    }
    return false;
}

std::uint32_t loader_count::read() const noexcept {
    if (node_count_ != nullptr) return *node_count_;
    if (short_count_ != nullptr) return *short_count_;
    return UINT32_MAX;
}

bool loader_count::only_own_references_left() const noexcept {
    // Own references are never counted above the ones held, so a loader count at or below an
    // unchanged own count leaves none for anyone else.
    const own_references first = own_module_references();
    // With an own count of 2, a loader count of 2 gives true and 3 means another holder remains.
    const std::uint32_t loader = read();
    const own_references second = own_module_references();
    return first.changes == second.changes && loader <= first.count;
}

} // namespace tw::lifecycle
