#pragma once
// What a real unload gives back: the module's own handles and the C++ run-time's memory.

namespace tw::lifecycle {

// From the entry point's detach at FreeLibrary (never at process exit, where other threads
// were ended mid-way and the process goes anyway). Nothing of the module runs any more then:
// a thread of its own keeps it mapped while it runs, and a module that could still be
// entered is kept loaded. Runs under the loader lock; waits for nothing.
void release_at_unload() noexcept;

} // namespace tw::lifecycle
