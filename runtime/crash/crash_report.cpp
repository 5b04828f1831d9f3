#include "runtime/crash/crash_report.hpp"

#include <atomic>
#include <cstdint>

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "runtime/crash/crash_chain.hpp"
#include "runtime/crash/crash_places.hpp"
#include "runtime/crash/crash_text.hpp"
#include "runtime/lifecycle/lifecycle_state.hpp"
#include "runtime/log/log_file.hpp"
#include "runtime/log/log_state.hpp"
#include "tw/launcher.h"

namespace tw::crash {
namespace {

// The crashing thread waits this long for the report, then the game goes on ending.
constexpr DWORD report_wait_ms = 10000;
constexpr DWORD loader_lock_wait_ms = 500;
constexpr std::size_t max_frames = 24;
constexpr std::size_t max_modules = 512;
constexpr std::size_t path_units = 560;

// What the crashing thread hands to the reporting thread: pointers into its own stack, which
// stay valid while it waits. The reporting thread copies what it needs.
struct crash_request {
    const EXCEPTION_POINTERS* info;
    DWORD thread_id;
    std::uintptr_t stack_base;
    bool claimed; // set by the reporting thread: this request wrote the report
};

constinit crash_chain chain;
constinit std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> previous_filter{nullptr};
constinit HANDLE request_event = nullptr; // auto reset: a report is wanted
constinit HANDLE done_event = nullptr;    // manual reset: the report is written
constinit HANDLE reporter = nullptr;      // the wait registered with the platform's thread pool
constinit std::atomic<DWORD> reporter_id{0};
constinit HANDLE append_mutex = nullptr;
constinit crash_request request{};
constinit SRWLOCK request_lock = SRWLOCK_INIT; // one request at a time
constinit void* vectored_handler = nullptr;
constinit bool installed = false;

// One line of the report, as every other line: "HH:MM:SS [name] text\n", to the console
// first and then to the file, opened, written and closed for this line alone.
class report_sink {
public:
    report_sink() noexcept { have_path_ = log::log_path_into(path_, path_units) > 0; }

    void write(const fixed_line& body) noexcept {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        line_.clear();
        two_digits(now.wHour).text(":");
        two_digits(now.wMinute).text(":");
        two_digits(now.wSecond).text(" [");
        line_.c_text(lifecycle::lifecycle().module_name, 64).text("] ").text(body.view()).text("\n");
        const std::string_view bytes = line_.view();
        if (void* console = __atomic_load_n(&log::console_out, __ATOMIC_ACQUIRE)) {
            wchar_t wide[fixed_line::capacity];
            const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), wide,
                                              static_cast<int>(fixed_line::capacity));
            DWORD written = 0;
            if (n > 0) WriteConsoleW(console, wide, static_cast<DWORD>(n), &written, nullptr);
        }
        if (have_path_) log::append_line_to_file(path_, bytes.data(), bytes.size(), append_mutex);
    }

private:
    fixed_line& two_digits(unsigned value) noexcept {
        const char digits[2] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
        return line_.text(std::string_view(digits, 2));
    }

    wchar_t path_[path_units] = {};
    bool have_path_ = false;
    fixed_line line_;
};

fixed_line& place_text(fixed_line& line, std::uintptr_t address, bool by_file_name) noexcept {
    const module_place place = find_module(address, by_file_name);
    if (place.base == 0) return line.hex(address, 16);
    return line.c_text(place.name, sizeof place.name).text("+").hex(address - place.base);
}

void report_modules(report_sink& sink, fixed_line& line, bool by_file_name) noexcept {
    HMODULE modules[max_modules];
    DWORD needed = 0;
    if (!K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) needed = 0;
    const std::size_t count = needed / sizeof(HMODULE) < max_modules ? needed / sizeof(HMODULE) : max_modules;
    std::size_t family = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (find_export(modules[i], TWMOD_EXPORT_STATUS) != nullptr) ++family;
    line.clear();
    sink.write(line.text("  Mod modules loaded: ").dec(static_cast<std::int64_t>(family)));
    for (std::size_t i = 0; i < count; ++i) {
        const auto status = reinterpret_cast<twmod_status_fn>(find_export(modules[i], TWMOD_EXPORT_STATUS));
        if (status == nullptr) continue;
        const auto name = reinterpret_cast<twmod_name_fn>(find_export(modules[i], TWMOD_EXPORT_NAME));
        line.clear();
        line.text("    ");
        place_text(line, reinterpret_cast<std::uintptr_t>(modules[i]), by_file_name).text(" \"");
        line.c_text(name != nullptr ? name() : nullptr, 64).text("\" ");
        mod_status head{};
        if (status(&head, TWMOD_STATUS_HEAD_SIZE) == 1) {
            line.text("state=").dec(head.state).text(" ");
            line.c_text(head.message, sizeof head.message);
        } else {
            line.text("state unavailable");
        }
        sink.write(line);
    }
}

