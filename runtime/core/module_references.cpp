#include "runtime/core/module_references.hpp"

#include <windows.h>

#include <atomic>

#include "runtime/core/thread_id_list.hpp"

namespace tw {
namespace {

// Count in the low half, changes in the high half: one atomic add changes both, so a reader
// that sees the same word twice knows that nothing changed in between.
constinit std::atomic<std::uint64_t> references{0};
constexpr std::uint64_t one_change = std::uint64_t{1} << 32;

// Threads of the module run at the same time: the worker, the release watch, the background
// worker; room for more.
constinit thread_id_list<16> holders;

} // namespace

own_references own_module_references() noexcept {
    const std::uint64_t word = references.load();
    return {static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(word >> 32)};
}

void* take_module_reference() noexcept {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&take_module_reference)), &module))
        return nullptr;
    references.fetch_add(one_change + 1);
    return module;
}

void uncount_module_reference() noexcept { references.fetch_add(one_change - 1); }

bool add_reference_holder(std::uint32_t thread_id) noexcept { return holders.add(thread_id); }
void remove_reference_holder(std::uint32_t thread_id) noexcept { holders.remove(thread_id); }
bool is_reference_holder(std::uint32_t thread_id) noexcept { return holders.contains(thread_id); }

} // namespace tw
