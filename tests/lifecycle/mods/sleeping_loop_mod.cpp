// A start function that loops on tw::mod::sleep and ends when shutdown asks.
#include "tw/mod.hpp"

TW_MOD_ANY_GAME()

void tw_mod_start() {
    int rounds = 0;
    while (tw::mod::sleep(20)) ++rounds;
    tw::mod::log("loop ended after %d rounds", rounds);
}
void tw_mod_stop() { tw::mod::log("stop called"); }
