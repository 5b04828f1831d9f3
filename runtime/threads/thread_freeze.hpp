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
// that was still running during a pass is caught by the next one. The calling thread is never
// suspended.
//
// SuspendThread only asks a thread to stop; reading its context returns once it has. That read
// can block for good: a thread whose creation is not complete cannot answer while its creator is
// stopped. So contexts are read on a helper thread (context_reader.hpp), started before anything
// is stopped, and each read is waited for with a time-out. A read that does not come back in time means: resume
// every other thread (the creator among them), give the read a while to complete, resume that
// thread too, and begin again; after a few such rounds freezing fails. Nothing waits without a
// bound while threads are stopped.
//
// Copies of the runtime in other mod modules stop threads too; code_patch_lock serialises them.
#include <cstddef>
#include <cstdint>

namespace tw::hooks {

enum class freeze_mode {
    inspect,      // each stopped thread's context is read (on the helper thread) before going on
    suspend_only, // no helper and no reads: for the detach branch, where the loader's lock is
                  // held, so no new thread can start, and a read could block
};

class thread_freeze {
public:
    explicit thread_freeze(freeze_mode mode = freeze_mode::inspect) noexcept : mode_(mode) {}
    ~thread_freeze();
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
    // Calls visit with each stopped thread's instruction pointer (a thread that ended after it
    // was found is left out). False when a context cannot be read.
    using visit_fn = void (*)(std::uint64_t instruction_pointer) noexcept;
    bool visit_instruction_pointers(visit_fn visit) noexcept;
    // Calls visit with each stopped thread's handle and its control and integer registers
    // (a CONTEXT), and data. False when a context cannot be read.
    using handle_context_visit_fn = void (*)(void* thread, const void* context, void* data) noexcept;
    bool visit_handle_contexts(handle_context_visit_fn visit, void* data) noexcept;
    // Calls visit(thread id, its whole register context as a CONTEXT, data) for each stopped
    // thread (a thread that ended after it was found is left out). False when a context cannot
    // be read or visit answers false. visit must not lock or allocate.
    using context_visit_fn = bool (*)(std::uint32_t thread_id, void* context, void* data) noexcept;
    bool visit_contexts(context_visit_fn visit, void* data) noexcept;
    // Number of threads stopped.
    std::size_t stopped() const noexcept;
    // Rounds begun again because a thread could not be inspected in time.
    std::size_t retries() const noexcept { return retries_; }

private:
    enum class attempt { stopped, failed, stuck };
    attempt try_freeze(const char*& reason) noexcept;

    freeze_mode mode_;
    bool owner_ = false;
    std::size_t retries_ = 0;
};

// Ends the helper thread, if one runs (the next freeze starts another). hook_lock must be held.
// wait_ms 0 (also the detach branch): returns at once, and the helper's block stays for good;
// otherwise waits up to wait_ms for the thread to end and then releases its block.
void end_thread_freeze_helper(std::uint32_t wait_ms = 0) noexcept;

// How many times this copy began to stop the other threads (each freeze call counts once).
std::uint64_t thread_freezes_begun() noexcept;

// Looks up what freeze needs from the platform. Call it before taking hook_lock (the lookup
// may take the loader's lock); cheap once done.
void prepare_thread_freeze() noexcept;

} // namespace tw::hooks
