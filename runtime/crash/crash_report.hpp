#pragma once
// The crash report: when the game is about to end through an exception that nothing handles,
// std::terminate, abort() or a fast-fail exit, the shared log gets what happened, where
// (module+offset and function), the probable culprit, the stack and the loaded mods with their
// states, and a crash file beside the log gets all of that with the registers, the code bytes
// at the fault and every loaded module.
//
// One module of the family writes it (crash_chain.hpp); the others only pass the end on. It
// is written only once the end is certain: from the unhandled-exception filter (the platform's
// last step before it ends the process), the terminate handler and the abort signal's handler.
// A first look at every exception acts only on the two that no handler can survive: a stack
// overflow (the thread has no stack left for any handler) and a fast-fail exit. A fault that
// some handler takes (the platform's own around IsBadWritePtr or a DllMain, a vectored
// handler added later, a game's __except) never reaches these points and never uses up the
// report.
//
// The report is written on the thread pool's wait thread, which has stack of its own; the
// thread that met the end waits for it (bounded) and then goes on ending. Nothing on the way
// takes the loader's lock or the heap's: what the report needs from the loader is read at
// start-up or through calls that take no lock.
namespace tw::crash {

// At load (the attach branch, under the loader lock): registers the reporting wait, puts this
// module's filter into the chain, the terminate and abort handlers in place, and this module
// into the process's list of mod modules. Failures leave the module without a report.
void install_crash_report() noexcept;

// At start-up on the module's worker thread (outside the loader lock): maps the module's own
// file for its function names, notes the worker thread and prunes old crash files.
void prepare_crash_report() noexcept;

// At a real unload (not at process exit): the chain leads past this module from now on, and
// the wait, the first look and the handlers are taken back. Under the loader lock; waits for
// nothing.
void remove_crash_report() noexcept;

} // namespace tw::crash
