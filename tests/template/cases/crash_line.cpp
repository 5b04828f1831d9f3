// A mod that crashes the game on a known line: the crash report's offset must lead back to it.
#include "tw/mod.hpp"

TW_MOD_MODULE(TW_CASE_NAME)

namespace {
int* volatile nowhere = nullptr;
} // namespace

void tw_mod_start() {
    tw::mod::log("writing through a null pointer");
    *nowhere = 1; // the crash
}

void tw_mod_stop() {}
