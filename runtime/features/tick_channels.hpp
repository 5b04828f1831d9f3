#pragma once
// The two tick channels: registrations that run every n-th tick or once, dispatched on the
// thread that drives the channel, with timing statistics per channel.
// Channel 0 is driven by the game's per-frame function, channel 1 by the background worker.
#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/core/checked_mutex.hpp"

namespace tw::features {

using tick_function = void (*)(void* user_data);

// One registration, copied by value into a dispatch's due list.
struct tick_entry {
    std::uint64_t id;        // identity; a dispatch uses it to see whether it is still registered
    tick_function function;  // called as function(user_data)
    void* user_data;
    std::uint32_t countdown; // ticks still to skip; due at 0
    std::uint32_t period;    // ticks from one run to the next; 0 runs once, then drops the entry
};
static_assert(sizeof(tick_entry) == 32);

struct tick_channel {
    checked_mutex lock;                 // guards entries and the statistics
    std::vector<tick_entry> entries;    // registration order
    std::uint64_t calls = 0;
    std::uint64_t slow_calls = 0;       // runs longer than slow_threshold_ms
    std::uint64_t discarded = 0;        // entries dropped when the channel was stopped
    double max_ms = 0.0;
    double slow_threshold_ms = 2.0;
    std::atomic<std::uintptr_t> current_user_data{0}; // of the running callback, 0 when none
    std::atomic<bool> hooked{false};    // the channel's driver is attached
};

inline constexpr std::int32_t tick_channel_count = 2;

// Channel 0 and channel 1, for the life of the module.
extern tick_channel tick_channels[tick_channel_count];
// True while the tick channels are started.
extern std::atomic<bool> tick_started;

// 1 selects channel 1; any other value channel 0.
tick_channel& tick_channel_for(std::int32_t channel) noexcept;

// Told once about a callback that let an exception escape: its registration's id and the
// exception's text.
using tick_failure_report = void (*)(std::uint64_t id, const char* what) noexcept;

// One tick of the channel: runs its due entries in registration order without holding its
// lock. A callback that throws is unregistered (it never runs again) and reported through
// report (when not null); the rest of the tick runs.
void dispatch(tick_channel& channel, tick_failure_report report = nullptr);
void dispatch_tick(std::int32_t channel, tick_failure_report report = nullptr);

// Adds a registration; returns its id (from 1 up, never reused), or 0 when function is null.
std::uint64_t add_tick_entry(tick_channel& channel, tick_function function, void* user_data,
                             std::uint32_t period, std::uint32_t countdown);
// Removes the registration with this id; false when the channel holds none.
bool remove_tick_entry(tick_channel& channel, std::uint64_t id);
// Counts every entry still registered as discarded and empties the channel.
void discard_tick_entries(tick_channel& channel);

} // namespace tw::features
