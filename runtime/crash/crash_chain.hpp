#pragma once
// How the crash filters of several mod modules share one process.
//
// Every module puts its unhandled-exception filter into the platform's chain at load, and
// each one keeps the filter that was there before and calls it: the game's own crash handler
// and the other modules' filters still run. A module may unload while filters installed after
// it (another module's, the game's) still hold its address as their "previous" one, so the
// address handed to the platform is never the module's own code: it is a small jump in
// memory that lives as long as the process ("gate"), which leads to the module's filter while
// the module is loaded and to the filter before it once the module is gone. Gates are never
// reused (something may still lead to a retired one); a block holds 255, a new block is
// taken when one is full: 24 bytes per module load.
//
// The same gates serve the abort signal's handler, which the C run-time keeps for the whole
// process just as the platform keeps the filter.
//
// Which module writes the report is decided by a flag in a named section of the process
// ("Local\tw_mods_crash_report2_<pid>"): the first module that meets the end of the process
// takes it, the others see that the report is being written or done and only pass it on. The
// section also lists the mod modules loaded (crash_family.hpp).
#include <cstddef>

#include <windows.h>

#include "runtime/crash/crash_family.hpp"

namespace tw::crash {

// The process's shared crash state, in the named section.
struct crash_shared;

class crash_chain {
public:
    // Opens the process's section and takes a gate leading to `filter`; false when either
    // cannot be had (then nothing is installed). Under the loader lock.
    bool open(LPTOP_LEVEL_EXCEPTION_FILTER filter) noexcept;
    // The gate's address, for SetUnhandledExceptionFilter.
    LPTOP_LEVEL_EXCEPTION_FILTER gate() const noexcept { return gate_; }
    // A second gate, leading to `destination` (the abort handler); null when none is left.
    void* second_gate(void* destination) noexcept;
    // From now on the gates lead to `previous` and `second_previous` (what was there before
    // this module's; null: nothing, the gate then returns 0 at once); the module's own code is
    // no longer reached through them. Then lets go of the section.
    void retire(LPTOP_LEVEL_EXCEPTION_FILTER previous, void* second_previous = nullptr) noexcept;

    // The module list: publish at load (false when the list is full), withdraw at unload.
    bool publish(const family_module* module) noexcept;
    void withdraw(const family_module* module) noexcept;
    // The published modules, at most max; returns how many were copied.
    std::size_t modules(const family_module** out, std::size_t max) const noexcept;

    // True for the one filter call of the process that writes the report.
    bool claim_report() noexcept;
    // Whether some module took the report already.
    bool report_claimed() const noexcept;
    // The report is written (or given up): filters waiting for it go on.
    void report_finished() noexcept;
    // Waits until the report claimed by another thread is finished, at most wait_ms.
    void wait_for_report(DWORD wait_ms) noexcept;
    // The process lives on after all (the game's own handler went on with it): the next end
    // of the process gets a report of its own.
    void give_back_report() noexcept;

private:
    HANDLE section_ = nullptr;
    crash_shared* shared_ = nullptr;
    LPTOP_LEVEL_EXCEPTION_FILTER gate_ = nullptr;
    void* volatile* target_ = nullptr; // where the gate reads its destination
    void* volatile* second_target_ = nullptr;
    void* no_filter_ = nullptr;        // the block's "go on searching" code
};

} // namespace tw::crash
