// A module with its own copy of the hooks that hooks a function of the host and, when it is
// unloaded, removes its hooks from the detach branch of its entry point, under the loader's
// lock, as a mod module's entry point does: remove_all_hooks(200), then the release of the stub
// regions nothing leads into. Loaded under two file names it is two modules, each with its own
// copy of the hooks. It can also end its placements and remove its hooks as a mod's shutdown
// does (detach_probe_stop, detach_probe_shut_down).
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/registry/placement_stop.hpp"
#include "runtime/hooks/tables/slot_hook.hpp"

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

// As detach_probe_hook, with the refusal's text copied into text (capacity bytes, ended by 0).
// A null removed leaves the place for the detach branch's count as it was.
extern "C" __declspec(dllexport) int detach_probe_hook_why(void* target, std::atomic<std::uint64_t>* removed,
                                                           char* text, std::size_t capacity) {
    if (removed != nullptr) report = removed;
    std::string why;
    const int result = tw::hooks::install_hook(target, count_run, 0, why);
    if (text != nullptr && capacity != 0) {
        const std::size_t n = why.size() < capacity - 1 ? why.size() : capacity - 1;
        why.copy(text, n);
        text[n] = 0;
    }
    return result;
}

extern "C" __declspec(dllexport) int detach_probe_unhook(void* target) {
    std::string text;
    return tw::hooks::remove_hook(target, text);
}

extern "C" __declspec(dllexport) long detach_probe_runs() { return runs.load(); }

// What a mod's shutdown does with the hooks: placements end, then every hook is removed.
// removing false: only the first step. Returns the number of hooks removed.
extern "C" __declspec(dllexport) std::uint64_t detach_probe_stop(bool removing) {
    tw::hooks::stop_placements();
    return removing ? tw::hooks::remove_all_hooks(100) : 0;
}

extern "C" __declspec(dllexport) std::size_t detach_probe_placed() { return tw::hooks::placed_hook_count(); }
// A pointer slot of the host's image (a table entry of int(int)): calls through it add delta.
namespace {
using entry_fn = int (*)(int);
entry_fn slot_original = nullptr;
std::atomic<int> slot_delta{0};
int adding_entry(int value) { return slot_original(value) + slot_delta.load(); }
} // namespace

extern "C" __declspec(dllexport) int detach_probe_slot_hook(void** slot, int delta, std::uintptr_t image_begin,
                                                            std::uintptr_t image_end) {
    slot_delta.store(delta);
    std::string text;
    return tw::hooks::install_slot_hook(slot, reinterpret_cast<void*>(&adding_entry), nullptr,
                                        reinterpret_cast<void**>(&slot_original), nullptr, image_begin, image_end,
                                        text);
}

extern "C" __declspec(dllexport) int detach_probe_slot_unhook(void** slot) {
    std::string text;
    return tw::hooks::remove_slot_hook(slot, reinterpret_cast<void*>(&adding_entry), text);
}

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
extern "C" __declspec(dllexport) std::uint64_t detach_probe_shut_down() { return tw::hooks::remove_all_hooks(2000); }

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
