// tw_mod_start throws something that is not a standard exception.
#include "tw/mod.hpp"

TW_MOD_ANY_GAME()

void tw_mod_start() { throw 42; }
void tw_mod_stop() { tw::mod::log("stop called"); }
