#include "runtime/hooks/thread_freeze.hpp"

#include <atomic>

#include <windows.h>

namespace tw::hooks {
namespace {

using get_next_thread_fn = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access,
                                        ULONG attributes, ULONG flags, PHANDLE next);
// Null until prepare_thread_freeze has found the function; freeze refuses while it is null. It is
// atomic because the lookup runs outside hook_lock, where two threads may store it at once.
constinit std::atomic<get_next_thread_fn> get_next_thread{nullptr};

// More threads than a game process runs; beyond it, freezing refuses.
constexpr std::size_t max_stopped_threads = 4096;
// Passes over the thread list before giving up on threads that keep appearing.
constexpr int max_passes = 64;

// Entries 0 to count - 1 are threads suspended once by this code, and the list owns their handles;
// handles[i] and ids[i] belong to the same thread.
struct stopped_threads {
    HANDLE handles[max_stopped_threads];
    DWORD ids[max_stopped_threads];
    std::size_t count;
    bool in_use;
};
constinit stopped_threads stopped_list{};

// GetThreadId and GetExitCodeThread need the query right, and redirect needs the right to set a
// context.
constexpr ACCESS_MASK thread_access = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT |
                                      THREAD_SET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION;

bool is_stopped(DWORD id) noexcept {
    for (std::size_t i = 0; i < stopped_list.count; ++i)
        if (stopped_list.ids[i] == id) return true;
    return false;
}

} // namespace

void prepare_thread_freeze() noexcept {
    if (get_next_thread.load(std::memory_order_acquire) != nullptr) return;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return;
    auto found = reinterpret_cast<get_next_thread_fn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtGetNextThread")));
    // A failed lookup stores null, so the next call tries again.
    get_next_thread.store(found, std::memory_order_release);
}

bool thread_freeze::freeze(const char*& reason) noexcept {
    reason = "";
    const get_next_thread_fn next_thread = get_next_thread.load(std::memory_order_acquire);
    if (next_thread == nullptr) {
        reason = "the other threads cannot be enumerated";
        return false;
    }
    if (owner_ || stopped_list.in_use) {
        reason = "the other threads are already stopped";
        return false;
    }
    stopped_list.in_use = true;
    stopped_list.count = 0;
    owner_ = true;

    const DWORD self = GetCurrentThreadId();
    for (int pass = 0; pass < max_passes; ++pass) {
        bool stopped_new = false;
        HANDLE previous = nullptr;
        bool previous_kept = false;
        for (;;) {
            HANDLE next = nullptr;
            const LONG status = next_thread(GetCurrentProcess(), previous, thread_access, 0, 0, &next);
            if (previous != nullptr && !previous_kept) CloseHandle(previous);
            if (status < 0 || next == nullptr) break;
            previous = next;
            previous_kept = false;
            const DWORD id = GetThreadId(next);
            if (id == 0 || id == self || is_stopped(id)) continue;
            if (stopped_list.count == max_stopped_threads) {
                CloseHandle(next);
                thaw();
                reason = "too many threads to stop";
                return false;
            }
            if (SuspendThread(next) == static_cast<DWORD>(-1)) continue; // it is ending
            CONTEXT context{};
            context.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(next, &context); // returns once the thread has really stopped
            stopped_list.handles[stopped_list.count] = next;
            stopped_list.ids[stopped_list.count] = id;
            ++stopped_list.count;
            previous_kept = true;
            stopped_new = true;
        }
        if (!stopped_new) return true;
    }
    thaw();
    reason = "threads kept appearing while stopping them";
    return false;
}

void thread_freeze::thaw() noexcept {
    if (!owner_) return;
    for (std::size_t i = 0; i < stopped_list.count; ++i) {
        ResumeThread(stopped_list.handles[i]);
        CloseHandle(stopped_list.handles[i]);
    }
    stopped_list.count = 0;
    stopped_list.in_use = false;
    owner_ = false;
}

bool thread_freeze::redirect(std::uintptr_t begin, std::uintptr_t end, const std::uint64_t* from,
                             const std::uint64_t* to, std::size_t count) noexcept {
    if (!owner_) return false;
    for (std::size_t t = 0; t < stopped_list.count; ++t) {
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        if (!GetThreadContext(stopped_list.handles[t], &context)) return false;
        std::size_t i = 0;
        while (i < count && from[i] != context.Rip) ++i;
        if (i < count) {
            context.Rip = to[i];
            if (!SetThreadContext(stopped_list.handles[t], &context)) return false;
        } else if (context.Rip >= begin && context.Rip < end) {
            return false;
        }
    }
    return true;
}

std::size_t thread_freeze::stopped() const noexcept { return owner_ ? stopped_list.count : 0; }

} // namespace tw::hooks
