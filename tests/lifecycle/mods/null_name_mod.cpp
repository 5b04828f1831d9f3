// Its entry point passes no module name (see TEST_MOD_PASSES_NULL_NAME in test_mod_entry.cpp).
#include "tw/mod.hpp"

TW_MOD_ANY_GAME()

void tw_mod_start() { tw::mod::log("null-name mod started"); }
void tw_mod_stop() {}
