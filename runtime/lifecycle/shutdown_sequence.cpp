#include "runtime/lifecycle/shutdown_sequence.hpp"

#include <cstddef>
#include <exception>

#include "runtime/features/feature_teardown.hpp"
#include "runtime/hooks/hook_removal.hpp"
#include "runtime/lifecycle/lifecycle_state.hpp"
#include "runtime/lifecycle/quiet_log.hpp"
#include "runtime/lifecycle/service_registry.hpp"
#include "runtime/log/log.hpp"
#include "tw/launcher.h"
#include "tw/mod.hpp"

namespace tw::lifecycle {
namespace {

constexpr DWORD worker_wait_ms = 5000;
constexpr std::uint32_t callback_wait_ms = 2000;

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

std::int32_t shutdown_sequence() noexcept {
    lifecycle_state& s = lifecycle();
    if (s.shutdown_done.exchange(true)) return TWMOD_SHUTDOWN_CLEAN;
    if (s.stop_event != nullptr) SetEvent(s.stop_event);

    std::int32_t result = TWMOD_SHUTDOWN_CLEAN;
    if (s.worker_thread != nullptr && WaitForSingleObject(s.worker_thread, worker_wait_ms) != WAIT_OBJECT_0) {
        log_quietly([] { mod::log("WARNING: tw_mod_start() does not end (5 s) - does the loop check tw::mod::sleep()?"); });
        result = TWMOD_SHUTDOWN_START_DID_NOT_END;
    }

    if (s.running) {
        try {
            tw_mod_stop();
        } catch (...) {
            log_quietly([] { mod::log("ERROR in tw_mod_stop()"); });
        }
    }

    // The teardown order: per-frame callbacks first, code hooks last.
    run_step("stop_tick_channels", [] { features::stop_tick_channels(); });
    run_step("clear_services", [] { clear_services(); });
    run_step("stop_background_worker", [] { features::stop_background_worker(); });
    run_step("clear_override_files", [] { features::clear_override_files(); });
    run_step("restore_override_slots", [] { features::restore_override_slots(-1); });
    run_step("clear_record_lists", [] { features::clear_record_lists(); });
    run_step("release_object_registry", [] { features::release_object_registry(); });
    std::uint64_t removed = 0;
    run_step("remove_all_hooks", [&] { removed = hooks::remove_all_hooks(callback_wait_ms); });
    if (!hooks::callbacks_idle()) {
        log_quietly([] { mod::log("WARNING: a callback is still running - unloading would be unsafe."); });
        result = TWMOD_SHUTDOWN_CALLBACK_RUNNING;
    }
    run_step("clear_hook_aux_list", [] { hooks::clear_hook_aux_list(); });

    s.running = false;
    // The console control handler's code goes away with the module.
    log::remove_console_ctrl_handler();
    log_quietly([&] { mod::log("unloaded (%zu hooks removed)", static_cast<std::size_t>(removed)); });
    return result;
}

} // namespace
} // namespace tw::lifecycle

extern "C" std::int32_t twmod_shutdown(void) { return tw::lifecycle::shutdown_sequence(); }
