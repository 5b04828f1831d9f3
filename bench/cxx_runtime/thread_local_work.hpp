#pragma once
// The work both sides of bench_thread_local time, compiled into the benchmark executable (the
// C++ run-time's thread-local storage) and into a mod module (the module's own).
#include <stdexcept>

namespace thread_local_work {

inline thread_local long long counter = 0;
inline long long sink = 0;

// One thread_local access per call: the address is looked up every time.
__attribute__((noinline)) inline void bump() { ++counter; }

inline long long accesses(int n) {
    for (int i = 0; i < n; ++i) bump();
    return counter;
}

inline long long throws(int n) {
    for (int i = 0; i < n; ++i) {
        try {
            throw std::runtime_error("caught at once");
        } catch (const std::runtime_error&) {
            ++sink;
        }
    }
    return sink;
}

} // namespace thread_local_work
