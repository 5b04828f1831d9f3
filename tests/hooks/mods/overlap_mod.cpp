// Two mods whose hooks would overlap: on the game's arithmetic function (push rbp, then
// mov rbp,rsp at +1), module a (TEST_OV_KIND 1) places a function hook at the function's start
// that adds 1000 to its result, module b (TEST_OV_KIND 2) a callback at +1, the next
// instruction, that adds 20000 to the offset argument. TW_TEST_OV_FIRST says which places
// first ("a", "b", or "older": the callback module of an older runtime, at the start): the
// other waits, by a deadline, until the first one's jump is in the game's code, then asks.
// Logs "placed: <result> <text>", "effect: yes|no" when placed, and when it stops,
// "stop: got=<what a call through the hooks adds>".
#include <windows.h>

#include <cstdint>
#include <string>

#include "tw/game.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

namespace {

using arithmetic = std::int64_t (*)(std::int64_t, std::int64_t, std::int64_t);

constexpr ULONGLONG wait_ms = 10000;
constexpr std::uint8_t jmp_rel32 = 0xE9;

void* function_start() { return tw::mod::game_address(tw::mod::arithmetic_function_rva); }

std::string first_placer() {
    char value[16] = {};
    const DWORD n = GetEnvironmentVariableA("TW_TEST_OV_FIRST", value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// Waits until the byte at the other module's place is a jump.
bool other_placed(std::size_t at) {
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    while (GetTickCount64() < deadline) {
        if (static_cast<const volatile std::uint8_t*>(function_start())[at] == jmp_rel32) return true;
        Sleep(1);
    }
    return false;
}

// What a call of the game's function (through every hook on it) adds to 5 * 3 + 7.
std::int64_t direct_delta() {
    return reinterpret_cast<arithmetic>(function_start())(5, 3, 7) - 22;
}

// Whether the game's own frames show delta (the result read while the frame counter stood still).
bool game_shows(std::int64_t delta) {
    auto* counter = static_cast<volatile std::int64_t*>(tw::mod::game_address(tw::mod::frame_counter_rva));
    auto* result = static_cast<volatile std::int64_t*>(tw::mod::game_address(tw::mod::arithmetic_result_rva));
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    while (GetTickCount64() < deadline) {
        const std::int64_t c1 = *counter, r = *result, c2 = *counter;
        if (c1 == c2 && (r - (c1 * 3 + 7) == delta || r - ((c1 - 1) * 3 + 7) == delta)) return true;
        Sleep(1);
    }
    return false;
}

#if TEST_OV_KIND == 1
constexpr std::int64_t own_delta = 1000;
arithmetic original = nullptr;
std::int64_t adding(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return original(value, factor, offset) + own_delta;
}
#else
constexpr std::int64_t own_delta = 20000;
void add_to_offset(tw::mod::hook_context* context, std::uintptr_t delta) { context->r8 += delta; }
#endif

} // namespace

TW_MOD_MODULE(TEST_MOD_NAME)

void tw_mod_start() {
    const std::string first = first_placer();
    std::string why;
    std::int32_t result = -1;
#if TEST_OV_KIND == 1
    if (first != "a" && !other_placed(1)) tw::mod::log("the other module's hook did not come");
    result = tw::mod::add_function_hook(function_start(), &adding, &original, why);
#else
    if (first != "b" && !other_placed(0)) tw::mod::log("the other module's hook did not come");
    result = tw::mod::add_hook_callback(static_cast<char*>(function_start()) + 1, add_to_offset,
                                        static_cast<std::uintptr_t>(own_delta), why);
#endif
    tw::mod::log("placed: %d %s", result, why.c_str());
    if (result == tw::mod::hook_ok) tw::mod::log("effect: %s", game_shows(own_delta) ? "yes" : "no");
}

void tw_mod_stop() { tw::mod::log("stop: got=%lld", static_cast<long long>(direct_delta())); }
