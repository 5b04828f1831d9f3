#pragma once
// The library entry point's handler: attach starts the worker thread, detach (without a prior
// twmod_shutdown) removes the hooks. Runs under the loader lock; never waits for a thread.
#include <cstdint>

#include <windows.h>

namespace tw::lifecycle {

// module_name must live as long as the module; a null name keeps the name "mod". reserved is
// the entry point's third argument: on detach, null for an unload by FreeLibrary, non-null at
// process exit.
BOOL module_entry(HMODULE module_handle, DWORD reason, const char* module_name, LPVOID reserved);

// The worker thread: console, prefix, game check, status, then tw_mod_start.
DWORD WINAPI worker_main(LPVOID parameter);

} // namespace tw::lifecycle
