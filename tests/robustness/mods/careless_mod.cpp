// Test mods for unloads that a careless launcher or a careless mod makes, one DLL per variant
// (compile definitions, see CMakeLists.txt). Once started, each variant keeps its code busy in
// its own way until the module is stopped:
//   CARELESS_CALLBACK_MS=N   a hook callback on the game's per-frame function blocks N ms on
//                            every frame; the run under way when tw_mod_stop is called blocks
//                            until N ms after it (so it surely runs at the unload)
//   CARELESS_TICK_MS=N       a frame tick (channel 0) does the same
//   CARELESS_THREAD_ENDLESS  a std::thread of the mod that never ends (detached)
//   CARELESS_THREAD_SLEEPS   a std::thread of the mod that loops on tw::mod::sleep (detached)
//   CARELESS_THREAD_JOINED   a std::thread of the mod, told to end and joined in tw_mod_stop
//   CARELESS_HOOK_TARGET     exports careless_hook_target, a function another mod hooks
//   CARELESS_HOOK_OTHER      hooks careless_hook_target of test_careless_hook_target_mod.dll
//   CARELESS_STOP_THROWS     tw_mod_stop throws a std::runtime_error
//   CARELESS_FOREIGN_ON_TOP  hooks the game's arithmetic function, then puts another hooking
//                            library's 5-byte detour on top of its hook (a pass-through, in
//                            memory of its own that stays), and leaves it there
// Lines on standard output, in order with the launcher's own:
//   mod-event: <name> start | stop | busy | thread-end | joined | hooked-other | no-other
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "tw/features.hpp"
#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"
#include "tests/robustness/mods/mod_event.hpp"

namespace {

[[maybe_unused]] std::atomic<bool> told_to_end{false};
[[maybe_unused]] std::atomic<ULONGLONG> stopped_at{0};
[[maybe_unused]] std::atomic<bool> busy_said{false};

void say(const char* event) { robustness_test::say_event(TEST_MOD_NAME, event); }

// The first time the mod's code is busy where the variant keeps it.
[[maybe_unused]] void busy() {
    if (!busy_said.exchange(true)) say("busy");
}

// Blocks ms by the clock, or until ms after tw_mod_stop when that comes meanwhile.
[[maybe_unused]] void block(ULONGLONG ms) {
    busy();
    ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        const ULONGLONG stop = stopped_at.load();
        if (stop != 0 && stop + ms > end) end = stop + ms;
        Sleep(5);
    }
}

#ifdef CARELESS_CALLBACK_MS
void on_frame(tw::mod::hook_context*, std::uintptr_t) { block(CARELESS_CALLBACK_MS); }
#endif

#ifdef CARELESS_TICK_MS
void on_tick(void*) { block(CARELESS_TICK_MS); }
#endif

#ifdef CARELESS_THREAD_JOINED
std::thread joined_thread;
#endif

} // namespace

#ifdef CARELESS_FOREIGN_ON_TOP
// Another hooking library's detour at target, written as those libraries do: a page of its own
// within 2 GB holds the trampoline (the displaced jmp rel32, turned into an absolute jump to
// the same place) and the detour (a pass-through: it jumps to the trampoline); the target's
// first 5 bytes become a jmp rel32 to the detour, swapped in one aligned word. The page stays
// for good, as such a library's memory does.
bool place_foreign_detour(std::uint8_t* target) {
    if (target[0] != 0xE9 || reinterpret_cast<std::uintptr_t>(target) % 8 > 3) return false;
    std::int32_t rel = 0;
    std::memcpy(&rel, target + 1, 4);
    const std::uint64_t below = reinterpret_cast<std::uint64_t>(target + 5) + rel;
    std::uint8_t* page = nullptr;
    for (std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(target) & ~std::uintptr_t{0xFFFF}) - 0x10000000;
         page == nullptr && at > 0x10000; at -= 0x10000)
        page = static_cast<std::uint8_t*>(
            VirtualAlloc(reinterpret_cast<void*>(at), 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (page == nullptr) return false;
    const std::uint8_t absolute[] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(page, absolute, sizeof absolute); // trampoline: jmp [rip+0]; dq below
    std::memcpy(page + 6, &below, 8);
    page[64] = 0xE9; // detour: jmp rel32 to the trampoline
    const std::int32_t to_trampoline = static_cast<std::int32_t>(-(64 + 5));
    std::memcpy(page + 65, &to_trampoline, 4);
    FlushInstructionCache(GetCurrentProcess(), page, 0x1000);
    auto* word = reinterpret_cast<std::uint64_t*>(reinterpret_cast<std::uintptr_t>(target) & ~std::uintptr_t{7});
    const std::size_t at = reinterpret_cast<std::uintptr_t>(target) % 8;
    const std::int32_t to_detour =
        static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(page + 64) - reinterpret_cast<std::intptr_t>(target + 5));
    DWORD old = 0;
    if (!VirtualProtect(word, 8, PAGE_EXECUTE_READWRITE, &old)) return false;
    std::uint64_t expected = std::atomic_ref<std::uint64_t>(*word).load();
    for (;;) {
        std::uint64_t wanted = expected;
        auto* bytes = reinterpret_cast<std::uint8_t*>(&wanted) + at;
        bytes[0] = 0xE9;
        std::memcpy(bytes + 1, &to_detour, 4);
        if (std::atomic_ref<std::uint64_t>(*word).compare_exchange_weak(expected, wanted)) break;
    }
    VirtualProtect(word, 8, old, &old);
    FlushInstructionCache(GetCurrentProcess(), target, 5);
    return true;
}
#endif

