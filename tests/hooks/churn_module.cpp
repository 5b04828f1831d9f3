// A module with its own copy of the hooks for the stand-in game: churn(target, ms, ...) places
// and removes a pass-through function hook on the game's arithmetic function (value * factor +
// offset) without pause until the time is up; stop() removes every hook as a mod's shutdown
// does, and its unload releases the stub regions nothing leads into.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/stubs/stub_memory.hpp"

namespace {

using arithmetic = std::int64_t (*)(std::int64_t, std::int64_t, std::int64_t);
void* original = nullptr;

std::int64_t pass_through(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return reinterpret_cast<arithmetic>(std::atomic_ref<void*>(original).load(std::memory_order_acquire))(value, factor,
                                                                                                       offset);
}

} // namespace

// Cycles done; *refused receives how many placements failed, *most_regions the most stub
// regions seen. Past ms it goes on until least cycles are done (a busy machine stops the threads
// slowly for each placement), for at most last_ms in all.
extern "C" __declspec(dllexport) long churn(void* target, unsigned ms, long least, unsigned last_ms, long* refused,
                                            long* most_regions) {
    std::string text;
    auto* replacement = reinterpret_cast<void*>(&pass_through);
    long cycles = 0;
    *refused = 0;
    *most_regions = 0;
    const ULONGLONG deadline = GetTickCount64() + ms;
    const ULONGLONG last_chance = GetTickCount64() + last_ms;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= last_chance || (now >= deadline && cycles >= least)) break;
        if (tw::hooks::install_function_hook(target, replacement, replacement, &original, nullptr, text) != 0) {
            ++*refused;
            Sleep(1);
            continue;
        }
        tw::hooks::remove_function_hook(target, replacement, text);
        ++cycles;
        const long regions = static_cast<long>(tw::hooks::count_stub_memory().regions);
        if (regions > *most_regions) *most_regions = regions;
    }
    return cycles;
}

extern "C" __declspec(dllexport) std::uint64_t stop() { return tw::hooks::remove_all_hooks(2000); }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) {
        tw::hooks::remove_all_hooks(200, tw::hooks::removal_context::loader_lock_held);
        if (reserved == nullptr) tw::hooks::release_stub_regions(); // a real unload
    }
    return TRUE;
}