void write_report(const crash_request& r) noexcept {
    const EXCEPTION_RECORD record = *r.info->ExceptionRecord;
    report_sink sink;
    fixed_line line;
    const loader_lock_turn loader(loader_lock_wait_ms);
    const bool by_file_name = loader.held();
    const auto code = static_cast<std::uint32_t>(record.ExceptionCode);

    sink.write(line.text("ERROR in thread ").dec(r.thread_id).text(": unhandled exception ").hex(code, 8).text(" (")
                   .text(exception_name(code)).text(")"));
    if ((code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR) && record.NumberParameters >= 2) {
        line.clear();
        sink.write(line.text("  Access: ").text(access_kind(record.ExceptionInformation[0])).text(" at ")
                       .hex(record.ExceptionInformation[1], 16));
    }
    line.clear();
    sink.write(place_text(line.text("  At: "), reinterpret_cast<std::uintptr_t>(record.ExceptionAddress), by_file_name));

    CONTEXT walk = *r.info->ContextRecord;
    std::uintptr_t frames[max_frames];
    const std::size_t count = walk_stack(walk, r.stack_base, frames, max_frames);
    line.clear();
    sink.write(line.text("  Stack:"));
    for (std::size_t i = 0; i < count; ++i) {
        line.clear();
        sink.write(place_text(line.text("    "), frames[i], by_file_name));
    }
    report_modules(sink, line, by_file_name);
    line.clear();
    sink.write(line.text("  End of the crash report."));
}

std::uintptr_t own_stack_base() noexcept {
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return high;
}

void serve(crash_request& r) noexcept {
    r.claimed = chain.claim_report();
    if (r.claimed) write_report(r);
}

// Runs on the thread pool's wait thread, which the pool created when the wait was registered:
// a thread with stack of its own that needs no thread to be started at crash time (the
// crashing thread may hold the loader lock) and whose code is the platform's, not this
// module's, so nothing of it is left to run once the module is unloaded.
void CALLBACK reporter_main(PVOID, BOOLEAN) {
    reporter_id = GetCurrentThreadId();
    serve(request);
    SetEvent(done_event);
}

// Has the report written for this exception, unless another thread's report is under way or
// done (then waits for it), and returns when it is written or the wait ran out. Nothing here
// needs much stack: after a stack overflow there is little left.
void report_and_wait(const EXCEPTION_POINTERS& info) noexcept {
    if (chain.report_claimed()) {
        chain.wait_for_report(report_wait_ms);
        return;
    }
    AcquireSRWLockExclusive(&request_lock);
    request.info = &info;
    request.thread_id = GetCurrentThreadId();
    request.stack_base = own_stack_base();
    request.claimed = false;
    if (reporter != nullptr) {
        ResetEvent(done_event);
        SetEvent(request_event);
        WaitForSingleObject(done_event, report_wait_ms);
    } else if (info.ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) {
        serve(request); // no reporting thread: this thread's own stack will do
    }
    const bool claimed = request.claimed;
    ReleaseSRWLockExclusive(&request_lock);
    if (claimed) {
        chain.report_finished();
    } else if (chain.report_claimed()) {
        chain.wait_for_report(report_wait_ms);
    }
}

// The same for a stack overflow, with the least stack: under Wine a few hundred bytes are left
// below the platform's own dispatch frames. No lock (a second overflow at the same moment is
// not reported), nothing copied here; the pool's thread reads the registers while this thread
// waits.
__attribute__((noinline)) void report_stack_overflow(const EXCEPTION_POINTERS& info) noexcept {
    static constinit std::atomic<bool> busy{false};
    if (reporter == nullptr || chain.report_claimed() || busy.exchange(true)) return;
    request.info = &info;
    request.thread_id = GetCurrentThreadId();
    request.stack_base = own_stack_base();
    request.claimed = false;
    ResetEvent(done_event);
    SetEvent(request_event);
    WaitForSingleObject(done_event, report_wait_ms);
    if (request.claimed) chain.report_finished();
}

