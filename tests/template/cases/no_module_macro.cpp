// A mod that forgot TW_MOD_MODULE: it must not link.
#include "tw/mod.hpp"

void tw_mod_start() { tw::mod::log("never"); }

void tw_mod_stop() {}
