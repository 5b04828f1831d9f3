// A mod that does nothing once started: its runtime's check of the game is all there is to it.
// The tests load copies of it under several names, each a module with its own runtime.
#include "tw/mod.hpp"

TW_MOD_MODULE("digest_share_mod")

void tw_mod_start() {}
void tw_mod_stop() {}
