// Test mods that crash the game in the ways no runtime can contain, one way per build
// (CRASH_KIND): a null read in a hook callback (at the per-frame function's start, or inside
// it), a write into the game's read-only code, a
// recursion without end, a C++ exception nothing catches on a thread of the mod's own, a
// crash while the loader's or the heap's lock is held, abort(), an exception leaving a
// std::thread. And faults that something handles, which must not look like
// a crash: IsBadWritePtr, a fault a vectored handler added after the runtime's takes, a fault
// in a DllMain that the loader takes; each of these is built once alone and once followed by
// a real crash. The crash comes a little after start, once the launcher has seen the module
// running and every other mod module of the process runs too (a busy machine may still be
// starting them).
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/game/game_interface.hpp"
#include "tw/launcher.h"
#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

namespace {

constexpr int null_read_in_callback = 1;
constexpr int write_to_game_code = 2;
constexpr int endless_recursion = 3;
constexpr int uncaught_throw = 4;
constexpr int caught_throws = 5;
constexpr int bad_write_ptr = 6;
constexpr int bad_write_ptr_then_crash = 7;
constexpr int late_vectored_handler = 8;
constexpr int late_vectored_handler_then_crash = 9;
constexpr int dllmain_fault = 10;
constexpr int dllmain_fault_then_crash = 11;
constexpr int crash_holding_loader_lock = 12;
constexpr int crash_holding_heap_lock = 13;
constexpr int call_abort = 14;
constexpr int thread_throws = 15;
constexpr int null_read_in_mid_function_callback = 16;

constexpr unsigned long delay_ms = 300;

std::atomic<bool> armed{false};
std::atomic<long long> sink{0};

// For the benchmark of fault to exit: the performance counter just before the fault, on the
// game's standard output.
void mark_fault() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    char line[64];
    const int n = wsprintfA(line, "crash_mod: fault at %I64d\n", now.QuadPart);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
}

void* frame_function() { return tw::mod::game_address(tw::game::per_frame_function_rva); }

__attribute__((noinline)) void on_frame(tw::mod::hook_context*, std::uintptr_t) {
    if (!armed.exchange(false)) return;
    mark_fault();
    int* volatile nothing = nullptr;
    sink += *nothing;
}

// Each level keeps a buffer the compiler cannot drop, and calls the next one through a
// pointer it cannot see through, so the recursion is neither turned into a loop nor ended.
long long recurse(long long depth);
long long (*volatile next_level)(long long) = recurse;
__attribute__((noinline)) long long recurse(long long depth) {
    volatile char room[512];
    room[depth % sizeof room] = static_cast<char>(depth);
    return next_level(depth + 1) + room[(depth + 7) % sizeof room];
}

__attribute__((noinline)) void throw_unhandled() { throw std::runtime_error("nobody catches this"); }

DWORD WINAPI throwing_thread(LPVOID) {
    throw_unhandled();
    return 0;
}

__attribute__((noinline)) void throw_and_catch(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        try {
            throw std::runtime_error("caught at once");
        } catch (const std::runtime_error&) {
            ++sink;
        }
    }
}

// Waits, up to a deadline, until every other module that answers twmod_status reports
// running, so that the crash report's list of modules shows each of them started.
void wait_for_the_other_mods() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&wait_for_the_other_mods), &self);
    const ULONGLONG deadline = GetTickCount64() + 30000;
    for (;;) {
        bool all_running = true;
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return;
        MODULEENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
            if (entry.hModule == self) continue;
            const auto status = reinterpret_cast<twmod_status_fn>(
                reinterpret_cast<void*>(GetProcAddress(entry.hModule, TWMOD_EXPORT_STATUS)));
            mod_status record{};
            if (status != nullptr && status(&record, sizeof record) == 1 && record.state != TWMOD_STATE_RUNNING)
                all_running = false;
        }
        CloseHandle(snapshot);
        if (all_running || GetTickCount64() > deadline || !tw::mod::sleep(50)) return;
    }
}

// The pointer is volatile itself: the compiler cannot see that it is null and drop the read.
__attribute__((noinline)) void null_read() {
    mark_fault();
    int* volatile nothing = nullptr;
    sink += *nothing;
}

// A load that faults at a known place, a leaf function: the late handler below takes the fault
// by returning from it with 42.
extern "C" int fault_probe(const volatile int* at);
asm(".globl fault_probe\n"
    "fault_probe:\n"
    "  movl (%rcx), %eax\n"
    "  ret\n");

LONG WINAPI late_handler(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION ||
        info->ExceptionRecord->ExceptionAddress != reinterpret_cast<void*>(&fault_probe))
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT& c = *info->ContextRecord;
    c.Rip = *reinterpret_cast<const DWORD64*>(c.Rsp);
    c.Rsp += 8;
    c.Rax = 42;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The same fault on this thread and on a pool thread; each answers "bad".
