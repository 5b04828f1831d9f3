#include "runtime/crash/crash_report.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>
#include <windows.h>

#include "runtime/crash/crash_chain.hpp"
#include "runtime/crash/crash_files.hpp"
#include "runtime/crash/crash_request.hpp"
#include "runtime/crash/crash_symbols.hpp"
#include "runtime/crash/crash_writer.hpp"
#include "runtime/lifecycle/lifecycle_state.hpp"
#include "runtime/lifecycle/status_record.hpp"
#include "runtime/log/log_file.hpp"

namespace tw::crash {
namespace {

// The thread that met the end waits this long for the report, then the game goes on ending.
constexpr DWORD report_wait_ms = 10000;

using abort_handler_fn = void(__cdecl*)(int);

constinit crash_chain chain;
constinit std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> previous_filter{nullptr};
constinit HANDLE request_event = nullptr; // auto reset: a report is wanted
constinit HANDLE done_event = nullptr;    // manual reset: the report is written
constinit HANDLE reporter = nullptr;      // the wait registered with the platform's thread pool
constinit std::atomic<DWORD> reporter_id{0};
constinit HANDLE append_mutex = nullptr;
constinit crash_request request{};
constinit void* vectored_handler = nullptr;
constinit void* abort_gate = nullptr;
constinit abort_handler_fn previous_abort = nullptr;
constinit std::terminate_handler previous_terminate = nullptr;
constinit bool installed = false;
constinit family_module self{};
constinit HANDLE file_view_owner = nullptr;

writer_identity identity() noexcept {
    const lifecycle::lifecycle_state& s = lifecycle::lifecycle();
    return {s.module_name, s.mapping_ok.load()};
}

void read_own_state(module_state_view& out) noexcept {
    out.consistent = lifecycle::read_status_unlocked(out.state, out.message);
    out.shut_down = lifecycle::lifecycle().shutdown_done.load();
}

std::uintptr_t own_stack_base() noexcept {
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return high;
}

// Runs on the thread pool's wait thread, which the pool created when the wait was registered:
// a thread with stack of its own that needs no thread to be started at crash time (the
// crashing thread may hold the loader lock) and whose code is the platform's, not this
// module's, so nothing of it is left to run once the module is unloaded.
void CALLBACK reporter_main(PVOID, BOOLEAN) {
    reporter_id = GetCurrentThreadId();
    write_report(request, chain, identity(), append_mutex);
    SetEvent(done_event);
}

// The report for the end that the calling thread met, written unless another thread's report
// is under way or done (then it waits for that one). `fill` copies what the report needs into
// the request; nothing of the caller's frames is read once the wait ends.
template <typename Fill>
void report_end(Fill fill, bool little_stack) noexcept {
    if (!chain.claim_report()) {
        chain.wait_for_report(report_wait_ms);
        return;
    }
    request.thread_id = GetCurrentThreadId();
    request.stack_base = own_stack_base();
    fill(request);
    if (reporter != nullptr) {
        ResetEvent(done_event);
        SetEvent(request_event);
        WaitForSingleObject(done_event, report_wait_ms);
    } else if (!little_stack) {
        write_report(request, chain, identity(), append_mutex); // no reporting thread: this thread's stack will do
    }
    chain.report_finished();
}

void report_exception(const EXCEPTION_POINTERS& info, crash_kind kind) noexcept {
    report_end(
        [&](crash_request& r) {
            r.kind = kind;
            r.record = *info.ExceptionRecord;
            r.context = *info.ContextRecord;
        },
        kind == crash_kind::stack_overflow);
}

bool usable(const EXCEPTION_POINTERS* info) noexcept {
    return info != nullptr && info->ExceptionRecord != nullptr && info->ContextRecord != nullptr;
}

// The registers of the caller of the function that called this one (the handler that saw the
// end): the report starts where the game or the mod was.
__attribute__((noinline)) void caller_context(CONTEXT& context) noexcept {
    RtlCaptureContext(&context);
    for (int up = 0; up < 2; ++up) {
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
        if (function == nullptr) return;
        PVOID data = nullptr;
        DWORD64 establisher = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &data, &establisher, nullptr);
    }
}

void copy_text(char (&to)[256], std::size_t at, const char* from) noexcept {
    for (std::size_t i = 0; from != nullptr && from[i] != '\0' && at + 1 < sizeof to; ++i) to[at++] = from[i];
    to[at] = '\0';
}

// The thrown type's name, readable when its form is a common one.
void type_text(char (&to)[256], std::size_t at, const std::type_info& type) noexcept {
    const char* raw = type.name();
    char mangled[200] = "_Z";
    std::size_t n = 2;
    for (; raw != nullptr && raw[n - 2] != '\0' && n + 1 < sizeof mangled; ++n) mangled[n] = raw[n - 2];
    char readable[200];
    const std::size_t length = readable_name(std::string_view(mangled, n), readable, sizeof readable - 1);
    readable[length] = '\0';
    copy_text(to, at, length > 0 ? readable : raw);
}

// Sees every exception first, and acts only on what no handler survives: a stack overflow
// (under Wine the thread has under 2 KB left and ends whatever the code around it would do;
// the report is written from the reporting thread, which has stack) and a fast-fail exit.
// Everything else goes on to the handlers; if none takes it, the filter reports it.
LONG WINAPI first_look(EXCEPTION_POINTERS* info) {
    if (!usable(info) || GetCurrentThreadId() == reporter_id.load()) return EXCEPTION_CONTINUE_SEARCH;
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_STACK_OVERFLOW) report_exception(*info, crash_kind::stack_overflow);
    else if (code == STATUS_STACK_BUFFER_OVERRUN) report_exception(*info, crash_kind::exception);
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI module_filter(EXCEPTION_POINTERS* info) {
    if (GetCurrentThreadId() == reporter_id.load()) {
        // Writing the report failed in a way of its own: the crashing thread, which waits for
        // it, goes on, and this thread ends here without bringing the game down with its code.
        SetEvent(done_event);
        ExitThread(1);
    }
    const bool claimed_before = chain.report_claimed();
    if (usable(info)) report_exception(*info, crash_kind::exception);
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = previous_filter.load();
    const LONG answer = previous != nullptr ? previous(info) : EXCEPTION_CONTINUE_SEARCH;
    if (answer == EXCEPTION_CONTINUE_EXECUTION && !claimed_before) {
        // The game's own handler went on with the game: the report was for no end after all.
        write_log_line("WARNING: the game went on after the crash report above: its own crash handler took the "
                       "exception.",
                       identity(), append_mutex);
        chain.give_back_report();
    }
    return answer;
}

[[noreturn]] void on_terminate() noexcept {
    report_end(
        [](crash_request& r) {
            r.kind = crash_kind::terminate;
            r.cause[1][0] = '\0';
            const std::type_info* type = abi::__cxa_current_exception_type();
            if (type == nullptr) {
                copy_text(r.cause[0], 0, "terminate called without an active exception");
            } else {
                copy_text(r.cause[0], 0, "terminate called after throwing an instance of '");
                type_text(r.cause[0], std::strlen(r.cause[0]), *type);
                copy_text(r.cause[0], std::strlen(r.cause[0]), "'");
                try {
                    throw;
                } catch (const std::exception& e) {
                    copy_text(r.cause[1], 0, "what(): ");
                    copy_text(r.cause[1], std::strlen(r.cause[1]), e.what());
                } catch (...) {
                }
            }
            caller_context(r.context);
        },
        false);
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

void __cdecl on_abort(int) {
    report_end(
        [](crash_request& r) {
            r.kind = crash_kind::abort;
            copy_text(r.cause[0], 0, "abort() called");
            r.cause[1][0] = '\0';
            caller_context(r.context);
        },
        false);
    const abort_handler_fn previous = previous_abort;
    if (previous != nullptr && previous != SIG_DFL && previous != SIG_IGN && previous != SIG_ERR) previous(SIGABRT);
}

void publish_self() noexcept {
    const lifecycle::lifecycle_state& s = lifecycle::lifecycle();
    const auto base = reinterpret_cast<std::uintptr_t>(s.module_handle);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (base == 0 || dos->e_magic != IMAGE_DOS_SIGNATURE) return;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
    self.layout = family_module_layout;
    self.base = base;
    self.size = nt->OptionalHeader.SizeOfImage;
    self.name = s.module_name;
    self.read_state = read_own_state;
    chain.publish(&self);
}

void map_own_file() noexcept {
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(lifecycle::lifecycle().module_handle, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    HANDLE mapping = GetFileSizeEx(file, &size) && size.QuadPart > 0
                         ? CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr)
                         : nullptr;
    CloseHandle(file);
    if (mapping == nullptr) return;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);
    if (view == nullptr) return;
    file_view_owner = view;
    self.file_size.store(static_cast<std::size_t>(size.QuadPart));
    self.file.store(static_cast<const std::uint8_t*>(view));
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
    prepare_report_paths();
    if (!RegisterWaitForSingleObject(&reporter, request_event, reporter_main, nullptr, INFINITE,
                                     WT_EXECUTEINWAITTHREAD))
        reporter = nullptr;
    publish_self();
    previous_filter = SetUnhandledExceptionFilter(chain.gate());
    vectored_handler = AddVectoredExceptionHandler(0, first_look);
    previous_terminate = std::set_terminate(on_terminate);
    abort_gate = chain.second_gate(reinterpret_cast<void*>(&on_abort));
    if (abort_gate != nullptr) previous_abort = std::signal(SIGABRT, reinterpret_cast<abort_handler_fn>(abort_gate));
    installed = true;
}

void prepare_crash_report() noexcept {
    if (!installed) return;
    self.worker_thread.store(GetCurrentThreadId());
    if (self.file.load() == nullptr) map_own_file();
    prune_crash_files(kept_crash_files);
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
    if (installed && std::get_terminate() == on_terminate) std::set_terminate(previous_terminate);
    chain.withdraw(&self);
    // The gates now skip this module; whatever was installed after it still finds what came before.
    const bool abort_chained = previous_abort != SIG_DFL && previous_abort != SIG_IGN && previous_abort != SIG_ERR;
    chain.retire(previous_filter.load(), abort_chained ? reinterpret_cast<void*>(previous_abort) : nullptr);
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
    self.file.store(nullptr);
    if (file_view_owner != nullptr) UnmapViewOfFile(file_view_owner);
    file_view_owner = nullptr;
}

} // namespace tw::crash
