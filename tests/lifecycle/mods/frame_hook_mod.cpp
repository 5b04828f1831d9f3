// Hooks the game's per-frame function and counts frames; nothing else.
#include <atomic>
#include <string>

#include "runtime/game/game_interface.hpp"
#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

namespace {

// tw_mod_start hooks the per-frame function, on_frame adds to this counter from the game's thread,
// and tw_mod_stop and the export only read it.
std::atomic<unsigned long long> frames{0};

void on_frame(tw::mod::hook_context*, std::uintptr_t user_data) {
    // user_data is the 1 given at registration, so each call counts one frame; relaxed order
    // suffices as the count guards no other data.
    frames.fetch_add(user_data, std::memory_order_relaxed);
}

} // namespace

extern "C" __declspec(dllexport) unsigned long long frame_hook_mod_frames(void) { return frames; }

void tw_mod_start() {
    std::string why;
    const auto result = tw::mod::add_hook_callback(tw::mod::game_address(tw::game::per_frame_function_rva),
                                                   on_frame, 1, why);
    tw::mod::log("hooked: %d %s", result, why.c_str());
}

void tw_mod_stop() { tw::mod::log("frames counted: %s", frames > 0 ? "yes" : "no"); }
