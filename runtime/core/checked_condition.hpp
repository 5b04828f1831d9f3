#pragma once
// The wake-up for threads waiting under a checked_mutex. On Windows a CONDITION_VARIABLE on
// the mutex's own SRWLOCK: no handle, nothing to destroy, and no call into the threads
// library, which would give every thread that waits or wakes a thread record of its own.
#include <chrono>
#include <mutex>

#include "runtime/core/checked_mutex.hpp"

#ifndef _WIN32
#include <condition_variable>
#endif

namespace tw {

class checked_condition {
public:
    checked_condition() noexcept = default;
    checked_condition(const checked_condition&) = delete;
    checked_condition& operator=(const checked_condition&) = delete;

    // Both wait with held locked by the caller and return with it locked again; they may
    // return early, so the caller checks what it waits for. Throws
    // std::system_error(operation_not_permitted) when the caller does not hold the lock.
    void wait(std::unique_lock<checked_mutex>& held);
    // False when it returns because the deadline has passed.
    bool wait_until(std::unique_lock<checked_mutex>& held, std::chrono::steady_clock::time_point deadline);

    void notify_one() noexcept;
    void notify_all() noexcept;

private:
#ifdef _WIN32
    // Sleeps at most ms (or until woken) with the lock given up meanwhile.
    void sleep(checked_mutex& lock, unsigned long ms) noexcept;
    void* condition_ = nullptr; // a CONDITION_VARIABLE: one pointer-sized word, zero when new
#else
    std::condition_variable_any condition_;
#endif
};

} // namespace tw
