// A mod whose callback on the game's arithmetic function is passed by many short-lived
// threads, one after another: each thread takes a counting cell of the hook's stub on its
// first pass and must give it back as it ends (the module's DLL_THREAD_DETACH), so that the
// threads after it count in cells of their own too. The game's thread, which runs the function
// every frame and lives on, keeps one. Logs how it went:
//   callback_threads: threads=N passes=N right=N cells_taken=N
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/hooks/registry/hook_registry.hpp"
#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

namespace {

// More than the stub's cells: without the cells coming back the last threads find none free.
constexpr int thread_count = 40;

using arithmetic_fn = std::int64_t (*)(std::int64_t, std::int64_t, std::int64_t);

std::atomic<long> passes{0};
std::atomic<long> right{0};
void* target = nullptr;

void count_pass(tw::mod::hook_context*, std::uintptr_t) { passes.fetch_add(1); }

DWORD WINAPI call_once(LPVOID) {
    const auto arithmetic = reinterpret_cast<arithmetic_fn>(target);
    if (arithmetic(5, 3, 7) == 5 * 3 + 7) right.fetch_add(1);
    return 0;
}

std::size_t cells_taken() {
    tw::checked_lock lock(tw::hooks::hook_lock);
    const auto record = tw::hooks::find_record(target);
    if (record == tw::hooks::hook_registry.end() || record->stub == nullptr) return 999;
    std::size_t taken = 0;
    for (std::uint32_t owner : record->stub->cell_owners) taken += owner != 0;
    return taken;
}

} // namespace

void tw_mod_start() {
    target = tw::mod::game_address(tw::mod::arithmetic_function_rva);
    std::string why;
    if (tw::mod::add_hook_callback(target, count_pass, 0, why) != 0) {
        tw::mod::log("callback_threads: no hook: %s", why.c_str());
        return;
    }
    int threads = 0;
    for (int i = 0; i < thread_count && tw::mod::sleep(0); ++i) {
        HANDLE thread = CreateThread(nullptr, 0, call_once, nullptr, 0, nullptr);
        if (thread == nullptr) continue;
        ++threads;
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
    const std::size_t taken = cells_taken();
    tw::mod::remove_hook(target, why);
    tw::mod::log("callback_threads: threads=%d passes=%ld right=%ld cells_taken=%zu", threads, passes.load(),
                 right.load(), taken);
}

void tw_mod_stop() {}
