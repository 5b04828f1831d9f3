// A format that does not fit its arguments: "%s" given an int would be read as a text pointer.
#include "tw/mod.hpp"

TW_MOD_MODULE(TW_CASE_NAME)

void tw_mod_start() {
#ifdef TW_CASE_NONLITERAL
    // Allowed, with a warning: the compiler cannot check a format it does not see.
    static const char* format = "a format from a variable: %d";
    tw::mod::log(format, 3);
#else
    const int n = 3;
    tw::mod::log("count %d name %s", n, 7);
#endif
}

void tw_mod_stop() {}
