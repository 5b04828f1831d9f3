#include "runtime/lifecycle/release_watch.hpp"

#include <windows.h>

#include "runtime/lifecycle/lifecycle_state.hpp"
#include "runtime/lifecycle/loader_count.hpp"
#include "runtime/lifecycle/quiet_log.hpp"
#include "runtime/lifecycle/shutdown_sequence.hpp"
#include "tw/mod.hpp"

namespace tw::lifecycle {
namespace {

// How often the loader's count is read: the time by which an unload without shutdown begins.
constexpr DWORD look_interval_ms = 25;

// Waits up to ms; true once shutdown has begun.
bool shutdown_began(const lifecycle_state& s, DWORD ms) noexcept {
    if (s.stop_event != nullptr) return WaitForSingleObject(s.stop_event, ms) == WAIT_OBJECT_0;
    Sleep(ms == INFINITE ? look_interval_ms : ms);
    return s.shutdown_done.load();
}

} // namespace

void release_watch_main(void*) {
    lifecycle_state& s = lifecycle();
    loader_count count;
    if (!count.calibrate(s.module_handle)) {
        log_quietly([] {
            mod::log("WARNING: the loader's count of this module cannot be read: unloaded without twmod_shutdown, "
                     "it stays loaded");
        });
        // Holding the module is what keeps a careless unload from pulling code from under a
        // callback; so hold it until shutdown.
        while (!shutdown_began(s, INFINITE)) {
        }
        return;
    }
    for (;;) {
        if (shutdown_began(s, look_interval_ms)) return;
        if (count.only_own_references_left()) break;
    }
    log_quietly([] { mod::log("unloaded without twmod_shutdown: stopping the mod"); });
    shutdown_after_release();
}

} // namespace tw::lifecycle
