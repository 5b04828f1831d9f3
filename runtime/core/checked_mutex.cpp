/*
 * Guards one lock word and keeps the holder's token beside it, so that lock and try_lock can
 * refuse a thread that already holds it. The token is stored just after the word is taken and
 * cleared just before it is released. Windows works the word through the SRWLOCK calls; elsewhere
 * threads sleep on the atomic itself.
 */
#include "runtime/core/checked_mutex.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tw {
namespace {

// Never 0, which stands for no owner: hence the + 1 and the | 1.
std::uintptr_t current_thread_token() noexcept {
#ifdef _WIN32
    return static_cast<std::uintptr_t>(GetCurrentThreadId()) + 1;
#else
    return reinterpret_cast<std::uintptr_t>(pthread_self()) | 1;
#endif
}

[[noreturn]] void throw_deadlock() {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
}

#ifdef _WIN32
static_assert(sizeof(SRWLOCK) == sizeof(std::uintptr_t));
PSRWLOCK as_srw(std::atomic<std::uintptr_t>& state) noexcept {
    return reinterpret_cast<PSRWLOCK>(&state);
}
#endif

} // namespace

void checked_mutex::lock() {
    const auto self = current_thread_token();
    if (owner_.load(std::memory_order_relaxed) == self) throw_deadlock();
#ifdef _WIN32
    AcquireSRWLockExclusive(as_srw(state_));
#else
    std::uintptr_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        // Whoever had to wait takes the lock as 2, not 1, since others may still sleep: at worst
        // one needless wake, where a 1 could leave a sleeper unwoken.
        if (expected != 2) expected = state_.exchange(2, std::memory_order_acquire);
        while (expected != 0) {
            state_.wait(2, std::memory_order_relaxed);
            expected = state_.exchange(2, std::memory_order_acquire);
        }
    }
#endif
    owner_.store(self, std::memory_order_relaxed);
}

bool checked_mutex::try_lock() {
    const auto self = current_thread_token();
    if (owner_.load(std::memory_order_relaxed) == self) throw_deadlock();
#ifdef _WIN32
    if (!TryAcquireSRWLockExclusive(as_srw(state_))) return false;
#else
    std::uintptr_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
#endif
    owner_.store(self, std::memory_order_relaxed);
    return true;
}

void checked_mutex::unlock() noexcept {
    // Must precede the release, or it could erase the next holder's token.
    owner_.store(0, std::memory_order_relaxed);
#ifdef _WIN32
    ReleaseSRWLockExclusive(as_srw(state_));
#else
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
#endif
}

bool checked_mutex::held_by_caller() const noexcept {
    return owner_.load(std::memory_order_relaxed) == current_thread_token();
}

} // namespace tw
