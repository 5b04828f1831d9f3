// A mod whose allocations fail on demand (its own operator new: it links its own copy of the
// C++ run-time), to make memory run out inside the log and inside ticks:
//  1. a message too large for the memory left: the line is written with an empty message;
//  2. no memory at all: tw::mod::log throws std::bad_alloc to its caller, the next line works;
//  3. no memory inside a tick of each channel: the callback's exception is the runtime's to
//     handle, the game goes on;
// then it logs "fault mod done" and waits for shutdown.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "tw/features.hpp"
#include "tw/mod.hpp"

TW_MOD_MODULE("test_fault_mod")

namespace {

// Allocations on this thread above this many bytes fail; 0: every allocation fails. Per
// thread: the ticks of the two channels run at the same time on two threads.
constexpr std::size_t no_limit = static_cast<std::size_t>(-1);
thread_local std::size_t allocation_limit = no_limit;

// Refuses this thread's allocations while it lives, also while an exception leaves its scope.
class refusal {
public:
    explicit refusal(std::size_t limit) { allocation_limit = limit; }
    refusal(const refusal&) = delete;
    refusal& operator=(const refusal&) = delete;
    ~refusal() { allocation_limit = no_limit; }
};

std::atomic<int> ticks_done[2];

void tick_without_memory(void* user_data) {
    const auto channel = reinterpret_cast<std::intptr_t>(user_data);
    ++ticks_done[channel];
    const refusal none(0);
    tw::mod::log("tick on channel %d without memory", static_cast<int>(channel));
}

} // namespace

void* operator new(std::size_t size) {
    if (size <= allocation_limit)
        if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

void tw_mod_start() {
    {
        const refusal large(1 << 20);
        tw::mod::log("%*d", 2000000, 1);
    }
    bool threw = false;
    try {
        const refusal none(0);
        tw::mod::log("no memory for this line %d", 1);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    tw::mod::log("log without memory threw bad_alloc: %s", threw ? "yes" : "no");

    std::string error;
    if (!tw::mod::start_ticks(&error)) tw::mod::log("ticks not started: %s", error.c_str());
    for (std::intptr_t channel = 0; channel < 2; ++channel)
        tw::mod::add_tick(static_cast<std::int32_t>(channel), tick_without_memory, reinterpret_cast<void*>(channel), 0, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((ticks_done[0] == 0 || ticks_done[1] == 0) && std::chrono::steady_clock::now() < deadline)
        if (!tw::mod::sleep(10)) return;
    tw::mod::log("fault mod done: ticks %d %d", ticks_done[0].load(), ticks_done[1].load());
    while (tw::mod::sleep(100)) {
    }
}

void tw_mod_stop() {}
