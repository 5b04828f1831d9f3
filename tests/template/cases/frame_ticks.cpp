// A mod that uses only tick callbacks and no hook of its own.
#include <atomic>

#include "tw/features.hpp"
#include "tw/mod.hpp"

TW_MOD_MODULE(TW_CASE_NAME)

namespace {
std::atomic<int> ticks{0};
void on_tick(void*) { ++ticks; }
} // namespace

void tw_mod_start() {
#ifdef TW_CASE_BACKGROUND
    const std::int32_t channel = tw::mod::background_channel;
#else
    const std::int32_t channel = tw::mod::frame_channel;
#endif
    std::string error;
    if (tw::mod::add_tick(channel, on_tick, nullptr, 1, 0, &error) == 0) tw::mod::log("no tick: %s", error.c_str());
    while (ticks.load() < 3 && tw::mod::sleep(10)) {
    }
    if (ticks.load() >= 3) tw::mod::log("ticks ran");
}

void tw_mod_stop() {}
