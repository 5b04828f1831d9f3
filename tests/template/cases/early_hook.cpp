// Hooks asked for from a static constructor, while the module loads: the game is not identified
// yet, so every target is refused at once (placing one would stop the game's threads from inside
// the loader). From tw_mod_start the same hook is placed.
#include <windows.h>

#include <string>

#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

TW_MOD_MODULE(TW_CASE_NAME)

namespace {

void on_hook(tw::mod::hook_context*, std::uintptr_t) {}
void own_function() {}

std::string attempt(void* target) {
    std::string error;
    const std::int32_t result = tw::mod::add_hook_callback(target, on_hook, 0, error);
    return std::to_string(result) + " (" + error + ")";
}

// The per-frame function's address, computed without the runtime.
void* per_frame_function() {
    return reinterpret_cast<char*>(GetModuleHandleW(nullptr)) + tw::mod::per_frame_function_rva;
}

struct early_attempts {
    std::string frame, own, null;
    early_attempts() {
        frame = attempt(per_frame_function());
        own = attempt(reinterpret_cast<void*>(&own_function));
        null = attempt(nullptr);
    }
} early;

} // namespace

void tw_mod_start() {
    tw::mod::log("from the static constructor: per-frame function %s", early.frame.c_str());
    tw::mod::log("from the static constructor: own function %s", early.own.c_str());
    tw::mod::log("from the static constructor: null %s", early.null.c_str());
    tw::mod::log("from tw_mod_start: per-frame function %s", attempt(per_frame_function()).c_str());
}

void tw_mod_stop() {}
