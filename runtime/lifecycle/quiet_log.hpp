#pragma once
// Log lines of the lifecycle's own error handling: a line that cannot be built (no memory) is
// left out rather than thrown out of an export or the worker thread, which would end the game.

namespace tw::lifecycle {

template <typename Write>
void log_quietly(Write write) noexcept {
    try {
        write();
    } catch (...) {
    }
}

} // namespace tw::lifecycle
