#include <windows.h>

#include "runtime/lifecycle/lifecycle_state.hpp"
#include "tw/mod.hpp"

namespace tw::mod {

bool sleep(std::uint32_t milliseconds) {
    HANDLE stop_event = lifecycle::lifecycle().stop_event;
    if (stop_event == nullptr) {
        Sleep(milliseconds);
        return !lifecycle::lifecycle().shutdown_done;
    }
    return WaitForSingleObject(stop_event, milliseconds) == WAIT_TIMEOUT;
}

} // namespace tw::mod
