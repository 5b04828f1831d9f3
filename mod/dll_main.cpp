/*
 * Hands the loader's notifications and the module's name to the runtime.
 */
#include <windows.h>

#include "mod/mod_name.hpp"
#include "runtime/lifecycle/module_entry.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE module_handle, DWORD reason, LPVOID) {
    // FALSE from here at process attach makes the load fail.
    return tw::lifecycle::module_entry(module_handle, reason, mrox_gly::module_name);
}
