#include "runtime/threads/thread_freeze.hpp"

#include <atomic>

#include <windows.h>

#include "runtime/threads/context_reader.hpp"

namespace tw::hooks {

namespace {

using get_next_thread_fn = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access,
                                        ULONG attributes, ULONG flags, PHANDLE next);
constinit std::atomic<get_next_thread_fn> get_next_thread{nullptr};

// More threads than a game process runs; beyond it, freezing refuses.
constexpr std::size_t max_stopped_threads = 4096;
// Passes over the thread list before giving up on threads that keep appearing.
constexpr int max_passes = 64;
// A stopped thread that runs answers a read within microseconds; a busy machine may take far
// longer to schedule it, which only costs a round.
constexpr DWORD read_wait_ms = 250;
// Once the others run again, the time a stuck read gets to complete.
constexpr DWORD recovery_wait_ms = 2000;
constexpr std::size_t max_rounds = 4;

// This runtime copy's helper; used under hook_lock.
constinit context_reader* helper = nullptr;
// Freezes begun by this copy, for the tests and benchmarks that count what an operation costs.
constinit std::atomic<std::uint64_t> freezes_begun{0};

struct stopped_threads {
    HANDLE handles[max_stopped_threads];
    DWORD ids[max_stopped_threads];
    std::size_t count;
    bool in_use;
};
constinit stopped_threads stopped_list{};

constexpr ACCESS_MASK thread_access = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT |
                                      THREAD_SET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION;

bool is_stopped(DWORD id) noexcept {
    for (std::size_t i = 0; i < stopped_list.count; ++i)
        if (stopped_list.ids[i] == id) return true;
    return false;
}

// Resumes and forgets every stopped thread but the one at index keep (none when out of range).
void resume_stopped(std::size_t keep) noexcept {
    for (std::size_t i = 0; i < stopped_list.count; ++i) {
        if (i == keep) continue;
        ResumeThread(stopped_list.handles[i]);
        CloseHandle(stopped_list.handles[i]);
    }
    stopped_list.count = 0;
}

} // namespace

void prepare_thread_freeze() noexcept {
    if (get_next_thread.load(std::memory_order_acquire) != nullptr) return;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return;
    auto found = reinterpret_cast<get_next_thread_fn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtGetNextThread")));
    get_next_thread.store(found, std::memory_order_release);
}

thread_freeze::~thread_freeze() { thaw(); }

void end_thread_freeze_helper(std::uint32_t wait_ms) noexcept {
    end_context_reader(helper, wait_ms);
    helper = nullptr;
}

std::uint64_t thread_freezes_begun() noexcept { return freezes_begun.load(std::memory_order_relaxed); }

bool thread_freeze::freeze(const char*& reason) noexcept {
    reason = "";
    freezes_begun.fetch_add(1, std::memory_order_relaxed);
    if (get_next_thread.load(std::memory_order_acquire) == nullptr) {
        reason = "the other threads cannot be enumerated";
        return false;
    }
    if (owner_ || stopped_list.in_use) {
        reason = "the other threads are already stopped";
        return false;
    }
    for (std::size_t round = 0; round < max_rounds; ++round) {
        if (mode_ == freeze_mode::inspect && helper == nullptr && (helper = start_context_reader()) == nullptr) {
            reason = "the helper thread that inspects threads could not be started";
            return false;
        }
        const attempt result = try_freeze(reason);
        if (result == attempt::stopped) return true;
        if (result == attempt::failed) return false;
        ++retries_;
    }
    reason = "a thread could not be inspected in time";
    return false;
}

