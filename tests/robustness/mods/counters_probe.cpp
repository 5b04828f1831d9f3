// Probe DLL beside the ticking test mods: once every module is stopped, prints one line per
// slot that a module used:
//   many_mods: slot=I started=S runs=N after_own_gone=N after_other_gone=N checked=C gone=G
#include <windows.h>

#include <cstdio>

#include "tests/robustness/mods/shared_counters.hpp"

namespace {
robustness_test::shared_counters* shared = nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) shared = robustness_test::open_shared_counters();
    return TRUE;
}

extern "C" __declspec(dllexport) int tw_standin_probe_final(void) {
    if (shared == nullptr) return 1;
    for (int i = 0; i < robustness_test::max_slots; ++i) {
        const auto& s = shared->slots[i];
        if (s.started == 0 && s.gone == 0) continue;
        char line[200];
        const int n = std::snprintf(line, sizeof line,
                                    "many_mods: slot=%d started=%ld runs=%ld after_own_gone=%ld after_other_gone=%ld "
                                    "checked=%ld gone=%ld\n",
                                    i, s.started, s.runs, s.runs_after_own_gone, s.runs_after_other_gone, s.checked,
                                    s.gone);
        DWORD written = 0;
        // Bare line feeds, written unbuffered like the launcher's own lines.
        if (n > 0) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
    }
    return 0;
}