void probe_bad_pointers() {
    const BOOL here = IsBadWritePtr(reinterpret_cast<void*>(0x10), 8);
    std::atomic<int> there{-1};
    const auto on_pool = [](PVOID result) -> DWORD {
        static_cast<std::atomic<int>*>(result)->store(IsBadWritePtr(reinterpret_cast<void*>(0x10), 8));
        return 0;
    };
    QueueUserWorkItem(on_pool, &there, WT_EXECUTEDEFAULT);
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (there.load() < 0 && GetTickCount64() < deadline) Sleep(5);
    tw::mod::log("IsBadWritePtr: %d %d", here, there.load());
}

void probe_late_handler() {
    void* handler = AddVectoredExceptionHandler(0, late_handler);
    const int value = fault_probe(nullptr);
    RemoveVectoredExceptionHandler(handler);
    tw::mod::log("late handler: %d", value);
}

void probe_dllmain_fault() {
    HMODULE helper = LoadLibraryW(L"dllmain_fault_helper.dll");
    if (helper != nullptr) FreeLibrary(helper);
    tw::mod::log("DllMain fault: loaded %d", helper != nullptr ? 1 : 0);
}

using lock_loader_fn = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);

// A crash handler of the game's own, as games' crash reporters have: it calls the filter it
// replaced (the crash report's) and ends the game at once with the exception's code. Without
// one, Wine's debugger would start and wait for the loader lock that the crashed thread holds.
LPTOP_LEVEL_EXCEPTION_FILTER replaced_filter = nullptr;
LONG WINAPI game_crash_handler(EXCEPTION_POINTERS* info) {
    if (replaced_filter != nullptr) replaced_filter(info);
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

void install_game_crash_handler() {
    static bool installed = false;
    if (!installed) replaced_filter = SetUnhandledExceptionFilter(game_crash_handler);
    installed = true;
}

void crash_with_loader_lock() {
    const auto lock = reinterpret_cast<lock_loader_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock")));
    ULONG_PTR cookie = 0;
    install_game_crash_handler();
    if (lock == nullptr || lock(0, nullptr, &cookie) < 0) return;
    null_read();
}

void crash_with_heap_lock() {
    install_game_crash_handler();
    if (!HeapLock(GetProcessHeap())) return;
    null_read();
}


} // namespace

// Exported so that the benchmark and the tests can run the loop on their own thread.
extern "C" __declspec(dllexport) long long crash_mod_throw_and_catch(int rounds) {
    throw_and_catch(rounds);
    return sink.load();
}

void tw_mod_start() {
    std::string why;
    // The benchmark's runs: a crash handler of the game's own ends the game right after the
    // report, so that the time measured is not Wine's debugger printing its backtrace.
    if (GetEnvironmentVariableW(L"TW_CRASH_GAME_HANDLER", nullptr, 0) > 0)
        install_game_crash_handler();
    switch (CRASH_KIND) {
    case null_read_in_callback:
        tw::mod::log("hooked: %d %s", tw::mod::add_hook_callback(frame_function(), on_frame, 0, why), why.c_str());
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        armed = true;
        break;
    case null_read_in_mid_function_callback:
        // Past push rbp, before mov rbp,rsp: the return address is not on top of the stack here.
        tw::mod::log("hooked: %d %s",
                     tw::mod::add_hook_callback(static_cast<char*>(frame_function()) + 1, on_frame, 0, why),
                     why.c_str());
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        armed = true;
        break;
    case write_to_game_code:
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        mark_fault();
        *static_cast<volatile unsigned char*>(frame_function()) = 0xC3;
        break;
    case endless_recursion:
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        mark_fault();
        sink += recurse(0);
        break;
    case uncaught_throw:
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        // Never joined: the process ends with the exception.
        mark_fault();
        if (HANDLE t = CreateThread(nullptr, 0, throwing_thread, nullptr, 0, nullptr)) CloseHandle(t);
        break;
    case caught_throws:
        throw_and_catch(5000);
        tw::mod::log("caught: %lld", sink.load());
        break;
    case bad_write_ptr:
    case bad_write_ptr_then_crash:
        tw::mod::sleep(delay_ms);
        probe_bad_pointers();
        if (CRASH_KIND == bad_write_ptr_then_crash) null_read();
        break;
    case late_vectored_handler:
    case late_vectored_handler_then_crash:
        tw::mod::sleep(delay_ms);
        probe_late_handler();
        if (CRASH_KIND == late_vectored_handler_then_crash) null_read();
        break;
    case dllmain_fault:
    case dllmain_fault_then_crash:
        tw::mod::sleep(delay_ms);
        probe_dllmain_fault();
        if (CRASH_KIND == dllmain_fault_then_crash) null_read();
        break;
    case crash_holding_loader_lock:
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        crash_with_loader_lock();
        break;
    case crash_holding_heap_lock:
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        crash_with_heap_lock();
        break;
    case call_abort:
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        mark_fault();
        std::abort();
    case thread_throws: {
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        mark_fault();
        std::thread t([] { throw_unhandled(); });
        t.join();
        break;
    }
    }
    while (tw::mod::sleep(100)) {
    }
}

void tw_mod_stop() {}
