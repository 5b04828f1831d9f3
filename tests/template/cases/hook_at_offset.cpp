// A hook on an instruction of the per-frame function other than its first: an instruction's
// first byte is a target like any other, and its callback runs every frame.
#include <atomic>
#include <string>

#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

TW_MOD_MODULE(TW_CASE_NAME)

namespace {
std::atomic<int> runs{0};
void on_hook(tw::mod::hook_context*, std::uintptr_t) { ++runs; }
} // namespace

void tw_mod_start() {
    auto* target = static_cast<unsigned char*>(tw::mod::game_address(tw::mod::per_frame_function_rva)) + TW_CASE_OFFSET;
    std::string error;
    const std::int32_t result = tw::mod::add_hook_callback(target, on_hook, 0, error);
    tw::mod::log("hook at +0x%x: %d (%s)", static_cast<unsigned>(TW_CASE_OFFSET), static_cast<int>(result), error.c_str());
    while (result == 0 && runs.load() < 3 && tw::mod::sleep(10)) {
    }
    if (runs.load() >= 3) tw::mod::log("callbacks ran");
}

void tw_mod_stop() {}
