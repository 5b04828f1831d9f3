// A mod that runs a callback on every game frame (start_ticks: a hook on the game's per-frame
// function, as every such mod places) and records in the shared counters what it sees. Built
// as several modules, one slot each (TEST_MOD_SLOT).
//
// TW_TEST_RACE=N: the module's worker waits until N modules' workers are ready, then all call
// start_ticks at the same moment. TW_TEST_DIRECT_HOOK=1: the callback is attached to the
// per-frame function with add_hook_callback instead, with no ticks (whose background thread a
// launcher that unloads without a shutdown would leave running).
#include <windows.h>

#include <cstdlib>

#include "runtime/game/game_interface.hpp"
#include "runtime/lifecycle/module_entry.hpp"
#include "tests/robustness/mods/shared_counters.hpp"
#include "tw/features.hpp"
#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

namespace {

using namespace robustness_test;

constexpr char module_name[] = TEST_MOD_NAME;
constexpr int slot_index = TEST_MOD_SLOT;
constexpr ULONGLONG race_wait_ms = 20000;
constexpr ULONGLONG other_left_wait_ms = 5000;

shared_counters* shared = nullptr;
volatile LONG stop_called = 0;

module_slot& own() { return shared->slots[slot_index]; }

bool another_gone() {
    for (int i = 0; i < max_slots; ++i)
        if (i != slot_index && shared->slots[i].gone != 0) return true;
    return false;
}

void on_frame(void*);
void on_frame_hook(tw::mod::hook_context*, std::uintptr_t) { on_frame(nullptr); }

void on_frame(void*) {
    InterlockedIncrement(&own().runs);
    if (own().gone != 0) InterlockedIncrement(&own().runs_after_own_gone);
    if (another_gone()) InterlockedIncrement(&own().runs_after_other_gone);
}

void wait_for_race() {
    char value[16] = {};
    if (GetEnvironmentVariableA("TW_TEST_RACE", value, sizeof value) == 0) return;
    const LONG racers = std::atoi(value);
    HANDLE go = open_race_event();
    if (go == nullptr) return;
    if (InterlockedIncrement(&shared->arrived) >= racers) SetEvent(go);
    WaitForSingleObject(go, static_cast<DWORD>(race_wait_ms));
    // The handle stays open: under Wine a name goes with the last handle, and a module arriving
    // later would make a new event.
}

// Once another module is gone, this one's callback must still run: waits for one run (by a
// deadline) and records whether it came.
void check_runs_after_another_left() {
    if (!another_gone() || own().checked != 0) return;
    const ULONGLONG deadline = GetTickCount64() + other_left_wait_ms;
    while (own().runs_after_other_gone == 0 && GetTickCount64() < deadline) Sleep(1);
    InterlockedExchange(&own().checked, own().runs_after_other_gone > 0 ? 1 : 2);
}

} // namespace

extern "C" __declspec(dllexport) const char* twmod_name(void) { return module_name; }
// What TW_MOD_MODULE defines besides the name and the entry point: the runtime refers to it.
extern "C" const char TW_MOD_MODULE_MARKER = 0;

extern "C" BOOL WINAPI DllMain(HINSTANCE module_handle, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) shared = open_shared_counters();
    if (shared == nullptr) return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
    // Without a shutdown the hooks are still in place here: the check is made before the
    // runtime removes them.
    if (reason == DLL_PROCESS_DETACH && stop_called == 0) check_runs_after_another_left();
    const BOOL result = tw::lifecycle::module_entry(module_handle, reason, module_name, reserved);
    if (reason == DLL_PROCESS_DETACH) InterlockedExchange(&own().gone, 1);
    return result;
}

void tw_mod_start() {
    wait_for_race();
    std::string why;
    bool ticking = false;
    char direct[4] = {};
    if (GetEnvironmentVariableA("TW_TEST_DIRECT_HOOK", direct, sizeof direct) != 0) {
        void* target = tw::mod::game_address(tw::game::per_frame_function_rva);
        ticking = tw::mod::add_hook_callback(target, on_frame_hook, 0, why) == 0;
    } else {
        ticking = tw::mod::start_ticks(&why) && tw::mod::add_tick(tw::mod::frame_channel, on_frame, nullptr) != 0;
    }
    InterlockedExchange(&own().started, ticking ? 1 : 2);
    tw::mod::log("ticks: %s %s", ticking ? "started" : "refused", why.c_str());
    // Returns: the ticks run from the hook, and a launcher that unloads without a shutdown finds
    // no worker still inside the module.
}

void tw_mod_stop() {
    InterlockedExchange(&stop_called, 1);
    check_runs_after_another_left();
}
