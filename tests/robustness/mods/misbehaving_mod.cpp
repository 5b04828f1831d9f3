// Test mods that misbehave in the ways a mod could take the game down, one DLL per variant
// (compile definitions, see CMakeLists.txt). Every started variant hooks the game's per-frame
// function.
//   MISBEHAVE_START_ENDLESS     tw_mod_start: for (;;) Sleep(50), never asks tw::mod::sleep
//   MISBEHAVE_START_BUSY_MS=N   tw_mod_start ignores tw::mod::sleep for N ms, then returns
//   MISBEHAVE_TASK_ENDLESS      a background task that never returns
//   MISBEHAVE_TASK_MS=N         a background task that runs N ms (ignoring the stop), then returns
//   MISBEHAVE_CHECK_DELAY_MS=N  holds the worker N ms before it checks the game
//   MISBEHAVE_SLOW_CALLBACK     once tw_mod_stop ran, the next frame's callback takes 3 s
//   MISBEHAVE_SHUTDOWN_FROM_STOP  tw_mod_stop calls its own module's twmod_shutdown
//                               ("mod-event: <name> nested-shutdown result=N")
//   MISBEHAVE_HAMMER_HOOKS      tw_mod_start adds and removes a hook callback without pause
//                               until shutdown (the hook lock is taken all the time)
// Every variant's tw_mod_stop sets the event "Local\tw_misbehave_stop_<pid>" when it exists.
// Lines on standard output, in order with the launcher's own:
//   mod-event: <name> start | stop | task-start
//   mod-event: <name> callback-after-stop   every hook callback run once tw_mod_stop was called
//   mod-event: <name> task-after-stop       a background task still running after tw_mod_stop
//   mod-event: <name> check-game            the worker goes on to check the game
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/game/game_interface.hpp"
#include "tw/features.hpp"
#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"
#include "tests/robustness/mods/mod_event.hpp"

namespace {

std::atomic<bool> stop_called{false};
std::atomic<bool> armed{false};

void say(const char* event) { robustness_test::say_event(TEST_MOD_NAME, event); }

void* frame_function() { return tw::mod::game_address(tw::game::per_frame_function_rva); }

void on_frame(tw::mod::hook_context*, std::uintptr_t) {
    if (!stop_called) return;
    say("callback-after-stop");
#ifdef MISBEHAVE_SLOW_CALLBACK
    if (armed.exchange(false)) Sleep(3000);
#endif
}

// Runs ms milliseconds by the clock, whatever tw::mod::sleep says.
[[maybe_unused]] void keep_busy(DWORD ms) { // not every variant uses it
    const ULONGLONG end = GetTickCount64() + ms;
    while (GetTickCount64() < end) Sleep(10);
}

} // namespace

#ifdef MISBEHAVE_CHECK_DELAY_MS
void test_mod_before_game_check() {
    Sleep(MISBEHAVE_CHECK_DELAY_MS);
    say("check-game");
}
#endif

void tw_mod_start() {
    say("start");
    std::string why;
    if (tw::mod::add_hook_callback(frame_function(), on_frame, 0, why) != 0) tw::mod::log("hook refused: %s", why.c_str());
#if defined(MISBEHAVE_TASK_ENDLESS) || defined(MISBEHAVE_TASK_MS)
    tw::mod::run_in_background([] {
        say("task-start");
#ifdef MISBEHAVE_TASK_ENDLESS
        for (;;) {
            Sleep(50);
            if (stop_called) say("task-after-stop");
        }
#else
        keep_busy(MISBEHAVE_TASK_MS);
        if (stop_called) say("task-after-stop");
#endif
    });
#endif
#ifdef MISBEHAVE_HAMMER_HOOKS
    while (!stop_called) {
        tw::mod::add_hook_callback(frame_function(), on_frame, 1, why);
        tw::mod::remove_hook_callback(frame_function(), on_frame, 1, why);
    }
#endif
#ifdef MISBEHAVE_START_ENDLESS
    for (;;) Sleep(50);
#endif
#ifdef MISBEHAVE_START_BUSY_MS
    keep_busy(MISBEHAVE_START_BUSY_MS);
#endif
}

void tw_mod_stop() {
    say("stop");
#ifdef MISBEHAVE_SHUTDOWN_FROM_STOP
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&tw_mod_stop)), &self);
    using shutdown_fn = std::int32_t (*)();
    const auto shutdown = reinterpret_cast<shutdown_fn>(reinterpret_cast<void*>(GetProcAddress(self, "twmod_shutdown")));
    char text[48];
    std::snprintf(text, sizeof text, "nested-shutdown result=%d", shutdown != nullptr ? static_cast<int>(shutdown()) : -1);
    say(text);
#endif
    armed = true;
    stop_called = true;
#ifdef MISBEHAVE_SLOW_CALLBACK
    // Return only once a game thread is inside the slow callback (bounded by the clock).
    const ULONGLONG end = GetTickCount64() + 5000;
    while (armed && GetTickCount64() < end) Sleep(1);
#endif
    // For a probe that makes a second shutdown call while this one runs.
    wchar_t name[64];
    std::swprintf(name, 64, L"Local\\tw_misbehave_stop_%lu", GetCurrentProcessId());
    if (const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name)) {
        SetEvent(event);
        CloseHandle(event);
    }
}
