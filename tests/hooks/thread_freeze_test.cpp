// Stopping the process's other threads, as the non-atomic patch writes use it.
#include "runtime/threads/thread_freeze.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/core/checked_mutex.hpp"
#include "runtime/hooks/registry/hook_registry.hpp"
#include "tests/hooks/code_page.hpp"
#include "tests/hooks/test_threads.hpp"

namespace {

using tw::hooks::thread_freeze;

TEST(ThreadFreeze, StopsEveryOtherThreadUntilThawed) {
    tw::hooks::prepare_thread_freeze();
    std::vector<std::atomic<std::int64_t>> counters(4);
    hooks_test::stopping_threads workers;
    for (auto& counter : counters)
        workers.start([&] { while (!workers.stopping()) counter.fetch_add(1); });
    for (auto& counter : counters)
        ASSERT_TRUE(hooks_test::wait_until([&] { return counter.load() > 0; })) << "a worker never ran";

    tw::checked_lock lock(tw::hooks::hook_lock);
    {
        thread_freeze frozen;
        const char* reason = nullptr;
        ASSERT_TRUE(frozen.freeze(reason)) << reason;
        EXPECT_GE(frozen.stopped(), counters.size());
        std::vector<std::int64_t> seen;
        for (auto& counter : counters) seen.push_back(counter.load());
        Sleep(50); // the caller itself keeps running
        for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i].load(), seen[i]) << i;
        // A second freeze while the list is taken is refused, not nested.
        thread_freeze second;
        EXPECT_FALSE(second.freeze(reason));
        EXPECT_STREQ(reason, "the other threads are already stopped");
    } // thawed here
    std::vector<std::int64_t> seen;
    for (auto& counter : counters) seen.push_back(counter.load());
    for (std::size_t i = 0; i < counters.size(); ++i)
        EXPECT_TRUE(hooks_test::wait_until([&] { return counters[i].load() > seen[i]; })) << "thread " << i << " stayed stopped";
}

TEST(ThreadFreeze, RedirectMovesAThreadStoppedAtAGivenAddress) {
    tw::hooks::prepare_thread_freeze();
    static hooks_test::code_page page;
    // spin: jmp spin      exit: ret
    std::uint8_t* spin = page.put(0x10, {0xEB, 0xFE});
    std::uint8_t* exit = page.put(0x20, {0xC3});
    // nop; jmp back: a thread is at either of two addresses
    std::uint8_t* pair = page.put(0x30, {0x90, 0xEB, 0xFD});

    // Whatever happens below, the spinners end: their loops become returns, then they are
    // joined (a thread moved to the exit has returned already).
    struct spinners {
        hooks_test::code_page& page;
        std::thread threads[2];
        ~spinners() {
            page.put(0x10, {0xC3, 0xC3});
            page.put(0x30, {0xC3, 0xC3, 0xC3});
            for (std::thread& thread : threads)
                if (thread.joinable()) thread.join();
        }
    };
    std::atomic<bool> left{false};
    std::atomic<int> started{0};
    spinners running{page, {std::thread([&] {
                                ++started;
                                reinterpret_cast<void (*)()>(spin)();
                                left = true;
                            }),
                            std::thread([&] {
                                ++started;
                                reinterpret_cast<void (*)()>(pair)();
                            })}};
    ASSERT_TRUE(hooks_test::wait_until([&] { return started.load() == 2; }));
    Sleep(50); // into their loops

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
    EXPECT_TRUE(hooks_test::wait_until([&] { return left.load(); })) << "the spinner was not moved to the exit";
}

} // namespace
