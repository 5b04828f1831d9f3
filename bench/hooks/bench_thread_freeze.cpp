// Stopping every other thread for a patch, beside a busy thread: with each stopped thread's
// context read on the helper thread (what patches use), and suspending only (what the detach
// branch does). The difference is what the bound on a read that may never return costs.
#include <atomic>
#include <cstdio>
#include <thread>

#include "bench/support/bench_clock.hpp"
#include "runtime/core/checked_mutex.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "runtime/threads/thread_freeze.hpp"

namespace {

using namespace tw::hooks;

double freeze_ns(freeze_mode mode) {
    return bench_clock::median_ns(50, [mode](int repetitions) {
        for (int i = 0; i < repetitions; ++i) {
            thread_freeze frozen(mode);
            const char* reason = nullptr;
            if (!frozen.freeze(reason)) std::printf("freeze failed: %s\n", reason);
        }
    });
}

} // namespace

int main() {
    prepare_thread_freeze();
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    {
        tw::checked_lock lock(hook_lock);
        const double inspect = freeze_ns(freeze_mode::inspect);
        const double suspend_only = freeze_ns(freeze_mode::suspend_only);
        std::printf("freeze+thaw, contexts read on the helper: %9.1f us\n", inspect / 1000);
        std::printf("freeze+thaw, suspend only:               %9.1f us\n", suspend_only / 1000);
        end_thread_freeze_helper();
    }
    stop = true;
    busy.join();
    return 0;
}
