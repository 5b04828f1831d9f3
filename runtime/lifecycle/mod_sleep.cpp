#include <windows.h>

#include <algorithm>

#include "runtime/lifecycle/lifecycle_state.hpp"
#include "tw/mod.hpp"

namespace tw::mod {

bool sleep(std::uint32_t milliseconds) {
    lifecycle::lifecycle_state& s = lifecycle::lifecycle();
    if (s.stop_event != nullptr) return WaitForSingleObject(s.stop_event, milliseconds) == WAIT_TIMEOUT;
    // No stop event (its creation failed at load): watch the shutdown flag in short steps, so
    // that even a long or endless sleep ends soon after shutdown began.
    constexpr std::uint32_t step_ms = 20;
    const ULONGLONG start = GetTickCount64();
    while (!s.shutdown_done) {
        const ULONGLONG passed = GetTickCount64() - start;
        if (milliseconds != INFINITE && passed >= milliseconds) return true;
        const ULONGLONG left = milliseconds == INFINITE ? step_ms : milliseconds - passed;
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(left, step_ms)));
    }
    return false;
}

} // namespace tw::mod
