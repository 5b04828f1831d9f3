#include "runtime/lifecycle/shutdown_sequence.hpp"

#include <chrono>
#include <cstddef>
#include <exception>

#include "runtime/features/feature_teardown.hpp"
#include "runtime/core/module_references.hpp"
#include "runtime/core/thread_id_list.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/registry/placement_stop.hpp"
#include "runtime/threads/thread_stacks.hpp"
#include "runtime/lifecycle/lifecycle_state.hpp"
#include "runtime/lifecycle/quiet_log.hpp"
#include "runtime/lifecycle/service_registry.hpp"
#include "runtime/log/log.hpp"
#include "tw/launcher.h"
#include "tw/mod.hpp"

namespace tw::lifecycle {
namespace {

constexpr std::chrono::milliseconds worker_wait{5000};
constexpr std::uint32_t callback_wait_ms = 2000;
// The release watch ends as soon as it sees the stop event.
constexpr std::chrono::milliseconds watch_wait{2000};
// A thread leaving the module's code (returning from a call into it, ending) is given this long.
constexpr std::uint32_t thread_settle_ms = 500;

// The first shutdown's outcome, for every call that comes while it runs or after it.
struct shutdown_outcome {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE finished_changed = CONDITION_VARIABLE_INIT;
    bool finished = false;
    std::int32_t result = TWMOD_SHUTDOWN_CLEAN;
    DWORD running_thread = 0; // the thread running the first shutdown
};
constinit shutdown_outcome outcome;
// Threads waiting in a later call for the first one's result: inside the module's code, but
// they leave it as soon as the first one has ended, so the first does not count them.
constinit thread_id_list<16> waiting_callers;

// A teardown step that throws (a lock failure, a worker that cannot be joined) must not keep
// the later steps, above all the hook removal, from running: an exception leaving this export
// would end the game process.
template <typename Step>
void run_step(const char* name, Step step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        log_quietly([&] { mod::log("ERROR in %s(): %s", name, e.what()); });
    } catch (...) {
        log_quietly([&] { mod::log("ERROR in %s(): unknown exception", name); });
    }
}

// Code of this module may still run after the launcher's unload (results 2 and 3): the module
// stays mapped until the process ends, whatever the launcher does.
void pin_module() noexcept {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&pin_module)), &self);
}

// The module's own threads hold references of their own: their code stays mapped.
bool left_out_of_the_look(std::uint32_t thread_id) noexcept {
    return is_reference_holder(thread_id) || waiting_callers.contains(thread_id);
}

// Steps 6.9 and after: one warning line when code of the module still runs on another thread
// that does not hold the module, so that unloading would pull the code from under it.
std::int32_t check_code_still_running(std::int32_t result) noexcept {
    if (!hooks::callbacks_idle()) {
        log_quietly([] { mod::log("WARNING: a callback is still running - unloading would be unsafe."); });
        return TWMOD_SHUTDOWN_CALLBACK_RUNNING;
    }
    const hooks::code_range own = hooks::image_range_of(reinterpret_cast<const void*>(&check_code_still_running));
    switch (hooks::other_threads_in_code(own.begin, own.end, left_out_of_the_look, thread_settle_ms)) {
    case hooks::code_in_use::no:
        return result;
    case hooks::code_in_use::yes:
        log_quietly([] { mod::log("WARNING: a thread of the mod is still running - unloading would be unsafe."); });
        return TWMOD_SHUTDOWN_CALLBACK_RUNNING;
    case hooks::code_in_use::unknown:
        break;
    }
    log_quietly([] { mod::log("WARNING: the other threads could not be looked at - unloading would be unsafe."); });
    return TWMOD_SHUTDOWN_CALLBACK_RUNNING;
}

void warn_of_vanished_hooks() {
    for (void* target : hooks::drop_hooks_whose_code_is_gone())
        log_quietly([&] {
            mod::log("WARNING: the hook at 0x%llx is dropped: the code it patched is gone (unloaded before this mod)",
                     static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(target)));
        });
}

// Stubs another hooking library's detour may still jump into stay mapped for good: one line.
void warn_of_stubs_kept_for_good() {
    const std::size_t kept = hooks::stub_blocks_kept_for_good();
    if (kept == 0) return;
    log_quietly([&] {
        mod::log("WARNING: %zu hook stub(s) stay in memory after the unload: another hooking library's detour may "
                 "jump into them",
                 kept);
    });
}

