// Offers services to the launcher.
#include <string>

#include "tw/mod.hpp"
#include "tw/services.hpp"

// tw_mod_start registers two addresses under one name, then tries two registrations that must be
// refused and logs why; the export hands out the same addresses for comparison.
TW_MOD_ANY_GAME()

namespace {
int first_service = 1;
int second_service = 2;
}

extern "C" __declspec(dllexport) void* service_mod_address(int which) {
    return which == 1 ? static_cast<void*>(&first_service) : static_cast<void*>(&second_service);
}

void tw_mod_start() {
    std::string why;
    tw::mod::register_service("x", 1, &first_service);
    tw::mod::register_service("x", 5, &second_service);
    if (!tw::mod::register_service("x", 5, &first_service, &why)) tw::mod::log("refused: %s", why.c_str());
    // 48 characters is one more than a service name may have.
    if (!tw::mod::register_service(std::string(48, 'n').c_str(), 1, &first_service, &why))
        tw::mod::log("refused: %s", why.c_str());
    tw::mod::log("services registered");
}
void tw_mod_stop() {}
