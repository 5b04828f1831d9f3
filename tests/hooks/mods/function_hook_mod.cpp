// A mod that changes what the game's arithmetic function gives (value * factor + offset, which
// the per-frame function calls every frame with the frame counter, 3 and 7, keeping the
// result). Built as several modules:
//   - chain modules (TEST_FH_CHAIN): a typed replacement, an untyped replacement, a callback
//     that changes an argument, or a group (a function hook object and a callback on the
//     per-frame function placed in one step), each adding its own TEST_FH_DELTA to the result; stopped in any
//     order, each checks when it stops that the game's frames show its part and that a call
//     through the hooks gives exactly what the modules still there add;
//   - the case module (TEST_FH_CASE): one behaviour chosen by TW_TEST_FH_CASE.
// Everything goes to the log: "placed: <result> <text>", "effect: yes|no", and per case below.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tw/features.hpp"
#include "tw/game.hpp"
#include "tw/game_functions.hpp"
#include "tw/hooks.hpp"
#include "tw/mod.hpp"

namespace {

using arithmetic = std::int64_t (*)(std::int64_t, std::int64_t, std::int64_t);

constexpr ULONGLONG effect_wait_ms = 10000;
// What each chain module adds; any sum of them tells which are there.
// The group modules d and e add what a and b do; they are never loaded with them.
constexpr std::int64_t chain_deltas[] = {1000, 20000, 300, 1000, 20000};
const char* const chain_modules[] = {"test_fh_a.dll", "test_fh_b.dll", "test_fh_c.dll", "test_fh_d.dll",
                                     "test_fh_e.dll"};

#ifdef TEST_FH_OLDER_RUNTIME
// Built against the runtime as it was before function hooks (a callback module only), whose
// tw/game.hpp does not name the arithmetic function yet.
constexpr std::uint32_t arithmetic_function_rva = 0x8DC7A0;
constexpr std::uint32_t arithmetic_result_rva = 0xCF6310;
#else
using tw::mod::arithmetic_function_rva;
using tw::mod::arithmetic_result_rva;
#endif

void* arithmetic_target() { return tw::mod::game_address(arithmetic_function_rva); }

// What the game's last frame added to value * 3 + 7, read while the counter stood still (the
// result may still be the frame before's: one frame is 3 less). known: the values it may be.
bool game_delta(std::int64_t& out, const std::int64_t* known, std::size_t count) {
    auto* counter = static_cast<volatile std::int64_t*>(tw::mod::game_address(tw::mod::frame_counter_rva));
    auto* result = static_cast<volatile std::int64_t*>(tw::mod::game_address(arithmetic_result_rva));
    if (counter == nullptr || result == nullptr) return false;
    const std::int64_t c1 = *counter, r = *result, c2 = *counter;
    if (c1 != c2) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (r - (c1 * 3 + 7) == known[i] || r - ((c1 - 1) * 3 + 7) == known[i]) {
            out = known[i];
            return true;
        }
    }
    return false;
}

// What a call of the game's function (through every hook on it) adds to 5 * 3 + 7.
std::int64_t direct_delta() {
    return reinterpret_cast<arithmetic>(arithmetic_target())(5, 3, 7) - 22;
}

void log_placed(std::int32_t result, const std::string& why) { tw::mod::log("placed: %d %s", result, why.c_str()); }

#ifdef TEST_FH_CHAIN
constexpr std::int64_t own_delta = TEST_FH_DELTA;
#if TEST_FH_KIND == 1
arithmetic original = nullptr;
std::int64_t typed_replacement(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return original(value, factor, offset) + own_delta;
}
#elif TEST_FH_KIND == 4
tw::mod::hook_group group; // static: left for the shutdown, destroyed at the unload after it
tw::mod::function_hook<std::int64_t(std::int64_t, std::int64_t, std::int64_t)>* group_member = nullptr;
std::int64_t group_replacement(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return group_member->original()(value, factor, offset) + own_delta;
}
std::atomic<int> frames_seen{0};
void count_frames(tw::mod::hook_context*, std::uintptr_t) { frames_seen.fetch_add(1); }
#elif TEST_FH_KIND == 2
void* untyped_original = nullptr;
std::int64_t untyped_replacement(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return reinterpret_cast<arithmetic>(untyped_original)(value, factor, offset) + own_delta;
}
#else
void add_to_offset(tw::mod::hook_context* context, std::uintptr_t delta) { context->r8 += delta; }
#endif

