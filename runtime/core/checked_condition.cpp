/*
 * Puts threads to sleep under a checked_mutex while keeping its owner record right. Both waits
 * first check that the caller holds the lock, then give it up for the sleep and return with it
 * retaken. On Windows sleep hands the mutex's lock word to the system, so it must clear and
 * restore the owner itself; elsewhere condition_variable_any calls the mutex's own unlock and
 * lock, which do that.
 */
#include "runtime/core/checked_condition.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tw {
namespace {

void require_held(const std::unique_lock<checked_mutex>& held) {
    // owns_lock rules out a missing mutex before the dereference; held_by_caller then refuses a
    // lock object that another thread locked.
    if (!held.owns_lock() || !held.mutex()->held_by_caller())
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
}

} // namespace

#ifdef _WIN32

static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*));

void checked_condition::sleep(checked_mutex& lock, unsigned long ms) noexcept {
    // The ownership goes with the lock: the thread that takes it meanwhile stores its own.
    const std::uintptr_t self = lock.owner_.load(std::memory_order_relaxed);
    // Cleared while the lock is still held: any later, the store could wipe out the next holder's
    // token.
    lock.owner_.store(0, std::memory_order_relaxed);
    SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&condition_),
                              reinterpret_cast<PSRWLOCK>(&lock.state_), ms, 0);
    lock.owner_.store(self, std::memory_order_relaxed);
}

void checked_condition::wait(std::unique_lock<checked_mutex>& held) {
    require_held(held);
    sleep(*held.mutex(), INFINITE);
}

bool checked_condition::wait_until(std::unique_lock<checked_mutex>& held,
                                   std::chrono::steady_clock::time_point deadline) {
    require_held(held);
    // Rounded up, so that 0.2 ms left sleeps 1 ms instead of counting as 0 and ending early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Below INFINITE, which would never end.
    const DWORD ms = left.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left.count());
    sleep(*held.mutex(), ms);
    // The clock decides, not the cause of the wake: a notification after the deadline gives false
    // too.
    return std::chrono::steady_clock::now() < deadline;
}

void checked_condition::notify_one() noexcept {
    WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&condition_));
}

void checked_condition::notify_all() noexcept {
    WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&condition_));
}

#else

void checked_condition::wait(std::unique_lock<checked_mutex>& held) {
    require_held(held);
    condition_.wait(held);
}

bool checked_condition::wait_until(std::unique_lock<checked_mutex>& held,
                                   std::chrono::steady_clock::time_point deadline) {
    require_held(held);
    condition_.wait_until(held, deadline);
    return std::chrono::steady_clock::now() < deadline;
}

void checked_condition::notify_one() noexcept { condition_.notify_one(); }
void checked_condition::notify_all() noexcept { condition_.notify_all(); }

#endif

} // namespace tw
