// The wake-up under a checked_mutex: the lock is given up while a thread waits and is its
// own again when it returns, time-outs end by the clock, and a waiter without the lock is
// refused.
#include "runtime/core/checked_condition.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using held_lock = std::unique_lock<tw::checked_mutex>;

// Waits by the clock for a condition another thread makes true.
template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = clock_type::now() + limit;
    while (!condition()) {
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(CheckedCondition, WaiterGivesUpTheLockAndOwnsItAgainWhenWoken) {
    tw::checked_mutex m;
    tw::checked_condition wake;
    bool ready = false;
    std::atomic<bool> waiting{false};
    std::atomic<bool> owned_after{false}, relock_refused{false};
    std::thread waiter([&] {
        held_lock held(m);
        waiting = true;
        while (!ready) wake.wait(held);
        owned_after = m.held_by_caller();
        try {
            m.lock();
            m.unlock();
        } catch (const std::system_error& e) {
            relock_refused = e.code() == std::make_error_code(std::errc::resource_deadlock_would_occur);
        }
    });
    EXPECT_TRUE(within(10s, [&] { return waiting.load(); }));
    {
        // Only possible while the waiter sleeps without the lock.
        tw::checked_lock g(m);
        EXPECT_TRUE(m.held_by_caller());
        ready = true;
    }
    wake.notify_one();
    waiter.join();
    EXPECT_TRUE(owned_after);
    EXPECT_TRUE(relock_refused);
    EXPECT_FALSE(m.held_by_caller());
}

TEST(CheckedCondition, NotifyAllWakesEveryWaiter) {
    tw::checked_mutex m;
    tw::checked_condition wake;
    bool go = false;
    int inside = 0, woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            held_lock held(m);
            ++inside;
            while (!go) wake.wait(held);
            ++woken;
        });
    EXPECT_TRUE(within(10s, [&] {
        tw::checked_lock g(m);
        return inside == 4;
    }));
    {
        tw::checked_lock g(m);
        go = true;
    }
    wake.notify_all();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 4);
}

TEST(CheckedCondition, WaitUntilEndsAtTheDeadlineWithTheLockHeld) {
    tw::checked_mutex m;
    tw::checked_condition wake;
    held_lock held(m);
    EXPECT_FALSE(wake.wait_until(held, clock_type::now() - 1s)) << "a deadline in the past";
    const auto deadline = clock_type::now() + 50ms;
    bool before_deadline = true;
    // Early returns are allowed; the caller waits again until the deadline has passed.
    while (before_deadline) before_deadline = wake.wait_until(held, deadline);
    EXPECT_GE(clock_type::now(), deadline);
    EXPECT_TRUE(m.held_by_caller());
    // A far deadline (more milliseconds than one Windows wait takes) is woken all the same.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        held_lock own(m);
        while (!woke) wake.wait_until(own, clock_type::now() + std::chrono::hours(24 * 365));
    });
    held.unlock();
    std::this_thread::sleep_for(20ms);
    {
        tw::checked_lock g(m);
        woke = true;
    }
    wake.notify_all();
    waiter.join();
}

TEST(CheckedCondition, WaitWithoutTheLockIsRefused) {
    tw::checked_mutex m;
    tw::checked_condition wake;
    held_lock not_held(m, std::defer_lock);
    for (int timed = 0; timed < 2; ++timed) {
        try {
            if (timed) wake.wait_until(not_held, clock_type::now() + 10s);
            else wake.wait(not_held);
            ADD_FAILURE() << "a wait without the lock returned";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::operation_not_permitted));
        }
    }
    EXPECT_FALSE(m.held_by_caller());
}

} // namespace
