#pragma once
// Timing for the benchmarks: the performance counter in ns and ms, and the median of a few runs.
#include <windows.h>

#include <algorithm>

namespace bench_clock {

inline double now_ns() {
    static const double ns_per_tick = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return 1e9 / static_cast<double>(frequency.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * ns_per_tick;
}

inline double now_ms() { return now_ns() / 1e6; }

// Median over 7 runs of the ns per repetition of body(repetitions).
template <class Body>
double median_ns(int repetitions, Body body) {
    constexpr int runs = 7;
    double samples[runs];
    for (double& sample : samples) {
        const double start = now_ns();
        body(repetitions);
        sample = (now_ns() - start) / repetitions;
    }
    std::sort(samples, samples + runs);
    return samples[runs / 2];
}

} // namespace bench_clock