thread_freeze::attempt thread_freeze::try_freeze(const char*& reason) noexcept {
    const get_next_thread_fn next_thread = get_next_thread.load(std::memory_order_acquire);
    stopped_list.in_use = true;
    stopped_list.count = 0;
    owner_ = true;

    const DWORD self = GetCurrentThreadId();
    context_reader* const reader = mode_ == freeze_mode::inspect ? helper : nullptr;
    const DWORD helper_id = context_reader_thread_id(reader);
    for (int pass = 0; pass < max_passes; ++pass) {
        const std::size_t first_new = stopped_list.count;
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
            if (id == 0 || id == self || id == helper_id || is_stopped(id)) continue;
            if (stopped_list.count == max_stopped_threads) {
                CloseHandle(next);
                thaw();
                reason = "too many threads to stop";
                return attempt::failed;
            }
            if (SuspendThread(next) == static_cast<DWORD>(-1)) continue; // it is ending
            stopped_list.handles[stopped_list.count] = next;
            stopped_list.ids[stopped_list.count] = id;
            ++stopped_list.count;
            previous_kept = true;
            stopped_new = true;
        }
        if (!stopped_new) return attempt::stopped;
        std::size_t answered = 0;
        if (reader == nullptr || read_contexts(reader, stopped_list.handles + first_new,
                                               stopped_list.count - first_new, read_wait_ms, answered))
            continue;
        // Let the others run (the unanswered thread's creator among them), then that one.
        const std::size_t pending = first_new + answered;
        const HANDLE unanswered = stopped_list.handles[pending];
        resume_stopped(pending);
        const bool read_ended = finish_read(reader, recovery_wait_ms);
        ResumeThread(unanswered);
        if (read_ended) {
            CloseHandle(unanswered);
        } else {
            end_thread_freeze_helper(); // still reading through its handle, which stays open
        }
        stopped_list.in_use = false;
        owner_ = false;
        return attempt::stuck;
    }
    thaw();
    reason = "threads kept appearing while stopping them";
    return attempt::failed;
}

void thread_freeze::thaw() noexcept {
    if (!owner_) return;
    resume_stopped(max_stopped_threads);
    stopped_list.in_use = false;
    owner_ = false;
}

namespace {

// Calls visit(thread handle, its control registers) for each stopped thread, leaving out a thread
// that ended after it was found (it runs nothing any more). False when a context cannot be
// read, or when visit answers false.
template <typename Visit>
bool for_each_stopped_context(Visit visit, DWORD flags = CONTEXT_CONTROL) noexcept {
    for (std::size_t t = 0; t < stopped_list.count; ++t) {
        CONTEXT context{};
        context.ContextFlags = flags;
        if (!GetThreadContext(stopped_list.handles[t], &context)) {
            DWORD exit_code = 0;
            if (GetExitCodeThread(stopped_list.handles[t], &exit_code) && exit_code != STILL_ACTIVE) continue;
            return false;
        }
        if (!visit(stopped_list.handles[t], context)) return false;
    }
    return true;
}

} // namespace

bool thread_freeze::visit_instruction_pointers(visit_fn visit) noexcept {
    return owner_ && for_each_stopped_context([visit](HANDLE, const CONTEXT& context) {
               visit(context.Rip);
               return true;
           });
}

bool thread_freeze::visit_handle_contexts(handle_context_visit_fn visit, void* data) noexcept {
    return owner_ && for_each_stopped_context([visit, data](HANDLE thread, const CONTEXT& context) {
               visit(thread, &context, data);
               return true;
           }, CONTEXT_CONTROL | CONTEXT_INTEGER);
}

bool thread_freeze::redirect(std::uintptr_t begin, std::uintptr_t end, const std::uint64_t* from,
                             const std::uint64_t* to, std::size_t count) noexcept {
    return owner_ && for_each_stopped_context([&](HANDLE thread, CONTEXT& context) {
               std::size_t i = 0;
               while (i < count && from[i] != context.Rip) ++i;
               if (i < count) {
                   context.Rip = to[i];
                   return SetThreadContext(thread, &context) != FALSE;
               }
               return context.Rip < begin || context.Rip >= end;
           });
}

bool thread_freeze::visit_contexts(context_visit_fn visit, void* data) noexcept {
    return owner_ && for_each_stopped_context(
                         [&](HANDLE thread, CONTEXT& context) { return visit(GetThreadId(thread), &context, data); },
                         CONTEXT_FULL);
}

std::size_t thread_freeze::stopped() const noexcept { return owner_ ? stopped_list.count : 0; }

} // namespace tw::hooks
