#pragma once
// One load, twmod_shutdown and unload of a mod module inside the stand-in game, and the
// process's open handles: shared by the reload test's probe and the reload benchmark.
#include <windows.h>

#include <cstdint>
#include <set>
#include <string>

#include "tw/launcher.h"

namespace reload_test {

struct reload_mod {
    const wchar_t* file;
    const char* label;
    // Time the mod gets after it reports running, so that its start function has done its work.
    DWORD settle_ms;
    // Exported counter that must move before the cycle ends (the frame hook's frames), or null.
    const char* progress_export;
};

// The handle values open in this process (GetProcessHandleCount answers a constant under
// Wine). Handles are small multiples of 4: the scan ends after a long run of closed values.
inline std::set<std::uintptr_t> open_handles() {
    std::set<std::uintptr_t> open;
    constexpr std::uintptr_t closed_run_end = 4 * 4096;
    std::uintptr_t last_open = 0;
    for (std::uintptr_t value = 4; value <= last_open + closed_run_end; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) open.insert(value), last_open = value;
    }
    return open;
}

template <typename Function>
inline Function export_of(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

inline bool before(ULONGLONG deadline) { return GetTickCount64() < deadline; }

// One load, shutdown and unload. False, with the reason, when a step went wrong.
inline bool run_cycle(const reload_mod& mod, std::string& why) {
    HMODULE module = LoadLibraryW(mod.file);
    if (module == nullptr) return why = "LoadLibrary failed", false;
    auto status = export_of<twmod_status_fn>(module, TWMOD_EXPORT_STATUS);
    auto shutdown = export_of<twmod_shutdown_fn>(module, TWMOD_EXPORT_SHUTDOWN);
    if (status == nullptr || shutdown == nullptr) {
        FreeLibrary(module);
        return why = "not a mod module", false;
    }
    // Generous bounds: the machine may be busy with other work.
    const ULONGLONG deadline = GetTickCount64() + 20000;
    mod_status s{};
    while (status(&s, sizeof s) != 0 && s.state == TWMOD_STATE_NOT_PUBLISHED && before(deadline)) Sleep(1);
    bool ok = s.state == TWMOD_STATE_RUNNING;
    if (!ok) why = "never running";
    Sleep(mod.settle_ms);
    if (ok && mod.progress_export != nullptr) {
        using counter_fn = unsigned long long (*)();
        auto progress = export_of<counter_fn>(module, mod.progress_export);
        while (progress != nullptr && progress() == 0 && before(deadline)) Sleep(1);
        if (progress == nullptr || progress() == 0) ok = false, why = "no progress";
    }
    const std::int32_t result = shutdown();
    if (result != TWMOD_SHUTDOWN_CLEAN) ok = false, why = "shutdown result " + std::to_string(result);
    FreeLibrary(module);
    // A thread of the module may keep it mapped a little longer; the cycle ends when it is gone.
    while (GetModuleHandleW(mod.file) != nullptr && before(deadline)) Sleep(1);
    if (GetModuleHandleW(mod.file) != nullptr) ok = false, why = "still mapped after unload";
    return ok;
}

} // namespace reload_test
