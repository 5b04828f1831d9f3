// Entry point and name shared by the test mods; TEST_MOD_NAME is set per module.
#include <windows.h>

#include "runtime/lifecycle/lifecycle_state.hpp"
#include "runtime/lifecycle/module_entry.hpp"
#include "tw/mod.hpp"

#include <atomic>

namespace {
constexpr char module_name[] = TEST_MOD_NAME;
// Thread attach and detach calls that reached the entry point (the platform keeps them on).
std::atomic<long> thread_notifications{0};
}

extern "C" __declspec(dllexport) long test_mod_thread_notifications(void) { return thread_notifications; }

extern "C" __declspec(dllexport) const char* twmod_name(void) { return module_name; }
// What TW_MOD_MODULE defines besides the name and the entry point: the runtime refers to it.
extern "C" const char TW_MOD_MODULE_MARKER = 0;

#ifdef TEST_MOD_BEFORE_GAME_CHECK
// Defined by the mod: run on the worker thread before it checks the game.
void test_mod_before_game_check();
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE module_handle, DWORD reason, LPVOID reserved) {
    if (reason == DLL_THREAD_ATTACH || reason == DLL_THREAD_DETACH) ++thread_notifications;
#ifdef TEST_MOD_BEFORE_GAME_CHECK
    if (reason == DLL_PROCESS_ATTACH) tw::lifecycle::lifecycle().before_game_check = test_mod_before_game_check;
#endif
#if defined(TEST_MOD_PASSES_NULL_NAME)
    return tw::lifecycle::module_entry(module_handle, reason, nullptr, reserved);
#elif defined(TEST_MOD_OLD_ENTRY)
    // The entry without the third argument: the runtime asks the platform at detach.
    (void)reserved;
    return tw::lifecycle::module_entry(module_handle, reason, module_name);
#else
    return tw::lifecycle::module_entry(module_handle, reason, module_name, reserved);
#endif
}
