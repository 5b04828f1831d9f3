// Entry point and name shared by the test mods; TEST_MOD_NAME is set per module.
#include <windows.h>

#include "runtime/lifecycle/module_entry.hpp"

namespace {
constexpr char module_name[] = TEST_MOD_NAME;
}

extern "C" __declspec(dllexport) const char* twmod_name(void) { return module_name; }

extern "C" BOOL WINAPI DllMain(HINSTANCE module_handle, DWORD reason, LPVOID) {
    return tw::lifecycle::module_entry(module_handle, reason, module_name);
}