std::int32_t first_shutdown() noexcept {
    lifecycle_state& s = lifecycle();
    // From here on the mod's threads, replacements and callbacks place no hook: every one placed
    // before is taken down with the others below.
    hooks::stop_placements();
    if (s.stop_event != nullptr) SetEvent(s.stop_event);
    // The watch has nothing more to do; once it has ended, the launcher's unload is the last.
    if (!s.watch.is_current()) s.watch.wait_for_end(watch_wait);

    std::int32_t result = TWMOD_SHUTDOWN_CLEAN;
    if (!s.worker.wait_for_end(worker_wait)) {
        log_quietly([] { mod::log("WARNING: tw_mod_start() does not end (5 s) - does the loop check tw::mod::sleep()?"); });
        result = TWMOD_SHUTDOWN_START_DID_NOT_END;
    }

    // From here the worker can no longer start the mod; a start it already made is stopped.
    if (s.gate.exchange(start_gate::closed) == start_gate::started) {
        try {
            tw_mod_stop();
        } catch (const std::exception& e) {
            log_quietly([&] { mod::log("ERROR in tw_mod_stop(): %s", e.what()); });
        } catch (...) {
            log_quietly([] { mod::log("ERROR in tw_mod_stop(): unknown exception"); });
        }
    }

    // The teardown order: per-frame callbacks first, code hooks last. The count is what the
    // removal of the code hooks took back: the frame channel's own hook on the per-frame
    // function, gone with the channel, is not the mod's, and a hook whose code went away is not
    // counted either.
    run_step("drop_hooks_whose_code_is_gone", [] { warn_of_vanished_hooks(); });
    run_step("stop_tick_channels", [] { features::stop_tick_channels(); });
    run_step("clear_services", [] { clear_services(); });
    run_step("stop_background_worker", [&] {
        if (!features::stop_background_worker()) {
            log_quietly([] { mod::log("WARNING: a background task does not end (5 s) - does it return in time?"); });
            if (result == TWMOD_SHUTDOWN_CLEAN) result = TWMOD_SHUTDOWN_START_DID_NOT_END;
        }
    });
    run_step("clear_override_files", [] { features::clear_override_files(); });
    run_step("restore_override_slots", [] { features::restore_override_slots(-1); });
    run_step("clear_record_lists", [] { features::clear_record_lists(); });
    run_step("release_object_registry", [] { features::release_object_registry(); });
    std::uint64_t removed = 0;
    run_step("remove_all_hooks", [&] { removed = hooks::remove_all_hooks(callback_wait_ms); });
    run_step("count_stubs_kept_for_good", [] { warn_of_stubs_kept_for_good(); });
    result = check_code_still_running(result);
    run_step("clear_hook_aux_list", [] { hooks::clear_hook_aux_list(); });

    if (result != TWMOD_SHUTDOWN_CLEAN) pin_module();
    // The console control handler stays as long as the code does: the real unload's detach
    // removes it.
    log_quietly([&] { mod::log("unloaded (%zu hooks removed)", static_cast<std::size_t>(removed)); });
    return result;
}

// A later call: the first one's result, once the first has ended. An unload on a "clean"
// answer while the first still waits for the mod's code would pull that code away.
std::int32_t result_of_first() noexcept {
    AcquireSRWLockExclusive(&outcome.lock);
    if (!outcome.finished && outcome.running_thread == GetCurrentThreadId()) {
        // Called from inside the first shutdown (from tw_mod_stop): this very stack runs the
        // module's code, so unloading is not safe.
        ReleaseSRWLockExclusive(&outcome.lock);
        return TWMOD_SHUTDOWN_CALLBACK_RUNNING;
    }
    const bool listed = waiting_callers.add(GetCurrentThreadId());
    while (!outcome.finished) SleepConditionVariableSRW(&outcome.finished_changed, &outcome.lock, INFINITE, 0);
    const std::int32_t result = outcome.result;
    ReleaseSRWLockExclusive(&outcome.lock);
    if (listed) waiting_callers.remove(GetCurrentThreadId());
    return result;
}

std::int32_t shutdown_sequence() noexcept {
    lifecycle_state& s = lifecycle();
    AcquireSRWLockExclusive(&outcome.lock);
    const bool first = !s.shutdown_done.exchange(true);
    if (first) outcome.running_thread = GetCurrentThreadId();
    ReleaseSRWLockExclusive(&outcome.lock);
    if (!first) return result_of_first();

    const std::int32_t result = first_shutdown();
    AcquireSRWLockExclusive(&outcome.lock);
    outcome.result = result;
    outcome.finished = true;
    ReleaseSRWLockExclusive(&outcome.lock);
    WakeAllConditionVariable(&outcome.finished_changed);
    return result;
}

} // namespace

void shutdown_after_release() noexcept { shutdown_sequence(); }

} // namespace tw::lifecycle

extern "C" std::int32_t twmod_shutdown(void) { return tw::lifecycle::shutdown_sequence(); }