bool usable(const EXCEPTION_POINTERS* info) noexcept {
    return info != nullptr && info->ExceptionRecord != nullptr && info->ContextRecord != nullptr;
}

// The C++ personality of this module's code (libstdc++, linked into every module): its
// catch clauses, catch (...) included, never take a fault of the platform's (measured: a null
// read in a hook callback goes past the runtime's catch (...) around the callback).
extern "C" EXCEPTION_DISPOSITION __gxx_personality_seh0(PEXCEPTION_RECORD, void*, PCONTEXT, PDISPATCHER_CONTEXT);

// Whether the platform will end the process without asking any handler, the unhandled-
// exception filter included. Its own frame holds a copy of the registers (1.2 KB): never
// called after a stack overflow.
__attribute__((noinline)) bool ends_without_handler(const CONTEXT& context) noexcept {
    CONTEXT walk = context;
    return no_handler_reached(walk, own_stack_base(), reinterpret_cast<const void*>(&__gxx_personality_seh0));
}

// Sees every exception first. It acts only on the platform's error codes (not on C++ throws,
// which cost one comparison here), and among those only on the ones that end the game with
// no handler asked: the unhandled-exception filter never runs for them.
//  - A walk up the stack that the platform cannot follow (a hook stub has no unwind data).
//  - A stack overflow: the little stack that is left (under Wine: under 2 KB) is not enough
//    for any handler to run, and the thread ends whatever the code around it would do. The
//    report is written from the reporting thread, which has stack.
LONG WINAPI first_look(EXCEPTION_POINTERS* info) {
    if (!usable(info)) return EXCEPTION_CONTINUE_SEARCH;
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if ((code & 0xE0000000u) != 0xC0000000u || GetCurrentThreadId() == reporter_id.load())
        return EXCEPTION_CONTINUE_SEARCH;
    if (code == EXCEPTION_STACK_OVERFLOW) {
        report_stack_overflow(*info);
    } else if (ends_without_handler(*info->ContextRecord)) {
        report_and_wait(*info);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI module_filter(EXCEPTION_POINTERS* info) {
    if (GetCurrentThreadId() == reporter_id.load()) {
        // Writing the report failed in a way of its own: the crashing thread, which waits for
        // it, goes on, and this thread ends here without bringing the game down with its code.
        SetEvent(done_event);
        ExitThread(1);
    }
    if (usable(info)) report_and_wait(*info);
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = previous_filter.load();
    return previous != nullptr ? previous(info) : EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

void install_crash_report() noexcept {
    if (installed) return;
    request_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    done_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    append_mutex = log::open_append_mutex();
    if (request_event == nullptr || done_event == nullptr || !chain.open(module_filter)) {
        remove_crash_report();
        return;
    }
    if (!RegisterWaitForSingleObject(&reporter, request_event, reporter_main, nullptr, INFINITE,
                                     WT_EXECUTEINWAITTHREAD))
        reporter = nullptr;
    previous_filter = SetUnhandledExceptionFilter(chain.gate());
    vectored_handler = AddVectoredExceptionHandler(0, first_look);
    installed = true;
}

void remove_crash_report() noexcept {
    // At process exit the module stays mapped and its filter stays usable for a crash in a
    // later detach; the platform ends the reporting thread itself.
    using shutdown_fn = BOOLEAN(NTAPI*)();
    static const auto shutting_down = reinterpret_cast<shutdown_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    if (installed && shutting_down != nullptr && shutting_down()) return;
    if (vectored_handler != nullptr) RemoveVectoredExceptionHandler(vectored_handler);
    vectored_handler = nullptr;
    // The gate now skips this module; filters installed after it still find the one before.
    chain.retire(previous_filter.load());
    installed = false;
    if (reporter != nullptr) {
        // Waits only for a report being written right now (none, unless a crash meets the
        // unload); the pool's wait thread needs no loader lock to let go of the wait.
        UnregisterWaitEx(reporter, INVALID_HANDLE_VALUE);
        reporter = nullptr;
    }
    for (HANDLE* h : {&request_event, &done_event, &append_mutex}) {
        if (*h != nullptr) CloseHandle(*h);
        *h = nullptr;
    }
}

} // namespace tw::crash

