// A mod beside a thread that keeps creating threads: its worker places and removes the hook on
// the game's per-frame function (a patch that needs every other thread stopped) again and
// again for a while, then logs how it went:
//   churn: rounds=N placed=N refused=N threads=N
#include <windows.h>

#include <atomic>
#include <string>

#include "runtime/game/game_interface.hpp"
#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

namespace {

constexpr ULONGLONG churn_ms = 3000;

std::atomic<bool> stop_creating{false};
std::atomic<long> threads_created{0};
std::atomic<long> frames{0};

DWORD WINAPI short_thread(LPVOID) { return 0; }

// Creates threads without pause, each ending at once; waits for each so that they do not pile up.
DWORD WINAPI thread_creator(LPVOID) {
    while (!stop_creating.load()) {
        HANDLE thread = CreateThread(nullptr, 0, short_thread, nullptr, 0, nullptr);
        if (thread == nullptr) continue;
        threads_created.fetch_add(1);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
    return 0;
}

void on_frame(tw::mod::hook_context*, std::uintptr_t) { frames.fetch_add(1); }

} // namespace

void tw_mod_start() {
    HANDLE creator = CreateThread(nullptr, 0, thread_creator, nullptr, 0, nullptr);
    void* target = tw::mod::game_address(tw::game::per_frame_function_rva);
    long rounds = 0, placed = 0, refused = 0;
    std::string why, last_refusal;
    const ULONGLONG deadline = GetTickCount64() + churn_ms;
    while (GetTickCount64() < deadline && tw::mod::sleep(0)) {
        ++rounds;
        if (tw::mod::add_hook_callback(target, on_frame, 0, why) != 0) {
            ++refused;
            last_refusal = why;
            continue;
        }
        ++placed;
        tw::mod::remove_hook_callback(target, on_frame, 0, why);
    }
    stop_creating = true;
    if (creator != nullptr) {
        WaitForSingleObject(creator, 20000);
        CloseHandle(creator);
    }
    tw::mod::log("churn: rounds=%ld placed=%ld refused=%ld threads=%ld %s", rounds, placed, refused,
                 threads_created.load(), last_refusal.c_str());
}

void tw_mod_stop() {}
