#pragma once
// The crash report: when a thread of the game raises an exception that nothing handles, the
// shared log gets what happened, where (module+offset), a short stack and the loaded mod
// modules with their states, before the game ends as it would have without it.
//
// One module of the family writes it (crash_chain.hpp); the others only pass the exception
// on. Two ways in: the platform's unhandled-exception filter, and a first look at every
// exception for the crashes that the platform ends without asking any filter (a fault in a
// hook callback, whose walk up the stack cannot pass the hook's stub, and a stack overflow).
// The report is written on the thread pool's wait thread, which has stack of its own; the
// crashing thread waits for it (at most 10 s) and then hands the exception on to the filter
// that was installed before.
namespace tw::crash {

// At load (the attach branch, under the loader lock): registers the reporting wait and puts
// this module's filter into the chain. Failures leave the module without a report.
void install_crash_report() noexcept;

// At a real unload (not at process exit): the chain leads past this module from now on, and
// the wait and the first look are taken back. Under the loader lock; waits for nothing.
void remove_crash_report() noexcept;

} // namespace tw::crash
