#pragma once
// The clock that times tick callbacks: the platform's performance counter and its frequency.
#include <cstdint>

namespace tw::features {

// Reads the counter once; replaceable so tests can drive the timing of callback runs.
using counter_reader = std::int64_t (*)() noexcept;

std::int64_t read_performance_counter() noexcept;
// Installs a reader in place of the performance counter; null puts the counter back.
void set_performance_counter_for_testing(counter_reader reader) noexcept;

// Ticks per second of the performance counter: read once per process, on first use.
std::int64_t performance_frequency() noexcept;
// A counter value in milliseconds: value * 1000.0 / frequency.
double now_ms(std::int64_t value) noexcept;

} // namespace tw::features