#ifdef CARELESS_HOOK_TARGET
// Enough plain instructions before anything branches for a hook's patch.
extern "C" __declspec(dllexport) __attribute__((noinline)) std::uint64_t careless_hook_target(std::uint64_t a,
                                                                                            std::uint64_t b) {
    volatile std::uint64_t values[4] = {a, b, a ^ b, a + b};
    return values[0] * values[1] + values[2] - values[3];
}
#endif

void tw_mod_start() {
    say("start");
    std::string why;
#ifdef CARELESS_CALLBACK_MS
    if (tw::mod::add_hook_callback(tw::mod::game_address(tw::mod::per_frame_function_rva), on_frame, 0, why) != 0)
        tw::mod::log("hook refused: %s", why.c_str());
#endif
#ifdef CARELESS_TICK_MS
    if (tw::mod::add_tick(tw::mod::frame_channel, on_tick, nullptr, 1, 0, &why) == 0)
        tw::mod::log("tick refused: %s", why.c_str());
#endif
#ifdef CARELESS_THREAD_ENDLESS
    std::thread([] {
        busy();
        for (;;) Sleep(50);
    }).detach();
#endif
#ifdef CARELESS_THREAD_SLEEPS
    std::thread([] {
        busy();
        while (tw::mod::sleep(50)) {
        }
        say("thread-end");
    }).detach();
#endif
#ifdef CARELESS_THREAD_JOINED
    joined_thread = std::thread([] {
        busy();
        while (!told_to_end) Sleep(10);
    });
#endif
#ifdef CARELESS_FOREIGN_ON_TOP
    auto* arithmetic = static_cast<std::uint8_t*>(tw::mod::game_address(tw::mod::arithmetic_function_rva));
    if (tw::mod::add_hook_callback(arithmetic, [](tw::mod::hook_context*, std::uintptr_t) {}, 0, why) != 0)
        tw::mod::log("hook refused: %s", why.c_str());
    else if (place_foreign_detour(arithmetic))
        say("foreign-on-top");
#endif
#ifdef CARELESS_HOOK_OTHER
    // The other mod is loaded after this one: wait for it, by the clock.
    using target_fn = std::uint64_t (*)(std::uint64_t, std::uint64_t);
    target_fn target = nullptr;
    const ULONGLONG end = GetTickCount64() + 20000;
    while (target == nullptr && GetTickCount64() < end && tw::mod::sleep(5)) {
        if (const HMODULE other = GetModuleHandleW(L"test_careless_hook_target_mod.dll"))
            target = reinterpret_cast<target_fn>(reinterpret_cast<void*>(GetProcAddress(other, "careless_hook_target")));
    }
    if (target == nullptr) {
        say("no-other");
        return;
    }
    const std::int32_t placed = tw::mod::add_hook_callback(
        reinterpret_cast<void*>(target), [](tw::mod::hook_context*, std::uintptr_t) {}, 0, why);
    if (placed == tw::mod::hook_ok)
        say("hooked-other");
    else
        tw::mod::log("hook refused: %s", why.c_str());
#endif
}

void tw_mod_stop() {
    stopped_at = GetTickCount64();
    say("stop");
#ifdef CARELESS_THREAD_JOINED
    told_to_end = true;
    if (joined_thread.joinable()) {
        joined_thread.join();
        say("joined");
    }
#endif
#ifdef CARELESS_STOP_THROWS
    throw std::runtime_error("the stop failed on purpose");
#endif
}
