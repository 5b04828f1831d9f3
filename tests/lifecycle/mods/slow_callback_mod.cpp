// A hook callback on the game's per-frame function that is still running when shutdown
// removes the hooks: once tw_mod_stop has run, the next frame's callback takes 3 s.
// Built with TEST_MOD_BUSY_START, tw_mod_start also loops without tw::mod::sleep until
// tw_mod_stop has run: both ways a shutdown can go wrong at once.
#include <atomic>
#include <string>

#include <windows.h>

#include "runtime/game/game_interface.hpp"
#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

namespace {

std::atomic<bool> armed{false};
std::atomic<bool> sleeping{false};
std::atomic<bool> stop_asked{false};

void on_frame(tw::mod::hook_context*, std::uintptr_t) {
    if (armed.exchange(false)) {
        sleeping = true;
        Sleep(3000);
    }
}

} // namespace

void tw_mod_start() {
    std::string why;
    const auto result = tw::mod::add_hook_callback(tw::mod::game_address(tw::game::per_frame_function_rva),
                                                   on_frame, 0, why);
    tw::mod::log("hooked: %d %s", result, why.c_str());
#ifdef TEST_MOD_BUSY_START
    while (!stop_asked) Sleep(10);
#endif
}

void tw_mod_stop() {
    armed = true;
    // Return only once a game thread is inside the callback (by a deadline on the clock: a busy
    // machine may not run the game's thread for a while).
    const ULONGLONG deadline = GetTickCount64() + 10'000;
    while (!sleeping && GetTickCount64() < deadline) Sleep(1);
    stop_asked = true;
}
