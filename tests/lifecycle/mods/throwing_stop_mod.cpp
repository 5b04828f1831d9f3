// tw_mod_stop throws.
#include <stdexcept>

#include "tw/mod.hpp"

// Start succeeds, so the only failure comes from the stop.
TW_MOD_ANY_GAME()

void tw_mod_start() { tw::mod::log("started"); }
void tw_mod_stop() { throw std::logic_error("stop failed"); }
