// One tick of a channel with 8 due entries: time per tick, and heap allocations per tick
// (counted by this program's own global operator new).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "runtime/features/tick_channels.hpp"

namespace {
// Relaxed increments are enough here: only the total matters, and no other data is published
// through it.
std::atomic<std::uint64_t> allocations{0};
}

// Replaces the allocator for the whole program, so allocations inside the linked channel code
// count too. A size of 0 becomes 1 because malloc(0) may return null, which would be taken for a
// failure and throw.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Both deletes must call free, since the new above takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::uint64_t sink = 0;
// Adds the entry's number, 1 to 8, so a tick that runs all eight adds 36.
void callback(void* user_data) { sink += reinterpret_cast<std::uintptr_t>(user_data); }

double ns_per_tick(tw::features::tick_channel& channel, int ticks) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ticks; ++i) tw::features::dispatch(channel);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / ticks;
}

} // namespace

int main(int argc, char** argv) {
    const int ticks = argc > 1 ? std::atoi(argv[1]) : 200000;
    if (ticks <= 0) {
        std::fprintf(stderr, "usage: bench_dispatch_tick [ticks]\n");
        return 2;
    }
    tw::features::tick_channel channel;
    for (std::uintptr_t i = 1; i <= 8; ++i) tw::features::add_tick_entry(channel, callback, reinterpret_cast<void*>(i), 1, 0);
    // Registering grows the entries array: shows that the counter sees this program's allocations.
    const std::uint64_t setup_allocations = allocations.load();
    // The added 1 keeps at least one warm-up tick when ticks is below 10.
    ns_per_tick(channel, ticks / 10 + 1); // warm-up

    double best = 1e300;
    std::uint64_t allocated = 0;
    for (int round = 0; round < 5; ++round) {
        const std::uint64_t before = allocations.load();
        const double ns = ns_per_tick(channel, ticks);
        allocated += allocations.load() - before;
        if (ns < best) best = ns;
    }
    // The 5.0 must match the round count above: at 200000 ticks, 1000000 allocations give 1.0000
    // per tick.
    const double per_tick = static_cast<double>(allocated) / (5.0 * ticks);
    std::printf("bench_dispatch_tick: 8 due entries, %d ticks x 5 rounds\n", ticks);
    std::printf("  best round: %.1f ns per tick (%.1f ns per callback run)\n", best, best / 8);
    std::printf("  heap allocations: %.4f per tick (%llu while registering the entries)\n", per_tick,
                static_cast<unsigned long long>(setup_allocations));
    std::printf("  calls %llu, slow %llu, longest %.4f ms\n", static_cast<unsigned long long>(channel.calls),
                static_cast<unsigned long long>(channel.slow_calls), channel.max_ms);
    // A sum still at 0 means no callback ran, so the timings are worthless and the exit code says
    // so.
    return sink == 0 ? 1 : 0;
}
