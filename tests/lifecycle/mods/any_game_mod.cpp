// Runs on any game build.
#include "tw/mod.hpp"

TW_MOD_ANY_GAME()

void tw_mod_start() { tw::mod::log("any-game mod started"); }
void tw_mod_stop() { tw::mod::log("stop called"); }
