// Starts and stops, saying so.
#include "tw/mod.hpp"

void tw_mod_start() { tw::mod::log("plain mod started"); }
void tw_mod_stop() { tw::mod::log("stop called"); }
