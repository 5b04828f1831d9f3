#include "runtime/lifecycle/module_entry.hpp"

#include <exception>
#include <string>

#include "runtime/game/game_context.hpp"
#include "runtime/game/game_mapping.hpp"
#include "runtime/hooks/hook_removal.hpp"
#include "runtime/lifecycle/lifecycle_state.hpp"
#include "runtime/lifecycle/quiet_log.hpp"
#include "runtime/lifecycle/status_record.hpp"
#include "runtime/lifecycle/unload_release.hpp"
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
        // Refused by the platform for a DLL with a TLS directory (the MinGW run-time gives every
        // DLL one), so thread calls may still arrive: they fall through to "nothing" below.
        DisableThreadLibraryCalls(module_handle);
        s.stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        s.worker_thread = CreateThread(nullptr, 0, worker_main, nullptr, 0, nullptr);
    } else if (reason == DLL_PROCESS_DETACH) {
        if (!s.shutdown_done.exchange(true)) {
            hooks::remove_all_hooks(200, hooks::removal_context::loader_lock_held);
            // The handler's code goes away with the module.
            log::remove_console_ctrl_handler();
        }
        // At process exit the other threads were ended wherever they were and the process
        // goes anyway: nothing is given back then.
        if (reserved == nullptr) release_at_unload();
    }
    return TRUE;
}

DWORD WINAPI worker_main(LPVOID) {
    lifecycle_state& s = lifecycle();
    log::open_console(console_title, sizeof console_title - 1);
    log::set_log_prefix(s.module_name, std::char_traits<char>::length(s.module_name));

    game::game_context& g = game::current_game();
    if (g.verify_game(true, true)) {
        s.mapping_ok = true;
        mod::log("loaded (game at 0x%llx, mapping %.*s build %.*s)",
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(g.base())),
                 version_length, game::mapping_version.data(), build_length, game::mapping_build.data());
    } else {
        const game::verify_report report = g.copy_report();
        if (s.module_handle != nullptr && GetProcAddress(s.module_handle, "twmod_any_game") != nullptr) {
            mod::log("loaded WITHOUT the mapping: this game build is not %.*s build %.*s, the mod says "
                     "TW_MOD_ANY_GAME()",
                     version_length, game::mapping_version.data(), build_length,
                     game::mapping_build.data());
        } else {
            log_refusal(report);
            set_status(TWMOD_STATE_STOPPED, "not started: the game does not match the mapping");
            return 0;
        }
    }

    s.running = true;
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
    return 0;
}

} // namespace tw::lifecycle

namespace tw::mod::detail {

// TW_MOD_MODULE's DllMain: the mod's sources need no Windows header for it.
int dll_entry(void* module, unsigned long reason, const char* module_name, void* reserved) noexcept {
    return lifecycle::module_entry(static_cast<HMODULE>(module), reason, module_name, reserved);
}

} // namespace tw::mod::detail
