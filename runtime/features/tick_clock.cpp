/*
 * Supplies raw counter readings and converts them to milliseconds, so a caller can time a run by
 * subtracting two converted readings. Readings go through a replaceable function pointer, while
 * the frequency comes from the platform and is not affected by a replacement reader.
 */
#include "runtime/features/tick_clock.hpp"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#endif

namespace tw::features {
namespace {

#ifdef _WIN32
std::int64_t query_counter() noexcept {
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

std::int64_t query_frequency() noexcept {
    LARGE_INTEGER value;
    // The fallback of 1 keeps now_ms from dividing by zero.
    if (!QueryPerformanceFrequency(&value) || value.QuadPart <= 0) return 1;
    return value.QuadPart;
}
#else
// The native build (sanitizer runs of the dispatch) counts nanoseconds of the steady clock.
std::int64_t query_counter() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t query_frequency() noexcept { return 1'000'000'000; }
#endif

constinit std::atomic<counter_reader> reader{&query_counter};

} // namespace

std::int64_t read_performance_counter() noexcept {
    return reader.load(std::memory_order_relaxed)();
}

void set_performance_counter_for_testing(counter_reader replacement) noexcept {
    reader.store(replacement != nullptr ? replacement : &query_counter, std::memory_order_relaxed);
}

std::int64_t performance_frequency() noexcept {
    static const std::int64_t frequency = query_frequency();
    return frequency;
}

double now_ms(std::int64_t value) noexcept {
    // Multiplying as double keeps fractions and avoids integer overflow: 25000 counts at 10000000
    // per second give 2.5 ms.
    return static_cast<double>(value) * 1000.0 / static_cast<double>(performance_frequency());
}

} // namespace tw::features
