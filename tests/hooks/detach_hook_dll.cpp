// A module with its own copy of the hooks that hooks a function of the host and, when it is
// unloaded, removes its hooks from the detach branch of its entry point, under the loader's
// lock, as a mod module's entry point does: remove_all_hooks(200), then the release of the stub
// regions nothing leads into. detach_probe_stop removes them as a mod's shutdown does. Loaded
// under two file names it is two modules, each with its own copy of the hooks.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"

namespace {

std::atomic<long> runs{0};
std::atomic<std::uint64_t>* report = nullptr;

void count_run(tw::mod::hook_context*, std::uintptr_t) { runs.fetch_add(1); }

using sum_fn = std::uint64_t (*)(std::uint64_t, std::uint64_t);
sum_fn original = nullptr;

// A function hook on a function of two arguments that returns their sum: counts, calls on.
std::uint64_t counting_replacement(std::uint64_t a, std::uint64_t b) {
    runs.fetch_add(1);
    return original(a, b);
}

} // namespace

extern "C" __declspec(dllexport) int detach_probe_hook(void* target, std::atomic<std::uint64_t>* removed) {
    report = removed;
    std::string text;
    return tw::hooks::install_hook(target, count_run, 0, text);
}

extern "C" __declspec(dllexport) int detach_probe_unhook(void* target) {
    std::string text;
    return tw::hooks::remove_hook(target, text);
}

extern "C" __declspec(dllexport) long detach_probe_runs() { return runs.load(); }

extern "C" __declspec(dllexport) int detach_probe_function_hook(void* target) {
    std::string text;
    return tw::hooks::install_function_hook(target, reinterpret_cast<void*>(&counting_replacement),
                                            reinterpret_cast<void*>(&counting_replacement),
                                            reinterpret_cast<void**>(&original), nullptr, text);
}

extern "C" __declspec(dllexport) int detach_probe_function_unhook(void* target) {
    std::string text;
    return tw::hooks::remove_function_hook(target, reinterpret_cast<void*>(&counting_replacement), text);
}

// What a mod's shutdown does with the hooks: every one removed, callbacks and replacements
// waited for, the blocks nothing leads into reclaimed.
extern "C" __declspec(dllexport) std::uint64_t detach_probe_stop() { return tw::hooks::remove_all_hooks(2000); }

extern "C" __declspec(dllexport) std::uint64_t detach_probe_kept_for_good() {
    return tw::hooks::stub_blocks_kept_for_good();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) {
        const std::uint64_t removed =
            tw::hooks::remove_all_hooks(200, tw::hooks::removal_context::loader_lock_held);
        if (report != nullptr) report->store(removed);
        if (reserved == nullptr) tw::hooks::release_stub_regions(); // a real unload
    }
    return TRUE;
}
