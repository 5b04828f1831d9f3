#pragma once
// The library entry point's handler: attach starts the worker thread, a real unload's detach
// removes the hooks (when twmod_shutdown did not) and the console control handler. Runs under
// the loader lock; never waits for a thread.
#include <cstdint>

#include <windows.h>

namespace tw::lifecycle {

// module_name must live as long as the module; a null name keeps the name "mod". reserved is
// the entry point's third argument: not null on a detach at process termination, when the
// other threads are already gone (possibly holding locks) and nothing is restored.
BOOL module_entry(HMODULE module_handle, DWORD reason, const char* module_name, LPVOID reserved);
// For entry points that do not pass the third argument: asks the platform whether the
// process is ending.
BOOL module_entry(HMODULE module_handle, DWORD reason, const char* module_name);

} // namespace tw::lifecycle
