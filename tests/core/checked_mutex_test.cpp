/*
 * Checks the mutex from both sides of ownership: a second lock or try_lock by the owning thread
 * throws std::system_error, while other threads are refused or made to wait. Results written by
 * other threads are read after the join.
 */
#include "runtime/core/checked_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace {

constinit tw::checked_mutex static_lock; // must need no start-up code

TEST(CheckedMutex, SecondLockByOwnerThrowsDeadlock) {
    tw::checked_lock guard(static_lock);
    try {
        static_lock.lock();
        FAIL() << "second lock by the owner did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    // The refused second lock must leave the first in place, since guard still has to unlock it.
    EXPECT_TRUE(static_lock.held_by_caller());
}

TEST(CheckedMutex, TryLockByOwnerThrowsAndOtherThreadFails) {
    tw::checked_mutex m;
    m.lock();
    EXPECT_THROW(m.try_lock(), std::system_error);
    // Starts at the opposite of the expected answer, so the check passes only if the thread wrote
    // it.
    bool other_got_it = true;
    std::thread([&] { other_got_it = m.try_lock(); }).join();
    EXPECT_FALSE(other_got_it);
    m.unlock();
    std::thread([&] {
        other_got_it = m.try_lock();
        if (other_got_it) m.unlock();
    }).join();
    EXPECT_TRUE(other_got_it);
}

TEST(CheckedMutex, ExcludesOtherThreads) {
    tw::checked_mutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                tw::checked_lock g(m);
                // A plain long: increments lost to overlapping threads would leave the sum below
                // 160000.
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 20000);
}

TEST(CheckedMutex, WorksWithConditionVariableAny) {
    tw::checked_mutex m;
    std::condition_variable_any cv;
    bool ready = false;
    std::thread t([&] {
        std::unique_lock<tw::checked_mutex> lk(m);
        // With the predicate, a notify sent before this thread waits is not missed.
        cv.wait(lk, [&] { return ready; });
        EXPECT_TRUE(m.held_by_caller());
    });
    {
        tw::checked_lock g(m);
        ready = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_FALSE(m.held_by_caller());
}

} // namespace
