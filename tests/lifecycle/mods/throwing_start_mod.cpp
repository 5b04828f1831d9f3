// tw_mod_start throws a standard exception whose text is longer than the status message holds.
#include <stdexcept>
#include <string>

#include "tw/mod.hpp"

TW_MOD_ANY_GAME()

void tw_mod_start() {
    throw std::runtime_error("start failed: " + std::string(106, 'w') + " <end>");
}
void tw_mod_stop() { tw::mod::log("stop called"); }
