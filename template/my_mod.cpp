// my_mod: rename it in TW_MOD_MODULE and in CMakeLists.txt, then write what it does.
#include <atomic>
#include <string>

#include "tw/features.hpp"
#include "tw/mod.hpp"

TW_MOD_MODULE("my_mod")

namespace {
std::atomic<unsigned long long> frames{0};
// On the game's thread, once per frame: keep it short.
void on_frame(void*) { frames.fetch_add(1, std::memory_order_relaxed); }
} // namespace

// On the module's own thread, once the runtime has accepted the game.
void tw_mod_start() {
    tw::mod::log("hello from my_mod (runtime %s)", TW_RUNTIME_VERSION_STRING);
    std::string error;
    if (tw::mod::add_tick(tw::mod::frame_channel, on_frame, nullptr, 1, 0, &error) == 0)
        tw::mod::log("WARNING: no per-frame callback: %s", error.c_str());
    while (tw::mod::sleep(500)) {
        // periodic work; sleep gives false once the launcher shuts the mod down
    }
}

// On the launcher's thread at shutdown; the runtime removes the tick callback afterwards.
void tw_mod_stop() { tw::mod::log("stopping after %llu frames", frames.load()); }
