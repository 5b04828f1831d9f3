// Stopping the process's other threads, as the non-atomic patch writes use it.
#include "runtime/hooks/thread_freeze.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/core/checked_mutex.hpp"
#include "runtime/hooks/hook_registry.hpp"
#include "tests/hooks/code_page.hpp"

namespace {

using tw::hooks::thread_freeze;

TEST(ThreadFreeze, StopsEveryOtherThreadUntilThawed) {
    tw::hooks::prepare_thread_freeze();
    std::atomic<bool> stop{false};
    std::vector<std::atomic<long>> counters(4);
    std::vector<std::thread> workers;
    for (auto& counter : counters)
        workers.emplace_back([&] { while (!stop.load(std::memory_order_relaxed)) counter.fetch_add(1); });
    for (auto& counter : counters)
        while (counter.load() == 0) Sleep(1);

    tw::checked_lock lock(tw::hooks::hook_lock);
    {
        thread_freeze frozen;
        const char* reason = nullptr;
        ASSERT_TRUE(frozen.freeze(reason)) << reason;
        EXPECT_GE(frozen.stopped(), counters.size());
        std::vector<long> seen;
        for (auto& counter : counters) seen.push_back(counter.load());
        Sleep(50); // the caller itself keeps running
        for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i].load(), seen[i]) << i;
        // A second freeze while the list is taken is refused, not nested.
        thread_freeze second;
        EXPECT_FALSE(second.freeze(reason));
        EXPECT_STREQ(reason, "the other threads are already stopped");
    } // thawed here
    std::vector<long> seen;
    for (auto& counter : counters) seen.push_back(counter.load());
    Sleep(50);
    for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_GT(counters[i].load(), seen[i]) << i;
    stop = true;
    for (auto& worker : workers) worker.join();
}

TEST(ThreadFreeze, RedirectMovesAThreadStoppedAtAGivenAddress) {
    tw::hooks::prepare_thread_freeze();
    static hooks_test::code_page page;
    // spin: jmp spin      exit: ret
    std::uint8_t* spin = page.put(0x10, {0xEB, 0xFE});
    std::uint8_t* exit = page.put(0x20, {0xC3});
    // nop; jmp back: a thread is at either of two addresses
    std::uint8_t* pair = page.put(0x30, {0x90, 0xEB, 0xFD});

    std::atomic<bool> left{false};
    std::thread spinner([&] {
        reinterpret_cast<void (*)()>(spin)();
        left = true;
    });
    std::thread pair_spinner([&] { reinterpret_cast<void (*)()>(pair)(); });
    Sleep(50);

    tw::checked_lock lock(tw::hooks::hook_lock);
    {
        thread_freeze frozen;
        const char* reason = nullptr;
        ASSERT_TRUE(frozen.freeze(reason)) << reason;
        // A thread inside the watched range at no listed address: refused.
        const std::uint64_t nowhere = reinterpret_cast<std::uint64_t>(pair) + 7;
        const std::uint64_t to_exit = reinterpret_cast<std::uint64_t>(exit);
        EXPECT_FALSE(frozen.redirect(reinterpret_cast<std::uintptr_t>(pair),
                                     reinterpret_cast<std::uintptr_t>(pair) + 3, &nowhere, &to_exit, 1));
        // Both addresses of the pair listed, and the spinner: every thread moves to the exit.
        const std::uint64_t from[3] = {reinterpret_cast<std::uint64_t>(spin), reinterpret_cast<std::uint64_t>(pair),
                                       reinterpret_cast<std::uint64_t>(pair) + 1};
        const std::uint64_t to[3] = {to_exit, to_exit, to_exit};
        EXPECT_TRUE(frozen.redirect(reinterpret_cast<std::uintptr_t>(spin),
                                    reinterpret_cast<std::uintptr_t>(pair) + 3, from, to, 3));
    }
    spinner.join();
    pair_spinner.join();
    EXPECT_TRUE(left.load());
}

} // namespace
