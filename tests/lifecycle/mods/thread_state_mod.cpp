// A mod whose exports use function-local statics and thread_local variables on the caller's
// threads, which the module did not start (as a game thread calling a hook callback would).
// Every export catches what it throws: nothing may leave the module.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "tw/mod.hpp"

namespace {

std::atomic<int> slow_inits{0};
std::atomic<int> throwing_attempts{0};

int slow_value() {
    // Slow enough that the racing callers arrive while it runs.
    static const int value = [] {
        slow_inits.fetch_add(1);
        Sleep(100);
        return 4711;
    }();
    return value;
}

int throwing_value() {
    static const int value = [] {
        if (throwing_attempts.fetch_add(1) == 0) throw std::runtime_error("first initialisation fails");
        return 42;
    }();
    return value;
}

thread_local int per_thread_counter = 5;
alignas(128) thread_local std::uint64_t per_thread_aligned[4] = {1, 2, 3, 4};

} // namespace

void tw_mod_start() { tw::mod::log("thread state mod started"); }
void tw_mod_stop() {}

extern "C" __declspec(dllexport) int thread_state_slow_static() { return slow_value(); }
extern "C" __declspec(dllexport) int thread_state_slow_inits() { return slow_inits; }

// -1 when the initialiser threw (the next call tries again).
extern "C" __declspec(dllexport) int thread_state_throwing_static() {
    try {
        return throwing_value();
    } catch (const std::runtime_error&) {
        return -1;
    }
}
extern "C" __declspec(dllexport) int thread_state_throwing_attempts() { return throwing_attempts; }

// The caller's own counter after one more; -1 when its aligned array is not as initialised.
extern "C" __declspec(dllexport) int thread_state_bump() {
    const bool aligned = reinterpret_cast<std::uintptr_t>(&per_thread_aligned) % 128 == 0;
    if (!aligned || per_thread_aligned[0] + per_thread_aligned[3] != 5) return -1;
    return ++per_thread_counter;
}