// The chain modules loaded right now add up to this.
std::int64_t expected_delta() {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < 5; ++i)
        if (GetModuleHandleA(chain_modules[i]) != nullptr) sum += chain_deltas[i];
    return sum;
}

// Whether the game's own frames show this module's part, whatever else is there.
bool frames_show_own_part() {
    const std::int64_t sums[] = {0, 1000, 20000, 300, 21000, 1300, 20300, 21300};
    const ULONGLONG deadline = GetTickCount64() + effect_wait_ms;
    while (GetTickCount64() < deadline) {
        std::int64_t delta = 0;
        if (game_delta(delta, sums, 8)) {
            const bool has_c = delta % 1000 == 300;
            const std::int64_t thousands = (delta - (has_c ? 300 : 0)) / 1000;
            const bool has_a = thousands % 20 == 1, has_b = thousands / 20 == 1;
            if (own_delta == 1000 ? has_a : own_delta == 20000 ? has_b : has_c) return true;
        }
        Sleep(1);
    }
    return false;
}

// At the module's stop, its hook still in place: its part shows in the game's frames, and a
// call through the hooks gives exactly what the modules still loaded add.
void check_chain() {
    tw::mod::log("effect: %s", frames_show_own_part() ? "yes" : "no");
#if TEST_FH_KIND == 4
    tw::mod::log("frame callback: %s", frames_seen.load() > 0 ? "yes" : "no");
#endif
    tw::mod::log("stop chain: expected=%lld got=%lld", static_cast<long long>(expected_delta()),
                 static_cast<long long>(direct_delta()));
}
#endif

#ifdef TEST_FH_CASE
// Waits (by a deadline) until the game's last frames show delta.
bool game_shows(std::int64_t delta) {
    const ULONGLONG deadline = GetTickCount64() + effect_wait_ms;
    while (GetTickCount64() < deadline) {
        std::int64_t seen = 0;
        if (game_delta(seen, &delta, 1)) return true;
        Sleep(1);
    }
    return false;
}

