#pragma once
// The module's thread-local storage: what the compiler's emulated TLS (thread_local variables,
// the C++ run-time's exception state) gets from this module instead of from libgcc.
//
// libgcc keeps it under a threads-library key. In a static MinGW module that means: the first
// use creates a read-write lock (two semaphores) that no unload frees, and every thread that
// uses it and was not started by that library (the launcher's, the game's, the module's own)
// gets a thread record (a duplicate of its handle and an event) that is freed only when the
// thread ends while the module is still mapped. Here a Windows TLS slot finds the calling
// thread's block, and every block is on one list, so that all of it goes at a real unload.

namespace tw::cxx_runtime {

// A thread of the process ends (DLL_THREAD_DETACH, after the thread's thread_local destructors
// ran): its block goes.
void release_thread_storage_of_caller() noexcept;

// The real unload: every block and the slot go. Only the unloading thread runs module code
// from here (static destructors): what it still asks for is given from the heap and stays.
void release_thread_storage() noexcept;

} // namespace tw::cxx_runtime
