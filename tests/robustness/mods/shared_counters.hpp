#pragma once
// Counters that the test mods of one game process share with each other and with the probe,
// in a named mapping of the process: every module can read what the others did, and the probe
// reports it after the last module is gone.
#include <windows.h>

#include <cwchar>

namespace robustness_test {

inline constexpr int max_slots = 8;

struct module_slot {
    volatile LONG started;           // 1 when start_ticks and add_tick succeeded, 2 when not
    volatile LONG runs;              // frame callback runs
    volatile LONG runs_after_own_gone;   // runs once its module's unload had returned (never)
    volatile LONG runs_after_other_gone; // runs once another module was gone
    volatile LONG checked;           // 1: it ran after another module left, 2: it did not (in time)
    volatile LONG gone;              // 1 once its module's detach has returned
};

struct shared_counters {
    module_slot slots[max_slots];
    volatile LONG arrived; // workers waiting for the race
};

// The process's mapping. Its handle is never closed: under Wine the name goes with the last
// handle even while views remain, and a module loaded later would get a new mapping. Null
// when it cannot be made.
inline shared_counters* open_shared_counters() {
    wchar_t name[64];
    std::swprintf(name, 64, L"Local\\tw_test_many_mods_%lu", GetCurrentProcessId());
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(shared_counters), name);
    if (mapping == nullptr) return nullptr;
    return static_cast<shared_counters*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(shared_counters)));
}

// The manual-reset event the racing workers wait on.
inline HANDLE open_race_event() {
    wchar_t name[64];
    std::swprintf(name, 64, L"Local\\tw_test_many_mods_go_%lu", GetCurrentProcessId());
    return CreateEventW(nullptr, TRUE, FALSE, name);
}

} // namespace robustness_test
