#pragma once
// Stopping every other thread of the process for a code write that cannot be made atomic.
//
// Suspending threads is where hooking deadlocks: a stopped thread may hold the heap lock, the
// loader's lock or any lock of the runtime. So while threads are stopped, nothing here (and
// nothing the callers do) takes a lock or allocates: the list of stopped threads is one static,
// preallocated array, used only under hook_lock. Threads are found with NtGetNextThread, which
// hands out one handle per call and allocates nothing in the process (a toolhelp snapshot
// allocates from the heap, so it cannot be retaken while threads are stopped). Enumeration is
// repeated until a whole pass finds no thread that is not stopped yet: a thread created by one
// that was still running during a pass is caught by the next one. The context of every stopped
// thread is read right after SuspendThread, which returns only once the suspension has taken
// effect. The calling thread is never suspended.
//
// Two copies of the runtime (two mod modules) stopping threads at the same moment could stop
// each other; their patches are placed from the modules' own threads, rarely at the same time,
// and the common case (a patch inside one aligned word, no instruction boundary inside it)
// needs no stopping at all.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

class thread_freeze {
public:
    thread_freeze() = default;
    ~thread_freeze() { thaw(); }
    thread_freeze(const thread_freeze&) = delete;
    thread_freeze& operator=(const thread_freeze&) = delete;

    // Stops every other thread of the process. False (reason set) when it cannot; nothing is
    // left stopped then. hook_lock must be held.
    bool freeze(const char*& reason) noexcept;
    // Resumes every stopped thread. Safe to call more than once.
    void thaw() noexcept;
    // Moves each stopped thread whose instruction pointer equals from[i] to to[i]. False when
    // a stopped thread's instruction pointer lies in [begin, end) but matches no from[i], or
    // a context cannot be read or set.
    bool redirect(std::uintptr_t begin, std::uintptr_t end, const std::uint64_t* from,
                  const std::uint64_t* to, std::size_t count) noexcept;
    // Number of threads stopped.
    std::size_t stopped() const noexcept;

private:
    bool owner_ = false;
};

// Looks up what freeze needs from the platform. Call it before taking hook_lock (the lookup
// may take the loader's lock); cheap once done.
void prepare_thread_freeze() noexcept;

} // namespace tw::hooks
