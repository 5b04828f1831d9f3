// A warning of -Wall that is not an error: the mod builds and runs.
#include "tw/mod.hpp"

TW_MOD_MODULE(TW_CASE_NAME)

void tw_mod_start() {
    int unused = 0;
    tw::mod::log("started");
}

void tw_mod_stop() {}
