#include "runtime/features/tick_channels.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <memory_resource>

#include "runtime/features/tick_clock.hpp"

namespace tw::features {

tick_channel tick_channels[tick_channel_count];
constinit std::atomic<bool> tick_started{false};

namespace {

constinit std::atomic<std::uint64_t> next_tick_id{1};

// Due entries of one dispatch live on the dispatching thread's stack; only a tick with more
// than this many due entries takes memory from the heap. A callback may dispatch another
// channel on the same thread, so the list cannot be shared per thread.
constexpr std::size_t inline_due_entries = 16;

bool still_registered(const tick_channel& channel, std::uint64_t id) noexcept {
    return std::any_of(channel.entries.begin(), channel.entries.end(),
                       [id](const tick_entry& e) { return e.id == id; });
}

// Unregisters a callback that threw. Only the dispatch that took a periodic entry out reports
// it, so a callback failing on two threads at once gives one report.
void drop_failed(tick_channel& channel, const tick_entry& e, const char* what, tick_failure_report report) {
    const bool removed = remove_tick_entry(channel, e.id);
    if (report != nullptr && (removed || e.period == 0)) report(e.id, what);
}

void run_guarded(tick_channel& channel, const tick_entry& e, tick_failure_report report) {
    try {
        e.function(e.user_data);
    } catch (const std::exception& x) {
        drop_failed(channel, e, x.what(), report);
    } catch (...) {
        drop_failed(channel, e, "unknown exception", report);
    }
}

} // namespace

tick_channel& tick_channel_for(std::int32_t channel) noexcept {
    return tick_channels[channel == 1 ? 1 : 0];
}

void dispatch(tick_channel& channel, tick_failure_report report) {
    alignas(tick_entry) std::array<std::byte, inline_due_entries * sizeof(tick_entry)> storage;
    std::pmr::monotonic_buffer_resource arena(storage.data(), storage.size());
    std::pmr::vector<tick_entry> due(&arena);
    due.reserve(inline_due_entries);

    double threshold_ms;
    {
        checked_lock guard(channel.lock);
        threshold_ms = channel.slow_threshold_ms;
        auto& entries = channel.entries;
        for (std::size_t i = 0; i < entries.size();) {
            tick_entry& e = entries[i];
            if (e.countdown != 0) {
                --e.countdown;
                ++i;
                continue;
            }
            due.push_back(e);
            if (e.period != 0) {
                e.countdown = e.period - 1;
                ++i;
            } else {
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    for (const tick_entry& e : due) {
        {
            checked_lock guard(channel.lock);
            // A callback earlier in this tick may have unregistered this one.
            if (e.period != 0 && !still_registered(channel, e.id)) continue;
            channel.current_user_data.exchange(reinterpret_cast<std::uintptr_t>(e.user_data));
        }
        const std::int64_t start = read_performance_counter();
        run_guarded(channel, e, report);
        const std::int64_t end = read_performance_counter();
        channel.current_user_data.exchange(0);

        const double duration_ms = now_ms(end) - now_ms(start);
        checked_lock guard(channel.lock);
        ++channel.calls;
        if (duration_ms > threshold_ms) ++channel.slow_calls;
        if (duration_ms > channel.max_ms) channel.max_ms = duration_ms;
    }
}

void dispatch_tick(std::int32_t channel, tick_failure_report report) {
    dispatch(tick_channel_for(channel), report);
}

std::uint64_t add_tick_entry(tick_channel& channel, tick_function function, void* user_data,
                             std::uint32_t period, std::uint32_t countdown) {
    if (function == nullptr) return 0;
    const std::uint64_t id = next_tick_id.fetch_add(1, std::memory_order_relaxed);
    checked_lock guard(channel.lock);
    channel.entries.push_back(tick_entry{id, function, user_data, countdown, period});
    return id;
}

bool remove_tick_entry(tick_channel& channel, std::uint64_t id) {
    checked_lock guard(channel.lock);
    auto& entries = channel.entries;
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [id](const tick_entry& e) { return e.id == id; });
    if (it == entries.end()) return false;
    entries.erase(it);
    return true;
}

void discard_tick_entries(tick_channel& channel) {
    checked_lock guard(channel.lock);
    channel.discarded += channel.entries.size();
    channel.entries.clear();
}

} // namespace tw::features
