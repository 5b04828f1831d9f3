// A start function that ignores tw::mod::sleep; it only ends once tw_mod_stop has run.
#include <atomic>

#include <windows.h>

#include "tw/mod.hpp"

TW_MOD_ANY_GAME()

namespace {
std::atomic<bool> stop_asked{false};
}

void tw_mod_start() {
    while (!stop_asked) Sleep(10);
    tw::mod::log("busy loop ended");
}
void tw_mod_stop() {
    tw::mod::log("stop called");
    stop_asked = true;
}
