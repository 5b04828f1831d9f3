// The mod mrox_gly: a greeting in the log, nothing else.
#include "tw/mod.hpp"

TW_MOD_MODULE("mrox_gly")

void tw_mod_start() {
    tw::mod::log("Hello Looker. Congratulations! You looked into the logs. Gannet Launch Yard currently "
                 "does not feature any code changes. I'm basically useless.");
}

void tw_mod_stop() {}
