// Test mods that crash the game in the ways no runtime can contain, one way per build
// (CRASH_KIND): a null read in a hook callback, a write into the game's read-only code, a
// recursion without end, and a C++ exception nothing catches on the mod's own thread. The
// crash comes a little after start, once the launcher has seen the module running and every
// other mod module of the process runs too (a busy machine may still be starting them).
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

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

constexpr unsigned long delay_ms = 300;

std::atomic<bool> armed{false};
std::atomic<long long> sink{0};

void* frame_function() { return tw::mod::game_address(tw::game::per_frame_function_rva); }

__attribute__((noinline)) void on_frame(tw::mod::hook_context*, std::uintptr_t) {
    if (!armed.load()) return;
    volatile int* nothing = nullptr;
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

} // namespace

// Exported so that the benchmark and the tests can run the loop on their own thread.
extern "C" __declspec(dllexport) long long crash_mod_throw_and_catch(int rounds) {
    throw_and_catch(rounds);
    return sink.load();
}

void tw_mod_start() {
    std::string why;
    switch (CRASH_KIND) {
    case null_read_in_callback:
        tw::mod::log("hooked: %d %s", tw::mod::add_hook_callback(frame_function(), on_frame, 0, why), why.c_str());
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        armed = true;
        break;
    case write_to_game_code:
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        *static_cast<volatile unsigned char*>(frame_function()) = 0xC3;
        break;
    case endless_recursion:
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        sink += recurse(0);
        break;
    case uncaught_throw:
        tw::mod::sleep(delay_ms);
        wait_for_the_other_mods();
        // Never joined: the process ends with the exception.
        if (HANDLE t = CreateThread(nullptr, 0, throwing_thread, nullptr, 0, nullptr)) CloseHandle(t);
        break;
    case caught_throws:
        throw_and_catch(5000);
        tw::mod::log("caught: %lld", sink.load());
        break;
    }
    while (tw::mod::sleep(100)) {
    }
}

void tw_mod_stop() {}
