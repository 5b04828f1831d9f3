#include "runtime/lifecycle/module_entry.hpp"

#include <exception>
#include <string>

#include "runtime/game/game_context.hpp"
#include "runtime/game/game_mapping.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "runtime/hooks/registry/placement_stop.hpp"
#include "runtime/crash/crash_report.hpp"
#include "runtime/lifecycle/lifecycle_state.hpp"
#include "runtime/lifecycle/quiet_log.hpp"
#include "runtime/lifecycle/release_watch.hpp"
#include "runtime/lifecycle/status_record.hpp"
#include "runtime/cxx_runtime/thread_storage.hpp"
#include "runtime/lifecycle/unload_release.hpp"
#include "runtime/log/append_platform.hpp"
#include "runtime/log/log.hpp"
#include "runtime/log/log_line.hpp"
#include "tw/mod.hpp"

namespace tw::lifecycle {
namespace {

constexpr char console_title[] = "Tidewright Mods";
// The release texts come with the mapping data, so a module built for another game build
// names that build.
constexpr int version_length = static_cast<int>(game::mapping_version.size());
constexpr int build_length = static_cast<int>(game::mapping_build.size());

void log_refusal(const game::verify_report& report) {
    mod::log("NOT STARTED: the game does not match the mapping.");
    mod::log("  File: %s", log::to_utf8(report.exe_path).c_str());
    mod::log("  SHA-256: %s, Signatures %zu/%zu", report.digest_ok ? "OK" : "MISMATCH",
             static_cast<std::size_t>(report.signatures_matched),
             static_cast<std::size_t>(report.signatures_total));
    mod::log("  Reason: %s", report.reason.c_str());
}

// The worker thread: console, prefix, game check, status, then tw_mod_start.
void worker_main(void*) {
    lifecycle_state& s = lifecycle();
    crash::prepare_crash_report();
    // Here, and not in DllMain: the look-up waits for the loader's lock.
    log::learn_append_platform();
    log::open_console(console_title, sizeof console_title - 1);
    log::set_log_prefix(s.module_name, std::char_traits<char>::length(s.module_name));
    if (s.before_game_check != nullptr) s.before_game_check();

    game::game_context& g = game::current_game();
    const bool mapping_ok = g.verify_game(true, true);
    const bool any_game =
        !mapping_ok && s.module_handle != nullptr && GetProcAddress(s.module_handle, "twmod_any_game") != nullptr;
    if (!mapping_ok && !any_game) {
        log_refusal(g.copy_report());
        set_status(TWMOD_STATE_STOPPED, "not started: the game does not match the mapping");
        return;
    }
    // Shutdown may have begun while the game was checked (its wait for this thread ran out):
    // the mod must not start then, since nothing would stop it.
    auto expected = start_gate::open;
    if (!s.gate.compare_exchange_strong(expected, start_gate::started)) return;

    s.mapping_ok = mapping_ok;
    if (mapping_ok)
        mod::log("loaded (game at 0x%llx, mapping %.*s build %.*s)",
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(g.base())),
                 version_length, game::mapping_version.data(), build_length, game::mapping_build.data());
    else
        mod::log("loaded WITHOUT the mapping: this game build is not %.*s build %.*s, the mod says "
                 "TW_MOD_ANY_GAME()",
                 version_length, game::mapping_version.data(), build_length, game::mapping_build.data());

    if (copy_status().state == TWMOD_STATE_NOT_PUBLISHED) {
        if (s.mapping_ok)
            set_status(TWMOD_STATE_RUNNING, "running");
        else
            set_status(TWMOD_STATE_RUNNING, "running without the mapping (TW_MOD_ANY_GAME)");
    }

    try {
        tw_mod_start();
    } catch (const std::exception& e) {
        log_quietly([&] { mod::log("ERROR in tw_mod_start(): %s", e.what()); });
        set_status(TWMOD_STATE_STOPPED, "stopped by an error: %s", e.what());
    } catch (...) {
        log_quietly([] { mod::log("ERROR in tw_mod_start(): unknown exception"); });
        set_status(TWMOD_STATE_STOPPED, "stopped by an unknown error");
    }
}

bool process_is_ending() {
    using query_fn = BOOLEAN(NTAPI*)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto query = ntdll == nullptr ? nullptr
                                        : reinterpret_cast<query_fn>(reinterpret_cast<void*>(
                                              GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
    return query != nullptr && query() != FALSE;
}

} // namespace

BOOL module_entry(HMODULE module_handle, DWORD reason, const char* module_name, LPVOID reserved) {
    lifecycle_state& s = lifecycle();
    if (reason == DLL_PROCESS_ATTACH) {
        // Without a name from the entry point the module keeps the name "mod".
        if (module_name != nullptr) s.module_name = module_name;
        s.module_handle = module_handle;
        // Lines logged before the worker thread sets the prefix (from DllMain, say) carry the
        // name as well. No other thread of this copy exists yet, so the lock is free.
        try {
            log::set_log_prefix(s.module_name, std::char_traits<char>::length(s.module_name));
        } catch (...) {
            // Out of memory at load: the worker thread sets it again.
        }
        // Thread calls stay on (DisableThreadLibraryCalls is refused anyway for a DLL with a
        // TLS directory, which the MinGW run-time gives every DLL): an ending thread gives back
        // its thread-local storage.
        crash::install_crash_report();
        s.stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Each thread takes its reference to the module here, before it exists: an unload at
        // any later moment leaves its code mapped until it has ended. The watch's reference
        // keeps the module through an unload without shutdown until the watch has ended the mod.
        s.worker.start(worker_main, nullptr);
        s.watch.start(release_watch_main, nullptr);
    } else if (reason == DLL_PROCESS_DETACH) {
        // The module's static objects are destroyed after this: its hook objects let be.
        hooks::removal_generation.fetch_add(1, std::memory_order_acq_rel);
        // Process termination: the other threads are gone, maybe in the middle of holding the
        // hook or log lock, and the game's memory goes with the process. Touch nothing.
        if (reserved != nullptr) return TRUE;
        crash::remove_crash_report();
        // A real unload: no thread of this module runs any more (each holds a reference). The
        // shutdown has run, by the launcher or by the release watch, unless the watch could not
        // be started: then only the hooks can be taken down, under the loader's lock.
        if (!s.shutdown_done.exchange(true)) {
            hooks::stop_placements();
            hooks::remove_all_hooks(200, hooks::removal_context::loader_lock_held);
        }
        // The handler's code goes away with the module, and only then.
        log::remove_console_ctrl_handler();
        release_at_unload();
    } else if (reason == DLL_THREAD_DETACH) {
        // After the thread's thread_local destructors: nothing of it uses its storage any more.
        cxx_runtime::release_thread_storage_of_caller();
        hooks::release_thread_cells_of_caller();
    }
    return TRUE;
}

BOOL module_entry(HMODULE module_handle, DWORD reason, const char* module_name) {
    int ending = 0;
    return module_entry(module_handle, reason, module_name,
                        reason == DLL_PROCESS_DETACH && process_is_ending() ? &ending : nullptr);
}

} // namespace tw::lifecycle

namespace tw::mod::detail {

// TW_MOD_MODULE's DllMain: the mod's sources need no Windows header for it.
int dll_entry(void* module, unsigned long reason, const char* module_name, void* reserved) noexcept {
    return lifecycle::module_entry(static_cast<HMODULE>(module), reason, module_name, reserved);
}

} // namespace tw::mod::detail
