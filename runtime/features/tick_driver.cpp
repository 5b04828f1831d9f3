#include "runtime/features/tick_driver.hpp"

#include <atomic>
#include <cstdint>
#include <exception>

#include <windows.h>

#include "runtime/features/background_worker.hpp"
#include "runtime/features/feature_teardown.hpp"
#include "runtime/features/tick_channels.hpp"
#include "runtime/game/game_context.hpp"
#include "runtime/game/game_interface.hpp"
#include "runtime/hooks/registry/hook_install.hpp"
#include "runtime/hooks/registry/hook_removal.hpp"
#include "tw/mod.hpp"

namespace tw::features {
namespace {

void report_failed_tick(std::uint64_t id, const char* what) noexcept {
    try {
        mod::log("ERROR in tick callback %llu: %s", static_cast<unsigned long long>(id), what);
    } catch (...) {
        // The tick goes on without the line.
    }
}

// A callback's exception ends in dispatch; what is left (a lock or memory failure of the
// dispatch itself) must not leave the driver either: on channel 0 it would reach the game.
void guarded_dispatch(std::int32_t channel) noexcept {
    try {
        dispatch_tick(channel, report_failed_tick);
    } catch (const std::exception& e) {
        try {
            mod::log("ERROR in a tick dispatch (channel %d): %s", static_cast<int>(channel), e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

// Runs on the background worker's thread every channel_1_period while the worker lives; it
// dispatches only while channel 1 is hooked, so stopping the channels detaches it.
void drive_channel_1() {
    if (tick_channels[1].hooked.load()) guarded_dispatch(1);
}

// Only on the build the mapping describes: elsewhere the RVA may lie inside any instruction.
void* per_frame_target() {
    game::game_context& game = game::current_game();
    return game.match() == game::game_match::matched ? game.resolve(game::per_frame_function_rva) : nullptr;
}

// The thread that runs the game's frames: the first one that runs the per-frame function once
// the hook is placed (the game's own loop does so every frame). A mod's thread that calls the
// function runs no frame ticks.
constinit std::atomic<std::uint32_t> frame_thread{0};

} // namespace

void tick_hook_callback(mod::hook_context*, std::uintptr_t) {
    const std::uint32_t self = GetCurrentThreadId();
    std::uint32_t expected = 0;
    if (!frame_thread.compare_exchange_strong(expected, self, std::memory_order_acq_rel) && expected != self) return;
    guarded_dispatch(0);
}

bool start_tick_channels(std::string& error_text) {
    error_text.clear();
    // Shutdown stops the worker: a hook placed after that could outlive the module's code.
    if (stop_was_requested(worker_instance())) {
        error_text = "the tick channels cannot start after shutdown";
        return false;
    }
    tick_started.exchange(true);

    if (!tick_channels[1].hooked.load()) {
        std::string worker_error;
        if (set_periodic_job(worker_instance(), drive_channel_1, channel_1_period, worker_error))
            tick_channels[1].hooked.exchange(true);
        else
            error_text = "channel 1 not started: " + worker_error;
    }

    if (!tick_channels[0].hooked.load()) {
        void* const target = per_frame_target();
        std::string hook_error;
        if (target == nullptr) {
            hook_error = game::current_game().match() == game::game_match::pending
                             ? game::game_not_identified_text
                             : "the game's per-frame function is not in this build";
        } else if (hooks::attach_callback(target, tick_hook_callback, 0, hook_error,
                                          hooks::slot_owner_runtime) == mod::hook_ok) {
            // A second start racing this one may have attached it too: keep one.
            if (tick_channels[0].hooked.exchange(true)) {
                std::string ignored;
                hooks::remove_callback(target, reinterpret_cast<void*>(&tick_hook_callback), 0, ignored);
            }
        }
        if (!tick_channels[0].hooked.load()) {
            if (!error_text.empty()) error_text += "; ";
            error_text += "channel 0 not started: " + hook_error;
        }
    }
    return error_text.empty();
}

void stop_tick_channels() {
    if (!tick_started.exchange(false)) return;
    game::game_context& game = game::current_game();
    if (tick_channels[0].hooked.exchange(false)) {
        if (void* target = game.resolve(game::per_frame_function_rva)) {
            std::string error_text;
            hooks::remove_callback(target, reinterpret_cast<void*>(&tick_hook_callback), 0, error_text);
        }
    }
    tick_channels[1].hooked.exchange(false);
    discard_tick_entries(tick_channels[0]);
    discard_tick_entries(tick_channels[1]);
}

} // namespace tw::features
