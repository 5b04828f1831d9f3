/*
 * Finds out once whether log appends need a lock and caches the answer in an atomic, so that
 * asking costs a single load. The cache starts as unknown, which counts as needing the lock, and
 * moves to one of two answers depending on an export of ntdll.
 */
#include "runtime/log/append_platform.hpp"

#include <windows.h>

#include <atomic>

namespace tw::log {
namespace {

enum class append_platform : int { unknown, atomic_appends, wine };
constinit std::atomic<append_platform> platform{append_platform::unknown};

append_platform platform_of(const void* module) noexcept {
    return exports_wine_version(module) ? append_platform::wine : append_platform::atomic_appends;
}

} // namespace

bool exports_wine_version(const void* module) noexcept {
    if (module == nullptr) return false;
    HMODULE handle = static_cast<HMODULE>(const_cast<void*>(module));
    return GetProcAddress(handle, "wine_get_version") != nullptr;
}

void learn_append_platform() noexcept {
    if (platform.load(std::memory_order_acquire) != append_platform::unknown) return;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Without ntdll's handle nothing is learnt: lines keep taking the lock.
    if (ntdll == nullptr) return;
    // Stores only over unknown: if another thread has set an answer since the check above, that
    // answer stays.
    append_platform expected = append_platform::unknown;
    platform.compare_exchange_strong(expected, platform_of(ntdll), std::memory_order_acq_rel);
}

void learn_append_platform_from(const void* module) noexcept {
    platform.store(platform_of(module), std::memory_order_release);
}

bool appends_need_lock() noexcept {
    return platform.load(std::memory_order_acquire) != append_platform::atomic_appends;
}

} // namespace tw::log
