// Asks for a hook where none may go, chosen by TW_TEST_HOOK_TARGET: the game's frame counter
// ("game_counter"), the heap ("heap"), the worker thread's stack ("stack"), a global of this
// module ("module_global"), or winpthreads' pthread_spin_lock as linked into this module
// ("spin_lock", whose wait loop jumps back into its first five bytes), or a byte inside an
// instruction of the per-frame function ("per_frame+0x11": hex offset) or of the arithmetic
// function ("arithmetic+0x2", a function only the game's unwind table knows). Logs the answer and
// whether the bytes there stayed as they were, next to a hook on the per-frame function that
// must work as usual.
#include <windows.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/game/game_interface.hpp"
#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

namespace {

constexpr std::size_t watched = 16; // bytes compared before and after
std::uint64_t module_global[2] = {24, 25};
std::atomic<std::uint64_t> refused_runs{0};
std::atomic<std::uint64_t> frames{0};

void on_refused(tw::mod::hook_context*, std::uintptr_t) { refused_runs.fetch_add(1); }
void on_frame(tw::mod::hook_context*, std::uintptr_t) { frames.fetch_add(1, std::memory_order_relaxed); }

std::string chosen_target() {
    char value[64] = {};
    const DWORD n = GetEnvironmentVariableA("TW_TEST_HOOK_TARGET", value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// Asks for the hook at target and logs "<what>: <result> <text>".
void ask(void* target, const std::string& what) {
    std::string why;
    const std::int32_t result = tw::mod::add_hook_callback(target, on_refused, 0, why);
    tw::mod::log("%s: %d %s", what.c_str(), result, why.c_str());
}

// Asks for the hook and logs whether the bytes at target kept their value.
void ask_and_compare(void* target, const std::string& what) {
    std::uint8_t before[watched];
    std::memcpy(before, target, watched);
    ask(target, what);
    tw::mod::log("%s bytes: %s", what.c_str(), std::memcmp(before, target, watched) == 0 ? "kept" : "changed");
}

// The frame counter changes every frame: it must go on counting from where it was, not jump
// to the value a jmp written over it would give.
void ask_at_the_frame_counter() {
    auto* counter = static_cast<volatile std::uint64_t*>(tw::mod::game_address(tw::game::frame_counter_rva));
    const std::uint64_t before = *counter;
    ask(const_cast<std::uint64_t*>(counter), "game_counter");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (*counter < before + 10 && std::chrono::steady_clock::now() < deadline) Sleep(1);
    const std::uint64_t after = *counter;
    if (after > before && after - before < 10'000'000)
        tw::mod::log("game_counter value: counting");
    else
        tw::mod::log("game_counter value: from %llu to %llu", static_cast<unsigned long long>(before),
                     static_cast<unsigned long long>(after));
}

void ask_at_the_spin_lock() {
    ask_and_compare(reinterpret_cast<void*>(&pthread_spin_lock), "spin_lock");
    pthread_spinlock_t lock;
    const bool works = pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE) == 0 && pthread_spin_lock(&lock) == 0 &&
                       pthread_spin_unlock(&lock) == 0 && pthread_spin_destroy(&lock) == 0;
    tw::mod::log("spin_lock works: %s", works ? "yes" : "no");
}

} // namespace

void tw_mod_start() {
    const std::string target = chosen_target();
    if (target == "game_counter") {
        ask_at_the_frame_counter();
    } else if (target == "heap") {
        auto values = std::make_unique<std::uint64_t[]>(2);
        values[0] = 24, values[1] = 25;
        ask_and_compare(values.get(), target);
    } else if (target == "stack") {
        volatile std::uint64_t values[2] = {24, 25};
        ask_and_compare(const_cast<std::uint64_t*>(values), target);
    } else if (target == "module_global") {
        ask_and_compare(module_global, target);
    } else if (target == "spin_lock") {
        ask_at_the_spin_lock();
    } else if (target.rfind("per_frame+", 0) == 0) {
        const std::size_t offset = std::stoul(target.substr(10), nullptr, 16);
        ask_and_compare(static_cast<std::uint8_t*>(tw::mod::game_address(tw::game::per_frame_function_rva)) + offset,
                        target);
    } else if (target.rfind("arithmetic+", 0) == 0) {
        const std::size_t offset = std::stoul(target.substr(11), nullptr, 16);
        ask_and_compare(static_cast<std::uint8_t*>(tw::mod::game_address(tw::mod::arithmetic_function_rva)) + offset,
                        target);
    } else {
        tw::mod::log("unknown TW_TEST_HOOK_TARGET \"%s\"", target.c_str());
    }
    std::string why;
    const std::int32_t result = tw::mod::add_hook_callback(
        tw::mod::game_address(tw::game::per_frame_function_rva), on_frame, 0, why);
    tw::mod::log("per-frame hook: %d %s", result, why.c_str());
    // A few frames through the hook before the start ends, however late it ends (the shutdown
    // waits for it): tw_mod_stop then has frames to count on a busy machine too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (result == 0 && frames.load() == 0 && std::chrono::steady_clock::now() < deadline) Sleep(1);
}

void tw_mod_stop() {
    tw::mod::log("frames counted: %s", frames.load() > 0 ? "yes" : "no");
    tw::mod::log("refused hook callbacks: %llu", static_cast<unsigned long long>(refused_runs.load()));
}
