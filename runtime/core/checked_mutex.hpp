#pragma once
// The runtime's one lock type: a plain, non-recursive mutex that refuses a second lock by
// its owner with "resource deadlock would occur" instead of hanging (libstdc++'s std::mutex
// on MinGW blocks forever then, and is not constant-initialisable either).
// All-zero initial state, so the locks of static registries exist before any code runs.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace tw {

class checked_mutex {
public:
    constexpr checked_mutex() noexcept = default;
    checked_mutex(const checked_mutex&) = delete;
    checked_mutex& operator=(const checked_mutex&) = delete;

    // Throws std::system_error(resource_deadlock_would_occur) when the caller holds it.
    void lock();
    bool try_lock();
    void unlock() noexcept;

    // Whether the calling thread holds the lock.
    bool held_by_caller() const noexcept;

private:
    friend class checked_condition; // sleeps on the lock word and hands the ownership over
    // Windows: an SRWLOCK (one pointer-sized word, zero when unlocked).
    // Elsewhere: 0 unlocked, 1 locked, 2 locked with waiters.
    std::atomic<std::uintptr_t> state_{0};
    // Identity of the holding thread, 0 when none. Only the holder stores its own token,
    // and only the holder can read its own token back, so relaxed ordering suffices.
    std::atomic<std::uintptr_t> owner_{0};
};

using checked_lock = std::lock_guard<checked_mutex>;

} // namespace tw