std::string chosen_case() {
    char value[32] = {};
    const DWORD n = GetEnvironmentVariableA("TW_TEST_FH_CASE", value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

arithmetic original = nullptr;
std::atomic<bool> throw_now{false};
std::atomic<bool> hold_once{false};
std::atomic<int> holds{0};

std::int64_t skipping(std::int64_t, std::int64_t, std::int64_t) { return 424242; }
std::int64_t adding(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return original(value, factor, offset) + 1000;
}
arithmetic second_original = nullptr;
void* third_original = nullptr;
std::int64_t adding_more(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return second_original(value, factor, offset) + 20000;
}
std::int64_t adding_most(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return reinterpret_cast<arithmetic>(third_original)(value, factor, offset) + 300000;
}
std::int64_t throwing(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    if (throw_now.load()) throw std::runtime_error("replacement failed");
    return original(value, factor, offset) + 1000;
}
// Still running when the module is stopped: holds the game's thread 4 s once asked to.
std::int64_t holding(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    bool expected = true;
    if (hold_once.compare_exchange_strong(expected, false)) {
        holds.fetch_add(1);
        Sleep(4000);
    }
    return original(value, factor, offset) + 1000;
}
std::int64_t elsewhere(std::int64_t, std::int64_t, std::int64_t) { return 5555; }
void continue_elsewhere(tw::mod::hook_context* context, std::uintptr_t) {
    context->rip = reinterpret_cast<std::uintptr_t>(&elsewhere);
}
void return_at_once(tw::mod::hook_context* context, std::uintptr_t) { tw::mod::return_from_function(context, 777); }

// Hook objects, groups, table hooks: what the mod API gives beyond the calls above.
tw::mod::function_hook<std::int64_t(std::int64_t, std::int64_t, std::int64_t)> static_hook;
std::int64_t static_adding(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return static_hook.original()(value, factor, offset) + 1000;
}
tw::mod::call_hook<std::int64_t(std::int64_t, std::int64_t, std::int64_t)>* scoped_call = nullptr;
std::int64_t scoped_call_adding(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return scoped_call->original()(value, factor, offset) + 50000;
}
tw::mod::hook_group static_group;
tw::mod::function_hook<std::int64_t(std::int64_t, std::int64_t, std::int64_t)>* group_hook = nullptr;
std::int64_t group_adding(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return group_hook->original()(value, factor, offset) + 1000;
}
std::atomic<int> frame_callbacks{0};
void count_frame(tw::mod::hook_context*, std::uintptr_t) { frame_callbacks.fetch_add(1); }
void* (*assign_original)(void*, const char*) = nullptr;
std::atomic<int> assign_calls{0};
void* counting_assign(void* object, const char* text) {
    assign_calls.fetch_add(1);
    return assign_original(object, text);
}

void* call_original = nullptr;
std::int64_t call_site_replacement(std::int64_t value, std::int64_t factor, std::int64_t offset) {
    return reinterpret_cast<arithmetic>(call_original)(value, factor, offset) + 50000;
}

std::atomic<int> game_ticks{0};
std::atomic<int> worker_ticks{0};
std::atomic<DWORD> worker_thread{0};
void count_tick(void*) {
    if (GetCurrentThreadId() == worker_thread.load()) worker_ticks.fetch_add(1);
    else game_ticks.fetch_add(1);
}

void run_case(const std::string& name) {
    void* target = arithmetic_target();
    std::string why;
    std::int32_t result = -1;
    if (name == "skip") {
        result = tw::mod::add_function_hook(target, &skipping, &original, why);
        log_placed(result, why);
        auto* stored = static_cast<volatile std::int64_t*>(tw::mod::game_address(arithmetic_result_rva));
        const ULONGLONG deadline = GetTickCount64() + effect_wait_ms;
        while (*stored != 424242 && GetTickCount64() < deadline) Sleep(1);
        tw::mod::log("effect: %s", *stored == 424242 ? "yes" : "no");
        return;
    }
    if (name == "throws") {
        result = tw::mod::add_function_hook(target, &throwing, &original, why);
        log_placed(result, why);
        tw::mod::log("effect: %s", game_shows(1000) ? "yes" : "no");
        throw_now.store(true);
        tw::mod::log("after the throw: %s", game_shows(0) ? "the game's own result" : "still changed");
        return;
    }
    if (name == "busy") {
        result = tw::mod::add_function_hook(target, &holding, &original, why);
        log_placed(result, why);
        tw::mod::log("effect: %s", game_shows(1000) ? "yes" : "no");
        return;
    }
    if (name == "rip" || name == "return") {
        result = tw::mod::add_hook_callback(target, name == "rip" ? continue_elsewhere : return_at_once, 0, why);
        log_placed(result, why);
        const std::int64_t wanted = name == "rip" ? 5555 : 777;
        auto* stored = static_cast<volatile std::int64_t*>(tw::mod::game_address(arithmetic_result_rva));
        const ULONGLONG deadline = GetTickCount64() + effect_wait_ms;
        while (*stored != wanted && GetTickCount64() < deadline) Sleep(1);
        tw::mod::log("effect: %s", *stored == wanted ? "yes" : "no");
        // The same on this thread: rsp comes back as the caller expects, or this would crash.
        tw::mod::log("direct call: %lld", static_cast<long long>(direct_delta() + 22));
        return;
    }
    if (name == "call") {
        result = tw::mod::add_call_hook(tw::mod::game_address(tw::mod::arithmetic_call_rva),
                                        reinterpret_cast<void*>(&call_site_replacement), &call_original, why);
        log_placed(result, why);
        tw::mod::log("effect: %s", game_shows(50000) ? "yes" : "no");
        tw::mod::log("direct call: %lld", static_cast<long long>(direct_delta()));
        return;
    }
    if (name == "twice") {
        result = tw::mod::add_function_hook(target, &adding, &original, why);
        log_placed(result, why);
        tw::mod::log("effect: %s", game_shows(1000) ? "yes" : "no");
        arithmetic second = nullptr;
        result = tw::mod::add_function_hook(target, &adding, &second, why);
        tw::mod::log("refused: %d %s", result, why.c_str());
        tw::mod::log("still: %s", game_shows(1000) ? "yes" : "no");
        return;
    }
    if (name == "stacked") {
        // Two typed hooks of one type, then an untyped one, on the same function: each later
        // one's original leads to the one before; the first comes off while the others run on,
        // and the shutdown takes the rest.
        result = tw::mod::add_function_hook(target, &adding, &original, why);
        log_placed(result, why);
        result = tw::mod::add_function_hook(target, &adding_more, &second_original, why);
        tw::mod::log("second: %d %s", result, why.c_str());
        result = tw::mod::add_function_hook(target, reinterpret_cast<void*>(&adding_most), &third_original, why);
        tw::mod::log("third: %d %s", result, why.c_str());
        tw::mod::log("all three: %s", game_shows(321000) ? "yes" : "no");
        result = tw::mod::remove_function_hook(target, &adding, why);
        tw::mod::log("first removed: %d %s", result, why.c_str());
        tw::mod::log("the others: %s", game_shows(320000) ? "yes" : "no");
        result = tw::mod::remove_function_hook(target, &adding_more, why);
        tw::mod::log("second removed: %d %s", result, why.c_str());
        tw::mod::log("the third: %s", game_shows(300000) ? "yes" : "no");
        result = tw::mod::add_function_hook(target, &adding, &original, why);
        tw::mod::log("first again: %d %s", result, why.c_str());
        tw::mod::log("on top: %s", game_shows(301000) ? "yes" : "no");
        return;
    }
    if (name == "object") {
        // A static object, left for the shutdown (and destroyed at the unload, after it).
        static_hook = {target, &static_adding};
        const tw::mod::hook_result placed = static_hook.place();
        log_placed(placed.code, placed.error_text);
        tw::mod::log("effect: %s", game_shows(1000) ? "yes" : "no");
        {
            tw::mod::call_hook<std::int64_t(std::int64_t, std::int64_t, std::int64_t)> call(
                tw::mod::game_address(tw::mod::arithmetic_call_rva), &scoped_call_adding);
            scoped_call = &call;
            const tw::mod::hook_result scoped = call.place();
            tw::mod::log("scoped: %d %s", scoped.code, scoped.error_text.c_str());
            tw::mod::log("scoped effect: %s", game_shows(51000) ? "yes" : "no");
        }
        tw::mod::log("after the scope: %s", game_shows(1000) ? "yes" : "no");
        return;
    }
    if (name == "group") {
        // One entry refused (the frame counter is data): none of the group goes live.
        tw::mod::hook_group refused;
        group_hook = &refused.add(target, &group_adding);
        refused.add(tw::mod::game_address(tw::mod::frame_counter_rva), count_frame);
        const tw::mod::hook_result no = refused.place_all();
        tw::mod::log("refused: %d %s, entry %zu", no.code, no.error_text.c_str(), no.failed);
        tw::mod::log("effect: %s", game_shows(0) ? "none" : "changed");
        // A static group, left for the shutdown.
        group_hook = &static_group.add(target, &group_adding);
        static_group.add(tw::mod::game_address(tw::mod::per_frame_function_rva), count_frame);
        const tw::mod::hook_result placed = static_group.place_all();
        log_placed(placed.code, placed.error_text);
        tw::mod::log("effect: %s", game_shows(1000) ? "yes" : "no");
        const ULONGLONG deadline = GetTickCount64() + effect_wait_ms;
        while (frame_callbacks.load() == 0 && GetTickCount64() < deadline) Sleep(1);
        tw::mod::log("frame callback: %s", frame_callbacks.load() > 0 ? "yes" : "no");
        return;
    }
    if (name == "import") {
        // The game's text-assign function jumps through its import of the host's function.
        result = tw::mod::add_import_hook("tidewright_game.dll", "nosuch", &counting_assign, &assign_original, why);
        tw::mod::log("refused: %d %s", result, why.c_str());
        result = tw::mod::add_import_hook("TIDEWRIGHT_GAME.DLL", "standin_assign_text", &counting_assign,
                                          &assign_original, why);
        log_placed(result, why);
        std::string text_why;
        const bool replaced = tw::mod::replace_game_text(0, 0, "imported", &text_why);
        tw::mod::log("text: %s%s", replaced ? "replaced" : "refused ", text_why.c_str());
        tw::mod::log("effect: %s", assign_calls.load() > 0 ? "yes" : "no");
        return;
    }
    if (name == "game_function") {
        const tw::mod::game_function_lookup found = tw::mod::game_function("server.getPlayers");
        const void* named = tw::mod::game_address(tw::mod::game_functions::server_getPlayers);
        tw::mod::log("game_function: %s", found && found.address == named ? "the mapping's address" : found.error_text);
        tw::mod::log("misspelt: %s", tw::mod::game_function("server.getPlayer").error_text);
        tw::mod::log("game_address(0): %s", tw::mod::game_address(0) == nullptr ? "null" : "not null");
        // What a misspelt name used to end as: now a clear refusal, no look at the image's header.
        result = tw::mod::add_function_hook(tw::mod::game_function("server.getPlayer").address, &adding, &original, why);
        tw::mod::log("refused: %d %s", result, why.c_str());
        tw::mod::log("effect: %s", game_shows(0) ? "none" : "changed");
        return;
    }
    if (name == "ticks_thread") {
        // A mod's thread that calls the hooked per-frame function runs no frame ticks there.
        const bool started = tw::mod::start_ticks(&why);
        tw::mod::add_tick(tw::mod::frame_channel, count_tick, nullptr);
        log_placed(started ? 0 : 1, why);
        const ULONGLONG deadline = GetTickCount64() + effect_wait_ms;
        while (game_ticks.load() == 0 && GetTickCount64() < deadline) Sleep(1);
        tw::mod::log("effect: %s", game_ticks.load() > 0 ? "yes" : "no");
        auto frame = reinterpret_cast<std::uint64_t (*)()>(tw::mod::game_address(tw::mod::per_frame_function_rva));
        worker_thread.store(GetCurrentThreadId());
        for (int i = 0; i < 50; ++i) frame();
        tw::mod::log("ticks on the mod's thread: %d", worker_ticks.load());
        return;
    }
    // Refusals: nothing placed, the game's result its own.
    void* refused_at = nullptr;
    if (name == "not_code") {
        refused_at = tw::mod::game_address(tw::mod::frame_counter_rva);
        result = tw::mod::add_function_hook(refused_at, &adding, &original, why);
    } else if (name == "not_a_call") {
        refused_at = tw::mod::game_address(tw::mod::per_frame_function_rva);
        result = tw::mod::add_call_hook(refused_at, reinterpret_cast<void*>(&call_site_replacement), &call_original, why);
    } else if (name == "not_a_start") {
        refused_at = static_cast<char*>(tw::mod::game_address(tw::mod::per_frame_function_rva)) + 4;
        result = tw::mod::add_function_hook(refused_at, &adding, &original, why);
    }
    tw::mod::log("refused: %d %s", result, why.c_str());
    tw::mod::log("effect: %s", game_shows(0) ? "none" : "changed");
}
#endif

} // namespace

TW_MOD_MODULE(TEST_MOD_NAME)

void tw_mod_start() {
#ifdef TEST_FH_CHAIN
    std::string why;
    std::int32_t result = -1;
#if TEST_FH_KIND == 4
    group_member = &group.add(arithmetic_target(), &group_replacement);
    group.add(tw::mod::game_address(tw::mod::per_frame_function_rva), count_frames);
    const tw::mod::hook_result placed = group.place_all();
    result = placed.code;
    why = placed.error_text;
#elif TEST_FH_KIND == 1
    result = tw::mod::add_function_hook(arithmetic_target(), &typed_replacement, &original, why);
#elif TEST_FH_KIND == 2
    result = tw::mod::add_function_hook(arithmetic_target(), reinterpret_cast<void*>(&untyped_replacement),
                                        &untyped_original, why);
#else
    result = tw::mod::add_hook_callback(arithmetic_target(), add_to_offset, static_cast<std::uintptr_t>(own_delta), why);
#endif
    log_placed(result, why);
    // Returns at once: the checks are made when the module is stopped, with its hook in place.
#endif
#ifdef TEST_FH_CASE
    run_case(chosen_case());
#endif
}

void tw_mod_stop() {
#ifdef TEST_FH_CHAIN
    check_chain();
#endif
#ifdef TEST_FH_CASE
    hold_once.store(chosen_case() == "busy");
    // The replacement holds the game's thread from its next call on: wait for that call.
    const ULONGLONG deadline = GetTickCount64() + 2000;
    while (chosen_case() == "busy" && holds.load() == 0 && GetTickCount64() < deadline) Sleep(1);
#endif
}
