// The guards of this module's function-local statics (and of its inline and template variables
// with a dynamic initialiser): what the compiler's calls get from this module instead of from
// the C++ run-time.
//
// The run-time's guards use the threads library: their first use creates its lock through a
// once-call, which gives the calling thread a thread record (a duplicate of its handle and an
// event). On the launcher's thread (a static constructor at load) or on a game thread (a hook
// callback) that record outlives the module; a guard waited for creates a condition of two
// semaphores that stays as well. A lock word and a condition variable need neither.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "runtime/core/checked_condition.hpp"
#include "runtime/core/checked_mutex.hpp"

namespace {

// The guard is 64 bits (Itanium C++ ABI): the compiler's inline check reads only its first
// byte, nonzero once the variable is initialised. The last four bytes hold the thread that
// initialises it (thread ids are never 0).
struct guard_view {
    unsigned char* bytes;
    std::atomic_ref<unsigned char> done() const noexcept { return std::atomic_ref<unsigned char>(bytes[0]); }
    std::uint32_t& owner() const noexcept { return *reinterpret_cast<std::uint32_t*>(bytes + 4); }
};

constinit tw::checked_mutex guard_lock;            // guards every owner field
constinit tw::checked_condition guard_changed;     // an initialisation ended

// Ends the initialisation (done, or abandoned by an exception) and wakes those waiting for it.
void finish(std::int64_t* guard, bool done) noexcept {
    const guard_view g{reinterpret_cast<unsigned char*>(guard)};
    {
        // Never held by the caller here: no code but this file's runs under it.
        const tw::checked_lock hold(guard_lock);
        g.owner() = 0;
        if (done) g.done().store(1, std::memory_order_release);
    }
    guard_changed.notify_all();
}

} // namespace

// 1: the caller initialises the variable now; 0: it is initialised. A thread that comes while
// another one initialises it waits for the end. One that comes back into its own
// initialisation (undefined in C++) gets an exception instead of a hang, as from the C++
// run-time; the compiler takes these calls for ones that never throw, so no catch of the
// caller is sure to see it.
extern "C" int __cxa_guard_acquire(std::int64_t* guard) {
    const guard_view g{reinterpret_cast<unsigned char*>(guard)};
    if (g.done().load(std::memory_order_acquire) != 0) return 0;
    const std::uint32_t self = GetCurrentThreadId();
    std::unique_lock<tw::checked_mutex> held(guard_lock);
    for (;;) {
        if (g.done().load(std::memory_order_relaxed) != 0) return 0;
        if (g.owner() == 0) {
            g.owner() = self;
            return 1;
        }
        if (g.owner() == self) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        guard_changed.wait(held);
    }
}

extern "C" void __cxa_guard_release(std::int64_t* guard) noexcept { finish(guard, true); }

// The initialiser threw: the next use tries again.
extern "C" void __cxa_guard_abort(std::int64_t* guard) noexcept { finish(guard, false); }
